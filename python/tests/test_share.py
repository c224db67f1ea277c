"""kzmem32.share: buffers handed to another process (a child interpreter) without a copy, the
views that hold a put or a free back, the refusals, a dead holder's buffers coming back, and
the viewer example of docs/share-python.md run against a producer. Skipped when
libkzmem32-share was not built."""

import os
import signal
import subprocess
import sys
import textwrap
import unittest

import kzmem32

from .support import PROJECT, numpy

try:
    from kzmem32 import share
except ImportError as error:  # not built: not Linux, or KZMEM32_BUILD_SHARE=OFF
    share = None
    SHARE_MISSING = str(error)

PYTHON_DIR = os.path.join(PROJECT, "python")
VIEWER = os.path.join(PYTHON_DIR, "examples", "share_viewer.py")


def segment_name(what):
    segment_name.count = getattr(segment_name, "count", 0) + 1
    return "kzt-py-%s-%d-%d" % (what, os.getpid(), segment_name.count)


class Peer:
    """Another interpreter running code with this package; it talks through its standard
    streams, one line at a time."""

    def __init__(self, code, *args):
        environment = dict(os.environ, PYTHONPATH=PYTHON_DIR)
        self.process = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(code)] + [str(a) for a in args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=environment, text=True)

    def line(self):
        """The next line it writes; '' once it has exited."""
        return self.process.stdout.readline().strip()

    def say(self, text="go"):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def finish(self, timeout=30):
        try:
            return self.process.wait(timeout)
        finally:
            self.close()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()


def pattern(index, width):
    return ((index + 1) * 0x9E3779B97F4A7C15) & ((1 << (8 * width)) - 1)


# The other side of the round trip: every buffer on "filled" is checked against its facts
# and pattern, inverted in place and put on "done".
ECHO = """
import sys
from kzmem32.share import Segment

def pattern(index, width):
    return ((index + 1) * 0x9E3779B97F4A7C15) & ((1 << (8 * width)) - 1)

with Segment.attach(sys.argv[1]) as segment:
    print("attached", flush=True)
    for _ in range(int(sys.argv[2])):
        buffer = segment.take("filled", timeout=20)
        width = buffer.width
        samples = buffer.view()
        good = (buffer.valid_samples == buffer.max_samples - 1
                and buffer.data_bits == 8 * width - 2
                and buffer.extras == (width, -width)
                and buffer.stamp.to_datetime() is not None
                and all(samples[i] == pattern(i, width) for i in range(len(samples))))
        mask = (1 << (8 * width)) - 1
        for i in range(len(samples)):
            samples[i] = ~samples[i] & mask
        del samples
        print("width %d %s" % (width, "good" if good else "BAD"), flush=True)
        segment.put("done", buffer)
"""

WIDTHS = (1, 2, 4, 8)
BYTES = 4096


@unittest.skipIf(share is None, "libkzmem32-share not built")
class ShareTest(unittest.TestCase):
    def setUp(self):
        self.names = []

    def tearDown(self):
        for name in self.names:
            try:
                share.Segment.remove(name)
            except share.ShareError:
                pass

    def create(self, what, **shape):
        name = segment_name(what)
        self.names.append(name)
        shape.setdefault("buffers", 4)
        shape.setdefault("buffer_bytes", BYTES)
        shape.setdefault("lists", ("filled", "done"))
        return name, share.Segment.create(name, **shape)

    def test_buffers_cross_to_another_process_and_back_without_a_copy(self):
        name, segment = self.create("trip")
        with segment:
            peer = Peer(ECHO, name, len(WIDTHS))
            self.addCleanup(peer.close)
            self.assertEqual(peer.line(), "attached")
            for width in WIDTHS:
                buffer = segment.alloc(width, timeout=5)
                self.assertIsInstance(buffer, kzmem32.Buffer)
                samples = buffer.view()
                for i in range(len(samples)):
                    samples[i] = pattern(i, width)
                del samples
                buffer.valid_samples = buffer.max_samples - 1
                buffer.data_bits = 8 * width - 2
                buffer.extras = (width, -width)
                buffer.stamp_now()
                segment.put("filled", buffer)
                self.assertTrue(buffer.closed, "a put hands the buffer over")
            for width in WIDTHS:
                self.assertEqual(peer.line(), "width %d good" % width)
                back = segment.take("done", timeout=10)
                self.assertIsNotNone(back)
                self.assertEqual(back.width, width)
                mask = (1 << (8 * width)) - 1
                samples = back.view()
                # The other process wrote these into the very memory this one filled.
                self.assertTrue(all(samples[i] == ~pattern(i, width) & mask
                                    for i in range(len(samples))))
                del samples
                back.free()
            self.assertEqual(peer.finish(), 0)
            self.assertEqual(segment.stats("done").appended[0], len(WIDTHS))
            self.assertEqual([p.place for p in segment.places()], [share.Place.FREE] * 4)

    def assert_held_back(self, segment, buffer, view):
        """A put and a free of buffer are refused while view lives, and change nothing."""
        before = (segment.info().held_here, segment.stats("filled").count)
        with self.assertRaises(BufferError):
            segment.put("filled", buffer)
        with self.assertRaises(BufferError):
            buffer.free()
        self.assertFalse(buffer.closed)
        self.assertEqual((segment.info().held_here, segment.stats("filled").count), before)
        view[0] = 9  # still this process's memory to write
        del view

    def test_views_hold_a_put_and_a_free_back(self):
        name, segment = self.create("views")
        with segment:
            buffer = segment.alloc(2)
            self.assert_held_back(segment, buffer, buffer.view())
            # A slice of a view holds the buffer back as the view does.
            self.assert_held_back(segment, buffer, buffer.view()[1:3])
            if numpy is not None:
                self.assert_held_back(segment, buffer, buffer.array())
            # With every view gone, the put goes through.
            segment.put("filled", buffer)
            self.assertEqual(segment.stats("filled").count, 1)
            taken = segment.take("filled")
            self.assertEqual(taken.view()[0], 9)
            taken.free()
            self.assertEqual(segment.stats(share.FREE).count, 4)

    @unittest.skipIf(numpy is None, "numpy not installed")
    def test_a_numpy_array_is_the_shared_memory(self):
        name, segment = self.create("numpy")
        with segment, share.Segment.attach(name) as other:
            # Two attachments of this process map the segment at two addresses: a write
            # through one's array is seen through the other's buffer.
            buffer = segment.alloc(4)
            array = buffer.array()
            self.assertEqual(array.dtype, numpy.uint32)
            self.assertEqual(array.ctypes.data, buffer.address)
            array[:] = numpy.arange(array.size, dtype=numpy.uint32)
            buffer.valid_samples = array.size
            del array
            segment.put("filled", buffer)
            seen = other.take("filled", timeout=5)
            self.assertTrue((seen.array(valid=True)
                             == numpy.arange(BYTES // 4, dtype=numpy.uint32)).all())
            seen.free()

    def test_refusals(self):
        name, segment = self.create("refused")
        with segment:
            local = kzmem32.Buffer(16, width=2)
            rows = [
                ("attach a missing name", lambda: share.Segment.attach(segment_name("none")),
                 "KZ_SHARE_ERR_NOT_FOUND"),
                ("create a live name", lambda: share.Segment.create(name), "KZ_SHARE_ERR_EXISTS"),
                ("attach another shape",
                 lambda: share.Segment.attach(name, buffers=4, buffer_bytes=BYTES * 2,
                                              lists=("filled", "done")),
                 "KZ_SHARE_ERR_VERSION"),
                ("a list it has not", lambda: segment.take("nope"), "KZ_SHARE_ERR_BAD_LIST"),
                ("width 3", lambda: segment.alloc(3), "KZ_SHARE_ERR_WIDTH"),
                ("put a local buffer", lambda: segment.put("filled", local),
                 "KZ_SHARE_ERR_FOREIGN_BUFFER"),
            ]
            for what, call, expected in rows:
                with self.subTest(what), self.assertRaises(kzmem32.KzmemError) as caught:
                    call()
                self.assertIsInstance(caught.exception, share.ShareError)
                self.assertEqual(caught.exception.name, expected)
                self.assertIn("%s (%d): " % (expected, caught.exception.code),
                              str(caught.exception))
            self.assertFalse(local.closed, "a refused put leaves the buffer with its object")
            local.close()

            # Nothing free, nothing queued: the waits come back empty-handed.
            held = [segment.alloc(1) for _ in range(4)]
            self.assertIsNone(segment.alloc(1, timeout=0.02))
            self.assertIsNone(segment.take("filled", timeout=0.02))
            # Detaching while buffers are held is refused and changes nothing.
            with self.assertRaises(share.ShareError) as caught:
                segment.close()
            self.assertEqual(caught.exception.name, "KZ_SHARE_ERR_IN_USE")
            self.assertFalse(segment.closed)
            for buffer in held:
                buffer.close()
        self.assertTrue(segment.closed)

    def test_an_exception_leaving_the_block_is_not_hidden_by_held_buffers(self):
        name, segment = self.create("raise")
        with self.assertRaises(KeyError):
            with segment:
                held = segment.alloc(2)
                raise KeyError("the first")
        # The attachment stayed, so the held buffer's memory is still mapped.
        held.view()[0] = 1
        held.free()
        segment.close()
        self.assertTrue(segment.closed)

    def test_a_dead_holders_buffers_come_to_the_reclaim_list(self):
        name, segment = self.create("dead", lists=("filled", "reclaim"), reclaim_list="reclaim")
        with segment:
            holder = Peer("""
                import sys
                from kzmem32.share import Segment
                segment = Segment.attach(sys.argv[1])
                held = [segment.alloc(2, timeout=5) for _ in range(2)]
                print("holding", flush=True)
                sys.stdin.readline()
            """, name)
            self.addCleanup(holder.close)
            self.assertEqual(holder.line(), "holding")
            holders = {p.pid for p in segment.places() if p.place == share.Place.HELD}
            self.assertEqual(holders, {holder.process.pid})
            holder.process.send_signal(signal.SIGKILL)
            self.assertEqual(holder.finish(), -signal.SIGKILL)
            for _ in range(2):
                back = segment.take("reclaim", timeout=10)
                self.assertIsNotNone(back, "a dead holder's buffer did not come back")
                back.free()
            self.assertNotIn(share.Place.HELD, [p.place for p in segment.places()])


# The producer the viewer example is run against: it fills every buffer with its number,
# puts it on "filled", and ends once every buffer has come back free.
PRODUCER = """
import sys
from kzmem32.share import Segment

count = int(sys.argv[2])
with Segment.create(sys.argv[1], buffers=4, buffer_bytes=4096, lists=("filled",)) as segment:
    print("ready", flush=True)
    sys.stdin.readline()
    for number in range(count):
        buffer = segment.alloc(2, timeout=20)  # waits for the viewer to give one back
        samples = buffer.view()
        for i in range(100):
            samples[i] = -number & 0xFFFF  # 16-bit samples with the value -number
        del samples
        buffer.valid_samples = 100
        buffer.extras = (number, 0)
        segment.put("filled", buffer)
    back = [segment.alloc(2, timeout=20) for _ in range(4)]
    print("all back" if all(back) else "MISSING", flush=True)
    for buffer in back:
        buffer.free()
"""


@unittest.skipIf(share is None, "libkzmem32-share not built")
@unittest.skipIf(numpy is None, "numpy not installed: the viewer needs it")
class ViewerExampleTest(unittest.TestCase):
    def test_the_viewer_sees_every_buffer_of_a_producer(self):
        name = segment_name("viewer")
        count = 10
        producer = Peer(PRODUCER, name, count)
        self.addCleanup(producer.close)
        self.assertEqual(producer.line(), "ready")
        producer.say()
        viewer = subprocess.run([sys.executable, VIEWER, name, str(count)],
                                env=dict(os.environ, PYTHONPATH=PYTHON_DIR), text=True,
                                stdout=subprocess.PIPE, timeout=60)
        self.assertEqual(viewer.returncode, 0)
        lines = viewer.stdout.splitlines()
        self.assertEqual(lines, ["buffer %d: 100 samples, min %d, mean %.1f, max %d"
                                 % (n, -n, -n, -n) for n in range(count)])
        self.assertEqual(producer.line(), "all back")
        self.assertEqual(producer.finish(), 0)


class ViewerDocsTest(unittest.TestCase):
    def test_the_docs_show_the_example_as_it_is(self):
        with open(os.path.join(PROJECT, "docs", "share-python.md")) as docs:
            text = docs.read()
        with open(VIEWER) as example:
            self.assertIn("```python\n" + example.read() + "```", text)
