#!/usr/bin/env bash
# Line and branch coverage of src/ by the whole test suite and the fuzz
# corpus replay: a build of its own (g++ --coverage, no optimisation) in
# build/coverage, then gcovr's summary on the terminal and an HTML report
# with every source line in build/coverage/html/index.html.
#
#   scripts/coverage.sh            # needs g++, cmake, gcovr (apt-get install gcovr)
#
# Builds and tests with one job per processor, or CMAKE_BUILD_PARALLEL_LEVEL
# and CTEST_PARALLEL_LEVEL jobs when they are set.
#
# Counters are updated atomically: several tests run threads. A measurement,
# not a gate: it fails only when the build or a test does.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v gcovr >/dev/null || { echo "gcovr is needed: apt-get install -y gcovr" >&2; exit 1; }
build=build/coverage
rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
      -DCMAKE_CXX_FLAGS="--coverage -fprofile-update=atomic -fno-inline" \
      -DCMAKE_C_FLAGS="--coverage -fprofile-update=atomic" \
      -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage
cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
ctest --test-dir "$build" -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}" --output-on-failure

mkdir -p "$build/html"
# Branches the compiler adds for exception cleanup are left out: no library
# code throws, and counting them would only show unwinding paths.
gcovr --root . --filter 'src/' --object-directory "$build" \
      --exclude-throw-branches --exclude-unreachable-branches \
      --print-summary --html-details "$build/html/index.html" \
      --txt "$build/coverage.txt" --branches
gcovr --root . --filter 'src/' --object-directory "$build" \
      --exclude-throw-branches --exclude-unreachable-branches \
      --txt "$build/lines.txt"
echo "per-file branch figures: $build/coverage.txt; per-file lines: $build/lines.txt"
echo "annotated sources: $build/html/index.html"
