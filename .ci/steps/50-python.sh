#!/usr/bin/env bash
# The Python binding's tests once more, with the system's interpreter and numpy,
# so that the zero-copy numpy arrays are exercised too (CTest runs the suite
# with whichever interpreter CMake found, which may have no numpy); then the
# example program; then both again against the AddressSanitizer build of the
# library, so that a read or write of freed sample memory through a view ends
# the run.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${KZMEM32_BUILD_DIR:-build/default}
python=/usr/bin/python3

# numpy, and pyzmq for kzmem32.stream's test of the reader in docs/stream.md.
if ! "$python" -c 'import numpy, zmq' 2>/dev/null; then
  echo "installing python3-numpy and python3-zmq for $python"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq python3-numpy python3-zmq
fi
"$python" -c 'import numpy; print("numpy", numpy.__version__)'

# The stream library of the default build, when it is built: its Python binding's
# tests and the docs' reader run against it (under AddressSanitizer too,
# where the stream library of the default build loads the sanitized core).
stream_library=
if [ -e "$build/src/stream/libkzmem32-stream.so.1" ]; then
  stream_library=$(readlink -f "$build/src/stream/libkzmem32-stream.so.1")
fi
# The share library likewise: kzmem32.share's tests and the viewer example
# of docs/share-python.md run against it.
share_library=
if [ -e "$build/src/share/libkzmem32-share.so.1" ]; then
  share_library=$(readlink -f "$build/src/share/libkzmem32-share.so.1")
fi
# Runs the suite and the example against one build of the library; further
# arguments are put before the interpreter (env assignments).
run_binding() {
  local library=$1
  shift
  local log status=0
  log=$(mktemp)
  (cd python && env "$@" KZMEM32_LIBRARY="$library" KZMEM32_STREAM_LIBRARY="$stream_library" \
    KZMEM32_SHARE_LIBRARY="$share_library" PYTHONDONTWRITEBYTECODE=1 "$python" -X dev -W error -m unittest -v) >"$log" 2>&1 || status=$?
  cat "$log"
  if [ "$status" -ne 0 ]; then
    rm -f "$log"
    return "$status"
  fi
  # With numpy present, its cases must have run.
  if grep -q "skipped 'numpy" "$log"; then
    rm -f "$log"
    echo "the numpy cases were skipped" >&2
    return 1
  fi
  # With the stream library built, its binding and the docs' reader must have run.
  if [ -n "$stream_library" ] && grep -Eq "skipped '(libkzmem32-stream|the docs' reader)" "$log"; then
    rm -f "$log"
    echo "the stream cases were skipped" >&2
    return 1
  fi
  # With the share library built, its binding and the viewer example must have run.
  if [ -n "$share_library" ] && grep -Eq "skipped 'libkzmem32-share" "$log"; then
    rm -f "$log"
    echo "the share cases were skipped" >&2
    return 1
  fi
  rm -f "$log"
  env "$@" KZMEM32_LIBRARY="$library" PYTHONPATH=python PYTHONDONTWRITEBYTECODE=1 \
    "$python" -X dev -W error python/examples/acquire.py
}

echo "--- the binding against $build"
run_binding "$(readlink -f "$build/src/libkzmem32.so.2")"

# The interpreter is not instrumented: the sanitizer's runtime goes in first,
# and the interpreter's own allocations at exit are not this library's leaks.
asan_build=${KZMEM32_ASAN_BUILD_DIR:-build/asan}
if [ ! -e "$asan_build/src/libkzmem32.so.2" ]; then
  cmake --preset asan >/dev/null
  cmake --build "$asan_build" -j "${KZMEM32_JOBS:-$(nproc)}" --target kzmem32
fi
echo "--- the binding against $asan_build, under AddressSanitizer"
run_binding "$(readlink -f "$asan_build/src/libkzmem32.so.2")" \
  LD_PRELOAD="$(g++ -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
