#!/usr/bin/env bash
# The build a packager or a user makes without the presets: the whole tree in
# Release, once with g++ and once with clang, every warning an error (the
# option the presets set; a plain configure shows warnings only). Then a
# configure with the optional packages hidden (Boost, concurrentqueue,
# Google Benchmark, GoogleTest, and the stream library with its libzmq): it
# must pass, say in one line each what it leaves out, still build the
# benchmark without the peer queues' rows, and give a demo whose streaming
# options are a usage error that says why.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
root=build/release
rm -rf "$root"

for compiler in "gcc g++" "clang clang++"; do
  read -r cc cxx <<<"$compiler"
  echo "--- Release with $cxx, warnings as errors"
  CC=$cc CXX=$cxx cmake -S . -B "$root/$cc" -DCMAKE_BUILD_TYPE=Release -DKZMEM32_WERROR=ON >/dev/null
  cmake --build "$root/$cc" -j"$jobs" >"$root/$cc.log" 2>&1 || { cat "$root/$cc.log"; exit 1; }
  # The library, the demo and a quick run of each of them.
  "$root/$cc/tools/kzmem32-acquire" --duration 0.2 --pool 4 --quiet
  "$root/$cc/examples/buffer_round_trip_c"
done

echo "--- a configure with the optional packages hidden"
hidden="$root/hidden"
cmake -S . -B "$hidden" -DCMAKE_BUILD_TYPE=Release -DKZMEM32_WERROR=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON -DKZMEM32_CONCURRENTQUEUE_INCLUDE= \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DKZMEM32_GTEST_SOURCE_DIR="$PWD/$root/no-googletest" \
  -DKZMEM32_BUILD_STREAM=OFF >"$hidden.log" 2>&1 || { cat "$hidden.log"; exit 1; }
grep '^-- kzmem32: ' "$hidden.log"
grep -q 'GoogleTest not found .*: the GoogleTest programs are not built' "$hidden.log"
grep -q 'not found: boost::lockfree::queue .* and moodycamel::ConcurrentQueue .*: the benchmark is built without' "$hidden.log"
grep -q '^-- kzmem32-stream: not built' "$hidden.log"
cmake --build "$hidden" -j"$jobs" --target kzmem32_bench kzmem32-acquire >/dev/null
rows=$("$hidden/bench/kzmem32_bench" --benchmark_list_tests)
grep -q '^BM_base_fifo_handoff' <<<"$rows"
if grep -E 'lockfree|moodycamel' <<<"$rows"; then
  echo "the benchmark has rows of a queue it was built without" >&2
  exit 1
fi
if [ -n "$(find "$hidden" -name 'kzmem32_*_tests' -type f)" ]; then
  echo "a GoogleTest program was built without GoogleTest" >&2
  exit 1
fi
# The demo without the stream: its whole-run test of the streaming options.
ctest --test-dir "$hidden" -R '^acquire_without_stream$' --output-on-failure --no-tests=error

cmake -S . -B "$root/no-bench" -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DKZMEM32_BUILD_TESTS=OFF \
  >"$root/no-bench.log" 2>&1 || { cat "$root/no-bench.log"; exit 1; }
grep 'Google Benchmark not found .*: the benchmark program is not built' "$root/no-bench.log"

rm -rf "$root"
echo "Release builds with both compilers and a configure of only what is there: ok"
