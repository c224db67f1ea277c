"""Status codes and the exception that carries them, and the library's own texts: its text
for a code and its version.

The table mirrors KZ_DM_STATUS_MAP of kzmem32.h (the tests hold the two
together): number, name and meaning of every code.
"""

from __future__ import annotations

import ctypes
from typing import Dict, Final, Tuple

from ._library import lib

DM_OK: Final = 0
DM_ERR_HEADER_ALLOC: Final = 200
DM_ERR_DATA_ALLOC: Final = 201
DM_ERR_BAD_BUFFER: Final = 202
DM_ERR_BUFFER_IN_USE: Final = 205
DM_ERR_REALLOC: Final = 207
DM_ERR_BAD_WIDTH: Final = 208
DM_ERR_LIST_ALLOC: Final = 209
DM_ERR_BAD_LIST: Final = 210
DM_ERR_LIST_NOT_EMPTY: Final = 211
DM_ERR_TOO_MANY_SAMPLES: Final = 218
DM_ERR_BAD_ARGUMENT: Final = 219

# (code, name, meaning); each name is also a constant of this module above.
STATUS_MAP: Final[Tuple[Tuple[int, str, str], ...]] = (
    (DM_OK, "DM_OK", "success"),
    (DM_ERR_HEADER_ALLOC, "DM_ERR_HEADER_ALLOC", "the buffer record could not be allocated"),
    (DM_ERR_DATA_ALLOC, "DM_ERR_DATA_ALLOC", "the sample memory could not be allocated"),
    (DM_ERR_BAD_BUFFER, "DM_ERR_BAD_BUFFER", "not a valid buffer handle"),
    (DM_ERR_BUFFER_IN_USE, "DM_ERR_BUFFER_IN_USE", "the buffer's custody forbids the operation"),
    (DM_ERR_REALLOC, "DM_ERR_REALLOC", "the sample memory could not be resized"),
    (DM_ERR_BAD_WIDTH, "DM_ERR_BAD_WIDTH", "data width outside 1 to 8"),
    (DM_ERR_LIST_ALLOC, "DM_ERR_LIST_ALLOC", "the list record could not be allocated"),
    (DM_ERR_BAD_LIST, "DM_ERR_BAD_LIST", "not a valid list handle"),
    (DM_ERR_LIST_NOT_EMPTY, "DM_ERR_LIST_NOT_EMPTY", "the list still holds buffers"),
    (DM_ERR_TOO_MANY_SAMPLES, "DM_ERR_TOO_MANY_SAMPLES", "valid-sample count above the capacity"),
    (DM_ERR_BAD_ARGUMENT, "DM_ERR_BAD_ARGUMENT", "a required address argument is null"),
)

_BY_CODE: Final[Dict[int, Tuple[str, str]]] = {
    code: (name, meaning) for code, name, meaning in STATUS_MAP}


def status_name(code: int) -> str:
    """The constant's name of a code; "DM_ERR_UNKNOWN" for a number the library does not define."""
    return _BY_CODE.get(code, ("DM_ERR_UNKNOWN", ""))[0]


def status_meaning(code: int) -> str:
    """What a code means, in a few words; "" for a number the library does not define."""
    return _BY_CODE.get(code, ("", ""))[1]


def library_text(code: int) -> str:
    """The library's own text for a code (kzDmGetErrorString)."""
    text = ctypes.create_string_buffer(128)
    if lib.kzDmGetErrorString(code, text, len(text)) is None:
        return ""
    return text.value.decode("ascii", "replace")


def version() -> str:
    """The library's version text, "V2.00.01"."""
    text = ctypes.create_string_buffer(30)
    check(lib.kzDmGetVersion(text), "kzDmGetVersion")
    return text.value.decode("ascii", "replace")


class KzmemError(Exception):
    """A call the library refused: .code, .name, .meaning, .text (the library's) and .operation.

    Its message is "<operation>: <name> (<code>): <meaning>", as the C++ binding's kz::Error
    says it; the library's own text (.text) is left out of it, since the library's string
    table gives the status codes no texts of their own."""

    code: int
    name: str
    meaning: str
    text: str
    operation: str

    def __init__(self, code: int, operation: str) -> None:
        self.code = code
        self.name = status_name(code)
        self.meaning = status_meaning(code)
        self.text = library_text(code)
        self.operation = operation
        super().__init__("%s: %s (%d): %s" % (operation, self.name, code,
                                              self.meaning or "a code this library does not define"))

    def __reduce__(self) -> Tuple[type, Tuple[int, str]]:
        return (type(self), (self.code, self.operation))


def check(status: int, operation: str) -> None:
    """Raise KzmemError unless status is DM_OK."""
    if status != 0:
        raise KzmemError(status, operation)
