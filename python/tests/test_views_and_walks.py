"""Zero-copy views of sample memory, seen from both sides of the C interface, and the walks."""

import ctypes
import gc
import random
import sys
import threading
import unittest

import kzmem32
from kzmem32 import Buffer, List
from .support import buffer_is_live, numpy

FORMATS = {1: "B", 2: "H", 3: "B", 4: "I", 5: "B", 6: "B", 7: "B", 8: "Q"}


class Views(unittest.TestCase):
    def test_the_format_follows_the_width(self):
        for width, fmt in FORMATS.items():
            with self.subTest(width=width), Buffer(6, width) as buffer:
                view = buffer.view()
                self.assertEqual(view.format, fmt)
                self.assertEqual(view.nbytes, 6 * width)
                self.assertEqual(len(view), 6 if fmt != "B" or width == 1 else 6 * width)
                self.assertFalse(view.readonly)
                view.release()

    def test_written_in_python_read_back_in_c(self):
        with Buffer(5, 4, zero_fill=True) as buffer:
            view = buffer.view()
            for i in range(5):
                view[i] = 0x01020304 * (i + 1)
            buffer.valid_samples = 3
            out = (ctypes.c_uint32 * 5)(*([0xA5A5A5A5] * 5))
            self.assertEqual(kzmem32.lib.kzDmCopyFromBuffer(buffer, out, 5), 0)
            self.assertEqual(list(out),
                             [0x01020304, 0x02040608, 0x0306090C, 0xA5A5A5A5, 0xA5A5A5A5])
            view.release()

    def test_written_in_c_seen_through_an_earlier_view(self):
        with Buffer(4, 2) as buffer:
            view = buffer.view()
            source = (ctypes.c_uint16 * 4)(10, 20, 30, 40)
            self.assertEqual(kzmem32.lib.kzDmCopyToBuffer(buffer, source, 4), 0)
            self.assertEqual(view.tolist(), [10, 20, 30, 40])
            self.assertEqual(buffer.view(valid=True).tolist(), [10, 20, 30, 40])
            view.release()

    def test_close_and_resize_wait_for_the_views(self):
        buffer = Buffer(4, 2)
        view = buffer.view()
        with self.assertRaises(BufferError):
            buffer.close()
        with self.assertRaises(BufferError):
            buffer.resize(8)
        with self.assertRaises(BufferError):
            buffer.free()
        self.assertFalse(buffer.closed)
        # Held by a list, the buffer is not the application's to free, views or not.
        with List("holder") as holder:
            holder.put(buffer)
            with self.assertRaises(kzmem32.KzmemError) as caught:
                buffer.free()
            self.assertEqual(caught.exception.code, kzmem32.DM_ERR_BUFFER_IN_USE)
            self.assertIs(holder.take(), buffer)
        view.release()
        buffer.resize(8)
        self.assertEqual(buffer.max_samples, 8)
        buffer.close()
        self.assertTrue(buffer.closed)

    def test_release_waits_for_the_views_too(self):
        buffer = Buffer(100_000, 4)
        handle = buffer.handle
        views = [("memoryview", buffer.view)]
        if numpy is not None:
            views.append(("numpy array", buffer.array))
        for what, make in views:
            with self.subTest(what):
                view = make()
                with self.assertRaises(BufferError):
                    buffer.release()
                self.assertFalse(buffer.closed)
                self.assertTrue(buffer_is_live(handle))
                view[-1] = 7
                self.assertEqual(view[-1], 7)
                del view
        self.assertEqual(buffer.release(), handle)
        self.assertEqual(kzmem32.lib.kzDmFreeBuffer(handle), 0)

    def test_a_view_read_by_a_finaliser_of_its_own_cycle_outlives_the_collection(self):
        # An object keeping a bound method of itself is freed only by the cycle collector,
        # together with the view it holds and the buffer behind the view; its finaliser
        # reads the view. The sample memory must outlive that, and be freed afterwards.
        kinds = ["view"] + (["array"] if numpy is not None else [])
        for reader_first, kind in [(first, kind) for first in (True, False) for kind in kinds]:
            with self.subTest(reader_first=reader_first, kind=kind):
                seen = []

                class Reader:
                    def __init__(self):
                        self.again = self.read

                    def read(self):
                        seen.append((buffer_is_live(self.handle), bytes(self.view)))

                    def __del__(self):
                        self.read()

                reader = Reader() if reader_first else None
                buffer = Buffer(64, 1)
                reader = reader or Reader()
                buffer.copy_in(b"abcd" * 16)
                reader.handle, reader.view = buffer.handle, getattr(buffer, kind)()
                handle = buffer.handle
                del buffer, reader
                gc.collect()
                self.assertEqual(seen, [(True, b"abcd" * 16)])
                self.assertFalse(buffer_is_live(handle))

    def test_views_made_on_many_threads_at_once_are_all_counted(self):
        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)
        self.addCleanup(sys.setswitchinterval, interval)
        buffer = Buffer(16, 2)
        self.addCleanup(buffer.close)
        order = random.Random(26)
        for _ in range(10):
            kept = []
            start = threading.Barrier(8)

            def make():
                start.wait()
                for _ in range(200):
                    kept.append(buffer.view())

            threads = [threading.Thread(target=make) for _ in range(8)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            self.assertEqual(len(kept), 1600)
            order.shuffle(kept)
            # close() refuses while any one of them lives, down to the last.
            while kept:
                with self.assertRaises(BufferError):
                    buffer.close()
                kept.pop().release()
            self.assertFalse(buffer.closed)

    def test_a_view_keeps_its_buffer_alive_and_frees_it_when_dropped(self):
        view = Buffer(3, 1).view()
        handle = view.obj._kz_buffer.handle
        gc.collect()
        self.assertTrue(buffer_is_live(handle))
        view[:] = b"abc"
        self.assertEqual(kzmem32.Buffer.from_handle(handle).copy_all(), b"abc")
        view.release()
        del view
        gc.collect()
        self.assertFalse(buffer_is_live(handle))


@unittest.skipIf(numpy is None, "numpy is not installed")
class Arrays(unittest.TestCase):
    def test_the_array_is_the_sample_memory(self):
        for width, dtype in ((1, "uint8"), (2, "uint16"), (4, "uint32"), (8, "uint64")):
            with self.subTest(width=width), Buffer(6, width, zero_fill=True) as buffer:
                array = buffer.array()
                self.assertEqual((array.dtype, array.shape), (numpy.dtype(dtype), (6,)))
                self.assertEqual(array.ctypes.data, buffer.address)
                array[:] = numpy.arange(6, dtype=dtype) * 3
                buffer.valid_samples = 6
                self.assertEqual(buffer.copy_valid(), (numpy.arange(6, dtype=dtype) * 3).tobytes())
                del array

    def test_dtype_must_have_the_width_and_odd_widths_are_rows_of_bytes(self):
        with Buffer(4, 2) as buffer:
            signed = buffer.array(dtype=numpy.int16)
            signed[0] = -1
            self.assertEqual(buffer.view()[0], 0xFFFF)
            with self.assertRaises(ValueError):
                buffer.array(dtype=numpy.int32)
            del signed
        with Buffer(4, 3) as buffer:
            rows = buffer.array()
            self.assertEqual((rows.dtype, rows.shape), (numpy.dtype("uint8"), (4, 3)))
            del rows


class Walks(unittest.TestCase):
    def setUp(self):
        self.list = List("walked")
        self.buffers = []
        for i in range(3):
            buffer = Buffer(4, 2)
            buffer.extras = (i, 0)
            self.list.put(buffer)
            self.buffers.append(buffer)

    def tearDown(self):
        while self.list.take() is not None:
            pass
        for buffer in self.buffers:
            buffer.close()
        self.list.close()

    def test_head_to_tail_until_false(self):
        self.assertEqual(self.list.buffers(), self.buffers)
        seen = []
        self.list.for_each_buffer(lambda buffer: seen.append(buffer.extras[0]) or len(seen) < 2)
        self.assertEqual(seen, [0, 1])

    def test_an_exception_ends_the_walk_and_reaches_the_caller(self):
        visits = []

        def visit(buffer):
            visits.append(buffer)
            if len(visits) == 2:
                raise LookupError("second")

        with self.assertRaisesRegex(LookupError, "second"):
            self.list.for_each_buffer(visit)
        self.assertEqual(visits, self.buffers[:2])
        self.assertEqual(self.list.count, 3)
        self.assertIs(self.list.take(), self.buffers[0])

    def test_lists_newest_first_and_the_registry_usable_after_an_exception(self):
        with List("older") as older, List("newer") as newer:
            ours = [found for found in kzmem32.lists() if found in (older, newer)]
            self.assertEqual(ours, [newer, older])

            def stop(_list):
                raise KeyError("stop")

            with self.assertRaises(KeyError):
                kzmem32.for_each_list(stop)
            # The walk holds the registry's lock: another thread proves it was let go.
            made = []
            worker = threading.Thread(target=lambda: made.append(List("other thread").close()))
            worker.daemon = True
            worker.start()
            worker.join(30)
            self.assertEqual(made, [None], "the registry lock was left held")


class WalksBesideReleases(unittest.TestCase):
    """The library calls a list walk's callback under its registry lock, which a list's
    release also takes: a walk on one thread and releases on another must both go on."""

    def test_a_thread_closing_lists_and_one_walking_them_both_finish(self) -> None:
        rounds = 3000
        failures: list = []

        def closing() -> None:
            try:
                for _ in range(rounds):
                    List("walked").close()
            except BaseException as error:  # noqa: B902 - reported by the test
                failures.append(error)

        def walking() -> None:
            try:
                for _ in range(rounds):
                    for found in kzmem32.lists():
                        self.assertIsInstance(found, List)
            except BaseException as error:  # noqa: B902
                failures.append(error)

        threads = [threading.Thread(target=closing, daemon=True),
                   threading.Thread(target=walking, daemon=True)]
        for thread in threads:
            thread.start()
        for thread in threads:
            # A hang leaves the threads running: far longer than the rounds take.
            thread.join(timeout=120)
        self.assertFalse(any(thread.is_alive() for thread in threads),
                         "a walk and a release hung against each other")
        self.assertEqual(failures, [])

    def test_a_walk_that_returns_false_ends_and_the_visitor_may_call_the_library(self) -> None:
        with List("one") as first, List("two") as second:
            seen: list = []

            def visit(found: List) -> bool:
                # Made and released inside the visitor: the walk holds no lock by now.
                List("made inside").close()
                seen.append(found)
                return False

            kzmem32.for_each_list(visit)
            self.assertEqual(len(seen), 1)
            self.assertIn(seen[0], (first, second))


if __name__ == "__main__":
    unittest.main()
