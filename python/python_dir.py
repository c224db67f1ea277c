"""Prints where this interpreter looks for pure-Python packages under a prefix, relative to it.

    python3 python_dir.py PREFIX      e.g. lib/python3.11/dist-packages

Used by CMake to install the package. The interpreter's own install scheme
decides: a prefix that the interpreter already searches gets the folder it
searches there; any other prefix gets the scheme's layout under it. Debian's
interpreter installs to /usr/local through a scheme of its own (posix_local,
"{base}/local/lib/python3.N/dist-packages" for base /usr) and keeps its own
packages under /usr in another (deb_system, lib/python3/dist-packages); a
prefix of neither gets the dist-packages layout of /usr/local.
"""

import os
import sys
import sysconfig


def default_scheme() -> str:
    getter = getattr(sysconfig, "get_default_scheme", None)  # Python 3.10 and later
    if getter is None:
        getter = getattr(sysconfig, "_get_default_scheme")
    return str(getter())


def package_dir(prefix: str) -> str:
    prefix = os.path.normpath(os.path.abspath(prefix))
    scheme = default_scheme()
    base = os.path.normpath(sys.base_prefix)
    if scheme == "posix_local" and "deb_system" in sysconfig.get_scheme_names():
        if prefix == base:
            scheme = "deb_system"
        else:
            # posix_local puts base's "local" prefix under base/local; the same
            # layout under any other prefix.
            local = os.path.join(base, "local")
            path = sysconfig.get_path("purelib", scheme, vars={"base": base, "platbase": base})
            return os.path.relpath(path, local)
    path = sysconfig.get_path("purelib", scheme, vars={"base": prefix, "platbase": prefix})
    return os.path.relpath(path, prefix)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python_dir.py PREFIX")
    print(package_dir(sys.argv[1]))
