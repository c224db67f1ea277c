#!/usr/bin/env bash
# Builds the benchmark in the default preset, runs it, and prints the table of
# docs/performance.md. The memory row runs first, in a process of its own, so
# that no memory freed by another row hides what the library spends.
#
#   bench/run.sh [extra benchmark options...]
#
# The JSON results and the table are kept in build/default/bench/.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default --target kzmem32_bench

out=build/default/bench
program=$out/kzmem32_bench
"$program" --benchmark_filter='memory_per' --benchmark_format=json "$@" >"$out/memory.json"
"$program" --benchmark_filter='-memory_per' \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=json "$@" >"$out/results.json"
python3 bench/format_results.py "$out/results.json" "$out/memory.json" | tee "$out/results.md"
