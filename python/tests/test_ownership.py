"""Buffers and lists from Python: ownership that follows custody, and refusals that arrive as
KzmemError with the library's code while nothing changes."""

import ctypes
import gc
import unittest

import kzmem32
from kzmem32 import Buffer, Custody, KzmemError, List
from .support import buffer_is_live, list_is_live


class Refusals(unittest.TestCase):
    """Each refused call on a list holding one queued buffer and a buffer the application
    holds: the right code, name and text, and every party keeps what it had."""

    def setUp(self):
        self.list = List("refusals")
        self.queued = Buffer(8, 2)
        self.list.put(self.queued)
        self.held = Buffer(8, 2, zero_fill=True)
        self.held.extras = (7, 9)

    def tearDown(self):
        self.list.take()
        self.queued.close()
        self.held.close()
        self.list.close()

    def test_each_refusal_is_a_kzmem_error_and_changes_nothing(self):
        rows = [
            ("freeing a queued buffer", 205, lambda: self.queued.free()),
            ("queueing a queued buffer again", 205, lambda: self.list.put(self.queued)),
            ("the driver queueing the application's buffer", 205,
             lambda: self.list.put_for_driver(self.held)),
            ("resizing a queued buffer", 205, lambda: self.queued.resize(32)),
            ("the width of a queued buffer", 205, lambda: setattr(self.queued, "width", 1)),
            ("the valid count of a queued buffer", 205,
             lambda: setattr(self.queued, "valid_samples", 1)),
            ("a width outside 1 to 8", 208, lambda: setattr(self.held, "width", 9)),
            ("more valid samples than the capacity", 218,
             lambda: setattr(self.held, "valid_samples", 9)),
            ("releasing a list that holds a buffer", 211, lambda: self.list.free()),
            ("a list where a buffer is expected", 202,
             lambda: Buffer.from_handle(self.list.handle).width),
            ("a buffer where a list is expected", 210,
             lambda: List.from_handle(self.held.handle).count),
            ("a byte count beyond 32 bits", 201, lambda: Buffer(0x80000000, 2)),
        ]
        for what, code, call in rows:
            with self.subTest(what):
                with self.assertRaises(KzmemError) as caught:
                    call()
                error = caught.exception
                self.assertEqual(error.code, code)
                self.assertEqual(error.name, kzmem32.status_name(code))
                self.assertEqual(error.text, kzmem32.library_text(code))
                self.assertIn("%s (%d)" % (error.name, code), str(error))

                self.assertEqual(self.list.count, 1)
                self.assertIs(self.list.peek(), self.queued)
                self.assertEqual(self.queued.custody, Custody.QUEUED)
                self.assertEqual(self.held.custody, Custody.APPLICATION)
                self.assertEqual((self.held.width, self.held.max_samples), (2, 8))
                self.assertEqual(self.held.extras, (7, 9))

    def test_the_message_names_the_call_the_status_and_its_meaning(self):
        with self.assertRaises(KzmemError) as caught:
            self.queued.free()
        self.assertEqual(str(caught.exception), "kzDmFreeBuffer: DM_ERR_BUFFER_IN_USE (205): "
                                                "the buffer's custody forbids the operation")
        for code, name, meaning in kzmem32.STATUS_MAP[1:]:
            with self.subTest(name=name):
                error = KzmemError(code, "kzDmGetListCount")
                self.assertEqual(str(error),
                                 "kzDmGetListCount: %s (%d): %s" % (name, code, meaning))
                self.assertEqual(error.meaning, meaning)
        unknown = KzmemError(12345, "kzDmFreeList")
        self.assertEqual(str(unknown),
                         "kzDmFreeList: DM_ERR_UNKNOWN (12345): a code this library does not define")
        self.assertEqual(unknown.meaning, "")

    def test_integers_beyond_the_c_types_are_refused_and_change_nothing(self):
        big = 2 ** 32
        rows = [
            ("samples beyond 32 bits", lambda: Buffer(big + 16, 2)),
            ("negative samples", lambda: Buffer(-1, 2)),
            ("a width beyond 32 bits", lambda: Buffer(4, big + 2)),
            ("ex_flags beyond int32_t", lambda: Buffer(4, 2, ex_flags=2 ** 31)),
            ("alloc_flags beyond 32 bits", lambda: Buffer(4, 2, alloc_flags=big | 0x40)),
            ("bytes beyond 32 bits", lambda: Buffer.of_bytes(big + 1)),
            ("int16 samples beyond 32 bits", lambda: Buffer.of_int16(big + 1)),
            ("resizing to 2**32 samples", lambda: self.held.resize(big)),
            ("resizing to a width beyond 32 bits", lambda: self.held.resize(8, big + 2)),
            ("a width beyond 32 bits, set", lambda: setattr(self.held, "width", big + 2)),
            ("a valid count beyond 32 bits", lambda: setattr(self.held, "valid_samples", big + 1)),
            ("first extra beyond int32_t",
             lambda: setattr(self.held, "extras", (3_000_000_000, 5))),
            ("second extra beyond int32_t", lambda: setattr(self.held, "extras", (1, 2 ** 40 + 5))),
            ("data bits beyond int32_t", lambda: setattr(self.held, "data_bits", big + 12)),
            ("a list's user value beyond int32_t", lambda: List("big", user_value=2 ** 31)),
            ("a handle beyond an address", lambda: Buffer.from_handle(2 ** 64 + self.held.handle)),
        ]
        for what, call in rows:
            with self.subTest(what):
                with self.assertRaises(OverflowError):
                    call()
                self.assertEqual((self.held.width, self.held.max_samples, self.held.valid_samples),
                                 (2, 8, 0))
                self.assertEqual(self.held.extras, (7, 9))
                self.assertEqual(self.held.data_bits, 16)
                self.assertEqual(self.held.copy_all(), bytes(16))
                self.assertEqual(self.list.count, 1)

    def test_the_status_name_is_also_a_module_constant(self):
        self.assertEqual(kzmem32.DM_ERR_BUFFER_IN_USE, 205)
        self.assertEqual(kzmem32.status_name(205), "DM_ERR_BUFFER_IN_USE")
        self.assertEqual(kzmem32.status_name(12345), "DM_ERR_UNKNOWN")


class CustodyIsTheObjects(unittest.TestCase):
    """An object frees a buffer only while it holds it itself: a put hands the buffer over,
    and whoever takes it next holds it, whatever the library says of its custody now."""

    def setUp(self):
        self.list = List("custody")
        self.addCleanup(self.list.close)

    def test_an_object_that_put_its_buffer_frees_nothing_when_closed_or_dropped(self):
        def closed(buffer):
            buffer.close()

        def dropped(buffer):
            pass  # the last reference goes with the call

        for what, end in (("closed", closed), ("dropped", dropped)):
            with self.subTest(what):
                buffer = Buffer(8, 2)
                handle = buffer.handle
                self.list.put(buffer)
                self.assertFalse(buffer.owned)
                # Another party takes it through the C interface: the application holds the
                # buffer again, but this object does not.
                taken = ctypes.c_void_p()
                self.assertEqual(kzmem32.lib.kzDmGetBufferFromList(self.list.handle,
                                                                   ctypes.byref(taken)), 0)
                self.assertEqual(taken.value, handle)
                end(buffer)
                del buffer
                gc.collect()
                self.assertTrue(buffer_is_live(handle))
                self.assertEqual(kzmem32.lib.kzDmFreeBuffer(handle), 0)

    def test_a_take_while_the_putter_is_collected_keeps_the_taken_buffer(self):
        # The object that put the buffer is found by the cycle collector; a finaliser of the
        # same garbage takes the buffer through a new object meanwhile (as another thread
        # may, the moment the old object is no longer reachable). Both orders of creation.
        for taker_first in (True, False):
            with self.subTest(taker_first=taker_first):
                taken = []
                queue = self.list

                class Taker:
                    def __del__(self):
                        taken.append(queue.take())

                taker = Taker() if taker_first else None
                buffer = Buffer(8, 2)
                taker = taker or Taker()
                buffer.peer, taker.peer = taker, buffer
                handle = buffer.handle
                self.list.put(buffer)
                del buffer, taker
                gc.collect()
                self.assertEqual(len(taken), 1)
                self.assertEqual(taken[0].handle, handle)
                gc.collect()
                self.assertTrue(buffer_is_live(handle))
                self.assertTrue(taken[0].owned)
                self.assertEqual(taken[0].width, 2)
                taken[0].close()
                self.assertFalse(buffer_is_live(handle))

    def test_free_refuses_a_buffer_the_object_does_not_hold(self):
        raw = ctypes.c_void_p()
        self.assertEqual(kzmem32.lib.kzDmCallocBuffer(0, 0, 8, 1, ctypes.byref(raw)), 0)
        named = Buffer.from_handle(raw.value)  # made through the C interface, held there
        with self.assertRaises(KzmemError) as caught:
            named.free()
        self.assertEqual(caught.exception.code, kzmem32.DM_ERR_BUFFER_IN_USE)
        self.assertTrue(buffer_is_live(raw.value))
        self.assertFalse(named.closed)
        self.assertIs(Buffer.from_handle(raw.value, owned=True), named)
        named.free()
        self.assertFalse(buffer_is_live(raw.value))

    def test_the_object_a_take_returns_holds_the_buffer_until_it_puts_it(self):
        with Buffer(4, 2) as buffer:
            self.assertTrue(buffer.owned)
            self.list.put(buffer.handle)  # a put by handle hands the object's buffer over too
            self.assertFalse(buffer.owned)
            self.assertIs(self.list.take_for_driver(), buffer)
            self.assertFalse(buffer.owned)  # the driver holds it now
            self.list.put_for_driver(buffer)
            self.assertIs(self.list.take(), buffer)
            self.assertTrue(buffer.owned)
            handle = buffer.handle
        self.assertFalse(buffer_is_live(handle))


class Ownership(unittest.TestCase):
    def test_close_frees_a_buffer_the_application_holds(self):
        with Buffer(16, 2) as buffer:
            handle = buffer.handle
            self.assertTrue(buffer_is_live(handle))
        self.assertTrue(buffer.closed)
        self.assertFalse(buffer_is_live(handle))
        with self.assertRaises(ValueError):
            buffer.width

    def test_close_leaves_a_queued_buffer_and_one_with_the_driver(self):
        with List("queue") as queue:
            with Buffer(16, 2) as buffer:
                handle = buffer.handle
                queue.put(buffer)
            self.assertTrue(buffer_is_live(handle))
            self.assertEqual(queue.count, 1)

            with queue.take_for_driver() as in_driver:
                self.assertEqual(in_driver.custody, Custody.DRIVER)
            self.assertTrue(buffer_is_live(handle))

            queue.put_for_driver(Buffer.from_handle(handle))
            back = queue.take()
            self.assertEqual(back.handle, handle)
            self.assertTrue(back.owned)
            back.close()
            self.assertFalse(buffer_is_live(handle))

    def test_one_handle_is_one_object(self):
        with List("identity") as queue, Buffer(4, 4) as buffer:
            queue.put(buffer)
            self.assertIs(queue.peek(), buffer)
            self.assertEqual(queue.buffers(), [buffer])
            self.assertIs(buffer.queued_on, queue)
            self.assertIs(queue.take(), buffer)
            self.assertIsNone(buffer.queued_on)

    def test_a_collected_buffer_is_freed_and_a_borrowed_one_never(self):
        buffer = Buffer(8, 1)
        handle = buffer.handle
        del buffer
        gc.collect()
        self.assertFalse(buffer_is_live(handle))

        # A handle the C side made and keeps: the Python object only names it.
        raw = ctypes.c_void_p()
        self.assertEqual(kzmem32.lib.kzDmCallocBuffer(0, 0, 8, 1, ctypes.byref(raw)), 0)
        named = Buffer.from_handle(raw.value)
        self.assertFalse(named.owned)
        named.close()
        del named
        gc.collect()
        self.assertTrue(buffer_is_live(raw.value))
        self.assertEqual(kzmem32.lib.kzDmFreeBuffer(raw), 0)

    def test_release_gives_the_handle_up_without_freeing(self):
        buffer = Buffer(8, 2)
        handle = buffer.release()
        self.assertTrue(buffer.closed)
        self.assertTrue(buffer_is_live(handle))
        self.assertEqual(kzmem32.lib.kzDmFreeBuffer(handle), 0)

    def test_a_list_is_freed_on_close_only_when_empty(self):
        with List("empty") as empty:
            empty_handle = empty.handle
        self.assertFalse(list_is_live(empty_handle))

        buffer = Buffer(4, 2)
        with List("full", "second") as full:
            self.assertEqual(full.ids, ("full", "second"))
            full_handle = full.handle
            full.put(buffer)
        self.assertTrue(list_is_live(full_handle))
        again = List.from_handle(full_handle, owned=True)
        self.assertIs(again.take(), buffer)
        again.close()
        self.assertFalse(list_is_live(full_handle))
        buffer.close()

    def test_the_round_trip_of_a_buffer(self):
        with List("empty") as empty, List("filled") as filled:
            with Buffer(64, 2, zero_fill=True) as buffer:
                empty.put(buffer)

                held = empty.take_for_driver()  # the driver side
                samples = held.view()
                samples[:4] = memoryview(bytes(range(8))).cast("H")
                held.valid_samples = 4
                held.data_bits = 12
                held.stamp_now()
                filled.put_for_driver(held)
                del samples

                back = filled.take()  # the application side again
                self.assertIs(back, buffer)
                self.assertEqual((back.valid_samples, back.data_bits), (4, 12))
                self.assertEqual(back.copy_valid(), bytes(range(8)))
                self.assertIsNotNone(back.stamp.to_datetime())
            self.assertTrue(buffer.closed)


if __name__ == "__main__":
    unittest.main()
