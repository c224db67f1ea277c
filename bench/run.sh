#!/usr/bin/env bash
# Builds the benchmark in the default preset, runs it, and prints the table of
# docs/performance.md. The memory rows run first, each in a process of its
# own, so that no memory freed by another row hides what the library spends; every
# other row runs five times, the runs of all rows shuffled together so that a
# change in the machine's load falls on library and baseline alike, and the
# table shows the medians.
#
#   bench/run.sh [extra benchmark options, for every row but the memory rows...]
#
# The JSON results and the table are kept in the build folder's bench/. To
# build elsewhere with the default preset's settings (say, beside a CI run
# that owns build/default), set KZMEM32_BENCH_BUILD to a build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -n "${KZMEM32_BENCH_BUILD:-}" ]; then
  build=$KZMEM32_BENCH_BUILD
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target kzmem32_bench -j8
else
  build=build/default
  cmake --preset default >/dev/null
  cmake --build --preset default --target kzmem32_bench
fi

out=$build/bench
program=$out/kzmem32_bench
memory=()
for row in $("$program" --benchmark_list_tests --benchmark_filter='^BM_memory_'); do
  file=$out/memory-${#memory[@]}.json
  "$program" --benchmark_filter="^${row}\$" --benchmark_format=json >"$file"
  memory+=("$file")
done
"$program" --benchmark_filter='-^BM_memory_' \
  --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_format=json "$@" >"$out/results.json"
python3 bench/format_results.py "$out/results.json" "${memory[@]}" | tee "$out/results.md"
