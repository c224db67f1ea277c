"""kzmem32.stream: the binding's sender and receiver, and the reader of docs/stream.md run against
a real sender. Skipped when libkzmem32-stream was not built; the reader also needs pyzmq and
numpy (python3-zmq, python3-numpy)."""

import contextlib
import io
import os
import re
import tempfile
import threading
import unittest

import kzmem32

from .support import PROJECT

try:
    from kzmem32 import stream
except ImportError as error:  # not built: no libzmq
    stream = None
    STREAM_MISSING = str(error)

try:
    import numpy
    import zmq
except ImportError:
    zmq = None


def pattern_buffer(samples, width, seed):
    buffer = kzmem32.Buffer(samples, width=width)
    view = buffer.view()
    for i in range(samples):
        view[i] = (i * 7 + seed) % 251
    buffer.valid_samples = samples
    buffer.extras = (seed, -seed)
    return buffer


@unittest.skipIf(stream is None, "libkzmem32-stream not built")
class StreamBindingTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.endpoint = "ipc://" + os.path.join(self.folder.name, "stream")

    def tearDown(self):
        self.folder.cleanup()

    def test_buffers_round_trip_and_return(self):
        with kzmem32.List("returned") as returned, kzmem32.List("empty") as empty, \
                kzmem32.List("filled") as filled, \
                stream.Sender(self.endpoint) as sender, \
                stream.Receiver(sender.endpoint) as receiver:
            sent = [pattern_buffer(1000, 2, seed) for seed in range(3)]
            for _ in sent:
                empty.put(kzmem32.Buffer(1000, width=2))
            for buffer in sent:
                sender.send(buffer, returned, timeout=5)
            for seed in range(3):
                got = receiver.receive(empty, filled, timeout=5)
                self.assertIsNotNone(got)
                self.assertEqual((got.sequence, got.lost_before), (seed, 0))
                buffer = filled.take()
                self.assertIs(buffer, got.buffer)
                self.assertEqual(buffer.extras, (seed, -seed))
                self.assertEqual(bytes(buffer.view(valid=True)),
                                 bytes(sent[seed].view(valid=True)))
                buffer.close()
            self.assertTrue(sender.flush(timeout=5))
            self.assertEqual(returned.count, 3)
            self.assertEqual(receiver.stats().buffers_received, 3)
            self.assertIsNone(receiver.receive(empty, filled, timeout=0.05))
            for buffer in sent:
                returned.take().close()

    def test_buffer_in_flight_is_held_and_refusals_raise(self):
        with kzmem32.List("returned") as returned, \
                stream.Sender("inproc://binding-test", linger=0.2) as sender:
            buffer = pattern_buffer(10, 1, 1)
            with self.assertRaises(stream.StreamError) as caught:
                sender.send(buffer, returned, timeout=0.05)  # nobody to take it
            self.assertEqual(caught.exception.name, "KZ_STREAM_ERR_TIMEOUT")
            self.assertIs(buffer.custody, kzmem32.Custody.APPLICATION)
            with stream.Receiver("inproc://binding-test"):
                sender.send(buffer, returned, timeout=5)
                self.assertIs(buffer.custody, kzmem32.Custody.DRIVER)
                self.assertEqual(sender.in_flight(), [buffer])
                with self.assertRaises(kzmem32.KzmemError):
                    returned.put(buffer)
            # The receiver closed without reading: the buffer comes back.
            self.assertTrue(sender.flush(timeout=5))
            self.assertIs(returned.take(), buffer)
            buffer.close()

    def test_only_an_allowed_key_receives(self):
        server_public, server_secret = stream.curve_key_pair()
        client_public, client_secret = stream.curve_key_pair()
        _, stranger_secret = stream.curve_key_pair()
        with kzmem32.List() as returned, kzmem32.List() as empty, kzmem32.List() as filled, \
                stream.Sender("tcp://127.0.0.1:*", curve_server_secret=server_secret,
                              curve_allowed=[client_public]) as sender:
            with stream.Receiver(sender.endpoint, curve_server_key=server_public,
                                 curve_secret_key=stranger_secret) as stranger, \
                    stream.Receiver(sender.endpoint, curve_server_key=server_public,
                                    curve_secret_key=client_secret) as allowed:
                empty.put(kzmem32.Buffer(16, width=1))
                sender.send(pattern_buffer(16, 1, 2), returned, timeout=5)
                self.assertIsNotNone(allowed.receive(empty, filled, timeout=5))
                empty.put(kzmem32.Buffer(16, width=1))
                self.assertIsNone(stranger.receive(empty, filled, timeout=0.3))
            self.assertGreaterEqual(sender.stats().peers_rejected, 1)
            sender.close()
            for lst in (returned, empty, filled):
                while (b := lst.take()) is not None:
                    b.close()


DOCS = os.path.join(PROJECT, "docs", "stream.md")


def docs_reader_source():
    with open(DOCS) as docs:
        text = docs.read()
    section = text[text.index("## A reader in Python"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


@unittest.skipIf(stream is None, "libkzmem32-stream not built")
@unittest.skipIf(zmq is None, "the docs' reader needs pyzmq and numpy")
@unittest.skipIf(not os.path.exists(DOCS), "the tests run outside the source tree")
class DocsReaderTest(unittest.TestCase):
    def test_reader_of_the_docs_reads_a_real_sender(self):
        source = docs_reader_source()
        self.assertLessEqual(len(source.splitlines()), 45)
        reader = {"__name__": "docs_reader"}
        exec(compile(source, "docs/stream.md", "exec"), reader)
        with tempfile.TemporaryDirectory() as folder, kzmem32.List() as pool:
            endpoint = "ipc://" + os.path.join(folder, "stream")
            with stream.Sender(endpoint) as sender:
                for seed in range(5):
                    pool.put(pattern_buffer(4096, 2, seed))

                def send_all():
                    for _ in range(5):
                        sender.send(pool.take(timeout=5), pool, timeout=5)

                thread = threading.Thread(target=send_all)
                thread.start()
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    reader["read"](endpoint, 5)
                thread.join()
                self.assertTrue(sender.flush(timeout=5))
            lines = out.getvalue().splitlines()
            self.assertEqual(len(lines), 5, out.getvalue())
            for sequence, line in enumerate(lines):
                self.assertTrue(line.startswith("buffer %d: 4096 of 4096 samples, 16 bits, "
                                                "lost before it 0" % sequence), line)
            while (b := pool.take()) is not None:
                b.close()


if __name__ == "__main__":
    unittest.main()
