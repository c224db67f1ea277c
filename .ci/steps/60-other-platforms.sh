#!/usr/bin/env bash
# The library and its tests on the other platforms, each cross-compiled with
# Debian's toolchains and the toolchain files of cmake/toolchains/:
#   32-bit x86 Linux (i686 cross compiler): the programs run on this host;
#   64-bit ARM Linux (aarch64 cross compiler): the programs run under qemu-user;
#   Windows, 64-bit and 32-bit (MinGW-w64): kzmem32.dll and the tests under wine.
# Only the library and its tests are built (no benchmark, demo or fuzz
# harness, nor the stream and share libraries, whose tests start processes
# and use system calls that qemu-user translates only in part), at -O1 without debug information: a third less compile time than
# -O3, and this step compiles four times.
# Installs the toolchains, qemu-user and wine when missing.
set -euo pipefail
cd "$(dirname "$0")/../.."

need=()
command -v i686-linux-gnu-g++ >/dev/null || need+=(g++-i686-linux-gnu)
command -v aarch64-linux-gnu-g++ >/dev/null || need+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64 >/dev/null || need+=(qemu-user)
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
command -v i686-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-i686-posix)
[ -e /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
command -v wine >/dev/null || need+=(wine wine64)
dpkg -s wine32:i386 >/dev/null 2>&1 || need+=(wine32:i386)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  dpkg --add-architecture i386
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

jobs=$(nproc)
# Tests that fail for a reason outside this library's code, each with its
# reason: qemu-user accepts the kernel's populate advice and does nothing, so
# the write probe falls back to the map of the process, which needs a
# descriptor; it shows a map of its own, so address space given back is
# not seen as the test expects; it accepts the advice for small pages and
# does nothing too; and its own memory and mappings count against the
# limits that two record-pool tests set just above the process's use.
declare -A known=(
  [aarch64-linux-gnu]='^(MemoryProbe\.WorksWithEveryDescriptorInUse|ErrorStringProbe\.WritesItsTextWithEveryDescriptorInUse|LoadUnload\.CyclesOfUseAndUnloadGiveTheAddressSpaceBack|RecordPool\.ItsSpanIsBackedBySmallPagesOnly|RecordPool\.WithoutRoomForItsSpanServesFromChunksOfTheirOwn|RecordPool\.AnUnloadAtTheLimitOfMappingsUnmapsNothingGivenBackAlready)$'
)

# One wine server for all the Windows tests, in a prefix of this run's own;
# each test would otherwise pay wine's start-up.
export WINEPREFIX=$PWD/build/wine-prefix WINEDEBUG=-all
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
trap 'wineserver -k 2>/dev/null || true' EXIT
wineserver -p
wineboot -i >/dev/null 2>&1  # makes the prefix once, before the first test

for target in i686-linux-gnu aarch64-linux-gnu x86_64-w64-mingw32 i686-w64-mingw32; do
  build=build/$target
  rm -rf "$build"
  echo "--- $target"
  # Windows programs run through .ci/wine-run, which starts a program once
  # more when wine failed to start it.
  emulator=()
  [[ $target == *-w64-mingw32 ]] && emulator=("-DCMAKE_CROSSCOMPILING_EMULATOR=$PWD/.ci/wine-run")
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$target.cmake" \
        -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS_RELEASE=-O1 -DNDEBUG" \
        "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" -DKZMEM32_BUILD_BENCH=OFF -DKZMEM32_BUILD_TOOLS=OFF \
        -DKZMEM32_BUILD_STREAM=OFF -DKZMEM32_BUILD_SHARE=OFF -DKZMEM32_WERROR=ON "${emulator[@]}"
  cmake --build "$build" -j"$jobs"
  exclude=()
  [ -n "${known[$target]:-}" ] && exclude=(-E "${known[$target]}")
  ctest --test-dir "$build" -j"$jobs" --timeout 300 --output-on-failure \
        --output-junit ctest-results.xml "${exclude[@]}"
  .ci/skipped-tests "$build/ctest-results.xml"
done
