#!/usr/bin/env bash
# The layout of .clang-format over every C and C++ source and header that git
# tracks (src/, include/, tests/, tools/, bench/, fuzz/, examples/).
#
#   scripts/format.sh           rewrites every file whose layout differs, in place
#   scripts/format.sh --check   changes nothing: shows how each such file differs
#                               and fails when any does (the analysers' step)
#
# Left out: resources/string_table.inc, a table of one entry a line that the
# Windows resource compiler reads too, not C++ alone. CLANG_FORMAT names the
# program (default clang-format). Versions of clang-format lay out some code
# differently: CI uses Debian's (14 on Debian 12), and the check says which
# one it ran.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=apply
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  -h | --help)
    sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *)
    echo "usage: scripts/format.sh [--check]" >&2
    exit 2
    ;;
esac

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
  echo "$clang_format not found: apt-get install clang-format (or set CLANG_FORMAT)" >&2
  exit 1
fi
# The tracked files; in a copy of the tree without git (as scripts/fresh-debian.sh
# makes), every such file but those of the build folders.
list_files() {
  if command -v git >/dev/null && git rev-parse --git-dir >/dev/null 2>&1; then
    git ls-files -z -- '*.c' '*.h' '*.cc' '*.cpp' '*.cxx' '*.hh' '*.hpp'
  else
    find . \( -path ./build -o -path './obj-*' -o -path ./.git \) -prune -o -type f \
         \( -name '*.c' -o -name '*.h' -o -name '*.cc' -o -name '*.cpp' -o -name '*.cxx' \
            -o -name '*.hh' -o -name '*.hpp' \) -printf '%P\0'
  fi
}
files=()
while IFS= read -r -d '' file; do
  # A file deleted from the work tree but not yet from the index has nothing to format.
  [ -f "$file" ] && files+=("$file")
done < <(list_files | sort -z)

version=$("$clang_format" --version)
if [ "$mode" = apply ]; then
  changed=0
  for file in "${files[@]}"; do
    if ! "$clang_format" "$file" | cmp -s - "$file"; then
      "$clang_format" -i "$file"
      changed=$((changed + 1))
    fi
  done
  echo "format: $changed of ${#files[@]} files rewritten ($version)"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
differ=()
for file in "${files[@]}"; do
  "$clang_format" "$file" >"$work/formatted"
  if ! cmp -s "$work/formatted" "$file"; then
    differ+=("$file")
    diff -u --label "$file" --label "$file (formatted)" "$file" "$work/formatted" || true
  fi
done
if [ ${#differ[@]} -gt 0 ]; then
  echo "format: ${#differ[@]} of ${#files[@]} files differ from .clang-format ($version):" >&2
  printf '  %s\n' "${differ[@]}" >&2
  echo "scripts/format.sh (without --check) rewrites them" >&2
  exit 1
fi
echo "format: all ${#files[@]} files as .clang-format lays them out ($version)"
