#!/usr/bin/env bash
# The Python door's tests once more, with the system's interpreter and numpy,
# so that the zero-copy numpy arrays are exercised too (CTest runs the suite
# with whichever interpreter CMake found, which may have no numpy).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${KZMEM32_BUILD_DIR:-build/default}
python=/usr/bin/python3

if ! "$python" -c 'import numpy' 2>/dev/null; then
  echo "installing python3-numpy for $python"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq python3-numpy
fi
"$python" -c 'import numpy; print("numpy", numpy.__version__)'

library=$(readlink -f "$build/src/libkzmem32.so.2")
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
(cd python && KZMEM32_LIBRARY="$library" PYTHONDONTWRITEBYTECODE=1 \
  "$python" -X dev -W error -m unittest -v) >"$log" 2>&1 || status=$?
cat "$log"
[ "$status" -eq 0 ]
# With numpy present, its cases must have run.
if grep -q "skipped 'numpy" "$log"; then
  echo "the numpy cases were skipped" >&2
  exit 1
fi
