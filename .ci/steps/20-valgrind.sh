#!/usr/bin/env bash
# Every test program of the default build under valgrind's memcheck: no
# invalid access, no use of uninitialised memory, no leak. Any error fails
# the step. The corpus replay of the fuzz harness runs too, as one more
# program that drives all 42 functions, and so do the share library's test
# programs (their peer processes, started by exec, run outside memcheck).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/default}
if ! command -v valgrind >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq valgrind
fi
[ -d "$build/tests" ] || { echo "no test programs in $build: build it first" >&2; exit 1; }

memcheck=(valgrind --quiet --error-exitcode=99 --leak-check=full
          --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect
          --track-origins=yes --num-callers=30)

run() {
  printf '\n--- %s\n' "$*"
  "${memcheck[@]}" "$@"
}

# Memcheck runs one thread at a time and many times slower, so the tests that
# measure a thread's processor time or a real-time thread's delay prove
# nothing under it; they run in every other build. So does the test of the
# address space over load and unload cycles: memcheck keeps what is released
# out of use, as the sanitizers do.
timed='*WaitersBehindALongHoldSleep*:*ADriverAtFifoPriority*:*ATimeoutReturnsNullAfterAtLeastTheTime*'
timed+=':*CyclesOfUseAndUnloadGiveTheAddressSpaceBack*'
# The fork tests too: a forked child holds the start-up state of the
# parent's other threads, which only they could reach, so memcheck reports it
# lost at the child's exit and turns that into the child's exit status (and
# forty forks beside busy threads take minutes under it).
timed+=':Fork.*:*TheChildOfAFork*'
# The statistics' hand-over race moves 3.2 million buffers between threads
# that wait for each other on a ring, and memcheck, running one thread at a
# time, lets a waiter spin through its whole slice before the other moves:
# it ran for more than ten minutes there. It runs in every other build.
timed+=':*AReadDuringHandOversNeverPassesWhatCanBeAlive*'
# Two record-pool tests hold a forked child to a limit, of address space or
# of mappings, just above what it has: memcheck's own memory and mappings in
# that child would be held to it too.
timed+=':*WithoutRoomForItsSpanServesFromChunksOfTheirOwn*:*AnUnloadAtTheLimitOfMappings*'

# The share library learns of another process's death from a pidfd, and
# the memcheck of Debian 12 (valgrind 3.19) does not implement pidfd_open:
# under it the watching thread never sees a holder die, so the tests of a
# dead or stopped holder's buffers coming back cannot pass there (they run
# in every other build, the sanitizers' included). The share fork tests are
# left out for the reason above: the child inherits the segment but not its
# watching thread, whose start-up state memcheck then reports lost.
share_left_out='*KilledAtRandomPointsEveryBufferStaysInOnePlace*:*ADeadHoldersBuffers*'
share_left_out+=':*ALockHeldByAStoppedProcessCostsOnlyTheTimeout*'
share_left_out+=':*AForkChildIsNotAttached*:*AForkChildIsRefusedAndLeavesTheParentAlone*'
# A forged holder's buffers and locks, and a second death's lock repair, come
# back through the same watching thread.
share_left_out+=':*BlockedReturnDoesNotDelayAnotherDeathsLockRepair*:*ForgedHolderLosesItsBuffersAndLocks*'

# A test that uses up every thread key leaves its process without thread
# caches for good, as a process that ran out of keys is: the tests after it
# in the same process would see no caches. CTest gives each test a process
# of its own; here they run in one of their own.
keyless='NoThreadKeysLeft.*'

shopt -s nullglob
for program in "$build"/tests/kzmem32_*_tests; do
  run "$program" --gtest_brief=1 "--gtest_filter=-$timed:$keyless"
  if "$program" --gtest_list_tests "--gtest_filter=$keyless" | grep -q '^  '; then
    run "$program" --gtest_brief=1 "--gtest_filter=$keyless"
  fi
done
for program in "$build"/tests/share/kzmem32_share_tests "$build"/tests/share_cpp/kzmem32_share_cpp_tests; do
  if [ -x "$program" ]; then
    run "$program" --gtest_brief=1 "--gtest_filter=-$timed:$share_left_out"
  fi
done
if [ -x "$build/tests/share/kzmem32_share_c_test" ]; then
  run "$build/tests/share/kzmem32_share_c_test"
fi
[ -x "$build/tests/kzmem32_c_api_test" ] && run "$build/tests/kzmem32_c_api_test"
[ -x "$build/fuzz/kzmem32_fuzz_replay" ] && run "$build/fuzz/kzmem32_fuzz_replay" fuzz/corpus
echo "memcheck: clean"
