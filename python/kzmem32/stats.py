"""The statistics of a list and of the library's memory, as typed values.

    filled.stats()              # ListStats of the list, since creation or the last reset
    filled.stats(reset=True)    # the same, and the counters start again from here
    kzmem32.memory_stats()      # MemoryStats of the whole library

Sides are indexed 0 (the application) and 1 (the driver), as in the C header.
"""

from __future__ import annotations

import ctypes
import dataclasses
from typing import Any, Dict, Tuple

from ._library import KzDmListStats, KzDmMemoryStats, lib
from .status import check


@dataclasses.dataclass(frozen=True)
class ListStats:
    """One read of kzDmGetListStats."""

    count: int
    peak_count: int
    waiting: int
    appended: Tuple[int, int]
    taken: Tuple[int, int]
    found_empty: Tuple[int, int]
    waits: int

    @property
    def overruns(self) -> int:
        """The driver's takes that found the list empty."""
        return self.found_empty[1]

    def as_dict(self) -> Dict[str, Any]:
        return dataclasses.asdict(self)


@dataclasses.dataclass(frozen=True)
class MemoryStats:
    """One read of kzDmGetMemoryStats."""

    live_buffers: int
    live_lists: int
    sample_bytes: int
    record_bytes_reserved: int
    record_bytes_resident: int

    def as_dict(self) -> Dict[str, Any]:
        return dataclasses.asdict(self)


def list_stats(handle: int, reset: bool = False) -> ListStats:
    """kzDmGetListStats of a list handle; KzmemError when it is refused."""
    raw = KzDmListStats()
    raw.structSize = ctypes.sizeof(raw)
    check(lib.kzDmGetListStats(handle, ctypes.byref(raw), 1 if reset else 0), "kzDmGetListStats")
    return ListStats(count=raw.count, peak_count=raw.peakCount, waiting=raw.waiting,
                     appended=(raw.appended[0], raw.appended[1]),
                     taken=(raw.taken[0], raw.taken[1]),
                     found_empty=(raw.foundEmpty[0], raw.foundEmpty[1]), waits=raw.waits)


def memory_stats() -> MemoryStats:
    """kzDmGetMemoryStats: exact while no other thread allocates or releases."""
    raw = KzDmMemoryStats()
    raw.structSize = ctypes.sizeof(raw)
    check(lib.kzDmGetMemoryStats(ctypes.byref(raw)), "kzDmGetMemoryStats")
    return MemoryStats(live_buffers=raw.liveBuffers, live_lists=raw.liveLists,
                       sample_bytes=raw.sampleBytes,
                       record_bytes_reserved=raw.recordBytesReserved,
                       record_bytes_resident=raw.recordBytesResident)
