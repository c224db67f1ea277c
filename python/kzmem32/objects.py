"""Buffers and lists as Python objects.

Ownership follows custody, as in the library: a Buffer made here or taken from
a list is owned, and close() (or leaving its with-block, or its collection)
frees it only while the application holds it; a queued buffer, or one with
the driver, is left alone for the party that holds it. A List is freed only
when it is empty. Objects that merely name a buffer or list (what peek() and
the walks hand out for handles nobody here owns) never free anything.

One handle has at most one live Python object: taking a buffer back from a
list returns the very object that was put there, if it still exists.
"""

from __future__ import annotations

import asyncio
import ctypes
import datetime
import enum
import importlib
import math
import threading
import weakref
from typing import (Any, Callable, Dict, Final, List as TypingList, NamedTuple, Optional, Tuple,
                    Type, TypeVar, Union)

from ._library import (BufferEnumProc, BufferHandle, ListEnumProc, ListHandle, TimeDateStamp,
                       UIntPtr, lib)
from ._event_loop import Takers
from .stats import ListStats, list_stats
from .status import DM_ERR_BAD_LIST, KzmemError, check

DM_ZEROINIT: Final = 0x40
DM_IN_DRIVER: Final[int] = UIntPtr(-1).value
DM_WAIT_FOREVER: Final = 0xFFFFFFFF

# memoryview formats of the widths that have a native unsigned type; the
# others are seen as raw bytes.
_FORMATS: Final[Dict[int, str]] = {1: "B", 2: "H", 4: "I", 8: "Q"}
_NUMPY_TYPES: Final[Dict[int, str]] = {1: "uint8", 2: "uint16", 4: "uint32", 8: "uint64"}

_registry_lock = threading.Lock()
_buffers: weakref.WeakValueDictionary[int, Buffer] = weakref.WeakValueDictionary()
_lists: weakref.WeakValueDictionary[int, List] = weakref.WeakValueDictionary()

# What a walk's callback gets and may return: a false value other than None
# ends the walk.
BufferVisitor = Callable[["Buffer"], object]
ListVisitor = Callable[["List"], object]
# Bytes, bytearray, memoryview, array.array and the like: anything memoryview() takes.
BytesLike = Union[bytes, bytearray, memoryview, Any]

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


def _encode(text: Union[str, bytes, None]) -> Optional[bytes]:
    if text is None:
        return None
    return text.encode("utf-8") if isinstance(text, str) else bytes(text)


def _wrapper(registry: weakref.WeakValueDictionary[int, _H], cls: Type[_H], handle: Optional[int],
             owned: bool) -> Optional[_H]:
    """The one object for handle: the live one, or a new one."""
    if not handle:
        return None
    with _registry_lock:
        existing = registry.get(handle)
        if existing is not None:
            if owned:
                existing._owned = True
            return existing
        made = cls.__new__(cls)
        made._attach(handle, owned)
        registry[handle] = made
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


def _timeout_ms(timeout: Optional[float]) -> int:
    """Seconds as the C call's milliseconds, rounded up so the wait lasts no less than asked:
    None or infinity waits without limit, 0 is a plain take."""
    if timeout is None or timeout == math.inf:
        return DM_WAIT_FOREVER
    if math.isnan(timeout) or timeout < 0:
        raise ValueError("timeout must be None or a number of seconds not below 0")
    return min(math.ceil(timeout * 1000), DM_WAIT_FOREVER)


def _buffer_handle(buffer: Union[Buffer, int, None]) -> Optional[int]:
    """A Buffer's handle, or an int or None as given (the library refuses what is no buffer)."""
    return buffer.handle if isinstance(buffer, Buffer) else buffer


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


class _Handle:
    """What buffers and lists share: the handle, ownership, closing."""

    _registry: weakref.WeakValueDictionary[int, Any]
    _kind = ""
    _handle: Optional[int]
    _owned: bool

    def _attach(self, handle: int, owned: bool) -> None:
        self._handle = handle
        self._owned = owned

    def _register(self) -> None:
        with _registry_lock:
            self._registry[self.handle] = self

    def _detach(self) -> int:
        handle, self._handle = self.handle, None
        with _registry_lock:
            if self._registry.get(handle) is self:
                del self._registry[handle]
        return handle

    @property
    def handle(self) -> int:
        """The C handle, an int; raises ValueError once closed."""
        if self._handle is None:
            raise ValueError("operation on a closed %s" % self._kind)
        return self._handle

    # ctypes passes the object itself wherever the C function wants its handle.
    @property
    def _as_parameter_(self) -> ctypes.c_void_p:
        return ctypes.c_void_p(self.handle)

    @property
    def closed(self) -> bool:
        return self._handle is None

    @property
    def owned(self) -> bool:
        """Whether close() may release the handle (when the library lets it)."""
        return self._handle is not None and self._owned

    def release(self) -> int:
        """Give up ownership: return the handle and close this object without freeing anything."""
        handle = self.handle
        self._detach()
        return handle

    def close(self) -> None:
        raise NotImplementedError

    def _close_quietly(self) -> None:
        raise NotImplementedError

    def __enter__(self: _H) -> _H:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            if getattr(self, "_handle", None) is not None:
                self._close_quietly()
        except Exception:  # noqa: BLE001 - nothing may escape a finaliser, least of all at exit
            pass


class Buffer(_Handle):
    """A sample buffer: samples x width bytes of sample memory and the facts that travel with it."""

    _registry = _buffers
    _kind = "buffer"

    def __init__(self, samples: int, width: int = 2, *, zero_fill: bool = False,
                 alloc_flags: int = 0, ex_flags: int = 0) -> None:
        """kzDmCallocBuffer: a new buffer in the application's custody."""
        handle = BufferHandle()
        flags = alloc_flags | (DM_ZEROINIT if zero_fill else 0)
        check(lib.kzDmCallocBuffer(flags, ex_flags, samples, width, ctypes.byref(handle)),
              "kzDmCallocBuffer")
        self._attach(_address(handle), True)
        self._register()

    @classmethod
    def of_bytes(cls, count: int, *, zero_fill: bool = False, alloc_flags: int = 0,
                 ex_flags: int = 0) -> Buffer:
        """kzDmMallocBuffer: one-byte samples."""
        handle = BufferHandle()
        flags = alloc_flags | (DM_ZEROINIT if zero_fill else 0)
        check(lib.kzDmMallocBuffer(flags, ex_flags, count, ctypes.byref(handle)),
              "kzDmMallocBuffer")
        return _made(_wrapper(_buffers, cls, handle.value, True))

    @classmethod
    def of_int16(cls, samples: int, *, zero_fill: bool = False, alloc_flags: int = 0) -> Buffer:
        """kzDmAllocBuffer: two-byte samples, every one counted as valid."""
        handle = BufferHandle()
        flags = alloc_flags | (DM_ZEROINIT if zero_fill else 0)
        check(lib.kzDmAllocBuffer(flags, samples, ctypes.byref(handle)), "kzDmAllocBuffer")
        return _made(_wrapper(_buffers, cls, handle.value, True))

    @classmethod
    def from_handle(cls, handle: Optional[int], *, owned: bool = False) -> Optional[Buffer]:
        """The object for a handle obtained through the C interface."""
        return _wrapper(_buffers, cls, handle, owned)

    def _attach(self, handle: int, owned: bool) -> None:
        super()._attach(handle, owned)
        # Weak references to the memory behind every view handed out.
        self._exports: TypingList[weakref.ref[ctypes.Array[ctypes.c_ubyte]]] = []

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
        check(lib.kzDmSetDataWidth(self.handle, width), "kzDmSetDataWidth")

    @property
    def data_bits(self) -> int:
        return self._read_i32("kzDmGetDataBits")

    @data_bits.setter
    def data_bits(self, bits: int) -> None:
        """Driver side: drvDmSetDataBits."""
        check(lib.drvDmSetDataBits(self.handle, bits), "drvDmSetDataBits")

    @property
    def max_samples(self) -> int:
        return self._read_u32("kzDmGetMaxSamples")

    @property
    def valid_samples(self) -> int:
        return self._read_u32("kzDmGetValidSamples")

    @valid_samples.setter
    def valid_samples(self, samples: int) -> None:
        check(lib.kzDmSetValidSamples(self.handle, samples), "kzDmSetValidSamples")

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
        check(lib.kzDmSetExtraBytes(self.handle, first, second), "kzDmSetExtraBytes")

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
        return _wrapper(_lists, List, owner, False)

    # ---- copies ----------------------------------------------------------

    def copy_all(self) -> bytes:
        """The whole sample memory, as bytes (kzDmCopyBuffer)."""
        out = ctypes.create_string_buffer(self.size)
        check(lib.kzDmCopyBuffer(self.handle, out), "kzDmCopyBuffer")
        return out.raw

    def copy_valid(self, samples: Optional[int] = None) -> bytes:
        """Up to samples valid samples (all of them by default), as bytes (kzDmCopyFromBuffer)."""
        valid = self.valid_samples
        count = valid if samples is None else min(samples, valid)
        out = ctypes.create_string_buffer(count * self.width)
        check(lib.kzDmCopyFromBuffer(self.handle, out, count), "kzDmCopyFromBuffer")
        return out.raw

    def copy_in(self, data: BytesLike, samples: Optional[int] = None) -> None:
        """Copy samples (all whole samples of data by default) in; the valid count follows,
        except on a queued buffer (kzDmCopyToBuffer)."""
        raw = memoryview(data).cast("B")
        width = self.width
        count = len(raw) // width if samples is None else samples
        if count * width > len(raw):
            raise ValueError("%d samples of %d bytes need %d bytes, data has %d"
                             % (count, width, count * width, len(raw)))
        source = ctypes.create_string_buffer(raw[:count * width].tobytes(), count * width)
        check(lib.kzDmCopyToBuffer(self.handle, source, count), "kzDmCopyToBuffer")

    # ---- zero-copy views -------------------------------------------------

    def _export(self, samples: int) -> Tuple[ctypes.Array[ctypes.c_ubyte], int]:
        width = self.width
        memory = (ctypes.c_ubyte * (samples * width)).from_address(self.address)
        # The view keeps this object alive, and this object knows of the view:
        # close() and resize() refuse while one is still in use.
        setattr(memory, "_kz_buffer", self)
        self._exports = [ref for ref in self._exports if ref() is not None]
        self._exports.append(weakref.ref(memory))
        return memory, width

    def _check_no_exports(self, action: str) -> None:
        if any(ref() is not None for ref in self._exports):
            raise BufferError("cannot %s the buffer: views of its sample memory are in use"
                              % action)

    def view(self, *, valid: bool = False) -> memoryview:
        """A writable memoryview of the sample memory, without a copy: format 'B', 'H', 'I' or
        'Q' for widths 1, 2, 4 and 8, raw bytes for the others. All max_samples by default,
        the valid samples only with valid=True. Release it (or drop it) before close()."""
        memory, width = self._export(self.valid_samples if valid else self.max_samples)
        raw = memoryview(memory).cast("B")
        fmt = _FORMATS.get(width, "B")
        return raw if fmt == "B" else raw.cast(fmt)

    def array(self, *, valid: bool = False, dtype: Any = None) -> Any:
        """A numpy array over the sample memory, without a copy (needs numpy). The unsigned
        type of the width by default, or dtype if its item size is the width; a width with no
        such type gives a (samples, width) array of bytes."""
        # numpy is optional: only this method needs it, and the package's types
        # do not depend on it (the result is a numpy.ndarray).
        numpy: Any = importlib.import_module("numpy")

        memory, width = self._export(self.valid_samples if valid else self.max_samples)
        if dtype is not None:
            dtype = numpy.dtype(dtype)
            if dtype.itemsize != width:
                raise ValueError("dtype %s has %d bytes, the buffer's samples %d"
                                 % (dtype, dtype.itemsize, width))
            return numpy.frombuffer(memory, dtype=dtype)
        if width in _NUMPY_TYPES:
            return numpy.frombuffer(memory, dtype=_NUMPY_TYPES[width])
        return numpy.frombuffer(memory, dtype=numpy.uint8).reshape(-1, width)

    # ---- resizing and release --------------------------------------------

    def resize(self, samples: int, width: Optional[int] = None, *, zero_fill: bool = False,
               alloc_flags: int = 0, ex_flags: int = 0) -> None:
        """kzDmReCallocBuffer: a new capacity (and width), keeping the samples that fit.
        Application custody only (205); refused while views are in use."""
        self._check_no_exports("resize")
        handle = BufferHandle(self.handle)
        flags = alloc_flags | (DM_ZEROINIT if zero_fill else 0)
        check(lib.kzDmReCallocBuffer(flags, ex_flags, samples,
                                     self.width if width is None else width,
                                     ctypes.byref(handle)), "kzDmReCallocBuffer")

    def free(self) -> None:
        """Free the buffer now: KzmemError 205 unless the application holds it; BufferError
        while views are in use."""
        # The library's refusal of a buffer held elsewhere comes first: views or
        # not, that buffer is not the application's to free.
        if self.custody is Custody.APPLICATION:
            self._check_no_exports("free")
        check(lib.kzDmFreeBuffer(self.handle), "kzDmFreeBuffer")
        self._detach()

    def close(self) -> None:
        """Free the buffer if this object owns it and the application holds it; a queued
        buffer, or one with the driver, is left to its holder. Either way this object is
        closed afterwards. Refused (BufferError) while views are in use."""
        if self._handle is None:
            return
        self._check_no_exports("close")
        self._close_quietly()

    def _close_quietly(self) -> None:
        owned = self._owned
        handle = self._detach()
        owner = ListHandle()
        if owned and lib.kzDmGetListHandle(handle, ctypes.byref(owner)) == 0 and not owner.value:
            lib.kzDmFreeBuffer(handle)

    def __repr__(self) -> str:
        if self._handle is None:
            return "<kzmem32.Buffer closed>"
        try:
            return "<kzmem32.Buffer 0x%x: %d x %d bytes, %s>" % (
                self._handle, self.max_samples, self.width, self.custody.value)
        except KzmemError as error:
            return "<kzmem32.Buffer 0x%x: %s>" % (self._handle, error.name)


class List(_Handle):
    """A first-in first-out list of buffers, with up to two identifiers."""

    _registry = _lists
    _kind = "list"

    def __init__(self, id1: Union[str, bytes, None] = None, id2: Union[str, bytes, None] = None,
                 user_value: int = 0) -> None:
        """kzDmCreateList: a new, empty list."""
        handle = ListHandle()
        check(lib.kzDmCreateList(ctypes.byref(handle), user_value, _encode(id1), _encode(id2)),
              "kzDmCreateList")
        self._attach(_address(handle), True)
        self._register()

    @classmethod
    def from_handle(cls, handle: Optional[int], *, owned: bool = False) -> Optional[List]:
        """The object for a handle obtained through the C interface."""
        return _wrapper(_lists, cls, handle, owned)

    def put(self, buffer: Union[Buffer, int, None]) -> None:
        """Application side: queue a buffer the application holds (205 otherwise)."""
        check(lib.kzDmPutBufferToList(self.handle, _buffer_handle(buffer)),
              "kzDmPutBufferToList")

    def put_for_driver(self, buffer: Union[Buffer, int, None]) -> None:
        """Driver side: queue a buffer the driver holds (205 otherwise)."""
        check(lib.drvDmPutBufferToListForDriver(self.handle, _buffer_handle(buffer)),
              "drvDmPutBufferToListForDriver")

    def _take(self, operation: str, *arguments: int) -> Optional[Buffer]:
        handle = BufferHandle()
        check(getattr(lib, operation)(self.handle, *arguments, ctypes.byref(handle)), operation)
        return _wrapper(_buffers, Buffer, handle.value, True)

    def take(self, timeout: Optional[float] = 0) -> Optional[Buffer]:
        """Application side: the head buffer, now the application's; None when empty.

        With a timeout (seconds; None waits without limit) the call waits for a buffer to
        arrive and returns None only once the time has passed. Other Python threads run
        meanwhile: the wait happens in the library, without the interpreter's lock. Raises
        KzmemError 210 also when the list is freed while the call waits."""
        if timeout == 0:
            return self._take("kzDmGetBufferFromList")
        return self._take("kzDmWaitBufferFromList", _timeout_ms(timeout))

    def take_for_driver(self, timeout: Optional[float] = 0) -> Optional[Buffer]:
        """Driver side: the head buffer, now the driver's; None when empty. Only the
        application frees buffers: the driver queues it again with put_for_driver().
        The timeout waits as for take()."""
        if timeout == 0:
            return self._take("drvDmGetBufferFromListForDriver")
        return self._take("drvDmWaitBufferFromListForDriver", _timeout_ms(timeout))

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
        watches the list's event descriptor meanwhile (loop.add_reader) and runs on.

        Takes awaiting one list on one loop get its buffers in the order they began.
        Cancelled after its buffer was taken, the take queues that buffer on the list again
        (at the tail) rather than lose it. Freeing the list from the loop's thread makes
        every waiting take raise KzmemError 210."""
        loop = asyncio.get_running_loop()
        takers = self._takers_of(loop)
        if not takers.busy:
            buffer = self.take()
            if buffer is not None:
                return buffer
        future = takers.add()
        try:
            return await future
        except asyncio.CancelledError:
            if future.done() and not future.cancelled() and future.exception() is None:
                self.put(future.result())
            raise
        finally:
            takers.discard(future)

    def _takers_of(self, loop: asyncio.AbstractEventLoop) -> Takers:
        takers: Dict[asyncio.AbstractEventLoop, Takers] = self.__dict__.setdefault("_takers", {})
        if loop not in takers:
            takers[loop] = Takers(loop, self.event_fd, self.take)
        return takers[loop]

    def _end_async_takes(self) -> None:
        """After the list is freed: the takes awaiting it raise 210. A loop of this thread
        hears it at once, before anything can reuse the descriptor's number; a loop of
        another thread is told through call_soon_threadsafe."""
        takers: Dict[asyncio.AbstractEventLoop, Takers] = self.__dict__.pop("_takers", {})
        try:
            running: Optional[asyncio.AbstractEventLoop] = asyncio.get_running_loop()
        except RuntimeError:
            running = None
        for loop, waiting in takers.items():
            error = KzmemError(DM_ERR_BAD_LIST, "take_async")
            if loop is running:
                waiting.fail(error)
            elif not loop.is_closed():
                loop.call_soon_threadsafe(waiting.fail, error)

    def peek(self) -> Optional[Buffer]:
        """The head buffer, left queued; None when empty."""
        handle = BufferHandle()
        check(lib.kzDmPeekBufferFromList(self.handle, ctypes.byref(handle)),
              "kzDmPeekBufferFromList")
        return _wrapper(_buffers, Buffer, handle.value, False)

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
              lambda handle: _wrapper(_buffers, Buffer, handle, False), fn, "kzDmEnumBuffers")

    def buffers(self) -> TypingList[Buffer]:
        """The queued buffers, head first, as a list."""
        found: TypingList[Buffer] = []
        self.for_each_buffer(found.append)
        return found

    def free(self) -> None:
        """Free the list now: KzmemError 211 while it holds buffers."""
        check(lib.kzDmFreeList(self.handle), "kzDmFreeList")
        self._detach()
        self._end_async_takes()

    def close(self) -> None:
        """Free the list if this object owns it and it is empty; one that still holds buffers
        stays alive, and so do they. Either way this object is closed afterwards."""
        if self._handle is not None:
            self._close_quietly()

    def _close_quietly(self) -> None:
        owned = self._owned
        handle = self._detach()
        if owned and lib.kzDmFreeList(handle) == 0:
            self._end_async_takes()

    def __repr__(self) -> str:
        if self._handle is None:
            return "<kzmem32.List closed>"
        try:
            return "<kzmem32.List 0x%x %r: %d buffers>" % (self._handle, self.ids, self.count)
        except KzmemError as error:
            return "<kzmem32.List 0x%x: %s>" % (self._handle, error.name)


def for_each_list(fn: ListVisitor) -> None:
    """Call fn(list) for every live list, newest first; a return of False ends the walk.
    What fn raises ends the walk and is raised here."""
    _walk(lambda proc: int(lib.kzDmEnumLists(proc, 0)), ListEnumProc,
          lambda handle: _wrapper(_lists, List, handle, False), fn, "kzDmEnumLists")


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
