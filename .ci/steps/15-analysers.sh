#!/usr/bin/env bash
# Static analysis: the layout of .clang-format over every tracked C and C++
# file (scripts/format.sh --check), clang-tidy with the project's
# .clang-tidy over every library source and the public headers (C and C++),
# cppcheck over src/, and
# mypy --strict over the Python package, its example program and the checks of its
# types (python/tests/typing). Any finding fails the step; a
# finding that is wrong for this code carries a NOLINT with its reason.
set -euo pipefail
cd "$(dirname "$0")/../.."

need=()
command -v clang-format >/dev/null || need+=(clang-format)
command -v clang-tidy >/dev/null || need+=(clang-tidy)
command -v cppcheck >/dev/null || need+=(cppcheck)
command -v mypy >/dev/null || need+=(mypy)
# mypy reads numpy's types for the binding's array().
/usr/bin/python3 -c 'import numpy' 2>/dev/null || need+=(python3-numpy)
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
jobs=${KZMEM32_JOBS:-$(nproc)}

echo "--- clang-format: every tracked C and C++ file"
scripts/format.sh --check

# A compile database of the library alone, as clang sees it.
build=build/analyse
rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DKZMEM32_BUILD_TESTS=OFF \
      -DKZMEM32_BUILD_BENCH=OFF -DKZMEM32_BUILD_TOOLS=OFF \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKZMEM32_WERROR=ON >/dev/null
# The export list's version script is made at build time; nothing else is needed.
sources=$(python3 -c 'import json, os, sys
library = os.path.join(sys.argv[2], "src") + os.sep
print("\n".join(sorted(e["file"] for e in json.load(open(sys.argv[1]))
                       if e["file"].startswith(library))))' "$build/compile_commands.json" "$PWD")
echo "--- clang-tidy: $(echo "$sources" | wc -l) library sources"
# clang-tidy counts the warnings it filtered out of system headers on stderr: noise.
echo "$sources" | xargs -P "$jobs" -n 1 clang-tidy -p "$build" --quiet --warnings-as-errors='*' 2>&1 |
  sed '/^[0-9]* warnings\{0,1\} generated\.$/d'

# The headers on their own, as a C99 and a C++17 caller includes them.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#include "kzmem32.h"\n' >"$work/header.c"
printf '#include "kzmem32.hpp"\n' >"$work/header.cpp"
echo "--- clang-tidy: include/kzmem32.h from C99, include/kzmem32.hpp from C++17"
clang-tidy --quiet --warnings-as-errors='*' "$work/header.c" -- -std=c99 -Iinclude
clang-tidy --quiet --warnings-as-errors='*' "$work/header.cpp" -- -std=c++17 -Iinclude

# cppcheck's POSIX library file is left out: its rule for mmap() rejects the
# descriptor -1 that an anonymous mapping is given.
echo "--- cppcheck: src/"
cppcheck --std=c++20 --language=c++ -Iinclude -Isrc -Iresources \
         --enable=warning,performance,portability --inline-suppr --error-exitcode=1 \
         -j "$jobs" --quiet src

echo "--- mypy --strict: python/kzmem32, python/examples, python/tests/typing"
(cd python && mypy --strict kzmem32 examples tests/typing)
echo "analysers: no finding"
