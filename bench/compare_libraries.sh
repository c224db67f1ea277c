#!/usr/bin/env bash
# The cost of a change to the library on its hottest rows: one benchmark
# program (kzmem32_cost_bench, which calls only functions every library of
# this soname has) runs against the library of an earlier commit, against
# this tree's library, and against this tree's library built without trace
# probes, each built in a folder of its own with the default preset's
# settings. The runs alternate (the three libraries in a rotating order, one
# run each per round), pinned to the same processors, so that a change in the
# machine's load falls on all of them alike; the table gives each row's
# median over the rounds and the ratios.
#
#   bench/compare_libraries.sh [BASE]    BASE: a commit (default: git merge-base HEAD main)
#
# Environment: KZMEM32_COMPARE_ROUNDS (default 10), KZMEM32_COMPARE_CPUS
# (taskset's list, default 2,3: the hand-off row needs two processors),
# KZMEM32_COMPARE_FILTER (the rows, a benchmark filter), KZMEM32_JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."

base=${1:-$(git merge-base HEAD main)}
rounds=${KZMEM32_COMPARE_ROUNDS:-10}
cpus=${KZMEM32_COMPARE_CPUS:-2,3}
filter=${KZMEM32_COMPARE_FILTER:-'^BM_lib_(put_take|get_valid_samples|empty_take|handoff/real_time/threads:2)$'}
jobs=${KZMEM32_JOBS:-6}
work=build/compare
settings=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKZMEM32_BUILD_TESTS=OFF -DKZMEM32_BUILD_TOOLS=OFF)

mkdir -p "$work"
# The earlier commit's sources, as they were committed.
rm -rf "$work/base-src"
mkdir -p "$work/base-src"
git archive "$base" | tar -x -C "$work/base-src"
# Built afresh: the extracted files carry the commit's time, older than the
# objects of an earlier base, which make would then keep.
rm -rf "$work/base"
cmake -S "$work/base-src" -B "$work/base" "${settings[@]}" -DKZMEM32_BUILD_BENCH=OFF >/dev/null
cmake --build "$work/base" --target kzmem32 -j"$jobs" >/dev/null
cmake -S . -B "$work/now" "${settings[@]}" -DKZMEM32_BUILD_BENCH=ON >/dev/null
cmake --build "$work/now" --target kzmem32 kzmem32_cost_bench -j"$jobs" >/dev/null
cmake -S . -B "$work/no-probes" "${settings[@]}" -DKZMEM32_BUILD_BENCH=OFF -DKZMEM32_TRACE_PROBES=OFF >/dev/null
cmake --build "$work/no-probes" --target kzmem32 -j"$jobs" >/dev/null

program=$work/now/bench/kzmem32_cost_bench
names=(base now no-probes)
rm -f "$work"/run-*.json
for ((round = 0; round < rounds; ++round)); do
  for ((i = 0; i < ${#names[@]}; ++i)); do
    name=${names[$(((i + round) % ${#names[@]}))]}
    LD_LIBRARY_PATH=$PWD/$work/$name/src taskset -c "$cpus" "$program" \
      --benchmark_filter="$filter" --benchmark_min_time=0.3 --benchmark_format=json \
      >"$work/run-$name-$round.json"
  done
done
python3 bench/compare_results.py "$base" "$work" "${names[@]}" | tee "$work/comparison.md"
