"""Buffers and lists as Python objects.

Custody is tracked by the objects themselves. A Buffer holds its buffer when it made it or
took it from a list with take(); putting it on a list (put() or put_for_driver()) hands the
buffer over, and the object then holds it no longer, even though it stays usable. Only an
object that holds its buffer frees it, by close(), by leaving its with-block, or when it is
collected; a queued buffer, or one with the driver, is left alone for the party that holds
it. The library's own answer to who holds a buffer never decides a free: another thread may
have taken the same buffer a moment ago. Objects that merely name a buffer or list (what
peek() and the walks hand out) hold nothing. A List is freed only when it is empty.

One handle has at most one live Python object: taking a buffer back from a list returns the
very object that was put there, if it still exists, and that object holds the buffer again.

Sample memory is never freed while a view of it exists (a memoryview from view(), a numpy
array from array(), or anything made from them). close(), free(), resize() and release()
refuse with BufferError while one does. An object collected while views of its memory live
on (the views and the object in one reference cycle, found by the cycle collector) has its
free deferred until the last of those views is gone.

Every object's state (its handle, whether it holds its buffer, its views) changes under one
lock, so objects may be shared between threads. Integer arguments are held to the C types
of the functions they are passed to: OverflowError, with nothing changed, for one that does
not fit.
"""

from __future__ import annotations

import asyncio
import ctypes
import datetime
import enum
import gc
import importlib
import math
import sys
import threading
import time
import weakref
from typing import (TYPE_CHECKING, Any, Callable, Dict, Final, List as TypingList, NamedTuple,
                    Optional, Tuple, Type, TypeVar, Union, cast, overload)

from ._library import (BufferEnumProc, BufferHandle, ListEnumProc, ListHandle, TimeDateStamp,
                       UIntPtr, lib)
from ._event_loop import Takers
from .stats import ListStats, list_stats
from .status import DM_ERR_BAD_LIST, DM_ERR_BUFFER_IN_USE, KzmemError, check

if TYPE_CHECKING:
    import numpy
    import numpy.typing
    from _typeshed import ReadableBuffer

    _Scalar = TypeVar("_Scalar", bound=numpy.generic)
    # Bytes, bytearray, memoryview, array.array, ctypes arrays, numpy arrays: what
    # memoryview() takes.
    BytesLike = Union[ReadableBuffer, numpy.typing.NDArray[Any]]
else:
    BytesLike = Union[bytes, bytearray, memoryview]

DM_ZEROINIT: Final = 0x40
DM_IN_DRIVER: Final[int] = UIntPtr(-1).value
DM_WAIT_FOREVER: Final = 0xFFFFFFFF

# memoryview formats of the widths that have a native unsigned type; the
# others are seen as raw bytes.
_FORMATS: Final[Dict[int, str]] = {1: "B", 2: "H", 4: "I", 8: "Q"}
_NUMPY_TYPES: Final[Dict[int, str]] = {1: "uint8", 2: "uint16", 4: "uint32", 8: "uint64"}

# A waiting take waits in the library in slices of this many milliseconds at most, so that
# the interpreter handles signals (Ctrl-C) between them.
_WAIT_SLICE_MS: Final = 100

# The lock of every object's state and of the registries. Re-entrant: a finaliser may run on
# a thread that holds it already (a collection started inside a locked section).
_lock = threading.RLock()
_buffers: weakref.WeakValueDictionary[int, Buffer] = weakref.WeakValueDictionary()
_lists: weakref.WeakValueDictionary[int, List] = weakref.WeakValueDictionary()

# What a walk's callback gets and may return: a false value other than None
# ends the walk.
BufferVisitor = Callable[["Buffer"], object]
ListVisitor = Callable[["List"], object]

_H = TypeVar("_H", bound="_Handle")


class Custody(enum.Enum):
    APPLICATION = "application"
    QUEUED = "queued"
    DRIVER = "driver"


class Stamp(NamedTuple):
    """A buffer's time and date stamp in the library's bases: years since 1900, months 0 to 11."""

    year: int
    month: int
    day: int
    hour: int
    minute: int
    second: int

    def to_datetime(self) -> Optional[datetime.datetime]:
        """The stamp as a naive local datetime; None for a buffer never stamped."""
        if self == (0, 0, 0, 0, 0, 0):
            return None
        return datetime.datetime(1900 + self.year, self.month + 1, self.day, self.hour,
                                 self.minute, self.second)


# ---- integer arguments ---------------------------------------------------

def _integer(value: int, low: int, high: int, what: str, c_type: str) -> int:
    number = value.__index__()  # TypeError for what is no integer (a float, a str)
    if not low <= number <= high:
        raise OverflowError("%s %d does not fit the C type %s (%d to %d)"
                            % (what, number, c_type, low, high))
    return number


def _u32(value: int, what: str) -> int:
    return _integer(value, 0, 0xFFFFFFFF, what, "uint32_t")


def _i32(value: int, what: str) -> int:
    return _integer(value, -0x80000000, 0x7FFFFFFF, what, "int32_t")


def _pointer(value: int, what: str) -> int:
    return _integer(value, 0, UIntPtr(-1).value, what, "a handle")


def _flags(alloc_flags: int, zero_fill: bool) -> int:
    return _u32(alloc_flags, "alloc_flags") | (DM_ZEROINIT if zero_fill else 0)


def _encode(text: Union[str, bytes, None], what: str) -> Optional[bytes]:
    if text is None:
        return None
    encoded = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    if b"\0" in encoded:
        raise ValueError("%s must not contain a zero byte (the C string would end there)" % what)
    return encoded


# ---- the registry of objects ---------------------------------------------

def _wrapper(registry: weakref.WeakValueDictionary[int, _H], cls: Type[_H], handle: Optional[int],
             holds: Optional[bool]) -> Optional[_H]:
    """The one object for handle: the live one, or a new one. holds, unless None, is whether
    the object holds the handle from now on (a take's object does, a driver's take's does
    not); None leaves a live object as it is and makes a new one that holds nothing."""
    if not handle:
        return None
    with _lock:
        existing = registry.get(handle)
        if existing is not None and existing._state.handle == handle:
            if holds is not None:
                existing._state.holds = holds
            return existing
        made = cls.__new__(cls)
        made._start(handle, bool(holds))
        return made


def _address(handle: ctypes.c_void_p) -> int:
    """The address a successful allocation wrote; the library never reports success with null."""
    if not handle.value:
        raise RuntimeError("the library reported success and wrote a null handle")
    return handle.value


def _made(made: Optional[_H]) -> _H:
    """The object of a handle just allocated (never null)."""
    if made is None:
        raise RuntimeError("the library reported success and wrote a null handle")
    return made


def _timeout_seconds(timeout: Optional[float]) -> Optional[float]:
    """A take's timeout checked: None (also for infinity) waits without limit."""
    if timeout is None or timeout == math.inf:
        return None
    if math.isnan(timeout) or timeout < 0:
        raise ValueError("timeout must be None or a number of seconds not below 0")
    return float(timeout)


def _walk(start: Callable[[Any], int], proc_type: Type[Any],
          wrap: Callable[[int], Optional[_H]], fn: Callable[[_H], object],
          operation: str) -> None:
    # An exception raised by fn must not cross the C library: it ends the walk
    # and is raised again once the C function has returned.
    failure: TypingList[BaseException] = []

    def step(handle: int, _user_value: int) -> int:
        try:
            wrapped = wrap(handle)
            assert wrapped is not None  # the library visits live handles only
            result = fn(wrapped)
            return 1 if result is None or result else 0
        except BaseException as error:  # noqa: B902 - every exception, KeyboardInterrupt too
            failure.append(error)
            return 0

    callback = proc_type(step)
    status = start(callback)
    if failure:
        raise failure[0]
    check(status, operation)


# ---- state and finalisers ------------------------------------------------

class _State:
    """What an object knows of its handle, kept apart from the object so that its finaliser
    can act on it after the object is gone. Changed under _lock only."""

    __slots__ = ("handle", "holds", "views", "free_pending", "takers")

    def __init__(self, handle: int, holds: bool) -> None:
        self.handle: Optional[int] = handle  # None once the object is closed
        self.holds = holds  # the object holds the handle: it frees it when done
        self.views = 0  # blocks of sample memory handed out and not yet gone
        self.free_pending = 0  # a buffer to free once views is 0
        self.takers: Dict[asyncio.AbstractEventLoop, Takers] = {}


def _free_when_unseen(state: _State) -> None:
    if state.free_pending and state.views == 0:
        handle, state.free_pending = state.free_pending, 0
        lib.kzDmFreeBuffer(handle)


def _buffer_gone(state: _State) -> None:
    """A Buffer object is gone: the buffer is freed if the object held it, now or (with views
    of its memory still alive, in a reference cycle with the object) once they are gone."""
    with _lock:
        handle = state.handle
        if handle is None:
            return
        state.handle = None
        if state.holds:
            state.holds = False
            state.free_pending = handle
            _free_when_unseen(state)


def _list_gone(state: _State) -> None:
    with _lock:
        handle = state.handle
        if handle is None:
            return
        state.handle = None
        if state.holds and lib.kzDmFreeList(handle) == 0:
            _end_async_takes(state)


# While the cycle collector runs, a finaliser of one unreachable object may still read the
# views that other unreachable objects hold: a view's guard found unreachable is kept (it
# resurrects itself here) and looked at again once the collection is over.
_collecting = False
_graveyard: TypingList[_ViewGuard] = []


class _ViewGuard:
    """Lives exactly as long as one block of sample memory handed out by view() or array()
    (the ctypes array every view of that call refers to), and counts it on the buffer."""

    __slots__ = ("state", "counted")

    def __init__(self, state: _State) -> None:
        self.counted = False
        self.state = state
        state.views += 1
        self.counted = True

    def __del__(self) -> None:
        try:
            if not getattr(self, "counted", False):
                return
            if _collecting:
                _graveyard.append(self)
                return
            _view_gone(self.state)
        except Exception:  # noqa: BLE001 - nothing may escape a finaliser, least of all at exit
            pass


def _view_gone(state: _State) -> None:
    with _lock:
        state.views -= 1
        _free_when_unseen(state)


def _alone() -> int:
    """sys.getrefcount() of a guard that nothing but the graveyard's sweep refers to."""
    probe = _ViewGuard(_State(0, False))
    probe.counted = False
    keep = [probe]
    del probe
    guard = keep.pop()
    return sys.getrefcount(guard)


_ALONE: Final = _alone()


def _on_collection(phase: str, _info: Dict[str, int]) -> None:
    global _collecting
    if phase == "start":
        _collecting = True
        return
    _collecting = False
    survivors: TypingList[_ViewGuard] = []
    while _graveyard:
        guard = _graveyard.pop()
        if sys.getrefcount(guard) > _ALONE:  # its memory is referred to again: not gone
            survivors.append(guard)
        else:
            _view_gone(guard.state)
    _graveyard.extend(survivors)


gc.callbacks.append(_on_collection)


class _Handle:
    """What buffers and lists share: the handle, whether the object holds it, closing."""

    _registry: weakref.WeakValueDictionary[int, Any]
    _kind = ""
    _state: _State
    _finalizer: weakref.finalize

    def _start(self, handle: int, holds: bool) -> None:
        """Called under _lock, or before anyone else can see the object."""
        state = _State(handle, holds)
        self._state = state
        self._finalizer = weakref.finalize(self, self._gone_function(), state)
        # At exit the process's memory goes with it; a finaliser then would only free what
        # some late code may still use.
        self._finalizer.atexit = False
        with _lock:
            self._registry[handle] = self

    @staticmethod
    def _gone_function() -> Callable[[_State], None]:
        raise NotImplementedError

    def _detach(self) -> int:
        """Under _lock: close this object without freeing anything."""
        state = self._state
        handle = self.handle
        state.handle = None
        state.holds = False
        self._finalizer.detach()
        if self._registry.get(handle) is self:
            del self._registry[handle]
        return handle

    @property
    def handle(self) -> int:
        """The C handle, an int; raises ValueError once closed."""
        handle = self._state.handle
        if handle is None:
            raise ValueError("operation on a closed %s" % self._kind)
        return handle

    # ctypes passes the object itself wherever the C function wants its handle.
    @property
    def _as_parameter_(self) -> ctypes.c_void_p:
        return ctypes.c_void_p(self.handle)

    @property
    def closed(self) -> bool:
        return self._state.handle is None

    @property
    def owned(self) -> bool:
        """Whether this object holds its handle now, so that close() frees it."""
        state = self._state
        return state.handle is not None and state.holds

    def release(self) -> int:
        """Give up the handle: return it and close this object without freeing anything."""
        with _lock:
            return self._detach()

    def close(self) -> None:
        raise NotImplementedError

    def __enter__(self: _H) -> _H:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


class Buffer(_Handle):
    """A sample buffer: samples x width bytes of sample memory and the facts that travel with it."""

    _registry = _buffers
    _kind = "buffer"

    def __init__(self, samples: int, width: int = 2, *, zero_fill: bool = False,
                 alloc_flags: int = 0, ex_flags: int = 0) -> None:
        """kzDmCallocBuffer: a new buffer in the application's custody, held by this object."""
        handle = BufferHandle()
        check(lib.kzDmCallocBuffer(_flags(alloc_flags, zero_fill), _i32(ex_flags, "ex_flags"),
                                   _u32(samples, "samples"), _u32(width, "width"),
                                   ctypes.byref(handle)), "kzDmCallocBuffer")
        self._start(_address(handle), True)

    @staticmethod
    def _gone_function() -> Callable[[_State], None]:
        return _buffer_gone

    @classmethod
    def of_bytes(cls, count: int, *, zero_fill: bool = False, alloc_flags: int = 0,
                 ex_flags: int = 0) -> Buffer:
        """kzDmMallocBuffer: one-byte samples."""
        handle = BufferHandle()
        check(lib.kzDmMallocBuffer(_flags(alloc_flags, zero_fill), _i32(ex_flags, "ex_flags"),
                                   _u32(count, "count"), ctypes.byref(handle)),
              "kzDmMallocBuffer")
        return _made(_wrapper(_buffers, cls, handle.value, True))

    @classmethod
    def of_int16(cls, samples: int, *, zero_fill: bool = False, alloc_flags: int = 0) -> Buffer:
        """kzDmAllocBuffer: two-byte samples, every one counted as valid."""
        handle = BufferHandle()
        check(lib.kzDmAllocBuffer(_flags(alloc_flags, zero_fill), _u32(samples, "samples"),
                                  ctypes.byref(handle)), "kzDmAllocBuffer")
        return _made(_wrapper(_buffers, cls, handle.value, True))

    @classmethod
    def from_handle(cls, handle: Optional[int], *, owned: bool = False) -> Optional[Buffer]:
        """The object for a handle obtained through the C interface; owned=True says that the
        application holds the buffer and this object is to free it."""
        if handle is not None:
            _pointer(handle, "handle")
        return _wrapper(_buffers, cls, handle, True if owned else None)

    # ---- attributes ------------------------------------------------------

    def _read_u32(self, operation: str) -> int:
        value = ctypes.c_uint32()
        check(getattr(lib, operation)(self.handle, ctypes.byref(value)), operation)
        return value.value

    def _read_i32(self, operation: str) -> int:
        value = ctypes.c_int32()
        check(getattr(lib, operation)(self.handle, ctypes.byref(value)), operation)
        return value.value

    def _read_address(self, operation: str) -> int:
        value = ctypes.c_void_p()
        check(getattr(lib, operation)(self.handle, ctypes.byref(value)), operation)
        return value.value or 0

    @property
    def width(self) -> int:
        return self._read_u32("kzDmGetDataWidth")

    @width.setter
    def width(self, width: int) -> None:
        """The capacity becomes size // width and the valid count 0; 205 on a queued buffer."""
        check(lib.kzDmSetDataWidth(self.handle, _u32(width, "width")), "kzDmSetDataWidth")

    @property
    def data_bits(self) -> int:
        return self._read_i32("kzDmGetDataBits")

    @data_bits.setter
    def data_bits(self, bits: int) -> None:
        """Driver side: drvDmSetDataBits."""
        check(lib.drvDmSetDataBits(self.handle, _i32(bits, "bits")), "drvDmSetDataBits")

    @property
    def max_samples(self) -> int:
        return self._read_u32("kzDmGetMaxSamples")

    @property
    def valid_samples(self) -> int:
        return self._read_u32("kzDmGetValidSamples")

    @valid_samples.setter
    def valid_samples(self, samples: int) -> None:
        check(lib.kzDmSetValidSamples(self.handle, _u32(samples, "valid_samples")),
              "kzDmSetValidSamples")

    @property
    def size(self) -> int:
        """Bytes of sample memory."""
        return self._read_u32("kzDmGetBufferSize")

    @property
    def address(self) -> int:
        """Address of the first byte of sample memory."""
        return self._read_address("kzDmGetBufferPtr")

    @property
    def stamp(self) -> Stamp:
        raw = TimeDateStamp()
        check(lib.kzDmGetTimeDateStamp(self.handle, ctypes.byref(raw)), "kzDmGetTimeDateStamp")
        return Stamp(raw.year, raw.month, raw.day, raw.hour, raw.minute, raw.second)

    def stamp_now(self) -> None:
        """Driver side: stamp with the current local date and time (drvDmSetCurrentTDS)."""
        check(lib.drvDmSetCurrentTDS(self.handle), "drvDmSetCurrentTDS")

    def take_error_code(self) -> int:
        """The buffer's error code; reading it clears it."""
        return self._read_i32("kzDmGetBufferECode")

    @property
    def extras(self) -> Tuple[int, int]:
        first, second = ctypes.c_int32(), ctypes.c_int32()
        check(lib.kzDmGetExtraBytes(self.handle, ctypes.byref(first), ctypes.byref(second)),
              "kzDmGetExtraBytes")
        return first.value, second.value

    @extras.setter
    def extras(self, values: Tuple[int, int]) -> None:
        first, second = values
        check(lib.kzDmSetExtraBytes(self.handle, _i32(first, "extras[0]"),
                                    _i32(second, "extras[1]")), "kzDmSetExtraBytes")

    @property
    def owner(self) -> int:
        """The raw custody: 0, the queueing list's handle, or DM_IN_DRIVER."""
        return self._read_address("kzDmGetListHandle")

    @property
    def custody(self) -> Custody:
        owner = self.owner
        if owner == 0:
            return Custody.APPLICATION
        return Custody.DRIVER if owner == DM_IN_DRIVER else Custody.QUEUED

    @property
    def queued_on(self) -> Optional[List]:
        """The List that queues this buffer, or None."""
        owner = self.owner
        if owner in (0, DM_IN_DRIVER):
            return None
        return _wrapper(_lists, List, owner, None)

    # ---- copies ----------------------------------------------------------

    def copy_all(self) -> bytes:
        """The whole sample memory, as bytes (kzDmCopyBuffer)."""
        out = ctypes.create_string_buffer(self.size)
        check(lib.kzDmCopyBuffer(self.handle, out), "kzDmCopyBuffer")
        return out.raw

    def copy_valid(self, samples: Optional[int] = None) -> bytes:
        """Up to samples valid samples (all of them by default), as bytes (kzDmCopyFromBuffer)."""
        if samples is not None:
            _u32(samples, "samples")
        valid = self.valid_samples
        count = valid if samples is None else min(samples, valid)
        out = ctypes.create_string_buffer(count * self.width)
        check(lib.kzDmCopyFromBuffer(self.handle, out, count), "kzDmCopyFromBuffer")
        return out.raw

    def copy_in(self, data: BytesLike, samples: Optional[int] = None) -> None:
        """Copy samples (all whole samples of data by default) in; the valid count follows,
        except on a queued buffer (kzDmCopyToBuffer)."""
        if samples is not None:
            _u32(samples, "samples")
        # A numpy array exports its memory as the others do; typeshed's buffer types lack it.
        raw = memoryview(cast("ReadableBuffer", data)).cast("B")
        width = self.width
        count = len(raw) // width if samples is None else samples
        if count * width > len(raw):
            raise ValueError("%d samples of %d bytes need %d bytes, data has %d"
                             % (count, width, count * width, len(raw)))
        count = _u32(count, "samples")
        source = ctypes.create_string_buffer(raw[:count * width].tobytes(), count * width)
        check(lib.kzDmCopyToBuffer(self.handle, source, count), "kzDmCopyToBuffer")

    # ---- zero-copy views -------------------------------------------------

    def _export(self, valid: bool) -> Tuple[ctypes.Array[ctypes.c_ubyte], int]:
        with _lock:
            state = self._state
            width = self.width
            samples = self.valid_samples if valid else self.max_samples
            memory = (ctypes.c_ubyte * (samples * width)).from_address(self.address)
            # The memory keeps this object alive, and its guard counts it on the object's
            # state until the memory (and so every view of it) is gone.
            setattr(memory, "_kz_buffer", self)
            setattr(memory, "_kz_guard", _ViewGuard(state))
        return memory, width

    def _refuse_while_viewed(self, action: str) -> None:
        if self._state.views:
            raise BufferError("cannot %s the buffer: views of its sample memory are in use"
                              % action)

    def view(self, *, valid: bool = False) -> memoryview:
        """A writable memoryview of the sample memory, without a copy: format 'B', 'H', 'I' or
        'Q' for widths 1, 2, 4 and 8, raw bytes for the others. All max_samples by default,
        the valid samples only with valid=True. Release it (or drop it) before close()."""
        memory, width = self._export(valid)
        raw = memoryview(memory).cast("B")
        fmt = _FORMATS.get(width, "B")
        return raw if fmt == "B" else raw.cast(fmt)

    @overload
    def array(self, *, valid: bool = ...,
              dtype: None = ...) -> numpy.typing.NDArray[numpy.unsignedinteger[Any]]: ...

    @overload
    def array(self, *, valid: bool = ...,
              dtype: Union[Type[_Scalar], numpy.dtype[_Scalar]]) -> numpy.typing.NDArray[_Scalar]:
        ...

    @overload
    def array(self, *, valid: bool = ...,
              dtype: numpy.typing.DTypeLike) -> numpy.typing.NDArray[Any]: ...

    def array(self, *, valid: bool = False, dtype: numpy.typing.DTypeLike = None
              ) -> numpy.typing.NDArray[Any]:
        """A numpy array over the sample memory, without a copy (needs numpy). The unsigned
        type of the width by default (uint8, uint16, uint32, uint64), or dtype if its item
        size is the width; a width with no such type gives a (samples, width) array of
        uint8."""
        # numpy is optional: only this method needs it at run time.
        np: Any = importlib.import_module("numpy")

        if dtype is not None:
            chosen = np.dtype(dtype)
            width = self.width
            if chosen.itemsize != width:
                raise ValueError("dtype %s has %d bytes, the buffer's samples %d"
                                 % (chosen, chosen.itemsize, width))
            memory, width = self._export(valid)
            result: numpy.typing.NDArray[Any] = np.frombuffer(memory, dtype=chosen)
            return result
        memory, width = self._export(valid)
        if width in _NUMPY_TYPES:
            typed: numpy.typing.NDArray[Any] = np.frombuffer(memory, dtype=_NUMPY_TYPES[width])
            return typed
        rows: numpy.typing.NDArray[Any] = np.frombuffer(memory, dtype=np.uint8).reshape(-1, width)
        return rows

    # ---- resizing and release --------------------------------------------

    def resize(self, samples: int, width: Optional[int] = None, *, zero_fill: bool = False,
               alloc_flags: int = 0, ex_flags: int = 0) -> None:
        """kzDmReCallocBuffer: a new capacity (and width), keeping the samples that fit.
        Application custody only (205); refused (BufferError) while views are in use."""
        samples = _u32(samples, "samples")
        if width is not None:
            width = _u32(width, "width")
        flags = _flags(alloc_flags, zero_fill)
        extra = _i32(ex_flags, "ex_flags")
        with _lock:
            self._refuse_while_viewed("resize")
            handle = BufferHandle(self.handle)
            check(lib.kzDmReCallocBuffer(flags, extra, samples,
                                         self.width if width is None else width,
                                         ctypes.byref(handle)), "kzDmReCallocBuffer")

    def free(self) -> None:
        """Free the buffer now: KzmemError 205 unless this object holds it (a queued buffer,
        one with the driver, one this object only names); BufferError while views are in
        use."""
        with _lock:
            handle = self.handle
            # A refusal for custody comes first: views or not, that buffer is not this
            # object's to free.
            if not self._state.holds:
                raise KzmemError(DM_ERR_BUFFER_IN_USE, "kzDmFreeBuffer")
            self._refuse_while_viewed("free")
            check(lib.kzDmFreeBuffer(handle), "kzDmFreeBuffer")
            self._detach()

    def close(self) -> None:
        """Free the buffer if this object holds it; a queued buffer, or one with the driver,
        is left to its holder. Either way this object is closed afterwards. Refused
        (BufferError) while views are in use."""
        with _lock:
            state = self._state
            if state.handle is None:
                return
            self._refuse_while_viewed("close")
            if state.holds:
                lib.kzDmFreeBuffer(state.handle)
            self._detach()

    def release(self) -> int:
        """Give up the handle: return it and close this object without freeing anything.
        Refused (BufferError) while views are in use: whoever gets the handle may free it."""
        with _lock:
            self.handle  # ValueError once closed, before anything else
            self._refuse_while_viewed("release")
            return self._detach()

    def __repr__(self) -> str:
        handle = self._state.handle
        if handle is None:
            return "<kzmem32.Buffer closed>"
        try:
            return "<kzmem32.Buffer 0x%x: %d x %d bytes, %s>" % (
                handle, self.max_samples, self.width, self.custody.value)
        except (KzmemError, ValueError) as error:
            return "<kzmem32.Buffer 0x%x: %s>" % (handle, getattr(error, "name", error))


def _buffer_object(buffer: Union[Buffer, int, None]) -> Tuple[Optional[Buffer], Optional[int]]:
    """The object and handle of what a put was given: a Buffer, or a handle as an int (whose
    live object, if any, is found), or None (the library refuses what is no buffer)."""
    if isinstance(buffer, Buffer):
        return buffer, buffer.handle
    if buffer is None:
        return None, None
    handle = _pointer(buffer, "buffer")
    found = _buffers.get(handle)
    if found is not None and found._state.handle == handle:
        return found, handle
    return None, handle


def _end_async_takes(state: _State) -> None:
    """Under _lock, after the list is freed: the takes awaiting it raise 210. A loop of this
    thread hears it at once; a loop of another thread through call_soon_threadsafe. Each
    watches a descriptor of its own, which stays open until its reader is removed."""
    takers, state.takers = state.takers, {}
    try:
        running: Optional[asyncio.AbstractEventLoop] = asyncio.get_running_loop()
    except RuntimeError:
        running = None
    for loop, waiting in takers.items():
        error = KzmemError(DM_ERR_BAD_LIST, "take_async")
        if loop is running:
            waiting.fail(error)
            continue
        try:
            loop.call_soon_threadsafe(waiting.fail, error)
        except RuntimeError:  # the loop is closed: nothing watches the descriptor any more
            waiting.close()


class List(_Handle):
    """A first-in first-out list of buffers, with up to two identifiers."""

    _registry = _lists
    _kind = "list"

    def __init__(self, id1: Union[str, bytes, None] = None, id2: Union[str, bytes, None] = None,
                 user_value: int = 0) -> None:
        """kzDmCreateList: a new, empty list."""
        handle = ListHandle()
        check(lib.kzDmCreateList(ctypes.byref(handle), _i32(user_value, "user_value"),
                                 _encode(id1, "id1"), _encode(id2, "id2")), "kzDmCreateList")
        self._start(_address(handle), True)

    @staticmethod
    def _gone_function() -> Callable[[_State], None]:
        return _list_gone

    @classmethod
    def from_handle(cls, handle: Optional[int], *, owned: bool = False) -> Optional[List]:
        """The object for a handle obtained through the C interface."""
        if handle is not None:
            _pointer(handle, "handle")
        return _wrapper(_lists, cls, handle, True if owned else None)

    def _put(self, operation: str, buffer: Union[Buffer, int, None]) -> None:
        with _lock:
            found, handle = _buffer_object(buffer)
            check(getattr(lib, operation)(self.handle, handle), operation)
            # The list holds the buffer now; whoever takes it holds it next.
            if found is not None:
                found._state.holds = False

    def put(self, buffer: Union[Buffer, int, None]) -> None:
        """Application side: queue a buffer the application holds (205 otherwise). The
        object no longer holds the buffer: closing or dropping it frees nothing."""
        self._put("kzDmPutBufferToList", buffer)

    def put_for_driver(self, buffer: Union[Buffer, int, None]) -> None:
        """Driver side: queue a buffer the driver holds (205 otherwise)."""
        self._put("drvDmPutBufferToListForDriver", buffer)

    def _take(self, operation: str, holds: bool) -> Optional[Buffer]:
        handle = BufferHandle()
        check(getattr(lib, operation)(self.handle, ctypes.byref(handle)), operation)
        return _wrapper(_buffers, Buffer, handle.value, holds)

    def _wait(self, operation: str, timeout: Optional[float], holds: bool) -> Optional[Buffer]:
        # The wait happens in the library without the interpreter's lock, in slices, so that
        # a signal (Ctrl-C) is handled between them rather than at the end of the wait.
        limit = _timeout_seconds(timeout)
        state = self._state
        list_handle = self.handle
        deadline = None if limit is None else time.monotonic() + limit
        while True:
            if deadline is None:
                milliseconds = _WAIT_SLICE_MS
            else:
                left = math.ceil((deadline - time.monotonic()) * 1000)
                milliseconds = max(0, min(_WAIT_SLICE_MS, left))
            handle = BufferHandle()
            check(getattr(lib, operation)(list_handle, milliseconds, ctypes.byref(handle)),
                  operation)
            if handle.value:
                return _wrapper(_buffers, Buffer, handle.value, holds)
            if deadline is not None and time.monotonic() >= deadline:
                return None
            if state.handle != list_handle:  # freed through this object between two slices
                raise KzmemError(DM_ERR_BAD_LIST, operation)

    @overload
    def take(self, timeout: None) -> Buffer: ...

    @overload
    def take(self, timeout: float = ...) -> Optional[Buffer]: ...

    def take(self, timeout: Optional[float] = 0) -> Optional[Buffer]:
        """Application side: the head buffer, now the application's and held by the object
        returned; None when empty.

        With a timeout (seconds; None waits without limit, and then never returns None) the
        call waits for a buffer to arrive and returns None only once the time has passed.
        Other Python threads run meanwhile, and Ctrl-C interrupts the wait within a tenth of
        a second. Raises KzmemError 210 also when the list is freed while the call waits."""
        if timeout == 0:
            return self._take("kzDmGetBufferFromList", True)
        return self._wait("kzDmWaitBufferFromList", timeout, True)

    @overload
    def take_for_driver(self, timeout: None) -> Buffer: ...

    @overload
    def take_for_driver(self, timeout: float = ...) -> Optional[Buffer]: ...

    def take_for_driver(self, timeout: Optional[float] = 0) -> Optional[Buffer]:
        """Driver side: the head buffer, now the driver's; None when empty. Only the
        application frees buffers: the driver queues it again with put_for_driver().
        The timeout waits as for take()."""
        if timeout == 0:
            return self._take("drvDmGetBufferFromListForDriver", False)
        return self._wait("drvDmWaitBufferFromListForDriver", timeout, False)

    @property
    def event_fd(self) -> int:
        """The list's event descriptor: readable exactly while the list holds a buffer, the
        same on every call, owned by the library and closed when the list is freed. Watch
        it (select, poll, an event loop), never read, write or close it, and stop watching
        it before the list is freed."""
        fd = ctypes.c_int32()
        check(lib.kzDmGetListEventFd(self.handle, ctypes.byref(fd)), "kzDmGetListEventFd")
        return fd.value

    def fileno(self) -> int:
        """The event descriptor, so that select() and selectors take the list itself."""
        return self.event_fd

    async def take_async(self) -> Buffer:
        """Application side: await the head buffer on the running asyncio loop, which
        watches the list's event descriptor meanwhile and runs on.

        Takes awaiting one list on one loop get its buffers in the order they began. The
        buffer is taken by the awaiting task itself once it runs, so a take cancelled while
        it waits (asyncio.wait_for's timeout, a supervisor) has taken nothing, and the list
        keeps its order. Freeing the list, from any thread, makes every waiting take raise
        KzmemError 210."""
        loop = asyncio.get_running_loop()
        state = self._state
        with _lock:
            existing = state.takers.get(loop)
        if existing is None or existing.idle:  # nobody of this loop waits before this take
            buffer = self.take()
            if buffer is not None:
                return buffer
        takers = self._takers_of(loop)
        try:
            first = False
            while True:
                waiting = takers.wait(first)
                try:
                    await waiting
                    buffer = self.take()
                finally:
                    takers.done(waiting)
                if buffer is not None:
                    return buffer
                first = True  # taken by another consumer first: wait on, at the head
        finally:
            with _lock:
                if takers.idle:
                    if state.takers.get(loop) is takers:
                        del state.takers[loop]
                    takers.close()

    def _takers_of(self, loop: asyncio.AbstractEventLoop) -> Takers:
        state = self._state
        with _lock:
            fd = self.event_fd
            # A loop closed while takes waited keeps no entry (nor itself alive through it).
            for closed in [other for other in state.takers if other.is_closed()]:
                state.takers.pop(closed).close()
            takers = state.takers.get(loop)
            if takers is None:
                takers = state.takers[loop] = Takers(loop, fd)
            return takers

    def peek(self) -> Optional[Buffer]:
        """The head buffer, left queued; None when empty."""
        handle = BufferHandle()
        check(lib.kzDmPeekBufferFromList(self.handle, ctypes.byref(handle)),
              "kzDmPeekBufferFromList")
        return _wrapper(_buffers, Buffer, handle.value, None)

    @property
    def count(self) -> int:
        value = ctypes.c_uint32()
        check(lib.kzDmGetListCount(self.handle, ctypes.byref(value)), "kzDmGetListCount")
        return value.value

    def stats(self, reset: bool = False) -> ListStats:
        """The list's statistics; reset=True starts its counters again from this read."""
        return list_stats(self.handle, reset)

    @property
    def ids(self) -> Tuple[str, str]:
        """The two identifiers; an absent one reads back as ''."""
        first = ctypes.create_string_buffer(256)
        second = ctypes.create_string_buffer(256)
        check(lib.kzDmGetListIds(self.handle, first, len(first), second, len(second)),
              "kzDmGetListIds")
        return (first.value.decode("utf-8", "replace"), second.value.decode("utf-8", "replace"))

    def for_each_buffer(self, fn: BufferVisitor) -> None:
        """Call fn(buffer) for every queued buffer, head first; a return of False (or any
        false value but None) ends the walk. fn must not change this list, except by taking
        the buffer it was handed. What fn raises ends the walk and is raised here."""
        _walk(lambda proc: int(lib.kzDmEnumBuffers(self.handle, proc, 0)), BufferEnumProc,
              lambda handle: _wrapper(_buffers, Buffer, handle, None), fn, "kzDmEnumBuffers")

    def buffers(self) -> TypingList[Buffer]:
        """The queued buffers, head first, as a list."""
        found: TypingList[Buffer] = []
        self.for_each_buffer(found.append)
        return found

    def free(self) -> None:
        """Free the list now: KzmemError 211 while it holds buffers."""
        with _lock:
            check(lib.kzDmFreeList(self.handle), "kzDmFreeList")
            self._detach()
            _end_async_takes(self._state)

    def close(self) -> None:
        """Free the list if this object owns it and it is empty; one that still holds buffers
        stays alive, and so do they. Either way this object is closed afterwards."""
        with _lock:
            state = self._state
            if state.handle is None:
                return
            freed = state.holds and lib.kzDmFreeList(state.handle) == 0
            self._detach()
            if freed:
                _end_async_takes(state)

    def __repr__(self) -> str:
        handle = self._state.handle
        if handle is None:
            return "<kzmem32.List closed>"
        try:
            return "<kzmem32.List 0x%x %r: %d buffers>" % (handle, self.ids, self.count)
        except (KzmemError, ValueError) as error:
            return "<kzmem32.List 0x%x: %s>" % (handle, getattr(error, "name", error))


def for_each_list(fn: ListVisitor) -> None:
    """Call fn(list) for every live list, newest first; a return of False ends the walk.
    What fn raises ends the walk and is raised here."""
    _walk(lambda proc: int(lib.kzDmEnumLists(proc, 0)), ListEnumProc,
          lambda handle: _wrapper(_lists, List, handle, None), fn, "kzDmEnumLists")


def lists() -> TypingList[List]:
    """Every live list, newest first."""
    found: TypingList[List] = []
    for_each_list(found.append)
    return found


def version() -> str:
    """The library's version text, "V2.00.01"."""
    text = ctypes.create_string_buffer(30)
    check(lib.kzDmGetVersion(text), "kzDmGetVersion")
    return text.value.decode("ascii", "replace")
