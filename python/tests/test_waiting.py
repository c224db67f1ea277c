"""Waiting for buffers: blocking takes with a timeout that let other Python threads run, the
list's event descriptor, and an asyncio consumer awaiting take_async() against a producer
thread."""

import asyncio
import gc
import select
import signal
import socket
import threading
import time
import unittest
import weakref

import kzmem32
from kzmem32 import Buffer, Custody, KzmemError, List
from .support import list_is_live


class Producer(threading.Thread):
    """A Python thread that puts the given buffers on a list, a pause before each."""

    def __init__(self, target, buffers, pause=0.02):
        super().__init__(daemon=True)
        self.target, self.buffers, self.pause = target, list(buffers), pause
        self.error = None

    def run(self):
        try:
            for buffer in self.buffers:
                time.sleep(self.pause)
                self.target.put(buffer)
        except BaseException as error:  # noqa: B902 - reported by the test
            self.error = error


class BlockingTakes(unittest.TestCase):
    def setUp(self):
        self.list = List("waiting")
        self.addCleanup(self.list.close)

    def test_a_take_waits_for_a_python_thread_that_needs_the_interpreter(self):
        # The producer runs Python code while take() waits: the wait must not hold the GIL.
        buffer = Buffer(8)
        producer = Producer(self.list, [buffer], pause=0.05)
        start = time.monotonic()
        producer.start()
        taken = self.list.take(timeout=10)
        producer.join()
        self.assertIsNone(producer.error)
        self.assertIs(taken, buffer)
        self.assertEqual(taken.custody, Custody.APPLICATION)
        self.assertLess(time.monotonic() - start, 5)
        buffer.close()

    def test_the_driver_form_waits_without_limit_and_hands_the_buffer_to_the_driver(self):
        buffer = Buffer(8)
        producer = Producer(self.list, [buffer])
        producer.start()
        taken = self.list.take_for_driver(timeout=None)
        producer.join()
        self.assertIs(taken, buffer)
        self.assertEqual(taken.custody, Custody.DRIVER)
        self.list.put_for_driver(taken)
        self.assertIs(self.list.take(), buffer)
        buffer.close()

    def test_a_timeout_returns_none_no_sooner_than_asked(self):
        for timeout in (0.0004, 0.05):
            with self.subTest(timeout=timeout):
                start = time.monotonic()
                self.assertIsNone(self.list.take(timeout=timeout))
                self.assertGreaterEqual(time.monotonic() - start, timeout)

    def test_timeouts_that_are_no_number_of_seconds_are_refused(self):
        for timeout in (-1, float("nan")):
            with self.subTest(timeout=timeout):
                with self.assertRaises(ValueError):
                    self.list.take(timeout=timeout)

    @unittest.skipUnless(threading.current_thread() is threading.main_thread()
                         and signal.getsignal(signal.SIGINT) is signal.default_int_handler,
                         "Ctrl-C is not Python's KeyboardInterrupt here")
    def test_ctrl_c_interrupts_a_waiting_take_at_once(self):
        main = threading.main_thread().ident
        for timeout in (3, None):
            with self.subTest(timeout=timeout):
                # A take that cannot be interrupted still ends, when this buffer arrives.
                rescue = Buffer(4)
                arrival = threading.Timer(5, self.list.put, (rescue,))
                interrupt = threading.Timer(0.2, signal.pthread_kill, (main, signal.SIGINT))
                arrival.start()
                start = time.monotonic()
                interrupt.start()
                try:
                    with self.assertRaises(KeyboardInterrupt):
                        self.list.take(timeout=timeout)
                    elapsed = time.monotonic() - start
                finally:
                    arrival.cancel()
                    arrival.join()
                    interrupt.join()
                self.assertLess(elapsed, 2)
                taken = self.list.take()
                self.assertIn(taken, (None, rescue))
                rescue.close()

    def test_freeing_the_list_ends_a_waiting_take_with_210(self):
        outcome = []

        def wait():
            try:
                self.list.take(timeout=None)
            except KzmemError as error:
                outcome.append(error.code)

        waiter = threading.Thread(target=wait, daemon=True)
        waiter.start()
        time.sleep(0.05)
        kzmem32.lib.kzDmFreeList(self.list.handle)
        waiter.join(10)
        self.assertFalse(waiter.is_alive())
        self.assertEqual(outcome, [kzmem32.DM_ERR_BAD_LIST])
        self.list.release()


class EventDescriptor(unittest.TestCase):
    def test_readable_exactly_while_the_list_holds_a_buffer(self):
        with List() as waiting, Buffer(4) as buffer:
            fd = waiting.event_fd
            self.assertEqual(waiting.event_fd, fd)
            self.assertEqual(waiting.fileno(), fd)
            self.assertEqual(select.select([waiting], [], [], 0)[0], [])
            waiting.put(buffer)
            self.assertEqual(select.select([waiting], [], [], 0)[0], [waiting])
            self.assertIs(waiting.take(), buffer)
            self.assertEqual(select.select([fd], [], [], 0)[0], [])


class AsyncTakes(unittest.TestCase):
    def setUp(self):
        self.list = List("async")
        self.addCleanup(self.list.close)
        self.buffers = [Buffer(4) for _ in range(30)]
        for number, buffer in enumerate(self.buffers):
            buffer.extras = (number, 0)
        self.addCleanup(lambda: [buffer.close() for buffer in self.buffers])

    def test_an_asyncio_consumer_gets_every_buffer_of_a_producer_thread_in_order(self):
        ticks = []

        async def heartbeat(stop):
            while not stop.is_set():
                ticks.append(time.monotonic())
                await asyncio.sleep(0.005)

        async def consume():
            stop = asyncio.Event()
            beat = asyncio.ensure_future(heartbeat(stop))
            producer = Producer(self.list, self.buffers, pause=0.002)
            producer.start()
            taken = [await self.list.take_async() for _ in self.buffers]
            stop.set()
            await beat
            producer.join()
            self.assertIsNone(producer.error)
            return taken

        taken = asyncio.run(consume())
        self.assertEqual([buffer.extras[0] for buffer in taken], list(range(len(self.buffers))))
        self.assertTrue(all(buffer.custody is Custody.APPLICATION for buffer in taken))
        # The loop ran on while the consumer waited.
        self.assertGreater(len(ticks), 3)

    def test_takes_awaiting_together_get_different_buffers_in_the_order_they_began(self):
        async def consume():
            takes = [asyncio.ensure_future(self.list.take_async()) for _ in range(3)]
            await asyncio.sleep(0.01)  # all three wait on the descriptor now
            producer = Producer(self.list, self.buffers[:3], pause=0.01)
            producer.start()
            taken = await asyncio.gather(*takes)
            producer.join()
            return taken

        taken = asyncio.run(consume())
        self.assertEqual(taken, self.buffers[:3])

    def test_a_cancelled_take_loses_no_buffer_and_stops_watching(self):
        async def consume():
            with self.assertRaises(asyncio.TimeoutError):
                await asyncio.wait_for(self.list.take_async(), 0.02)
            loop = asyncio.get_running_loop()
            # Nobody waits, so the loop no longer watches the descriptor.
            self.assertFalse(loop.remove_reader(self.list.event_fd))
            self.list.put(self.buffers[0])
            return await self.list.take_async()

        self.assertIs(asyncio.run(consume()), self.buffers[0])
        self.assertEqual(self.list.count, 0)

    def test_a_take_cancelled_at_any_point_keeps_the_order_of_the_list(self):
        three = self.buffers[:3]

        async def cancel_after(turns):
            take = asyncio.ensure_future(self.list.take_async())
            await asyncio.sleep(0.01)  # the take waits on the descriptor now
            for buffer in three:
                self.list.put(buffer)
            for _ in range(turns):
                await asyncio.sleep(0)
            take.cancel()
            try:
                return await take
            except asyncio.CancelledError:
                return None

        for turns in range(6):
            with self.subTest(turns=turns):
                got = asyncio.run(cancel_after(turns))
                self.assertIn(got, (None, three[0]))
                expected = three[1:] if got is three[0] else three
                self.assertEqual(self.list.buffers(), expected)
                while self.list.take() is not None:
                    pass

    def test_a_list_freed_on_another_thread_leaves_no_reader_behind(self):
        sockets = []
        self.addCleanup(lambda: [end.close() for pair in sockets for end in pair])

        async def scenario():
            loop = asyncio.get_running_loop()
            doomed = List("doomed")
            fd = doomed.event_fd
            take = asyncio.ensure_future(doomed.take_async())
            await asyncio.sleep(0.01)  # the take waits on the descriptor now
            # Freed on another thread while this loop does not run: the number is free
            # again, and a socket opened now may get it before the loop hears of the release.
            freer = threading.Thread(target=doomed.free)
            freer.start()
            freer.join()
            while len(sockets) < 8:
                sockets.append(socket.socketpair())
                if fd in (sockets[-1][0].fileno(), sockets[-1][1].fileno()):
                    break
            receiver, sender = sockets[-1]
            if sender.fileno() == fd:
                receiver, sender = sender, receiver
            fired = loop.create_future()
            loop.add_reader(receiver.fileno(),
                            lambda: fired.done() or fired.set_result(receiver.recv(1)))
            try:
                sender.send(b"x")
                with self.assertRaises(KzmemError) as caught:
                    await take
                self.assertEqual(caught.exception.code, kzmem32.DM_ERR_BAD_LIST)
                self.assertEqual(await asyncio.wait_for(fired, 5), b"x")
            finally:
                loop.remove_reader(receiver.fileno())

        asyncio.run(scenario())

    def test_an_awaited_list_is_freed_by_reference_counting_alone(self):
        gc.disable()
        self.addCleanup(gc.enable)
        awaited = List("awaited")
        handle = awaited.handle
        buffer = self.buffers[0]

        async def consume():
            asyncio.get_running_loop().call_later(0.01, awaited.put, buffer)
            return await awaited.take_async()  # waits: the list is empty when it begins

        self.assertIs(asyncio.run(consume()), buffer)
        gone = weakref.ref(awaited)
        del awaited
        self.assertIsNone(gone())
        self.assertFalse(list_is_live(handle))

    def test_a_closed_loop_is_not_kept_alive_by_a_list_it_awaited(self):
        loop = asyncio.new_event_loop()
        loop.call_later(0.01, self.list.put, self.buffers[0])
        self.assertIs(loop.run_until_complete(self.list.take_async()), self.buffers[0])
        loop.close()
        gone = weakref.ref(loop)
        del loop
        gc.collect()
        self.assertIsNone(gone())

    def test_freeing_the_list_from_the_loop_ends_its_waiting_takes_with_210(self):
        async def consume():
            take = asyncio.ensure_future(self.list.take_async())
            await asyncio.sleep(0.01)
            self.list.free()
            with self.assertRaises(KzmemError) as caught:
                await take
            return caught.exception.code

        self.assertEqual(asyncio.run(consume()), kzmem32.DM_ERR_BAD_LIST)


if __name__ == "__main__":
    unittest.main()
