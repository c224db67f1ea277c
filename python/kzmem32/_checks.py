"""The checks of arguments before they reach the library.

Integer arguments are held to the C types of the functions they are passed to: OverflowError,
with nothing changed, for one that does not fit (ctypes would cut it to the type's width and
pass another number). Texts become C strings, timeouts seconds or None.
"""

from __future__ import annotations

import math
from typing import Optional, Union

from ._library import DM_ZEROINIT, UIntPtr


def _integer(value: int, low: int, high: int, what: str, c_type: str) -> int:
    number = value.__index__()  # TypeError for what is no integer (a float, a str)
    if not low <= number <= high:
        raise OverflowError("%s %d does not fit the C type %s (%d to %d)"
                            % (what, number, c_type, low, high))
    return number


def u32(value: int, what: str) -> int:
    return _integer(value, 0, 0xFFFFFFFF, what, "uint32_t")


def i32(value: int, what: str) -> int:
    return _integer(value, -0x80000000, 0x7FFFFFFF, what, "int32_t")


def pointer(value: int, what: str) -> int:
    return _integer(value, 0, UIntPtr(-1).value, what, "a handle")


def alloc_flags(flags: int, zero_fill: bool) -> int:
    """An allocation's flags word: alloc_flags as given, with DM_ZEROINIT for zero_fill."""
    return u32(flags, "alloc_flags") | (DM_ZEROINIT if zero_fill else 0)


def encode(text: Union[str, bytes, None], what: str) -> Optional[bytes]:
    """A text as the bytes of a C string (UTF-8), or None for a null pointer."""
    if text is None:
        return None
    encoded = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    if b"\0" in encoded:
        raise ValueError("%s must not contain a zero byte (the C string would end there)" % what)
    return encoded


def timeout_seconds(timeout: Optional[float]) -> Optional[float]:
    """A take's timeout checked: None (also for infinity) waits without limit."""
    if timeout is None or timeout == math.inf:
        return None
    if math.isnan(timeout) or timeout < 0:
        raise ValueError("timeout must be None or a number of seconds not below 0")
    return float(timeout)
