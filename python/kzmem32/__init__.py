"""kzmem32 from Python: sample buffers and buffer lists, through ctypes.

    import kzmem32

    with kzmem32.List("filled") as filled, kzmem32.Buffer(256, width=2) as buffer:
        samples = buffer.view()          # memoryview 'H', no copy
        samples[0] = 1234
        buffer.valid_samples = 1
        filled.put(buffer)
        assert filled.take() is buffer
        waited = filled.take(timeout=0.5)  # None after half a second with nothing queued
        # take(timeout=None) waits without limit and never returns None

    async def consume(filled):
        buffer = await filled.take_async()  # the loop runs on meanwhile

Every refused call raises KzmemError (.code, .name, .meaning, .text), whose message reads
"kzDmFreeBuffer: DM_ERR_BUFFER_IN_USE (205): the buffer's custody forbids the operation".
The shared library is found through KZMEM32_LIBRARY (a full path), next to this package, or
on the system's search path.
"""

from ._buffer import Buffer, Custody, Stamp
from ._library import (DM_IN_DRIVER, DM_WAIT_FOREVER, DM_ZEROINIT, ENVIRONMENT_VARIABLE, PROTOTYPES,
                       lib, loaded_from)
from ._list import List, for_each_list, lists
from .stats import ListStats, MemoryStats, memory_stats
from .status import (DM_ERR_BAD_ARGUMENT, DM_ERR_BAD_BUFFER, DM_ERR_BAD_LIST, DM_ERR_BAD_WIDTH,
                     DM_ERR_BUFFER_IN_USE, DM_ERR_DATA_ALLOC, DM_ERR_HEADER_ALLOC,
                     DM_ERR_LIST_ALLOC, DM_ERR_LIST_NOT_EMPTY, DM_ERR_REALLOC,
                     DM_ERR_TOO_MANY_SAMPLES, DM_OK, STATUS_MAP, KzmemError, check, library_text,
                     status_meaning, status_name, version)

__version__ = "2.0.0.1"

__all__ = [
    "Buffer", "List", "Custody", "Stamp", "KzmemError", "for_each_list", "lists", "version",
    "check", "status_name", "status_meaning", "library_text", "STATUS_MAP", "PROTOTYPES",
    "DM_ZEROINIT", "DM_IN_DRIVER", "DM_WAIT_FOREVER", "ENVIRONMENT_VARIABLE", "lib", "loaded_from",
    "DM_OK", "DM_ERR_HEADER_ALLOC", "DM_ERR_DATA_ALLOC", "DM_ERR_BAD_BUFFER",
    "DM_ERR_BUFFER_IN_USE", "DM_ERR_REALLOC", "DM_ERR_BAD_WIDTH", "DM_ERR_LIST_ALLOC",
    "DM_ERR_BAD_LIST", "DM_ERR_LIST_NOT_EMPTY", "DM_ERR_TOO_MANY_SAMPLES", "DM_ERR_BAD_ARGUMENT",
    "ListStats", "MemoryStats", "memory_stats",
]
