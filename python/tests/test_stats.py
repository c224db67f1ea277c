"""The statistics from Python: a list's counters as a ListStats that follows the takes and puts
of both sides and starts again on reset, and the memory figures as a MemoryStats that follows a
buffer's allocation, resize and release."""

import unittest

import kzmem32
from kzmem32 import Buffer, KzmemError, List, ListStats, MemoryStats


class ListStatistics(unittest.TestCase):
    def test_counts_follow_both_sides_and_reset_starts_again(self):
        with List("stats") as queue, Buffer(16) as buffer:
            self.assertIsNone(queue.take_for_driver())  # an overrun
            queue.put(buffer)
            taken = queue.take_for_driver()
            self.assertIs(taken, buffer)
            queue.put_for_driver(buffer)
            self.assertIs(queue.take(), buffer)
            self.assertIsNone(queue.take(timeout=0.01))  # waited, then found it empty
            stats = queue.stats(reset=True)
            self.assertIsInstance(stats, ListStats)
            self.assertEqual(stats, ListStats(count=0, peak_count=1, waiting=0, appended=(1, 1),
                                              taken=(1, 1), found_empty=(1, 1), waits=1))
            self.assertEqual(stats.overruns, 1)
            self.assertEqual(queue.stats(), ListStats(count=0, peak_count=0, waiting=0,
                                                      appended=(0, 0), taken=(0, 0),
                                                      found_empty=(0, 0), waits=0))

    def test_a_closed_list_is_refused(self):
        queue = List("closed")
        handle = queue.handle
        queue.close()
        with self.assertRaises(KzmemError) as raised:
            kzmem32.stats.list_stats(handle)
        self.assertEqual(raised.exception.code, kzmem32.DM_ERR_BAD_LIST)


class MemoryStatistics(unittest.TestCase):
    def test_figures_follow_allocation_resize_and_release(self):
        before = kzmem32.memory_stats()
        self.assertIsInstance(before, MemoryStats)
        buffer = Buffer(1000, width=2)
        during = kzmem32.memory_stats()
        self.assertEqual(during.live_buffers, before.live_buffers + 1)
        self.assertEqual(during.sample_bytes, before.sample_bytes + 2000)
        buffer.resize(3000, 4)
        self.assertEqual(kzmem32.memory_stats().sample_bytes, before.sample_bytes + 12000)
        buffer.close()
        after = kzmem32.memory_stats()
        self.assertEqual((after.live_buffers, after.sample_bytes),
                         (before.live_buffers, before.sample_bytes))
        self.assertGreaterEqual(after.record_bytes_reserved, after.record_bytes_resident)


if __name__ == "__main__":
    unittest.main()
