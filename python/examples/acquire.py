"""A pool of buffers handed between an application and a driver thread, through the Python binding.

The application makes a pool of buffers and puts them on the "empty" list, then drops its
objects: the lists hold the buffers now. A driver thread takes empty buffers, fills them with
a ramp of 12-bit samples, numbers them and puts them on the "filled" list; the application
takes them back (from a thread, then from an asyncio task), checks them and recycles them.
At the end it takes every buffer back and frees it. Exits 0 when every step did what it
should; a refused call arrives as kzmem32.KzmemError.

    PYTHONPATH=python KZMEM32_LIBRARY=build/default/src/libkzmem32.so.2 \
        python3 python/examples/acquire.py

Typed: `mypy --strict python/examples` passes.
"""

from __future__ import annotations

import asyncio
import sys
import threading

import kzmem32

POOL = 4
SAMPLES = 256
ROUNDS = 64


def expect(condition: bool, what: str) -> None:
    if not condition:
        raise SystemExit("not so: " + what)


def drive(empty: kzmem32.List, filled: kzmem32.List, stop: threading.Event) -> None:
    """The driver side: every empty buffer comes back filled and numbered."""
    number = 0
    while not stop.is_set():
        buffer = empty.take_for_driver(timeout=0.05)  # None when nothing came meanwhile
        if buffer is None:
            continue
        with buffer.view() as samples:  # no copy; released before the buffer moves on
            for index in range(len(samples)):
                samples[index] = (number + index) & 0xFFF
        buffer.valid_samples = buffer.max_samples
        buffer.data_bits = 12
        buffer.extras = (number, 0)
        buffer.stamp_now()
        filled.put_for_driver(buffer)
        number += 1


def check(buffer: kzmem32.Buffer, number: int) -> None:
    expect(buffer.custody is kzmem32.Custody.APPLICATION, "the application holds it")
    expect(buffer.extras[0] == number, "buffer %d arrives in order" % number)
    expect(buffer.data_bits == 12 and buffer.stamp.to_datetime() is not None,
           "bits and stamp set by the driver")
    with buffer.view(valid=True) as samples:
        expect(len(samples) == SAMPLES, "every sample valid")
        last = SAMPLES - 1
        expect(samples[0] == number & 0xFFF and samples[last] == (number + last) & 0xFFF,
               "the ramp of buffer %d" % number)


async def consume(empty: kzmem32.List, filled: kzmem32.List, first: int, count: int) -> None:
    """The application on an event loop: the loop runs on while it waits."""
    for number in range(first, first + count):
        buffer = await filled.take_async()
        check(buffer, number)
        empty.put(buffer)


def main() -> int:
    with kzmem32.List("empty") as empty, kzmem32.List("filled") as filled:
        for _ in range(POOL):
            empty.put(kzmem32.Buffer(SAMPLES, width=2, zero_fill=True))

        stop = threading.Event()
        driver = threading.Thread(target=drive, args=(empty, filled, stop))
        driver.start()
        try:
            for number in range(ROUNDS // 2):
                buffer = filled.take(timeout=None)  # waits as long as it takes: never None
                check(buffer, number)
                empty.put(buffer)
            asyncio.run(consume(empty, filled, ROUNDS // 2, ROUNDS // 2))
        finally:
            stop.set()
            driver.join()

        # A queued buffer is the list's, not the application's to free.
        queued = filled.peek() or empty.peek()
        expect(queued is not None, "a buffer is queued")
        assert queued is not None
        try:
            queued.free()
            expect(False, "freeing a queued buffer is refused")
        except kzmem32.KzmemError as error:
            expect(error.code == kzmem32.DM_ERR_BUFFER_IN_USE, str(error))

        freed = 0
        for queue in (filled, empty):
            while (back := queue.take()) is not None:
                back.close()
                freed += 1
        expect(freed == POOL, "every buffer of the pool came back")
    print("%d buffers of %d samples, %d rounds: every one in order" % (POOL, SAMPLES, ROUNDS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
