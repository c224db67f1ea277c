#!/usr/bin/env bash
# The library and its tests on the other Linux platforms: 32-bit x86 (Debian's
# i686 cross compiler; the programs run on this 64-bit host as they are) and
# 64-bit ARM (Debian's aarch64 cross compiler; the programs run under
# qemu-user). The library, the tests and the demo are built; the benchmark is
# not. Installs the cross compilers and qemu-user when missing.
#
# Windows (kzmem32.dll for x86-64 and 32-bit x86, tests under wine) builds
# with cmake/toolchains/*-w64-mingw32.cmake once its memory services exist;
# it is not run here yet.
set -euo pipefail
cd "$(dirname "$0")/../.."

need=()
command -v i686-linux-gnu-g++ >/dev/null || need+=(g++-i686-linux-gnu)
command -v aarch64-linux-gnu-g++ >/dev/null || need+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64 >/dev/null || need+=(qemu-user)
[ -e /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

jobs=$(nproc)
# Tests that fail for a reason outside this library's code on that platform,
# each with its reason. Kept short; each is a known fault to mend, not a
# licence.
#   Options.ASineAbove...: the demo's alias frequency is computed with more
#     precision on x86-64 than on these two (0 Hz there, 45.2e-6 Hz here).
#   MemoryProbe/ErrorStringProbe ...EveryDescriptorInUse, LoadUnload...:
#     qemu-user ignores the kernel's populate advice and shows its own map
#     of the process, so the probe's fallback and the address-space count
#     are not what a real ARM kernel gives.
declare -A known=(
  [i686-linux-gnu]='^Options\.ASineAboveHalfTheRateIsAllowedWithAWarning$'
  [aarch64-linux-gnu]='^(Options\.ASineAboveHalfTheRateIsAllowedWithAWarning|MemoryProbe\.WorksWithEveryDescriptorInUse|ErrorStringProbe\.WritesItsTextWithEveryDescriptorInUse|LoadUnload\.CyclesOfUseAndUnloadGiveTheAddressSpaceBack)$'
)

for target in i686-linux-gnu aarch64-linux-gnu; do
  build=build/$target
  rm -rf "$build"
  echo "--- $target"
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$target.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKZMEM32_BUILD_BENCH=OFF -DKZMEM32_BUILD_TOOLS=OFF
  cmake --build "$build" -j"$jobs"
  ctest --test-dir "$build" -j"$jobs" --timeout 300 --output-on-failure \
        -E "${known[$target]}"
done
