#!/usr/bin/env bash
# Installs build/default (or $KZMEM32_BUILD_DIR) into a fresh staging prefix and proves the package
# from outside the source tree: the examples built against the staged tree
# with find_package (CMake) and with pkg-config (plain compiler lines), in C99
# and in C++17, then run against the staged library.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${KZMEM32_BUILD_DIR:-build/default}
stage=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$stage" "$work"' EXIT

cmake --install "$build" --prefix "$stage"

libdir=$(dirname "$(find "$stage" -name 'libkzmem32.so.2.0.0.1' -print -quit)")
pcdir=$(dirname "$(find "$stage" -name kzmem32.pc -print -quit)")

echo "--- what was installed"
(cd "$stage" && find . -type f -o -type l | sort)
# The soname chain, and nothing of the core or the tests.
[ "$(readlink "$libdir/libkzmem32.so")" = libkzmem32.so.2 ]
[ "$(readlink "$libdir/libkzmem32.so.2")" = libkzmem32.so.2.0.0.1 ]
if [ -n "$(find "$stage" \( -name '*core*' -o -name '*test*' -o -name '*.o' \))" ]; then
  echo "the core or a test program was installed" >&2
  exit 1
fi

export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

echo "--- CMake: find_package(kzmem32 CONFIG) from the staged prefix"
cmake -S examples -B "$work/cmake" -DCMAKE_PREFIX_PATH="$stage" -DCMAKE_BUILD_TYPE=Release
cmake --build "$work/cmake" -j8
grep -qx "kzmem32_DIR:PATH=$stage/.*" "$work/cmake/CMakeCache.txt"
ldd "$work/cmake/road_of_a_buffer_c" | grep -q "$libdir/libkzmem32.so.2"
"$work/cmake/road_of_a_buffer_c"
"$work/cmake/road_of_a_buffer_cpp"

echo "--- pkg-config from the staged prefix"
export PKG_CONFIG_PATH="$pcdir"
pkg-config --exists --print-errors 'kzmem32 >= 2'
cflags=$(pkg-config --cflags kzmem32)
libs=$(pkg-config --libs kzmem32)
echo "cflags: $cflags"
echo "libs: $libs"
# shellcheck disable=SC2086 # the flags are words
cc -std=c99 -Wall -Wextra -Werror -pedantic $cflags examples/road_of_a_buffer.c $libs \
  -o "$work/pc_c"
# shellcheck disable=SC2086
c++ -std=c++17 -Wall -Wextra -Werror -pedantic -Wold-style-cast $cflags examples/road_of_a_buffer.cpp $libs \
  -o "$work/pc_cpp"
ldd "$work/pc_cpp" | grep -q "$libdir/libkzmem32.so.2"
"$work/pc_c"
"$work/pc_cpp"

echo "--- the version file: any 2.x, no other generation"
mkdir -p "$work/version"
cat >"$work/version/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(kzmem32_version_check LANGUAGES C)
find_package(kzmem32 2.0 CONFIG REQUIRED)
foreach(other 1 3)
  find_package(kzmem32 ${other} CONFIG QUIET)
  if(kzmem32_FOUND)
    message(FATAL_ERROR "a request for generation ${other} accepted ${kzmem32_VERSION}")
  endif()
endforeach()
CMAKE
cmake -S "$work/version" -B "$work/version/build" -DCMAKE_PREFIX_PATH="$stage" >/dev/null

echo "install and both ways of linking: ok"
