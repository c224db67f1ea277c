#!/usr/bin/env bash
# Counts the instructions of one put + take pair, the library's and the
# mutex FIFO baseline's, under callgrind: each side runs N and 2N pairs, and
# the difference of the two totals over N is one pair. Writes the figures as
# a benchmark-program JSON file (the instruction count in place of a time),
# which bench/format_results.py reads with the others.
#
#   bench/instructions/count_instructions.sh PROGRAM OUT.json [N]
set -euo pipefail
program=$1
out=$2
pairs=${3:-100000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

total() {  # side pairs -> the program's total of instructions
  valgrind --tool=callgrind --callgrind-out-file="$work/out" "$program" "$1" "$2" \
    2>"$work/log" >/dev/null || { cat "$work/log" >&2; return 1; }
  sed -n 's/^summary: *//p; s/^totals: *//p' "$work/out" | head -1
}

rows=()
for side in library baseline; do
  once=$(total "$side" "$pairs")
  twice=$(total "$side" $((2 * pairs)))
  per=$(python3 -c "print(($twice - $once) / $pairs)")
  name=BM_instructions_put_take_$side
  rows+=("{\"name\": \"$name\", \"run_name\": \"$name\", \"run_type\": \"iteration\", \"iterations\": $pairs, \"real_time\": $per, \"cpu_time\": $per, \"time_unit\": \"ns\", \"instructions\": $per}")
done
{
  echo '{"context": {}, "benchmarks": ['
  (IFS=,; echo "${rows[*]}")
  echo ']}'
} >"$out"
