#!/usr/bin/env bash
# The benchmark still builds, runs and formats: every row but the copies of
# 256 MiB and 1 GiB, each for a moment only. Timings here mean nothing; the
# table in docs/performance.md comes from bench/run.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."

program=build/default/bench/kzmem32_bench
[ -x "$program" ] || cmake --build --preset default --target kzmem32_bench
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
timeout 120 "$program" --benchmark_min_time=0.01 \
  --benchmark_filter='-/(268435456|1073741824)' \
  --benchmark_format=json >"$out/results.json"
python3 bench/format_results.py "$out/results.json" >"$out/results.md"
# A row whose benchmark failed or did not run is shown as "not run".
missing=$(grep "not run" "$out/results.md" | grep -v -E "256 MiB|1 GiB" || true)
if [ -n "$missing" ]; then
  echo "$missing"
  exit 1
fi
echo "benchmark ran; $(grep -c '^| ' "$out/results.md") table lines"
