#!/usr/bin/env bash
# The demo under a supervisor: timeout(1) sends SIGTERM to the program and
# then again to its whole process group, so the demo sees two SIGTERMs in a
# row. Every run must still print the summary and a clean audit and exit
# with 143. A few runs ($KZMEM32_SIGTERM_RUNS, 10 by default) each of 1.5 s.
set -euo pipefail
cd "$(dirname "$0")/../.."

demo=${KZMEM32_BUILD_DIR:-build/default}/tools/kzmem32-acquire
runs=${KZMEM32_SIGTERM_RUNS:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
for run in $(seq "$runs"); do
  status=0
  # --preserve-status: timeout's own status is the program's, not 124.
  timeout --preserve-status 1.5 "$demo" --duration 60 >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" -ne 143 ] || ! grep -q '^ *ended early by SIGTERM' "$work/out" ||
     ! grep -q '^checks: ' "$work/out" ||
     [ "$(tail -n 1 "$work/out")" != "audit: 32 of 32 buffers accounted for, 0 lost, 0 duplicated" ]; then
    failed=$((failed + 1))
    echo "run $run: exit status $status; the end of its output:" >&2
    tail -n 3 "$work/out" "$work/err" >&2
  fi
done
echo "two SIGTERMs in a row: $((runs - failed)) of $runs runs gave the summary, the audit and status 143"
[ "$failed" -eq 0 ]
