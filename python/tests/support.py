"""What the tests share: the package under test, the project's files, a check for a live handle."""

import ctypes
import os

import kzmem32

PROJECT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
HEADER = os.path.join(PROJECT, "include", "kzmem32.h")
if not os.path.exists(HEADER):  # the tests of an installed binding: the installed header
    HEADER = "/usr/include/kzmem32.h"
EXPORTS = os.path.join(PROJECT, "resources", "kzmem32.def")
CMAKE_LISTS = os.path.join(PROJECT, "CMakeLists.txt")
PYPROJECT = os.path.join(PROJECT, "python", "pyproject.toml")

try:
    import numpy
except ImportError:  # optional: the tests that need it are skipped
    numpy = None


def buffer_is_live(handle):
    owner = ctypes.c_void_p()
    return kzmem32.lib.kzDmGetListHandle(handle, ctypes.byref(owner)) == kzmem32.DM_OK


def list_is_live(handle):
    count = ctypes.c_uint32()
    return kzmem32.lib.kzDmGetListCount(handle, ctypes.byref(count)) == kzmem32.DM_OK


def loaded_library_path(name="libkzmem32.so"):
    """The full path of the shared library this process loaded, whichever way it was found:
    the core's by default, or the one whose file name begins with name."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split(None, 5)[-1].strip()
            if os.path.basename(path).startswith(name):
                return os.path.realpath(path)
    raise AssertionError("%s is not mapped into this process" % name)
