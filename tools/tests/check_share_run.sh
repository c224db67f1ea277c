#!/usr/bin/env bash
# kzmem32-acquire --share into kzmem32-receive share:NAME, a segment of its
# own for each run:
#   check_share_run.sh ACQUIRE RECEIVE MODE
# MODE clean: the receiver, started first, waits for the segment, takes 200
#   buffers with none lost, repeated or damaged, and ends with status 0; the
#   sender, ended by SIGTERM (143), finds every buffer of its pool back (its
#   audit and its share line), and the segment's name is gone afterwards.
# MODE stats_json: both ends write --stats-json; every line of both files
#   carries a "share" object naming the segment, with the list "filled" and
#   the free set, and the sender's last line counts as many puts on "filled"
#   as its share line says.
set -euo pipefail
acquire=$1
receive=$2
mode=$3
work=$(mktemp -d)
name="kzt-tools-$$-$mode"
trap 'rm -rf "$work"; rm -f "/dev/shm/$name"' EXIT
fail() { echo "FAIL: $*" >&2; echo "--- sender"; cat "$work/sender" 2>/dev/null; echo "--- receiver"; cat "$work/receiver" 2>/dev/null; exit 1; }

json_args=()
receive_json=()
if [ "$mode" = stats_json ]; then
  json_args=(--stats-json "$work/sent.json")
  receive_json=(--stats-json "$work/received.json")
fi
"$receive" "share:$name" --duration 20 --count 200 --buffer-samples 1000 \
    --output "$work/samples.raw" "${receive_json[@]}" >"$work/receiver" 2>&1 &
receiver=$!
"$acquire" --share "$name" --duration 30 --pool 8 --buffer-samples 1000 \
    --rate 200000 --realtime "${json_args[@]}" >"$work/sender" 2>&1 &
sender=$!
receiver_status=0
wait "$receiver" || receiver_status=$?
kill -TERM "$sender"
sender_status=0
wait "$sender" || sender_status=$?
[ "$receiver_status" -eq 0 ] || fail "receiver status $receiver_status"
[ "$sender_status" -eq 143 ] || fail "sender status $sender_status"
grep -q '^received 200 buffers, lost 0, repeated 0, damaged 0$' "$work/receiver" ||
  fail "receiver summary"
grep -Eq 'audit: 8 of 8 buffers accounted for, 0 lost, 0 duplicated' "$work/sender" ||
  fail "sender audit"
grep -Eq "^share: [0-9,]+ buffers .* put on \"$name\"'s list \"filled\"; 8 of 8 buffers back at the end" \
  "$work/sender" || fail "share line"
[ "$(stat -c %s "$work/samples.raw")" -eq $((200 * 1000 * 2)) ] || fail "output size"
[ ! -e "/dev/shm/$name" ] || fail "the segment's name was left behind"

case "$mode" in
  clean) ;;
  stats_json)
    published=$(sed -n 's/^share: \([0-9,]*\) buffers.*/\1/p' "$work/sender" | tr -d ,)
    python3 - "$work/sent.json" "$work/received.json" "$name" "$published" <<'PY' || fail "stats json"
import json, sys

sent, received, name, published = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
for path in (sent, received):
    with open(path) as f:
        lines = [json.loads(text) for text in f]
    assert lines, path + " is empty"
    for line in lines:
        share = line["share"]
        assert share["segment"] == name, share
        assert set(share["lists"]) == {"filled", "free"}, share
        for stats in share["lists"].values():
            assert set(stats) == {"count", "peak_count", "waiting", "appended", "taken",
                                  "found_empty", "waits"}, stats
            assert stats["count"] <= 8, stats
    if path == sent:
        # The last line is written once the run is over, before the segment goes.
        last = lines[-1]["share"]["lists"]["filled"]
        assert last["appended"][0] == published, (last, published)
PY
    ;;
  *) fail "unknown mode $mode" ;;
esac
echo "share tools $mode: ok"
