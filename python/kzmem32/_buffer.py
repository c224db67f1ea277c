"""Buffer: a sample buffer as a Python object, its facts, copies and zero-copy views."""

from __future__ import annotations

import ctypes
import datetime
import enum
import importlib
from typing import (TYPE_CHECKING, Any, Callable, Dict, Final, NamedTuple, Optional, Tuple, Type,
                    TypeVar, Union, cast, overload)

from . import _checks
from ._library import DM_IN_DRIVER, BufferHandle, TimeDateStamp, lib
from ._registry import (Handle, State, buffer_objects, list_objects, lock, new_address,
                        new_object, object_for)
from ._views import ViewGuard, free_when_unseen
from .status import DM_ERR_BUFFER_IN_USE, KzmemError, check

if TYPE_CHECKING:
    import numpy
    import numpy.typing
    from _typeshed import ReadableBuffer

    from ._list import List

    _Scalar = TypeVar("_Scalar", bound=numpy.generic)
    # Bytes, bytearray, memoryview, array.array, ctypes arrays, numpy arrays: what
    # memoryview() takes.
    BytesLike = Union[ReadableBuffer, numpy.typing.NDArray[Any]]
else:
    BytesLike = Union[bytes, bytearray, memoryview]

# memoryview formats of the widths that have a native unsigned type; the
# others are seen as raw bytes.
_FORMATS: Final[Dict[int, str]] = {1: "B", 2: "H", 4: "I", 8: "Q"}
_NUMPY_TYPES: Final[Dict[int, str]] = {1: "uint8", 2: "uint16", 4: "uint32", 8: "uint64"}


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


def _buffer_gone(state: State) -> None:
    """A Buffer object is gone: the buffer is freed if the object held it, now or (with views
    of its memory still alive, in a reference cycle with the object) once they are gone."""
    with lock:
        handle = state.handle
        if handle is None:
            return
        state.handle = None
        if state.holds:
            state.holds = False
            state.free_pending = handle
            free_when_unseen(state)


class Buffer(Handle):
    """A sample buffer: samples x width bytes of sample memory and the facts that travel with it."""

    _registry = buffer_objects
    _kind = "buffer"

    def __init__(self, samples: int, width: int = 2, *, zero_fill: bool = False,
                 alloc_flags: int = 0, ex_flags: int = 0) -> None:
        """kzDmCallocBuffer: a new buffer in the application's custody, held by this object."""
        handle = BufferHandle()
        check(lib.kzDmCallocBuffer(_checks.alloc_flags(alloc_flags, zero_fill),
                                   _checks.i32(ex_flags, "ex_flags"),
                                   _checks.u32(samples, "samples"), _checks.u32(width, "width"),
                                   ctypes.byref(handle)), "kzDmCallocBuffer")
        self._start(new_address(handle), True)

    @staticmethod
    def _gone_function() -> Callable[[State], None]:
        return _buffer_gone

    @classmethod
    def of_bytes(cls, count: int, *, zero_fill: bool = False, alloc_flags: int = 0,
                 ex_flags: int = 0) -> Buffer:
        """kzDmMallocBuffer: one-byte samples."""
        handle = BufferHandle()
        check(lib.kzDmMallocBuffer(_checks.alloc_flags(alloc_flags, zero_fill),
                                   _checks.i32(ex_flags, "ex_flags"), _checks.u32(count, "count"),
                                   ctypes.byref(handle)), "kzDmMallocBuffer")
        return new_object(object_for(buffer_objects, cls, handle.value, True))

    @classmethod
    def of_int16(cls, samples: int, *, zero_fill: bool = False, alloc_flags: int = 0) -> Buffer:
        """kzDmAllocBuffer: two-byte samples, every one counted as valid."""
        handle = BufferHandle()
        check(lib.kzDmAllocBuffer(_checks.alloc_flags(alloc_flags, zero_fill),
                                  _checks.u32(samples, "samples"), ctypes.byref(handle)),
              "kzDmAllocBuffer")
        return new_object(object_for(buffer_objects, cls, handle.value, True))

    @classmethod
    def from_handle(cls, handle: Optional[int], *, owned: bool = False) -> Optional[Buffer]:
        """The object for a handle obtained through the C interface; owned=True says that the
        application holds the buffer and this object is to free it."""
        if handle is not None:
            _checks.pointer(handle, "handle")
        return object_for(buffer_objects, cls, handle, True if owned else None)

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
        check(lib.kzDmSetDataWidth(self.handle, _checks.u32(width, "width")), "kzDmSetDataWidth")

    @property
    def data_bits(self) -> int:
        return self._read_i32("kzDmGetDataBits")

    @data_bits.setter
    def data_bits(self, bits: int) -> None:
        """Driver side: drvDmSetDataBits."""
        check(lib.drvDmSetDataBits(self.handle, _checks.i32(bits, "bits")), "drvDmSetDataBits")

    @property
    def max_samples(self) -> int:
        return self._read_u32("kzDmGetMaxSamples")

    @property
    def valid_samples(self) -> int:
        return self._read_u32("kzDmGetValidSamples")

    @valid_samples.setter
    def valid_samples(self, samples: int) -> None:
        check(lib.kzDmSetValidSamples(self.handle, _checks.u32(samples, "valid_samples")),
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
        check(lib.kzDmSetExtraBytes(self.handle, _checks.i32(first, "extras[0]"),
                                    _checks.i32(second, "extras[1]")), "kzDmSetExtraBytes")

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
        # Lists know buffers throughout; a buffer knows its list here only, so the class is
        # looked up when asked for rather than at import, where the two modules meet.
        from ._list import List
        owner = self.owner
        if owner in (0, DM_IN_DRIVER):
            return None
        return object_for(list_objects, List, owner, None)

    # ---- copies ----------------------------------------------------------

    def copy_all(self) -> bytes:
        """The whole sample memory, as bytes (kzDmCopyBuffer)."""
        out = ctypes.create_string_buffer(self.size)
        check(lib.kzDmCopyBuffer(self.handle, out), "kzDmCopyBuffer")
        return out.raw

    def copy_valid(self, samples: Optional[int] = None) -> bytes:
        """Up to samples valid samples (all of them by default), as bytes (kzDmCopyFromBuffer)."""
        if samples is not None:
            _checks.u32(samples, "samples")
        valid = self.valid_samples
        count = valid if samples is None else min(samples, valid)
        out = ctypes.create_string_buffer(count * self.width)
        check(lib.kzDmCopyFromBuffer(self.handle, out, count), "kzDmCopyFromBuffer")
        return out.raw

    def copy_in(self, data: BytesLike, samples: Optional[int] = None) -> None:
        """Copy samples (all whole samples of data by default) in; the valid count follows,
        except on a queued buffer (kzDmCopyToBuffer)."""
        if samples is not None:
            _checks.u32(samples, "samples")
        # A numpy array exports its memory as the others do; typeshed's buffer types lack it.
        raw = memoryview(cast("ReadableBuffer", data)).cast("B")
        width = self.width
        count = len(raw) // width if samples is None else samples
        if count * width > len(raw):
            raise ValueError("%d samples of %d bytes need %d bytes, data has %d"
                             % (count, width, count * width, len(raw)))
        count = _checks.u32(count, "samples")
        source = ctypes.create_string_buffer(raw[:count * width].tobytes(), count * width)
        check(lib.kzDmCopyToBuffer(self.handle, source, count), "kzDmCopyToBuffer")

    # ---- zero-copy views -------------------------------------------------

    def _export(self, valid: bool) -> Tuple[ctypes.Array[ctypes.c_ubyte], int]:
        with lock:
            state = self._state
            width = self.width
            samples = self.valid_samples if valid else self.max_samples
            memory = (ctypes.c_ubyte * (samples * width)).from_address(self.address)
            # The memory keeps this object alive, and its guard counts it on the object's
            # state until the memory (and so every view of it) is gone.
            setattr(memory, "_kz_buffer", self)
            setattr(memory, "_kz_guard", ViewGuard(state))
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
        samples = _checks.u32(samples, "samples")
        if width is not None:
            width = _checks.u32(width, "width")
        flags = _checks.alloc_flags(alloc_flags, zero_fill)
        extra = _checks.i32(ex_flags, "ex_flags")
        with lock:
            self._refuse_while_viewed("resize")
            handle = BufferHandle(self.handle)
            check(lib.kzDmReCallocBuffer(flags, extra, samples,
                                         self.width if width is None else width,
                                         ctypes.byref(handle)), "kzDmReCallocBuffer")

    def free(self) -> None:
        """Free the buffer now: KzmemError 205 unless this object holds it (a queued buffer,
        one with the driver, one this object only names); BufferError while views are in
        use."""
        with lock:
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
        with lock:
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
        with lock:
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

