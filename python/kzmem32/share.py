"""Buffers shared between the processes of one machine, over libkzmem32-share: handed over
without copying a sample, with custody that survives any process's death.

    from kzmem32.share import Segment

    # The producer's process
    with Segment.create("camera", buffers=8, buffer_bytes=1 << 20,
                        lists=("filled", "done")) as segment:
        buffer = segment.alloc(width=2, timeout=1.0)   # None when none came free in time
        buffer.array()[:] = 7                            # numpy over the shared samples
        buffer.valid_samples = buffer.max_samples
        segment.put("filled", buffer)                   # the object is closed: it is the list's

    # Any other process
    with Segment.attach("camera") as segment:
        buffer = segment.take("filled", timeout=1.0)    # a kzmem32.Buffer, or None
        samples = buffer.array(valid=True)               # no copy: the producer's memory
        print(samples.mean())
        del samples                                      # views first: put and free refuse
        segment.put("done", buffer)                     # or buffer.free(): back to the segment

A taken or allocated buffer is an ordinary kzmem32.Buffer (a SharedBuffer) held by this
process: its view() and array() are zero-copy over the shared samples, it may go on local
lists, and freeing it (free(), close(), its with-block, or the object being collected) gives
it back to the segment's free set. put() and free() raise BufferError while a view of its
samples exists, as for any buffer: the samples are about to be another process's. When a
process dies, the buffers it held go back to the free set (or to the segment's reclaim list)
within a tenth of a second; no daemon runs.

The library (libkzmem32-share.so.1, Linux only) is looked for as the core's is: at
KZMEM32_SHARE_LIBRARY (a full path), next to this package, where `cmake --install` put it with
this package, in the source tree's default build, then on the system's search path;
loaded_from says where it was found. Refused calls raise ShareError (a KzmemError whose .name
and .meaning also know the share library's own codes, 400 and up).
"""

from __future__ import annotations

import ctypes
import enum
import math
import time
import weakref
from typing import (Any, Callable, Dict, Final, Iterable, List as TypingList, NamedTuple,
                    Optional, Tuple, Type, Union, overload)

from . import _checks
from ._buffer import Buffer
from ._library import BufferHandle, DmStatus, KzDmListStats, UIntPtr, load_library
from ._registry import lock
from .stats import ListStats
from .status import KzmemError

ENVIRONMENT_VARIABLE: Final = "KZMEM32_SHARE_LIBRARY"
SONAME: Final = "libkzmem32-share.so.1"

# The share library's codes, as the header's KZ_SHARE_STATUS_MAP gives them.
SHARE_STATUS: Final = {
    400: ("KZ_SHARE_ERR_BAD_SEGMENT", "not a valid segment handle"),
    401: ("KZ_SHARE_ERR_BAD_OPTION", "an option or argument is outside its range"),
    402: ("KZ_SHARE_ERR_BAD_NAME", "the segment name is not valid"),
    403: ("KZ_SHARE_ERR_EXISTS", "a live segment holds the name"),
    404: ("KZ_SHARE_ERR_NOT_FOUND", "no segment has the name"),
    405: ("KZ_SHARE_ERR_VERSION", "the segment is of another layout version or shape"),
    406: ("KZ_SHARE_ERR_CORRUPT", "the segment's contents are not consistent"),
    407: ("KZ_SHARE_ERR_TIMEOUT", "the time passed before the call could complete"),
    408: ("KZ_SHARE_ERR_NOT_ATTACHED", "the process is not attached to the segment (a fork child)"),
    409: ("KZ_SHARE_ERR_BAD_LIST", "the segment has no such list"),
    410: ("KZ_SHARE_ERR_FOREIGN_BUFFER", "the buffer is not one of the segment's"),
    411: ("KZ_SHARE_ERR_FULL", "the segment's process table is full"),
    412: ("KZ_SHARE_ERR_IN_USE", "this process still holds buffers of the segment"),
    413: ("KZ_SHARE_ERR_PERMISSION", "the segment may not be opened by this user"),
    414: ("KZ_SHARE_ERR_NO_SPACE", "the system has no room for the segment"),
    415: ("KZ_SHARE_ERR_BUSY", "the segment is being created or taken over"),
    416: ("KZ_SHARE_ERR_NAMESPACE", "the segment belongs to another PID namespace"),
    417: ("KZ_SHARE_ERR_WIDTH", "shared buffers have sample widths 1, 2, 4 and 8 only"),
    418: ("KZ_SHARE_ERR_NO_MEMORY", "memory could not be allocated"),
    419: ("KZ_SHARE_ERR_SYSTEM", "a system call failed"),
}
TIMEOUT: Final = 407
IN_USE: Final = 412
WAIT_FOREVER: Final = 0xFFFFFFFF
NO_LIST: Final = 0xFFFFFFFF
# The free set, where stats() asks for a list.
FREE: Final = 0xFFFFFFFE
MODE_OWNER: Final = 0o600
MODE_GROUP: Final = 0o660

# A waiting take or allocation waits in the library in slices of this many milliseconds at
# most, so that the interpreter handles signals (Ctrl-C) between them.
_WAIT_SLICE_MS: Final = 100


class ShareError(KzmemError):
    """A call the share library refused: .code, .name, .meaning, .operation."""

    def __init__(self, code: int, operation: str) -> None:
        super().__init__(code, operation)
        if code in SHARE_STATUS:
            self.name, self.meaning = SHARE_STATUS[code]
            self.args = ("%s: %s (%d): %s" % (operation, self.name, code, self.meaning),)


def _check(status: int, operation: str) -> None:
    if status != 0:
        raise ShareError(status, operation)


class _Options(ctypes.Structure):
    _fields_ = [("structSize", ctypes.c_uint32), ("bufferCount", ctypes.c_uint32),
                ("bufferBytes", ctypes.c_uint32), ("listCount", ctypes.c_uint32),
                ("listNames", ctypes.POINTER(ctypes.c_char_p)), ("mode", ctypes.c_uint32),
                ("reclaimList", ctypes.c_uint32)]


_INFO_NAMES: Final = ("version", "bufferCount", "bufferBytes", "listCount", "reclaimList",
                      "attached", "heldHere")


class _Info(ctypes.Structure):
    _fields_ = ([("structSize", ctypes.c_uint32)]
                + [(name, ctypes.c_uint32) for name in _INFO_NAMES]
                + [("segmentBytes", ctypes.c_uint64)])


class _Place(ctypes.Structure):
    _fields_ = [("index", ctypes.c_uint32), ("place", ctypes.c_uint32),
                ("list", ctypes.c_uint32), ("reclaimed", ctypes.c_uint32),
                ("pid", ctypes.c_int32), ("reserved", ctypes.c_uint32),
                ("startTime", ctypes.c_uint64), ("ticket", ctypes.c_uint64)]


_EnumProc = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.POINTER(_Place), UIntPtr)
_P = ctypes.POINTER
_SegmentHandle = ctypes.c_void_p
_u32 = ctypes.c_uint32
# name: argument types; every function returns its status, except the two texts.
_PROTOTYPES: Final[Dict[str, Tuple[Any, ...]]] = {
    "kzShareInitOptions": (_P(_Options),),
    "kzShareCreate": (ctypes.c_char_p, _P(_Options), _P(_SegmentHandle)),
    "kzShareAttach": (ctypes.c_char_p, _P(_Options), _P(_SegmentHandle)),
    "kzShareDetach": (_SegmentHandle,),
    "kzShareRemove": (ctypes.c_char_p,),
    "kzShareGetInfo": (_SegmentHandle, _P(_Info)),
    "kzShareFindList": (_SegmentHandle, ctypes.c_char_p, _P(_u32)),
    "kzShareGetListName": (_SegmentHandle, _u32, ctypes.c_char_p, _u32),
    "kzShareAllocBuffer": (_SegmentHandle, _u32, _u32, _P(BufferHandle)),
    "kzSharePut": (_SegmentHandle, _u32, BufferHandle, _u32),
    "kzShareTake": (_SegmentHandle, _u32, _u32, _P(BufferHandle)),
    "kzShareGetBufferIndex": (_SegmentHandle, BufferHandle, _P(_u32)),
    "kzShareGetListStats": (_SegmentHandle, _u32, _P(KzDmListStats), ctypes.c_int32),
    "kzShareEnumBuffers": (_SegmentHandle, _EnumProc, UIntPtr),
    "kzShareStatusText": (DmStatus,),
    "kzShareVersion": (),
}
_TEXTS: Final = ("kzShareStatusText", "kzShareVersion")


def _declare(library: ctypes.CDLL) -> ctypes.CDLL:
    for name, argtypes in _PROTOTYPES.items():
        function = getattr(library, name)
        function.argtypes = argtypes
        function.restype = ctypes.c_char_p if name in _TEXTS else DmStatus
    return library


lib: ctypes.CDLL
loaded_from: str
lib, loaded_from = load_library("kzmem32.share: libkzmem32-share", ENVIRONMENT_VARIABLE, SONAME,
                                "src/share", _PROTOTYPES)
_declare(lib)


def version() -> str:
    """The share library's version text, "1.0.0"."""
    text: bytes = lib.kzShareVersion()
    return text.decode("ascii", "replace")


class Place(enum.IntEnum):
    FREE = 0
    LIST = 1
    HELD = 2
    DAMAGED = 3  # a state word no process could have written: the watching threads mend it


class BufferPlace(NamedTuple):
    """Where one buffer of the segment is; the holder named by pid and its start time."""

    number: int  # the buffer's number in the segment, from 0
    place: Place
    list: Optional[int]  # the list's index for Place.LIST, else None
    reclaimed: bool  # came back from a holder that died, and not taken since
    pid: int  # the holder for Place.HELD, else 0
    start_time: int  # the holder's start in clock ticks after boot: with pid, its identity
    ticket: int  # order of arrival on its list or the free set


class Info(NamedTuple):
    version: int
    buffer_count: int
    buffer_bytes: int
    list_count: int
    reclaim_list: Optional[int]
    attached: int  # processes attached now, this one included
    held_here: int  # buffers this process holds now
    segment_bytes: int


def _milliseconds(seconds: float) -> int:
    return min(math.ceil(seconds * 1000), WAIT_FOREVER - 1)


class SharedBuffer(Buffer):
    """A buffer of a segment, held by this process: a kzmem32.Buffer over the shared samples
    that keeps its Segment alive while it lives. Freeing it gives it back to the segment."""

    _segment: Segment

    @property
    def segment(self) -> Segment:
        return self._segment

    @property
    def index(self) -> int:
        """The buffer's number in the segment."""
        return self._segment.index_of(self)


def _shared_buffer(handle: int, segment: Segment) -> SharedBuffer:
    """The object of a buffer the library just handed this process: a new one that holds it.
    A stale object of the same address (a buffer freed through the C interface) is replaced."""
    with lock:
        made = SharedBuffer.__new__(SharedBuffer)
        made._segment = segment
        made._start(handle, True)
    return made


def _detach_quietly(handle: int) -> None:
    """A Segment collected: detached unless this process still holds its buffers (their
    memory is the segment's), in which case the attachment stays until the process exits."""
    lib.kzShareDetach(handle)


class Segment:
    """One attachment of this process to a named segment; a context manager that detaches."""

    _handle: Optional[int]

    def __init__(self, handle: int) -> None:
        """Use Segment.create() or Segment.attach()."""
        self._handle = handle
        self._finalizer = weakref.finalize(self, _detach_quietly, handle)
        self._finalizer.atexit = False
        self._lists: Dict[str, int] = {}

    @staticmethod
    def _shape(buffers: int, buffer_bytes: int, lists: Iterable[str]
               ) -> Tuple[_Options, Any]:
        options = _Options()
        _check(lib.kzShareInitOptions(ctypes.byref(options)), "kzShareInitOptions")
        names = [_checks.encode(name, "list name") for name in lists]
        array = (ctypes.c_char_p * max(1, len(names)))(*names)
        options.bufferCount = _checks.u32(buffers, "buffers")
        options.bufferBytes = _checks.u32(buffer_bytes, "buffer_bytes")
        options.listCount = len(names)
        options.listNames = ctypes.cast(array, ctypes.POINTER(ctypes.c_char_p))
        return options, array  # the array must live as long as the call

    @classmethod
    def create(cls, name: str, *, buffers: int = 16, buffer_bytes: int = 1 << 20,
               lists: Iterable[str] = ("0",), group: bool = False,
               reclaim_list: Union[int, str, None] = None) -> Segment:
        """kzShareCreate: a new segment of buffers x buffer_bytes, every buffer free, with the
        named lists, readable and writable by this user (and the file's group with
        group=True); a dead holder's buffers go free, or to reclaim_list (an index or a
        name of lists). A name whose processes are all gone is taken over. ShareError 403
        when a live segment holds the name."""
        names = list(lists)
        options, keep = cls._shape(buffers, buffer_bytes, names)
        options.mode = MODE_GROUP if group else MODE_OWNER
        if isinstance(reclaim_list, str):
            if reclaim_list not in names:
                raise ValueError("reclaim_list %r is none of the lists %r" % (reclaim_list, names))
            reclaim_list = names.index(reclaim_list)
        options.reclaimList = NO_LIST if reclaim_list is None else _checks.u32(reclaim_list,
                                                                              "reclaim_list")
        handle = ctypes.c_void_p()
        _check(lib.kzShareCreate(_checks.encode(name, "name"), ctypes.byref(options),
                                 ctypes.byref(handle)), "kzShareCreate")
        del keep
        assert handle.value
        return cls(handle.value)

    @classmethod
    def attach(cls, name: str, *, buffers: Optional[int] = None,
               buffer_bytes: Optional[int] = None,
               lists: Optional[Iterable[str]] = None) -> Segment:
        """kzShareAttach: attach to the segment name. With buffers, buffer_bytes and lists all
        given, the segment must have that shape (ShareError 405 otherwise). ShareError 404
        when no segment has the name."""
        expected = (buffers, buffer_bytes, lists)
        if any(part is not None for part in expected) and None in expected:
            raise ValueError("an expected shape gives buffers, buffer_bytes and lists together")
        handle = ctypes.c_void_p()
        if buffers is None or buffer_bytes is None or lists is None:
            status = lib.kzShareAttach(_checks.encode(name, "name"), None, ctypes.byref(handle))
        else:
            options, keep = cls._shape(buffers, buffer_bytes, lists)
            status = lib.kzShareAttach(_checks.encode(name, "name"), ctypes.byref(options),
                                       ctypes.byref(handle))
            del keep
        _check(status, "kzShareAttach")
        assert handle.value
        return cls(handle.value)

    @staticmethod
    def remove(name: str) -> None:
        """kzShareRemove: remove the name of a segment no process is attached to (403 while
        one is)."""
        _check(lib.kzShareRemove(_checks.encode(name, "name")), "kzShareRemove")

    # ---- the attachment --------------------------------------------------

    @property
    def handle(self) -> int:
        """The C handle; ValueError once detached."""
        if self._handle is None:
            raise ValueError("operation on a detached segment")
        return self._handle

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self) -> None:
        """kzShareDetach. ShareError 412 while this process holds buffers of the segment
        (free or put them first: nothing changed)."""
        with lock:
            if self._handle is None:
                return
            _check(lib.kzShareDetach(self._handle), "kzShareDetach")
            self._finalizer.detach()
            self._handle = None

    def __enter__(self) -> Segment:
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], *_rest: object) -> None:
        try:
            self.close()
        except ShareError as error:
            # Buffers still held while an exception leaves the block: the attachment stays
            # (their samples are the segment's memory), and the first exception goes on.
            if error.code != IN_USE or exc_type is None:
                raise

    # ---- what it is ------------------------------------------------------

    def info(self) -> Info:
        raw = _Info()
        raw.structSize = ctypes.sizeof(raw)
        _check(lib.kzShareGetInfo(self.handle, ctypes.byref(raw)), "kzShareGetInfo")
        return Info(raw.version, raw.bufferCount, raw.bufferBytes, raw.listCount,
                    None if raw.reclaimList == NO_LIST else raw.reclaimList, raw.attached,
                    raw.heldHere, raw.segmentBytes)

    def find_list(self, name: str) -> int:
        """The index of the list named name; ShareError 409 when there is none."""
        found = self._lists.get(name)
        if found is not None:
            return found
        index = ctypes.c_uint32()
        _check(lib.kzShareFindList(self.handle, _checks.encode(name, "list name"),
                                   ctypes.byref(index)), "kzShareFindList")
        self._lists[name] = index.value
        return index.value

    @property
    def list_names(self) -> TypingList[str]:
        """The lists' names, in index order."""
        names = []
        text = ctypes.create_string_buffer(64)
        for index in range(self.info().list_count):
            _check(lib.kzShareGetListName(self.handle, index, text, len(text)),
                   "kzShareGetListName")
            names.append(text.value.decode("utf-8", "replace"))
        return names

    def _list(self, which: Union[int, str]) -> int:
        return self.find_list(which) if isinstance(which, str) else _checks.u32(which, "list")

    # ---- hand-over -------------------------------------------------------

    def _wait(self, operation: str, call: Callable[[int, ctypes.c_void_p], int],
              timeout: Optional[float]) -> Optional[SharedBuffer]:
        # The wait happens in the library without the interpreter's lock, in slices, so that
        # a signal (Ctrl-C) is handled between them rather than at the end of the wait.
        limit = _checks.timeout_seconds(timeout)
        deadline = None if limit is None else time.monotonic() + limit
        while True:
            if deadline is None:
                milliseconds = _WAIT_SLICE_MS
            else:
                left = _milliseconds(deadline - time.monotonic())
                milliseconds = max(0, min(_WAIT_SLICE_MS, left))
            handle = ctypes.c_void_p()
            status = call(milliseconds, handle)
            if status == 0:
                assert handle.value
                return _shared_buffer(handle.value, self)
            if status != TIMEOUT:
                raise ShareError(status, operation)
            if deadline is not None and time.monotonic() >= deadline:
                return None

    @overload
    def alloc(self, width: int, timeout: None) -> SharedBuffer: ...

    @overload
    def alloc(self, width: int = ..., timeout: float = ...) -> Optional[SharedBuffer]: ...

    def alloc(self, width: int = 2, timeout: Optional[float] = 0) -> Optional[SharedBuffer]:
        """kzShareAllocBuffer: a free buffer of the segment with width-byte samples (1, 2, 4 or
        8), no sample valid, now this process's; None when none came free within timeout
        seconds (0: no wait; None: no limit)."""
        checked = _checks.u32(width, "width")
        handle = self.handle
        return self._wait("kzShareAllocBuffer",
                          lambda ms, out: int(lib.kzShareAllocBuffer(handle, checked, ms,
                                                                     ctypes.byref(out))),
                          timeout)

    @overload
    def take(self, which: Union[int, str], timeout: None) -> SharedBuffer: ...

    @overload
    def take(self, which: Union[int, str], timeout: float = ...) -> Optional[SharedBuffer]: ...

    def take(self, which: Union[int, str], timeout: Optional[float] = 0
             ) -> Optional[SharedBuffer]:
        """kzShareTake: the head of a list (an index or a name), now this process's, its facts
        those its last holder put with it; None when the list stayed empty for timeout
        seconds (0: no wait; None: no limit). ShareError 406 when the head's facts failed
        their checks (that buffer went to the reclaim list, or free)."""
        index = self._list(which)
        handle = self.handle
        return self._wait("kzShareTake",
                          lambda ms, out: int(lib.kzShareTake(handle, index, ms,
                                                              ctypes.byref(out))),
                          timeout)

    def put(self, which: Union[int, str], buffer: Buffer,
            lock_timeout: Optional[float] = 1.0) -> None:
        """kzSharePut: put a buffer of the segment that this process holds at the tail of a
        list, with its facts. The object is closed afterwards: the buffer is the list's.
        BufferError while views of its samples are in use (another process may write them
        next); ShareError 410 for a buffer not of this segment, KzmemError 205 for one
        queued on a local list or with the driver; 407 when another process held the list's
        lock for lock_timeout seconds. A refusal changes nothing."""
        index = self._list(which)
        limit = _checks.timeout_seconds(lock_timeout)
        milliseconds = WAIT_FOREVER if limit is None else _milliseconds(limit)
        with lock:
            handle = buffer.handle  # ValueError once closed
            buffer._refuse_while_viewed("put")
            _check(lib.kzSharePut(self.handle, index, handle, milliseconds), "kzSharePut")
            buffer._detach()

    def index_of(self, buffer: Buffer) -> int:
        """The segment's number of a buffer of it held here; ShareError 410 for another."""
        index = ctypes.c_uint32()
        _check(lib.kzShareGetBufferIndex(self.handle, buffer.handle, ctypes.byref(index)),
               "kzShareGetBufferIndex")
        return index.value

    # ---- custody and counts ----------------------------------------------

    def stats(self, which: Union[int, str], reset: bool = False) -> ListStats:
        """A list's statistics (index, name, or FREE for the free set, where an allocation
        counts as a take and a free as an append), counting every process's operations;
        the application side's counters only. reset=True starts them again from here."""
        raw = KzDmListStats()
        raw.structSize = ctypes.sizeof(raw)
        index = FREE if which == FREE else self._list(which)
        _check(lib.kzShareGetListStats(self.handle, index, ctypes.byref(raw), 1 if reset else 0),
               "kzShareGetListStats")
        return ListStats(count=raw.count, peak_count=raw.peakCount, waiting=raw.waiting,
                         appended=(raw.appended[0], raw.appended[1]),
                         taken=(raw.taken[0], raw.taken[1]),
                         found_empty=(raw.foundEmpty[0], raw.foundEmpty[1]), waits=raw.waits)

    def places(self) -> TypingList[BufferPlace]:
        """Every buffer's place, in index order; each read once without a lock, so a buffer
        that moves meanwhile is seen in one of its places."""
        found: TypingList[BufferPlace] = []

        def visit(place: Any, _user: int) -> int:
            p = place.contents
            found.append(BufferPlace(p.index, Place(p.place) if p.place <= 3 else Place.DAMAGED,
                                     p.list if p.place == Place.LIST else None,
                                     bool(p.reclaimed), p.pid, p.startTime, p.ticket))
            return 1

        _check(lib.kzShareEnumBuffers(self.handle, _EnumProc(visit), 0), "kzShareEnumBuffers")
        return found

    def __repr__(self) -> str:
        if self._handle is None:
            return "<kzmem32.share.Segment detached>"
        try:
            info = self.info()
        except ShareError as error:
            return "<kzmem32.share.Segment 0x%x: %s>" % (self._handle, error.name)
        return "<kzmem32.share.Segment 0x%x: %d x %d bytes, %d lists>" % (
            self._handle, info.buffer_count, info.buffer_bytes, info.list_count)


__all__ = ["Segment", "SharedBuffer", "ShareError", "Place", "BufferPlace", "Info", "FREE",
           "SHARE_STATUS", "ENVIRONMENT_VARIABLE", "lib", "loaded_from", "version"]
