"""A live viewer of the buffers another process shares: attach to its segment, take each
filled buffer as it comes, look at the samples through numpy without copying them, and give
the buffer back to the segment.

    python3 python/examples/share_viewer.py NAME [COUNT]   # COUNT buffers, or until idle
"""

from __future__ import annotations

import sys

from kzmem32.share import Segment


def main(name: str, count: int) -> int:
    with Segment.attach(name) as segment:
        seen = 0
        while count == 0 or seen < count:
            buffer = segment.take("filled", timeout=5.0)  # None after 5 s with nothing
            if buffer is None:
                print("nothing came for 5 s")
                return 0 if count == 0 else 1
            # Signed samples, over the producer's memory itself.
            samples = buffer.array(valid=True, dtype="int%d" % (8 * buffer.width))
            print("buffer %d: %d samples, min %d, mean %.1f, max %d" % (
                buffer.extras[0], samples.size, samples.min(), samples.mean(), samples.max()))
            del samples  # the views go first: a free while one lives is refused
            buffer.free()  # back to the segment's free set, for the producer to fill again
            seen += 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 0))
