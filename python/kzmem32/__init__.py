"""kzmem32 from Python: sample buffers and buffer lists, through ctypes.

    import kzmem32

    with kzmem32.List("filled") as filled, kzmem32.Buffer(256, width=2) as buffer:
        samples = buffer.view()          # memoryview 'H', no copy
        samples[0] = 1234
        buffer.valid_samples = 1
        filled.put(buffer)
        assert filled.take() is buffer

Every refused call raises KzmemError (.code, .name, .text). The shared library
is found through KZMEM32_LIBRARY (a full path), next to this package, or on the
system's search path.
"""

from ._library import ENVIRONMENT_VARIABLE, PROTOTYPES, lib, loaded_from
from .objects import (DM_IN_DRIVER, DM_ZEROINIT, Buffer, Custody, List, Stamp, for_each_list,
                      lists, version)
from .status import STATUS_MAP, KzmemError, check, library_text, status_name

globals().update({name: code for code, name, _ in STATUS_MAP})

__all__ = [
    "Buffer", "List", "Custody", "Stamp", "KzmemError", "for_each_list", "lists", "version",
    "check", "status_name", "library_text", "STATUS_MAP", "PROTOTYPES", "DM_ZEROINIT",
    "DM_IN_DRIVER", "ENVIRONMENT_VARIABLE", "lib", "loaded_from",
] + [name for _, name, _ in STATUS_MAP]
