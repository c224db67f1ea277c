"""Buffers to other processes and machines: a sender and a receiver over libkzmem32-stream.

    from kzmem32 import Buffer, List
    from kzmem32.stream import Sender, Receiver

    with List("empty") as empty, Sender("tcp://*:5555") as sender:
        buffer = Buffer(4096, width=2)
        ...                              # fill it, set valid_samples
        sender.send(buffer, empty)       # no copy; the buffer is on `empty` once sent

    with List("empty") as empty, List("filled") as filled, \\
            Receiver("tcp://127.0.0.1:5555") as receiver:
        empty.put(Buffer(4096, width=2))
        got = receiver.receive(empty, filled, timeout=1.0)  # None when nothing came
        if got:
            print(got.sequence, got.lost_before, filled.take().view(valid=True)[:4])

The library (libkzmem32-stream.so.1) is looked for as the core's is: at KZMEM32_STREAM_LIBRARY
(a full path), next to this package, where `cmake --install` put it with this package, in the
source tree's default build, then on the system's search path; loaded_from says where it was
found. Refused calls raise StreamError (a KzmemError whose .name and .meaning also know the
stream's own codes, 300 and up).
"""

from __future__ import annotations

import ctypes
import math
from typing import (Any, Dict, Final, Iterable, List as TypingList, NamedTuple, Optional, Tuple,
                    Union)

from ._buffer import Buffer
from ._library import BufferEnumProc, BufferHandle, ListHandle, UIntPtr, load_library
from ._list import List
from .status import KzmemError

ENVIRONMENT_VARIABLE: Final = "KZMEM32_STREAM_LIBRARY"
SONAME: Final = "libkzmem32-stream.so.1"

SENDER: Final = 1
RECEIVER: Final = 2
PUSH_PULL: Final = 1
PUB_SUB: Final = 2
BIND: Final = 0x1
ALLOW_RESIZE: Final = 0x2
KEY_TEXT: Final = 40

# The stream's codes, as the header's KZ_STREAM_STATUS_MAP gives them.
STREAM_STATUS: Final = {
    300: ("KZ_STREAM_ERR_BAD_STREAM", "not a valid stream handle"),
    301: ("KZ_STREAM_ERR_BAD_OPTION", "an option or argument is outside its range"),
    302: ("KZ_STREAM_ERR_ENDPOINT", "the endpoint could not be bound or connected"),
    303: ("KZ_STREAM_ERR_TIMEOUT", "the time passed before a buffer could be moved"),
    304: ("KZ_STREAM_ERR_MALFORMED", "a malformed message was received and dropped"),
    305: ("KZ_STREAM_ERR_VERSION", "a message of an unknown wire version was dropped"),
    306: ("KZ_STREAM_ERR_TOO_LARGE", "the received buffer does not fit within the bound"),
    307: ("KZ_STREAM_ERR_WRONG_ROLE", "the call does not fit the stream's role"),
    308: ("KZ_STREAM_ERR_TRANSPORT", "the transport failed"),
    309: ("KZ_STREAM_ERR_INTERRUPTED", "a signal interrupted the wait"),
    310: ("KZ_STREAM_ERR_NO_MEMORY", "memory could not be allocated"),
    311: ("KZ_STREAM_ERR_IN_FLIGHT", "buffers are still in flight after the linger time"),
    312: ("KZ_STREAM_ERR_SECURITY", "a CURVE key is missing or not valid"),
    313: ("KZ_STREAM_ERR_WIDTH", "the stream carries sample widths 1, 2, 4 and 8 only"),
}
TIMEOUT: Final = 303
WAIT_FOREVER: Final = 0xFFFFFFFF


def _timeout_ms(timeout: Optional[float]) -> int:
    """Seconds as the C calls' milliseconds, rounded up; None or infinity: no limit."""
    if timeout is None or timeout == math.inf:
        return WAIT_FOREVER
    if math.isnan(timeout) or timeout < 0:
        raise ValueError("timeout must be None or a number of seconds not below 0")
    return min(math.ceil(timeout * 1000), WAIT_FOREVER)


def _handle_of(item: Union[Buffer, List, int, None]) -> Optional[int]:
    """A Buffer's or List's handle, or an int or None as given (the library checks it)."""
    return item.handle if isinstance(item, (Buffer, List)) else item


class StreamError(KzmemError):
    """A call the stream library refused: .code, .name, .meaning, .operation."""

    def __init__(self, code: int, operation: str) -> None:
        super().__init__(code, operation)
        if code in STREAM_STATUS:
            self.name, self.meaning = STREAM_STATUS[code]
            self.args = ("%s: %s (%d), %s" % (operation, self.name, code, self.meaning),)


def _check(status: int, operation: str) -> None:
    if status != 0:
        raise StreamError(status, operation)


class _Options(ctypes.Structure):
    _fields_ = [("structSize", ctypes.c_uint32), ("role", ctypes.c_uint32),
                ("pattern", ctypes.c_uint32), ("flags", ctypes.c_uint32),
                ("highWaterMark", ctypes.c_uint32), ("lingerMs", ctypes.c_uint32),
                ("maxBufferBytes", ctypes.c_uint64),
                ("curveServerSecretKey", ctypes.c_char_p),
                ("curveAllowedClients", ctypes.POINTER(ctypes.c_char_p)),
                ("curveAllowedClientCount", ctypes.c_uint32), ("reserved", ctypes.c_uint32),
                ("curveServerPublicKey", ctypes.c_char_p),
                ("curveClientPublicKey", ctypes.c_char_p),
                ("curveClientSecretKey", ctypes.c_char_p)]


_STAT_NAMES: Final = ("buffers_sent", "bytes_sent", "buffers_received", "bytes_received",
                      "in_flight", "in_flight_bytes", "returned", "return_failed",
                      "refused_malformed", "refused_version", "refused_too_large", "lost",
                      "repeated", "peers_connected", "peers_rejected", "peers_lost")


class _Stats(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64) for name in _STAT_NAMES]


class _Received(ctypes.Structure):
    _fields_ = [("buffer", BufferHandle), ("streamId", ctypes.c_uint64),
                ("sequence", ctypes.c_uint64), ("lostBefore", ctypes.c_uint64)]


class Stats(NamedTuple):
    buffers_sent: int
    bytes_sent: int
    buffers_received: int
    bytes_received: int
    in_flight: int
    in_flight_bytes: int
    returned: int
    return_failed: int
    refused_malformed: int
    refused_version: int
    refused_too_large: int
    lost: int
    repeated: int
    peers_connected: int
    peers_rejected: int
    peers_lost: int


class Received(NamedTuple):
    """What one receive brought: the buffer (now on the filled list), its sender and number."""

    buffer: Buffer
    stream_id: int
    sequence: int
    lost_before: int


_P = ctypes.POINTER
_StreamHandle = ctypes.c_void_p
# name: argument types; every function returns its status, except kzStreamStatusText.
_PROTOTYPES: Final[Dict[str, Tuple[Any, ...]]] = {
    "kzStreamInitOptions": (_P(_Options), ctypes.c_uint32, ctypes.c_uint32),
    "kzStreamOpen": (ctypes.c_char_p, _P(_Options), _P(_StreamHandle)),
    "kzStreamSend": (_StreamHandle, BufferHandle, ListHandle, ctypes.c_uint32),
    "kzStreamReceive": (_StreamHandle, ListHandle, ListHandle, ctypes.c_uint32, _P(_Received)),
    "kzStreamGetStats": (_StreamHandle, _P(_Stats)),
    "kzStreamGetEndpoint": (_StreamHandle, ctypes.c_char_p, ctypes.c_uint32),
    "kzStreamEnumInFlight": (_StreamHandle, BufferEnumProc, UIntPtr),
    "kzStreamFlush": (_StreamHandle, ctypes.c_uint32),
    "kzStreamClose": (_StreamHandle,),
    "kzStreamCurveKeyPair": (ctypes.c_char_p, ctypes.c_char_p),
    "kzStreamStatusText": (ctypes.c_uint32,),
}


def _declare(library: ctypes.CDLL) -> ctypes.CDLL:
    for name, argtypes in _PROTOTYPES.items():
        function = getattr(library, name)
        function.argtypes = argtypes
        function.restype = ctypes.c_char_p if name == "kzStreamStatusText" else ctypes.c_uint32
    return library


lib: ctypes.CDLL
loaded_from: str
lib, loaded_from = load_library("kzmem32.stream: libkzmem32-stream", ENVIRONMENT_VARIABLE, SONAME,
                                "src/stream", _PROTOTYPES)
_declare(lib)


def curve_key_pair() -> Tuple[str, str]:
    """A new CURVE key pair, (public, secret), as 40-character Z85 texts."""
    public = ctypes.create_string_buffer(KEY_TEXT + 1)
    secret = ctypes.create_string_buffer(KEY_TEXT + 1)
    _check(lib.kzStreamCurveKeyPair(public, secret), "kzStreamCurveKeyPair")
    return public.value.decode(), secret.value.decode()


def _key(text: Optional[str]) -> Optional[bytes]:
    return None if text is None else text.encode("ascii")


class _Stream:
    _handle: Optional[ctypes.c_void_p] = None

    def __init__(self, endpoint: str, role: int, pattern: int, flags: int,
                 high_water_mark: int, linger: Optional[float], max_buffer_bytes: int,
                 curve: Dict[str, Any]) -> None:
        options = _Options()
        _check(lib.kzStreamInitOptions(ctypes.byref(options), role, pattern), "kzStreamInitOptions")
        options.flags = flags
        options.highWaterMark = high_water_mark
        options.lingerMs = _timeout_ms(linger)
        options.maxBufferBytes = max_buffer_bytes
        # The key texts must live as long as the open call: kept on self.
        self._keys = [_key(k) for k in curve.get("allowed", ())]
        self._allowed = (ctypes.c_char_p * max(1, len(self._keys)))(*self._keys)
        options.curveServerSecretKey = _key(curve.get("server_secret"))
        if self._keys:
            options.curveAllowedClients = self._allowed
            options.curveAllowedClientCount = len(self._keys)
        options.curveServerPublicKey = _key(curve.get("server_public"))
        options.curveClientSecretKey = _key(curve.get("client_secret"))
        handle = ctypes.c_void_p()
        _check(lib.kzStreamOpen(endpoint.encode(), ctypes.byref(options), ctypes.byref(handle)),
               "kzStreamOpen")
        self._handle = handle

    @property
    def handle(self) -> ctypes.c_void_p:
        if self._handle is None:
            raise ValueError("operation on a closed stream")
        return self._handle

    @property
    def endpoint(self) -> str:
        """The endpoint bound or connected, with a port picked by the system filled in."""
        text = ctypes.create_string_buffer(512)
        _check(lib.kzStreamGetEndpoint(self.handle, text, len(text)), "kzStreamGetEndpoint")
        return text.value.decode()

    def stats(self) -> Stats:
        raw = _Stats()
        _check(lib.kzStreamGetStats(self.handle, ctypes.byref(raw)), "kzStreamGetStats")
        return Stats(*(getattr(raw, name) for name in _STAT_NAMES))

    def close(self) -> None:
        """kzStreamClose: every buffer in flight is back on its return list when it returns."""
        if self._handle is None:
            return
        _check(lib.kzStreamClose(self._handle), "kzStreamClose")
        self._handle = None

    def __enter__(self):  # type: ignore[no-untyped-def]
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            if self._handle is not None:
                lib.kzStreamClose(self._handle)
        except Exception:  # noqa: BLE001 - nothing may escape a finaliser
            pass


class Sender(_Stream):
    """A stream that sends buffers: bound by default, push/pull or pub/sub (publish=True)."""

    def __init__(self, endpoint: str, *, bind: bool = True, publish: bool = False,
                 high_water_mark: int = 16, linger: Optional[float] = 2.0,
                 curve_server_secret: Optional[str] = None,
                 curve_allowed: Iterable[str] = ()) -> None:
        super().__init__(endpoint, SENDER, PUB_SUB if publish else PUSH_PULL,
                         BIND if bind else 0, high_water_mark, linger, 64 << 20,
                         {"server_secret": curve_server_secret, "allowed": list(curve_allowed)})

    def send(self, buffer: Union[Buffer, int], return_list: Union[List, int],
             timeout: Optional[float] = None) -> None:
        """Send without copying: the buffer is the stream's until it is on return_list.
        Waits up to timeout seconds (None: no limit) for a receiver to take it; raises
        StreamError 303 when none did (nothing sent, nothing changed)."""
        _check(lib.kzStreamSend(self.handle, _handle_of(buffer), _handle_of(return_list),
                                _timeout_ms(timeout)), "kzStreamSend")

    def flush(self, timeout: Optional[float] = 0) -> bool:
        """Let the transport drop what it queued for receivers that left, and wait up to
        timeout seconds for every buffer in flight to return; True when none is left."""
        status = lib.kzStreamFlush(self.handle, _timeout_ms(timeout))
        if status == TIMEOUT:
            return False
        _check(status, "kzStreamFlush")
        return True

    def in_flight(self) -> TypingList[Buffer]:
        """The buffers the stream holds now."""
        found: TypingList[int] = []

        def visit(handle: int, _user: int) -> int:
            found.append(handle)
            return 1

        _check(lib.kzStreamEnumInFlight(self.handle, BufferEnumProc(visit), 0),
               "kzStreamEnumInFlight")
        return [b for b in (Buffer.from_handle(h) for h in found) if b is not None]


class Receiver(_Stream):
    """A stream that receives buffers: connects by default, pull or subscribe=True."""

    def __init__(self, endpoint: str, *, bind: bool = False, subscribe: bool = False,
                 allow_resize: bool = False, max_buffer_bytes: int = 64 << 20,
                 high_water_mark: int = 16, curve_server_key: Optional[str] = None,
                 curve_secret_key: Optional[str] = None) -> None:
        flags = (BIND if bind else 0) | (ALLOW_RESIZE if allow_resize else 0)
        super().__init__(endpoint, RECEIVER, PUB_SUB if subscribe else PUSH_PULL, flags,
                         high_water_mark, 0, max_buffer_bytes,
                         {"server_public": curve_server_key, "client_secret": curve_secret_key})

    def receive(self, empty: Union[List, int], filled: Union[List, int],
                timeout: Optional[float] = None) -> Optional[Received]:
        """Take a buffer from empty, receive one into it and append it to filled; None when
        the time passed (the buffer is back on empty). A refused message raises StreamError
        (304, 305, 306) after the buffer went back to empty."""
        received = _Received()
        status = lib.kzStreamReceive(self.handle, _handle_of(empty), _handle_of(filled),
                                     _timeout_ms(timeout), ctypes.byref(received))
        if status == TIMEOUT:
            return None
        _check(status, "kzStreamReceive")
        buffer = Buffer.from_handle(received.buffer)
        assert buffer is not None
        return Received(buffer, received.streamId, received.sequence, received.lostBefore)


__all__ = ["Sender", "Receiver", "Received", "Stats", "StreamError", "curve_key_pair",
           "STREAM_STATUS", "ENVIRONMENT_VARIABLE", "lib", "loaded_from"]
