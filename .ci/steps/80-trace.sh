#!/usr/bin/env bash
# The trace probes at work: the library of the default build carries every
# probe of provider kzmem32, and the share library every probe of provider
# kzmem32_share (readelf -n), and tools/kzmem32-top.bt, attached
# to a running demo, prints its lists' appends and takes. bpftrace attaches
# only as root on a kernel that permits BPF; elsewhere the attach is
# reported skipped and the step passes. Every run is bounded in time.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${KZMEM32_BUILD_DIR:-build/default}
library=$(readlink -f "$build/src/libkzmem32.so.2")
demo=$build/tools/kzmem32-acquire

# The probes are built where sys/sdt.h was found at configure time (.ci/run
# installs systemtap-sdt-dev first); the configure says which.
if ! grep -q '^KZMEM32_PROBES_BUILT:INTERNAL=ON' "$build/CMakeCache.txt"; then
  echo "the library in $build was built without trace probes (no sys/sdt.h)" >&2
  exit 1
fi
ctest --test-dir "$build" -R '^(share_)?trace_probes$' --output-on-failure

skip() {
  echo "kzmem32-top.bt against the demo: skipped ($*)"
  exit 0
}
[ "$(id -u)" -eq 0 ] || skip "not root"
if ! command -v bpftrace >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  { apt-get update -qq && apt-get install -y -qq --no-install-recommends bpftrace; } >/dev/null 2>&1 \
    || skip "bpftrace could not be installed"
fi
timeout 20 bpftrace -e 'BEGIN { exit(); }' >/dev/null 2>&1 || skip "bpftrace cannot attach here (BPF not permitted)"

work=$(mktemp -d)
demo_pid=
cleanup() {
  if [ -n "$demo_pid" ]; then kill "$demo_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$demo" --duration 8 --realtime --rate 2000000 --pool 8 --quiet >"$work/demo.out" 2>&1 &
demo_pid=$!
sleep 1
status=0
timeout -s INT 4 bpftrace -p "$demo_pid" tools/kzmem32-top.bt >"$work/top.out" 2>"$work/top.err" || status=$?
wait "$demo_pid" || { cat "$work/demo.out"; echo "the demo failed" >&2; exit 1; }
demo_pid=
cat "$work/top.out"
# timeout's INT ends bpftrace, which then reports 124 or its own status.
if ! grep -q '^@appends\[0x[0-9a-f]*\]: [1-9]' "$work/top.out" ||
   ! grep -q '^@takes\[0x[0-9a-f]*\]: [1-9]' "$work/top.out" ||
   ! grep -q '^@depth\[0x[0-9a-f]*\]: ' "$work/top.out"; then
  cat "$work/top.err" >&2
  echo "kzmem32-top.bt showed no appends, takes or depth of the demo's lists (status $status)" >&2
  exit 1
fi
echo "kzmem32-top.bt against the demo: every table shown"
