#!/usr/bin/env bash
# Installs build/default (or $KZMEM32_BUILD_DIR) into a fresh staging prefix and proves the package
# from outside the source tree: the installed demo and Python package find the
# library installed with them (at that prefix, and with the whole prefix
# moved) with no variable set, and so do kzmem32-receive and kzmem32.stream
# with the stream library when it is built, and the demo's --share, the
# receiver's share:NAME and kzmem32.share with the share library when it is
# built; the Python package lands where the prefix's interpreter looks, then
# the examples built against the staged tree with find_package (CMake) and
# with pkg-config (plain compiler lines), in C99 and in C++17, run against the
# staged library, and the share library's C and C++ headers the same two ways
# (kzmem32::share, kzmem32-share.pc).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${KZMEM32_BUILD_DIR:-build/default}
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
stage=$(mktemp -d)
work=$(mktemp -d)
# The build folder's own setting of the Python install, put back at the end.
python_install=$(sed -n 's/^KZMEM32_INSTALL_PYTHON:BOOL=//p' "$build/CMakeCache.txt")
cleanup() {
  if [ "$python_install" != ON ]; then
    cmake -DKZMEM32_INSTALL_PYTHON="${python_install:-OFF}" "$build" >/dev/null || true
  fi
  rm -rf "$stage" "$work"
}
trap cleanup EXIT
if [ "$python_install" != ON ]; then
  cmake -DKZMEM32_INSTALL_PYTHON=ON "$build" >/dev/null
fi
python=$(sed -n 's/^_\{0,1\}Python3_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt" | head -n 1)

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

tail -c 1 "$pcdir/kzmem32.pc" | od -An -c | grep '\\n' >/dev/null || { echo "kzmem32.pc ends without a newline" >&2; exit 1; }

# The share library, when the build has it: its soname chain, its header and
# C++ interface, its .pc file and its targets file beside the core's.
share=no
if [ -e "$build/src/share/libkzmem32-share.so.1" ]; then
  share=yes
  [ "$(readlink "$libdir/libkzmem32-share.so")" = libkzmem32-share.so.1 ]
  [ "$(readlink "$libdir/libkzmem32-share.so.1")" = libkzmem32-share.so.1.0.0 ]
  for installed in "$libdir/libkzmem32-share.so.1.0.0" "$pcdir/kzmem32-share.pc" \
                   "$libdir/cmake/kzmem32/kzmem32ShareTargets.cmake" \
                   "$stage/include/kzmem32_share.h" "$stage/include/kzmem32_share.hpp"; do
    [ -f "$installed" ] || { echo "the share library's ${installed#"$stage"/} was not installed" >&2; exit 1; }
  done
  tail -c 1 "$pcdir/kzmem32-share.pc" | od -An -c | grep '\\n' >/dev/null ||
    { echo "kzmem32-share.pc ends without a newline" >&2; exit 1; }
else
  echo "the share library was not built: libkzmem32-share, --share and kzmem32.share not checked"
fi

# The installed demo and Python package, with nothing set that could point
# them at the library: each must find the one installed with it, at the
# prefix and with the whole prefix moved elsewhere.
echo "--- the installed demo and Python package find the library installed with them"
readelf -d "$stage/bin/kzmem32-acquire" | grep -E '(RUNPATH|RPATH).*\[\$ORIGIN/'
# The stream's program and module, when the build has the stream library.
stream=no
if [ -e "$build/src/stream/libkzmem32-stream.so.1" ]; then
  stream=yes
  readelf -d "$stage/bin/kzmem32-receive" | grep -E '(RUNPATH|RPATH).*\[\$ORIGIN/'
else
  echo "the stream library was not built: kzmem32-receive and kzmem32.stream not checked"
fi
# Whether the installed programs PROGRAM... load the staged share library
# under PREFIX, with nothing set that could lead them to another.
loads_share_from() {
  local prefix=$1 program resolved
  shift
  for program in "$@"; do
    resolved=$(env -u LD_LIBRARY_PATH ldd "$program" | awk '$1 == "libkzmem32-share.so.1" { print $3 }')
    case "$resolved" in
      "$prefix"/*) ;;
      *) echo "$program loads libkzmem32-share.so.1 from '$resolved', not under $prefix" >&2; return 1 ;;
    esac
  done
}
site=$(dirname "$(find "$stage" -path '*/kzmem32/__init__.py' -print -quit)")
site=$(dirname "$site")
# Where the interpreter looks for packages under a prefix of its own.
"$python" - "$stage" "$site" <<'PYTHON'
import os, site, sys
prefix, installed = sys.argv[1], sys.argv[2]
looked_in = site.getsitepackages([prefix])
print("installed in", os.path.relpath(installed, prefix), "; looked for in",
      ", ".join(os.path.relpath(path, prefix) for path in looked_in))
assert installed in looked_in, (installed, looked_in)
PYTHON
cp -a "$stage" "$work/moved"
for prefix in "$stage" "$work/moved"; do
  (cd "$work" && env -u LD_LIBRARY_PATH "$prefix/bin/kzmem32-acquire" --duration 0.3 --pool 4 --quiet)
  if [ "$stream" = yes ]; then
    # The installed sender and receiver over ipc: the receiver ends with
    # status 0 once it has its 20 buffers, none lost; then the sender is
    # stopped (status 143 for SIGTERM).
    endpoint="ipc://$work/stream"
    (cd "$work" && exec env -u LD_LIBRARY_PATH "$prefix/bin/kzmem32-receive" "$endpoint" \
      --duration 20 --count 20 --buffer-samples 1000 --quiet) &
    receiver=$!
    (cd "$work" && exec env -u LD_LIBRARY_PATH "$prefix/bin/kzmem32-acquire" --stream "$endpoint" \
      --duration 30 --pool 8 --buffer-samples 1000 --rate 200000 --realtime --quiet) &
    sender=$!
    receiver_status=0
    wait "$receiver" || receiver_status=$?
    kill -TERM "$sender"
    sender_status=0
    wait "$sender" || sender_status=$?
    echo "installed kzmem32-receive: status $receiver_status; kzmem32-acquire --stream: $sender_status"
    if [ "$receiver_status" -ne 0 ] || [ "$sender_status" -ne 143 ]; then
      echo "the installed stream programs failed under $prefix" >&2
      exit 1
    fi
  fi
  if [ "$share" = yes ]; then
    # The installed demo hands its buffers to the installed receiver through
    # a shared segment: 200 buffers with none lost, every buffer back.
    programs=("$prefix/bin/kzmem32-acquire")
    [ -e "$prefix/bin/kzmem32-receive" ] && programs+=("$prefix/bin/kzmem32-receive")
    loads_share_from "$prefix" "${programs[@]}"
    if [ ${#programs[@]} -eq 2 ]; then
      env -u LD_LIBRARY_PATH tools/tests/check_share_run.sh "${programs[@]}" clean
    fi
  fi
  # From the package's own folder, so that no PYTHONPATH is needed either.
  (cd "${site/#$stage/$prefix}" && env -u LD_LIBRARY_PATH -u KZMEM32_LIBRARY -u PYTHONPATH \
    -u KZMEM32_STREAM_LIBRARY -u KZMEM32_SHARE_LIBRARY PYTHONDONTWRITEBYTECODE=1 \
    "$python" - "$prefix" "$stream" "$share" "$work" <<'PYTHON'
import os, sys
import kzmem32
prefix, stream_built, share_built, work = sys.argv[1:]
print(kzmem32.__file__, "--", kzmem32.loaded_from)
assert kzmem32.__file__.startswith(prefix + "/"), kzmem32.__file__
assert kzmem32.loaded_from.startswith("installed with the package: " + prefix + "/"), kzmem32.loaded_from
with kzmem32.List("filled") as filled, kzmem32.Buffer(16, width=2) as buffer:
    filled.put(buffer)
    assert filled.take() is buffer
if stream_built == "yes":
    from kzmem32 import stream
    print(stream.__file__, "--", stream.loaded_from)
    assert stream.loaded_from.startswith("installed with the package: " + prefix + "/"), \
        stream.loaded_from
    # One buffer sent and received through the installed library.
    with kzmem32.List("returned") as returned, kzmem32.List("empty") as empty, \
            kzmem32.List("filled") as filled, \
            stream.Sender("ipc://" + os.path.join(work, "python-stream")) as sender, \
            stream.Receiver(sender.endpoint) as receiver:
        empty.put(kzmem32.Buffer(16, width=2))
        sent = kzmem32.Buffer(16, width=2)
        payload = bytes(range(32))
        sent.copy_in(payload)
        sender.send(sent, returned, timeout=5)
        got = receiver.receive(empty, filled, timeout=5)
        assert got is not None and filled.take() is got.buffer
        assert got.buffer.copy_valid() == payload
        assert sender.flush(timeout=5) and returned.take() is sent
if share_built == "yes":
    from kzmem32 import share
    print(share.__file__, "--", share.loaded_from)
    assert share.loaded_from.startswith("installed with the package: " + prefix + "/"), \
        share.loaded_from
    # One buffer through a segment's list, its samples and facts as they were put.
    name = "kzmem32-install-check-%d" % os.getpid()
    try:
        with share.Segment.create(name, buffers=2, buffer_bytes=64, lists=("filled",)) as segment:
            buffer = segment.alloc(width=2, timeout=5)
            assert buffer is not None
            payload = bytes(range(64))
            buffer.copy_in(payload)
            buffer.valid_samples = 32
            index = buffer.index
            segment.put("filled", buffer)
            got = segment.take("filled", timeout=5)
            assert got is not None and got.index == index
            assert got.valid_samples == 32 and got.copy_valid() == payload
            got.free()
    finally:
        try:
            share.Segment.remove(name)
        except share.ShareError as error:
            if error.code != 404:  # gone with its last process: nothing left to remove
                raise
PYTHON
  )
done

# At the default prefix (/usr/local, staged with DESTDIR) the package goes
# where the interpreter itself looks, when it looks there at all (Debian's:
# lib/python3.N/dist-packages).
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR="$work/root" cmake --install "$build" --prefix "$prefix" >/dev/null
"$python" - "$work/root" "$prefix" <<'PYTHON'
import glob, os, sys
root, prefix = sys.argv[1], sys.argv[2]
installed = [os.path.dirname(os.path.dirname(path))[len(root):]
             for path in glob.glob(root + prefix + "/**/kzmem32/__init__.py", recursive=True)]
searched = [path for path in sys.path if path.startswith(prefix + "/")]
print("under", prefix, "installed in", installed, "; the interpreter searches", searched)
assert len(installed) == 1, installed
assert not searched or installed[0] in searched, (installed, searched)
PYTHON

export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

echo "--- CMake: find_package(kzmem32 CONFIG) from the staged prefix"
cmake -S examples -B "$work/cmake" -DCMAKE_PREFIX_PATH="$stage" -DCMAKE_BUILD_TYPE=Release \
  -DKZMEM32_WERROR=ON
cmake --build "$work/cmake" -j"$jobs"
grep -qx "kzmem32_DIR:PATH=$stage/.*" "$work/cmake/CMakeCache.txt"
# grep reads all of ldd's output (no -q): a grep that stops at its first match can end
# ldd with SIGPIPE, which pipefail then reports as a failure.
ldd "$work/cmake/buffer_round_trip_c" | grep "$libdir/libkzmem32.so.2" >/dev/null
"$work/cmake/buffer_round_trip_c"
"$work/cmake/buffer_round_trip_cpp"

echo "--- pkg-config from the staged prefix"
export PKG_CONFIG_PATH="$pcdir"
pkg-config --exists --print-errors 'kzmem32 >= 2'
cflags=$(pkg-config --cflags kzmem32)
libs=$(pkg-config --libs kzmem32)
echo "cflags: $cflags"
echo "libs: $libs"
# shellcheck disable=SC2086 # the flags are words
cc -std=c99 -Wall -Wextra -Werror -pedantic $cflags examples/buffer_round_trip.c $libs \
  -o "$work/pc_c"
# shellcheck disable=SC2086
c++ -std=c++17 -Wall -Wextra -Werror -pedantic -Wold-style-cast $cflags examples/buffer_round_trip.cpp $libs \
  -o "$work/pc_cpp"
ldd "$work/pc_cpp" | grep "$libdir/libkzmem32.so.2" >/dev/null
"$work/pc_c"
"$work/pc_cpp"

if [ "$share" = yes ]; then
  echo "--- the share library: kzmem32::share and kzmem32-share.pc from the staged prefix"
  mkdir -p "$work/share"
  cp tests/share/c_share_test.c "$work/share/"
  cat >"$work/share/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(kzmem32_share_install_check LANGUAGES C)
find_package(kzmem32 2 CONFIG REQUIRED)
if(NOT TARGET kzmem32::share)
  message(FATAL_ERROR "find_package(kzmem32) gave no kzmem32::share")
endif()
add_executable(share_c c_share_test.c)
set_target_properties(share_c PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(share_c PRIVATE -Wall -Wextra -Werror -pedantic)
target_link_libraries(share_c PRIVATE kzmem32::share)
CMAKE
  cmake -S "$work/share" -B "$work/share/build" -DCMAKE_PREFIX_PATH="$stage" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$work/share/build"
  grep -qx "kzmem32_DIR:PATH=$stage/.*" "$work/share/build/CMakeCache.txt"
  ldd "$work/share/build/share_c" | grep "$libdir/libkzmem32-share.so.1" >/dev/null
  "$work/share/build/share_c"
  pkg-config --exists --print-errors 'kzmem32-share >= 1'
  share_cflags=$(pkg-config --cflags kzmem32-share)
  share_libs=$(pkg-config --libs kzmem32-share)
  echo "kzmem32-share cflags: $share_cflags"
  echo "kzmem32-share libs: $share_libs"
  # shellcheck disable=SC2086 # the flags are words
  cc -std=c99 -Wall -Wextra -Werror -pedantic $share_cflags tests/share/c_share_test.c $share_libs \
    -o "$work/pc_share_c"
  "$work/pc_share_c"
  # The C++ interface, with the C++ binding's own test when GoogleTest is here.
  if [ -e /usr/include/gtest/gtest.h ]; then
    # shellcheck disable=SC2086
    c++ -std=c++17 -Wall -Wextra -Werror -pedantic -Wold-style-cast $share_cflags \
      tests/share_cpp/segment_test.cpp $share_libs -lgtest -lgtest_main -pthread -o "$work/pc_share_cpp"
    ldd "$work/pc_share_cpp" | grep "$libdir/libkzmem32-share.so.1" >/dev/null
    "$work/pc_share_cpp" --gtest_brief=1
  else
    echo "GoogleTest is not installed: the share library's C++ interface not built here"
  fi
fi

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
