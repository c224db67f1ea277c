#!/usr/bin/env bash
# The Debian packages: built from a copy of the tree with dpkg-buildpackage
# (the symbols file fails the build on any added or removed export), checked
# with lintian (no error or warning) and hardening-check, installed, and then
# proved from the installed packages alone: the examples built with CMake and
# with pkg-config against /usr and run, the stream's and the share library's
# headers (the share's C++ one too) built through their .pc files and through
# kzmem32::share and run, the installed demo handing buffers to the installed
# receiver through a shared segment, and the Python tests run with the
# system's interpreter on the installed binding, kzmem32.share included. Every
# file the build installs must land in a package (dh_missing fails the build
# otherwise). The packages are removed again at the end, pass or fail.
set -euo pipefail
cd "$(dirname "$0")/../.."
source=$PWD

need=()
command -v dpkg-buildpackage >/dev/null || need+=(dpkg-dev)
command -v dh >/dev/null || need+=(debhelper)
dpkg -s dh-python >/dev/null 2>&1 || need+=(dh-python)
command -v lintian >/dev/null || need+=(lintian)
command -v hardening-check >/dev/null || need+=(devscripts)
command -v pkg-config >/dev/null || need+=(pkg-config)
[ -x /usr/bin/python3 ] || need+=(python3)
/usr/bin/python3 -c 'import ensurepip' 2>/dev/null || need+=(python3-venv)
/usr/bin/python3 -c 'import setuptools' 2>/dev/null || need+=(python3-setuptools)
/usr/bin/python3 -c 'import wheel' 2>/dev/null || need+=(python3-wheel)
# The share library's C++ test and its Python viewer example.
[ -e /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
/usr/bin/python3 -c 'import numpy' 2>/dev/null || need+=(python3-numpy)
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

# The packages are installed into the system and purged at the end: two runs
# on one machine take turns here, or one would purge what the other tests.
exec 9>/var/lock/kzmem32-packages.lock
flock 9
work=$(mktemp -d)
packages=(libkzmem32-2 libkzmem32-dev libkzmem32-stream1 libkzmem32-stream-dev libkzmem32-share1
          libkzmem32-share-dev python3-kzmem32 kzmem32-tools)
debs=()
cleanup() {
  if dpkg -s libkzmem32-2 >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "--- dpkg-buildpackage -us -uc -b"
mkdir "$work/kzmem32"
# The tracked files and new ones not ignored: what a commit of this tree
# holds; without git (a copied tree), everything but the build folders.
if command -v git >/dev/null && git rev-parse --git-dir >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - -cf - | tar -xf - -C "$work/kzmem32"
else
  tar --exclude=./build --exclude='./obj-*' --exclude=./.git -cf - . | tar -xf - -C "$work/kzmem32"
fi
# Whatever debian/control asks for to build that is not installed yet.
if ! (cd "$work/kzmem32" && dpkg-checkbuilddeps 2>/dev/null); then
  DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq "$work/kzmem32" >/dev/null
fi
(cd "$work/kzmem32" && dpkg-buildpackage -us -uc -b -j"${KZMEM32_JOBS:-$(nproc)}")
ls "$work"/*.deb

echo "--- lintian"
lintian --fail-on error,warning --tag-display-limit 0 "$work"/*.changes

echo "--- install"
export DEBIAN_FRONTEND=noninteractive
for package in "${packages[@]}"; do debs+=("$work/${package}_"*.deb); done
apt-get install -y -qq "${debs[@]}" >/dev/null
library=$(readlink -f "$(dpkg -L libkzmem32-2 | grep '/libkzmem32\.so\.2\.')")
share_library=$(readlink -f "$(dpkg -L libkzmem32-share1 | grep '/libkzmem32-share\.so\.1\.')")

# Debian 12's C library start files carry no control-flow marking, so no
# program or library linked on it can show one (libstdc++ shows none either).
echo "--- hardening-check"
hardening-check --nocfprotection "$library" /usr/bin/kzmem32-acquire /usr/bin/kzmem32-receive \
    "$(readlink -f "$(dpkg -L libkzmem32-stream1 | grep '/libkzmem32-stream\.so\.1\.')")" \
    "$share_library"
# The project's own flags, without the packaging's: the default build.
if [ -e build/default/src/libkzmem32.so.2 ]; then
  hardening-check --nocfprotection build/default/src/libkzmem32.so.2 build/default/tools/kzmem32-acquire
fi

echo "--- examples against the installed packages, with CMake"
cmake -S examples -B "$work/examples" -DCMAKE_BUILD_TYPE=Release -DKZMEM32_WERROR=ON >/dev/null
cmake --build "$work/examples" -j4
grep "^kzmem32_DIR:" "$work/examples/CMakeCache.txt"
grep -qx "kzmem32_DIR:PATH=\(/usr\)\{0,1\}/lib/.*/cmake/kzmem32" "$work/examples/CMakeCache.txt"
# uses_installed_library PROGRAM [SONAME INSTALLED]: the core's by default.
uses_installed_library() {
  local resolved soname=${2:-libkzmem32.so.2} installed=${3:-$library}
  resolved=$(ldd "$1" | awk -v soname="$soname" '$1 == soname { print $3 }')
  [ "$(readlink -f "$resolved")" = "$installed" ] || { echo "$1 loads $soname from '$resolved'" >&2; return 1; }
}
uses_installed_library "$work/examples/buffer_round_trip_c"
uses_installed_library "$work/examples/buffer_round_trip_cpp"
"$work/examples/buffer_round_trip_c"
"$work/examples/buffer_round_trip_cpp"

echo "--- examples against the installed packages, with pkg-config"
# shellcheck disable=SC2046 # the flags are words
cc -std=c99 -Wall -Wextra -Werror -pedantic examples/buffer_round_trip.c \
  $(pkg-config --cflags --libs kzmem32) -o "$work/pc_c"
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror -pedantic -Wold-style-cast examples/buffer_round_trip.cpp \
  $(pkg-config --cflags --libs kzmem32) -o "$work/pc_cpp"
uses_installed_library "$work/pc_cpp"
"$work/pc_c"
"$work/pc_cpp"
kzmem32-acquire --duration 0.3 --pool 4 --quiet
# The stream library's header from C, linked through its .pc file.
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -pedantic tests/stream/c_stream_test.c \
  $(pkg-config --cflags --libs kzmem32-stream) -o "$work/pc_stream"
# The share library's C header from C and its C++ interface from C++17 (the
# C++ binding's own test, over GoogleTest), linked through kzmem32-share.pc.
pkg-config --exists --print-errors 'kzmem32-share >= 1'
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -pedantic tests/share/c_share_test.c \
  $(pkg-config --cflags --libs kzmem32-share) -o "$work/pc_share_c"
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror -pedantic -Wold-style-cast tests/share_cpp/segment_test.cpp \
  $(pkg-config --cflags --libs kzmem32-share) -lgtest -lgtest_main -pthread -o "$work/pc_share_cpp"
uses_installed_library "$work/pc_share_cpp" libkzmem32-share.so.1 "$share_library"
"$work/pc_share_c"
"$work/pc_share_cpp" --gtest_brief=1

echo "--- the share library through CMake: kzmem32::share from the installed package"
mkdir "$work/share-cmake"
cp tests/share/c_share_test.c "$work/share-cmake/"
cat >"$work/share-cmake/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(kzmem32_share_package_check LANGUAGES C)
find_package(kzmem32 2 CONFIG REQUIRED)
if(NOT TARGET kzmem32::share)
  message(FATAL_ERROR "find_package(kzmem32) gave no kzmem32::share")
endif()
add_executable(share_c c_share_test.c)
set_target_properties(share_c PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(share_c PRIVATE -Wall -Wextra -Werror -pedantic)
target_link_libraries(share_c PRIVATE kzmem32::share)
CMAKE
cmake -S "$work/share-cmake" -B "$work/share-cmake/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/share-cmake/build"
uses_installed_library "$work/share-cmake/build/share_c" libkzmem32-share.so.1 "$share_library"
"$work/share-cmake/build/share_c"

echo "--- the installed demo and receiver through a shared segment"
uses_installed_library /usr/bin/kzmem32-acquire libkzmem32-share.so.1 "$share_library"
uses_installed_library /usr/bin/kzmem32-receive libkzmem32-share.so.1 "$share_library"
tools/tests/check_share_run.sh /usr/bin/kzmem32-acquire /usr/bin/kzmem32-receive clean
"$work/pc_stream"

echo "--- the Python tests against the installed binding"
# A copy of the tests outside the tree, so that neither the source package
# nor a library of a build folder can be imported; no KZMEM32_LIBRARY. The
# examples and the docs the tests read sit beside them as in the tree (the
# share tests run the viewer example and compare it with its docs), but not
# the package: the tests and the interpreters they start import the
# installed one.
mkdir -p "$work/tree/python"
cp -r python/tests python/examples "$work/tree/python/"
cp -r docs "$work/tree/docs"
python_tests=$work/tree/python
no_source=(env -u KZMEM32_LIBRARY -u KZMEM32_STREAM_LIBRARY -u KZMEM32_SHARE_LIBRARY -u PYTHONPATH
           PYTHONDONTWRITEBYTECODE=1)
(cd "$python_tests" && "${no_source[@]}" /usr/bin/python3 -c '
import kzmem32, os, sys
from kzmem32 import share, stream
print(kzmem32.__file__, kzmem32.loaded_from)
assert kzmem32.__file__.startswith("/usr/lib/python3/dist-packages/"), kzmem32.__file__
assert kzmem32.loaded_from.startswith("system search path"), kzmem32.loaded_from
assert os.path.exists(os.path.join(os.path.dirname(kzmem32.__file__), "py.typed"))
for door in (stream, share):
    print(door.__name__, door.loaded_from)
    assert door.__file__.startswith("/usr/lib/python3/dist-packages/kzmem32/"), door.__file__
    assert door.loaded_from.startswith("system search path"), door.loaded_from
')
(cd "$python_tests" && "${no_source[@]}" /usr/bin/python3 -m unittest -v)
echo "--- pip install --no-build-isolation ./python into a venv, offline"
# The system's setuptools and wheel build it; the library is the installed one.
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
# From a copy: the build leaves its folders beside the sources.
cp -r python "$work/python-source"
"$work/venv/bin/pip" install --quiet --no-index --no-build-isolation "$work/python-source"
(cd "$python_tests" && "${no_source[@]}" "$work/venv/bin/python" -c '
import kzmem32, sys
from kzmem32 import share
print(kzmem32.__file__, kzmem32.loaded_from)
assert kzmem32.__file__.startswith(sys.prefix), kzmem32.__file__
assert kzmem32.loaded_from.startswith("system search path"), kzmem32.loaded_from
assert share.loaded_from.startswith("system search path"), share.loaded_from
' && "${no_source[@]}" "$work/venv/bin/python" -m unittest)
echo "packages: built, clean, installed and used"
