#!/usr/bin/env bash
# Builds the benchmark in the default preset, runs it, and prints the table of
# docs/performance.md. The memory rows run first, each in a process of its
# own, so that no memory freed by another row hides what the library spends.
# The rows of 64 MiB blocks run last, in one process of their own: in a
# process whose heap other rows have left with free memory, calloc clears a
# 64 MiB block of it instead of mapping fresh pages, a thousand times slower
# than the path the first repetition timed, and the later repetitions, which
# keep the first one's iteration count, then run for half an hour and more.
# Every row runs five times, the runs of all rows of a process shuffled
# together so that a change in the machine's load falls on library and
# baseline alike, and the table shows the medians.
#
#   bench/run.sh [extra benchmark options, for every row but the memory rows...]
#
# Where valgrind is installed, one more row counts the instructions of a put +
# take pair, the library's and the baseline's, under callgrind
# (bench/instructions/count_instructions.sh).
#
# The JSON results and the table are kept in the build folder's bench/. To
# build elsewhere with the default preset's settings (say, beside a CI run
# that owns build/default), set KZMEM32_BENCH_BUILD to a build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -n "${KZMEM32_BENCH_BUILD:-}" ]; then
  build=$KZMEM32_BENCH_BUILD
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target kzmem32_bench kzmem32_put_take_instructions \
    -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
else
  build=build/default
  cmake --preset default >/dev/null
  cmake --build --preset default --target kzmem32_bench kzmem32_put_take_instructions
fi

out=$build/bench
program=$out/kzmem32_bench
memory=()
for row in $("$program" --benchmark_list_tests --benchmark_filter='^BM_memory_'); do
  file=$out/memory-${#memory[@]}.json
  "$program" --benchmark_filter="^${row}\$" --benchmark_format=json >"$file"
  memory+=("$file")
done
# The rows that the caller's options select, but the memory rows, in two
# groups; each group's filter, given last, wins over the caller's.
rows=$("$program" --benchmark_list_tests "$@" | grep -v '^BM_memory_' || true)
files=()
run_shuffled() {
  local group=$1 file=$2
  shift 2
  [ -n "$group" ] || return 0
  "$program" "$@" --benchmark_filter="^($(paste -sd'|' <<<"$group"))\$" \
    --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$file"
  files+=("$file")
}
large='_64m'
run_shuffled "$(grep -v "$large" <<<"$rows" || true)" "$out/results.json" "$@"
run_shuffled "$(grep "$large" <<<"$rows" || true)" "$out/large-blocks.json" "$@"
if command -v valgrind >/dev/null; then
  bench/instructions/count_instructions.sh "$out/kzmem32_put_take_instructions" "$out/instructions.json"
  files+=("$out/instructions.json")
fi
python3 bench/format_results.py "${files[@]}" "${memory[@]}" | tee "$out/results.md"
