#!/usr/bin/env bash
# The Python door's tests once more, with the system's interpreter and numpy,
# so that the zero-copy numpy arrays are exercised too (CTest runs the suite
# with whichever interpreter CMake found, which may have no numpy).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${KZMEM32_BUILD_DIR:-build/default}
python=/usr/bin/python3

# numpy, and pyzmq for the stream door's test of the reader in docs/stream.md.
if ! "$python" -c 'import numpy, zmq' 2>/dev/null; then
  echo "installing python3-numpy and python3-zmq for $python"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq python3-numpy python3-zmq
fi
"$python" -c 'import numpy; print("numpy", numpy.__version__)'

library=$(readlink -f "$build/src/libkzmem32.so.2")
stream_library=
if [ -e "$build/src/stream/libkzmem32-stream.so.1" ]; then
  stream_library=$(readlink -f "$build/src/stream/libkzmem32-stream.so.1")
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
(cd python && KZMEM32_LIBRARY="$library" KZMEM32_STREAM_LIBRARY="$stream_library" \
  PYTHONDONTWRITEBYTECODE=1 \
  "$python" -X dev -W error -m unittest -v) >"$log" 2>&1 || status=$?
cat "$log"
[ "$status" -eq 0 ]
# With numpy present, its cases must have run.
if grep -q "skipped 'numpy" "$log"; then
  echo "the numpy cases were skipped" >&2
  exit 1
fi
# With the stream library built, its door and the docs' reader must have run.
if [ -n "$stream_library" ] && grep -Eq "skipped '(libkzmem32-stream|the docs' reader)" "$log"; then
  echo "the stream cases were skipped" >&2
  exit 1
fi
