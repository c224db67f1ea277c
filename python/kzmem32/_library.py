"""Finding and loading the shared libraries, and the C definitions of the core's interface:
the prototypes of every function it exports (those of the base interface, those for waiting
for a buffer and the two statistics), its types and its constants.

A library, the core here and the stream's in kzmem32.stream, is looked for, in this order,
at the full path in its environment variable (KZMEM32_LIBRARY, KZMEM32_STREAM_LIBRARY),
next to this package, where `cmake --install` put it with this package, in the build folder
of the default preset when this package is the source tree's, and on the system's search
path. The first that loads and has every function asked for is used; when none does, the
error lists every place tried and why it failed.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import importlib
import os
from typing import Any, Dict, Final, Iterable, Iterator, List, Tuple, Type

ENVIRONMENT_VARIABLE: Final = "KZMEM32_LIBRARY"
SONAME: Final = "libkzmem32.so.2"

# Handles are addresses; the records behind them are read through functions.
BufferHandle = ctypes.c_void_p
ListHandle = ctypes.c_void_p
DmStatus = ctypes.c_uint32
# uintptr_t: the walks' user value, as wide as an address.
UIntPtr = ctypes.c_size_t

# The header's flag of the allocations, custody word of a buffer with the
# driver, and wait without limit.
DM_ZEROINIT: Final = 0x40
DM_IN_DRIVER: Final[int] = UIntPtr(-1).value
DM_WAIT_FOREVER: Final = 0xFFFFFFFF


class TimeDateStamp(ctypes.Structure):
    year: int
    month: int
    day: int
    hour: int
    minute: int
    second: int
    _fields_ = [(name, ctypes.c_uint16)
                for name in ("year", "month", "day", "hour", "minute", "second")]


class KzDmListStats(ctypes.Structure):
    _fields_ = [("structSize", ctypes.c_uint32), ("count", ctypes.c_uint32),
                ("peakCount", ctypes.c_uint32), ("waiting", ctypes.c_uint32),
                ("appended", ctypes.c_uint64 * 2), ("taken", ctypes.c_uint64 * 2),
                ("foundEmpty", ctypes.c_uint64 * 2), ("waits", ctypes.c_uint64)]


class KzDmMemoryStats(ctypes.Structure):
    _fields_ = [("structSize", ctypes.c_uint32), ("reserved", ctypes.c_uint32),
                ("liveBuffers", ctypes.c_uint64), ("liveLists", ctypes.c_uint64),
                ("sampleBytes", ctypes.c_uint64), ("recordBytesReserved", ctypes.c_uint64),
                ("recordBytesResident", ctypes.c_uint64)]


ListEnumProc = ctypes.CFUNCTYPE(ctypes.c_int32, ListHandle, UIntPtr)
BufferEnumProc = ctypes.CFUNCTYPE(ctypes.c_int32, BufferHandle, UIntPtr)
BufferReleaseProc = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint32, UIntPtr)

_u32 = ctypes.c_uint32
_i32 = ctypes.c_int32
_P = ctypes.POINTER
_buf_out = _P(BufferHandle)
_text = ctypes.c_char_p

# name: argument types. Every function returns DmStatus except where
# _RESULTS says otherwise.
PROTOTYPES: Final[Dict[str, Tuple[Type[Any], ...]]] = {
    "kzDmCallocBuffer": (_u32, _i32, _u32, _u32, _buf_out),
    "kzDmMallocBuffer": (_u32, _i32, _u32, _buf_out),
    "kzDmAllocBuffer": (_u32, _u32, _buf_out),
    "kzDmFreeBuffer": (BufferHandle,),
    "kzDmLockBuffer": (BufferHandle,),
    "kzDmUnlockBuffer": (BufferHandle,),
    "kzDmLockBufferEx": (BufferHandle, _i32),
    "kzDmUnlockBufferEx": (BufferHandle, _i32),
    "kzDmReCallocBuffer": (_u32, _i32, _u32, _u32, _buf_out),
    "kzDmReMallocBuffer": (_u32, _i32, _u32, _buf_out),
    "kzDmReAllocBuffer": (_u32, _u32, _buf_out),
    "kzDmGetDataBits": (BufferHandle, _P(_i32)),
    "kzDmGetDataWidth": (BufferHandle, _P(_u32)),
    "kzDmGetMaxSamples": (BufferHandle, _P(_u32)),
    "kzDmGetValidSamples": (BufferHandle, _P(_u32)),
    "kzDmGetBufferPtr": (BufferHandle, _P(ctypes.c_void_p)),
    "kzDmGetBufferSize": (BufferHandle, _P(_u32)),
    "kzDmGetBufferECode": (BufferHandle, _P(_i32)),
    "kzDmGetTimeDateStamp": (BufferHandle, _P(TimeDateStamp)),
    "kzDmGetExtraBytes": (BufferHandle, _P(_i32), _P(_i32)),
    "kzDmSetDataWidth": (BufferHandle, _u32),
    "kzDmSetValidSamples": (BufferHandle, _u32),
    "kzDmSetExtraBytes": (BufferHandle, _i32, _i32),
    "kzDmCopyBuffer": (BufferHandle, ctypes.c_void_p),
    "kzDmCopyFromBuffer": (BufferHandle, ctypes.c_void_p, _u32),
    "kzDmCopyToBuffer": (BufferHandle, ctypes.c_void_p, _u32),
    "drvDmSetDataBits": (BufferHandle, _i32),
    "drvDmSetCurrentTDS": (BufferHandle,),
    "kzDmCreateList": (_P(ListHandle), _i32, _text, _text),
    "kzDmFreeList": (ListHandle,),
    "kzDmEnumLists": (ListEnumProc, UIntPtr),
    "kzDmGetListIds": (ListHandle, ctypes.c_char_p, _i32, ctypes.c_char_p, _i32),
    "kzDmPutBufferToList": (ListHandle, BufferHandle),
    "drvDmPutBufferToListForDriver": (ListHandle, BufferHandle),
    "kzDmGetBufferFromList": (ListHandle, _buf_out),
    "drvDmGetBufferFromListForDriver": (ListHandle, _buf_out),
    "kzDmPeekBufferFromList": (ListHandle, _buf_out),
    "kzDmGetListCount": (ListHandle, _P(_u32)),
    "kzDmEnumBuffers": (ListHandle, BufferEnumProc, UIntPtr),
    "kzDmGetListHandle": (BufferHandle, _P(ListHandle)),
    "kzDmGetVersion": (ctypes.c_char_p,),
    "kzDmGetErrorString": (_u32, ctypes.c_char_p, _u32),
    "kzDmWaitBufferFromList": (ListHandle, _u32, _buf_out),
    "drvDmWaitBufferFromListForDriver": (ListHandle, _u32, _buf_out),
    "kzDmGetListEventFd": (ListHandle, _P(_i32)),
    "kzDmGetListStats": (ListHandle, _P(KzDmListStats), _i32),
    "kzDmGetMemoryStats": (_P(KzDmMemoryStats),),
    "kzDmWrapBuffer": (ctypes.c_void_p, _u32, _u32, BufferReleaseProc, UIntPtr, _buf_out),
}

# The text comes back in the caller's own buffer; the returned address only
# says whether anything was written, so it is kept as a plain address.
_RESULTS: Final[Dict[str, Type[Any]]] = {"kzDmGetErrorString": ctypes.c_void_p}


def _candidates(variable: str, soname: str,
                build_folder: str) -> Iterator[Tuple[str, str]]:
    """(description, name to load) pairs for one library, in the order of the search."""
    explicit = os.environ.get(variable)
    if explicit:
        yield "%s=%s" % (variable, explicit), explicit
    here = os.path.dirname(os.path.abspath(__file__))
    stem = soname[:soname.index(".so")]  # libkzmem32, libkzmem32-stream
    for name in (soname, stem + ".so"):
        path = os.path.join(here, name)
        yield "next to the package: " + path, path
    try:  # written by cmake --install: the libraries' folder, relative to this one
        installed = importlib.import_module("._installed", __package__)
    except ImportError:
        pass
    else:
        path = os.path.normpath(os.path.join(here, str(installed.LIBRARY_DIR), soname))
        yield "installed with the package: " + path, path
    # The source tree's python/kzmem32, tried by `python3 -m unittest` in python/.
    source_tree = os.path.dirname(os.path.dirname(here))
    if (os.path.exists(os.path.join(source_tree, "python", "pyproject.toml"))
            and os.path.exists(os.path.join(source_tree, "include", "kzmem32.h"))):
        path = os.path.join(source_tree, "build", "default", build_folder, soname)
        yield "the source tree's default build: " + path, path
    found = ctypes.util.find_library(stem[len("lib"):])
    if found:
        yield "system search path (find_library): " + found, found
    yield "system search path: " + soname, soname


def load_library(what: str, variable: str, soname: str, build_folder: str,
                 functions: Iterable[str]) -> Tuple[ctypes.CDLL, str]:
    """The first library that loads and has every one of functions, and how it was found;
    ImportError, naming every place tried and why it failed, when none does.

    what begins the error's message; variable is the environment variable of a full path;
    build_folder is where a build folder keeps the library (src, src/stream)."""
    wanted = list(functions)
    name_of_library = soname[len("lib"):soname.index(".so")]  # kzmem32, kzmem32-stream
    tried: List[str] = []
    for description, name in _candidates(variable, soname, build_folder):
        try:
            library = ctypes.CDLL(name)
        except OSError as error:
            tried.append("  %s: %s" % (description, error))
            continue
        # A library of the same soname from before some of these functions
        # loads, but cannot serve the package: the search goes on.
        missing = [function for function in wanted if not hasattr(library, function)]
        if missing:
            tried.append("  %s: loads, but has no %s (an older %s)"
                         % (description, ", ".join(missing), name_of_library))
            continue
        return library, description
    raise ImportError("%s could not be loaded; tried\n" % what
                      + "\n".join(tried)
                      + "\nSet %s to the full path of %s." % (variable, soname))


def _declare(library: ctypes.CDLL) -> ctypes.CDLL:
    for name, argtypes in PROTOTYPES.items():
        function = getattr(library, name)
        function.argtypes = argtypes
        function.restype = _RESULTS.get(name, DmStatus)
    return library


lib: ctypes.CDLL
loaded_from: str
lib, loaded_from = load_library("kzmem32: the shared library", ENVIRONMENT_VARIABLE, SONAME, "src",
                                PROTOTYPES)
_declare(lib)
