"""Status codes and the exception that carries them.

The table mirrors KZ_DM_STATUS_MAP of kzmem32.h (the tests hold the two
together): number, name and meaning of every code.
"""

import ctypes

from ._library import lib

STATUS_MAP = (
    (0, "DM_OK", "success"),
    (200, "DM_ERR_HEADER_ALLOC", "the buffer record could not be allocated"),
    (201, "DM_ERR_DATA_ALLOC", "the sample memory could not be allocated"),
    (202, "DM_ERR_BAD_BUFFER", "not a valid buffer handle"),
    (205, "DM_ERR_BUFFER_IN_USE", "the buffer's custody forbids the operation"),
    (207, "DM_ERR_REALLOC", "the sample memory could not be resized"),
    (208, "DM_ERR_BAD_WIDTH", "data width outside 1 to 8"),
    (209, "DM_ERR_LIST_ALLOC", "the list record could not be allocated"),
    (210, "DM_ERR_BAD_LIST", "not a valid list handle"),
    (211, "DM_ERR_LIST_NOT_EMPTY", "the list still holds buffers"),
    (218, "DM_ERR_TOO_MANY_SAMPLES", "valid-sample count above the capacity"),
    (219, "DM_ERR_BAD_ARGUMENT", "a required address argument is null"),
)

_BY_CODE = {code: (name, meaning) for code, name, meaning in STATUS_MAP}
globals().update({name: code for code, name, _ in STATUS_MAP})


def status_name(code):
    """The constant's name of a code; "DM_ERR_UNKNOWN" for a number the library does not define."""
    return _BY_CODE.get(code, ("DM_ERR_UNKNOWN", ""))[0]


def library_text(code):
    """The library's own text for a code (kzDmGetErrorString)."""
    text = ctypes.create_string_buffer(128)
    if lib.kzDmGetErrorString(code, text, len(text)) is None:
        return ""
    return text.value.decode("ascii", "replace")


class KzmemError(Exception):
    """A call the library refused: .code, .name, .meaning, .text (the library's) and .operation."""

    def __init__(self, code, operation):
        self.code = code
        self.name = status_name(code)
        self.meaning = _BY_CODE.get(code, ("", ""))[1]
        self.text = library_text(code)
        self.operation = operation
        message = "%s: %s (%d)" % (operation, self.name, code)
        if self.meaning:
            message += ", " + self.meaning
        if self.text:
            message += " [%s]" % self.text
        super().__init__(message)

    def __reduce__(self):
        return (type(self), (self.code, self.operation))


def check(status, operation):
    """Raise KzmemError unless status is DM_OK."""
    if status != 0:
        raise KzmemError(status, operation)
