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
# The instruction row: callgrind over a few pairs where valgrind is installed;
# without it the row stays unrun, as it does in bench/run.sh.
files=("$out/results.json")
unrun="256 MiB|1 GiB"
if command -v valgrind >/dev/null; then
  cmake --build --preset default --target kzmem32_put_take_instructions
  bench/instructions/count_instructions.sh build/default/bench/kzmem32_put_take_instructions \
    "$out/instructions.json" 2000
  files+=("$out/instructions.json")
else
  unrun="$unrun|in instructions, under callgrind"
fi
python3 bench/format_results.py "${files[@]}" >"$out/results.md"
# A row whose benchmark failed or did not run is shown as "not run".
missing=$(grep "not run" "$out/results.md" | grep -v -E "$unrun" || true)
if [ -n "$missing" ]; then
  echo "$missing"
  exit 1
fi
echo "benchmark ran; $(grep -c '^| ' "$out/results.md") table lines"

# The share library's benchmark (bench/share/), where the share library is
# built: every row, with a few hand-overs, buffers and kills each, and none
# may fail. Its rows in docs/performance.md come from a full run by hand.
if [ -f build/default/src/share/libkzmem32-share.so.1 ]; then
  share=build/default/bench/kzmem32_share_bench
  [ -x "$share" ] || cmake --build --preset default --target kzmem32_share_bench
  timeout 300 "$share" --handovers=50 --large-handovers=3 --throughput-buffers=64 --kills=2 \
    --benchmark_format=json >"$out/share.json"
  python3 - "$out/share.json" <<'PY'
import json, sys
rows = json.load(open(sys.argv[1]))["benchmarks"]
failed = [r["name"] for r in rows if r.get("error_occurred")]
if failed or not rows:
    sys.exit("share benchmark rows failed: " + ", ".join(failed or ["none ran"]))
print(f"share benchmark ran; {len(rows)} rows")
PY
fi
