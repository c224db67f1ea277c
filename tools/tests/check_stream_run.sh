#!/usr/bin/env bash
# kzmem32-acquire --stream into kzmem32-receive over ipc in a fresh folder:
#   check_stream_run.sh ACQUIRE RECEIVE MODE
# MODE clean: both end with status 0, the receiver names every buffer
#   received and none lost, repeated or damaged, the sender's audit is clean
#   and its stream line says every buffer in flight came back.
# MODE signal: the receiver, started without a duration, ends cleanly on
#   SIGTERM after the sender has finished, with status 0.
# MODE curve: a sender that admits one key; a receiver with another key gets
#   nothing and is counted, the admitted one gets every buffer.
# MODE stats_json: both ends write --stats-json; every line of both files is
#   a JSON object with the time, the lists, the memory and a "stream" object
#   of every field of the stream's statistics, and the last lines' counts
#   agree with the summaries.
# MODE nothing: a receiver that gets no buffer in its --duration says why on
#   stderr and ends with status 3: first with no sender at all, then
#   connected to a sender whose first buffer is not due within the run.
# MODE late: the receiver joins a running sender's second half; the
#   sender's own numbering then shows the first half as lost: status 1.
set -euo pipefail
acquire=$1
receive=$2
mode=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
endpoint="ipc://$work/stream"
fail() { echo "FAIL: $*" >&2; echo "--- sender"; cat "$work/sender" 2>/dev/null; echo "--- receiver"; cat "$work/receiver" 2>/dev/null; exit 1; }

case "$mode" in
  clean)
    "$receive" "$endpoint" --duration 20 --count 200 --buffer-samples 1000 \
        --output "$work/samples.raw" --plot "$work/last.svg" >"$work/receiver" 2>&1 &
    receiver=$!
    "$acquire" --stream "$endpoint" --duration 30 --pool 8 --buffer-samples 1000 \
        --rate 200000 --realtime >"$work/sender" 2>&1 &
    sender=$!
    receiver_status=0
    wait "$receiver" || receiver_status=$?
    kill -TERM "$sender"
    sender_status=0
    wait "$sender" || sender_status=$?
    [ "$receiver_status" -eq 0 ] || fail "receiver status $receiver_status"
    # Ended by SIGTERM: 143 for a clean run.
    [ "$sender_status" -eq 143 ] || fail "sender status $sender_status"
    grep -q '^received 200 buffers, lost 0, repeated 0, damaged 0$' "$work/receiver" ||
      fail "receiver summary"
    grep -Eq 'audit: 8 of 8 buffers accounted for, 0 lost, 0 duplicated' "$work/sender" ||
      fail "sender audit"
    # How many were sent beyond the 200 received depends on how far the
    # receiver had read ahead when it ended.
    grep -Eq '^stream: [0-9,]+ buffers .* in flight then, all back at close' "$work/sender" || fail "stream line"
    [ "$(stat -c %s "$work/samples.raw")" -eq $((200 * 1000 * 2)) ] || fail "output size"
    grep -q '<svg' "$work/last.svg" || fail "plot"
    ;;
  stats_json)
    # 300 buffers at 200 a second: a line at the first second and a last one.
    "$receive" "$endpoint" --duration 20 --count 300 --buffer-samples 1000 \
        --stats-json "$work/received.json" >"$work/receiver" 2>&1 &
    receiver=$!
    "$acquire" --stream "$endpoint" --duration 30 --pool 8 --buffer-samples 1000 \
        --rate 200000 --realtime --stats-json "$work/sent.json" >"$work/sender" 2>&1 &
    sender=$!
    receiver_status=0
    wait "$receiver" || receiver_status=$?
    kill -TERM "$sender"
    sender_status=0
    wait "$sender" || sender_status=$?
    [ "$receiver_status" -eq 0 ] || fail "receiver status $receiver_status"
    [ "$sender_status" -eq 143 ] || fail "sender status $sender_status"
    grep -q '^received 300 buffers, lost 0, repeated 0, damaged 0$' "$work/receiver" ||
      fail "receiver summary"
    sent=$(sed -nE 's/^stream: ([0-9,]+) buffers .*/\1/p' "$work/sender" | tr -d ,)
    [ -n "$sent" ] || fail "no stream line"
    python3 - "$work/sent.json" "$work/received.json" "$sent" 300 1000 <<'PY' || fail "stats json"
import json, sys
sent_file, received_file, sent, received, samples = sys.argv[1:3] + [int(a) for a in sys.argv[3:]]
fields = ["buffers_sent", "bytes_sent", "buffers_received", "bytes_received", "in_flight",
          "in_flight_bytes", "returned", "return_failed", "refused_malformed", "refused_version",
          "refused_too_large", "lost", "repeated", "peers_connected", "peers_rejected",
          "peers_lost"]
def last_line(path):
    with open(path) as f:
        lines = f.read().splitlines()
    if len(lines) < 2:
        sys.exit(f"{path}: {len(lines)} lines, expected one a second and one at the end")
    previous = -1.0
    for text in lines:
        line = json.loads(text)
        if set(line) != {"time", "lists", "memory", "stream"}:
            sys.exit(f"{path}: keys {sorted(line)}")
        if not line["time"] > previous:
            sys.exit(f"{path}: time {line['time']} after {previous}")
        previous = line["time"]
        if set(line["lists"]) != {"empty/acquire", "filled/acquire"}:
            sys.exit(f"{path}: lists {sorted(line['lists'])}")
        stream = line["stream"]
        if list(stream) != fields or not all(type(v) is int and v >= 0 for v in stream.values()):
            sys.exit(f"{path}: stream object {stream}")
    return line["stream"]
out = last_line(sent_file)
into = last_line(received_file)
checks = [
    ("sent as the summary says", out["buffers_sent"] == sent),
    ("sent at least what was received", out["buffers_sent"] >= received > 0),
    ("sent bytes", out["bytes_sent"] == sent * samples * 2),
    ("nothing received by the sender", out["buffers_received"] == 0),
    ("every return taken", out["return_failed"] == 0),
    ("received as the summary says", into["buffers_received"] == received),
    ("received bytes", into["bytes_received"] == received * samples * 2),
    ("nothing sent by the receiver", into["buffers_sent"] == 0),
    ("nothing lost or refused", into["lost"] + into["repeated"] + into["refused_malformed"] +
                                into["refused_version"] + into["refused_too_large"] == 0),
]
failed = [name for name, ok in checks if not ok]
if failed:
    sys.exit(f"{failed}: sent {out}, received {into}")
PY
    ;;
  signal)
    "$receive" "$endpoint" --buffer-samples 500 >"$work/receiver" 2>&1 &
    receiver=$!
    "$acquire" --stream "$endpoint" --duration 0.5 --pool 4 --buffer-samples 500 \
        >"$work/sender" 2>&1 || fail "sender status $?"
    sleep 0.3
    kill -TERM "$receiver"
    status=0
    wait "$receiver" || status=$?
    [ "$status" -eq 0 ] || fail "receiver status $status"
    grep -q 'ended by SIGTERM' "$work/receiver" || fail "no word of the signal"
    grep -Eq '^received [1-9][0-9]* buffers, lost 0, repeated 0, damaged 0$' "$work/receiver" ||
      fail "receiver summary"
    ;;
  nothing)
    status=0
    "$receive" "ipc://$work/nobody" --duration 0.3 >"$work/receiver" 2>"$work/receiver.err" ||
      status=$?
    [ "$status" -eq 3 ] || fail "receiver with no sender: status $status, expected 3"
    grep -q '^received 0 buffers, lost 0, repeated 0, damaged 0$' "$work/receiver" ||
      fail "receiver summary with no sender"
    grep -Eq '^kzmem32-receive: nothing received from ipc://[^ ]+ in [0-9.]+ s: no peer connected$' \
      "$work/receiver.err" || fail "no word that no peer connected: $(cat "$work/receiver.err")"
    # One sample a second in buffers of 100,000: connected, but nothing due.
    "$acquire" --stream "$endpoint" --duration 30 --pool 2 --buffer-samples 100000 \
        --rate 1 --realtime >"$work/sender" 2>&1 &
    sender=$!
    # The sender's socket exists once it is bound.
    until [ -S "$work/stream" ]; do
      kill -0 "$sender" 2>/dev/null || fail "the sender ended before it bound"
      sleep 0.01
    done
    status=0
    "$receive" "$endpoint" --duration 0.5 --quiet --buffer-samples 100000 >"$work/receiver" \
        2>"$work/receiver.err" || status=$?
    kill -TERM "$sender"
    wait "$sender" || true
    [ "$status" -eq 3 ] || fail "receiver of an idle sender: status $status, expected 3"
    grep -q ': a peer connected, but no buffer arrived from it$' "$work/receiver.err" ||
      fail "no word that nothing arrived: $(cat "$work/receiver.err")"
    ;;
  late)
    "$acquire" --stream "$endpoint" --duration 30 --pool 4 --buffer-samples 500 \
        --rate 100000 --realtime >"$work/sender" 2>&1 &
    sender=$!
    # The sender waits for a receiver; the first one takes 20 buffers and
    # leaves, the second one starts at the sender's 21st or later.
    "$receive" "$endpoint" --count 20 --duration 20 --buffer-samples 500 >"$work/first" 2>&1 ||
      fail "first receiver status $?"
    status=0
    "$receive" "$endpoint" --count 20 --duration 20 --buffer-samples 500 >"$work/receiver" 2>&1 || status=$?
    kill -TERM "$sender"
    wait "$sender" || true
    [ "$status" -eq 1 ] || fail "second receiver status $status, expected 1"
    grep -Eq '^received 20 buffers, lost [1-9][0-9]*, repeated 0, damaged 0$' "$work/receiver" ||
      fail "second receiver summary"
    grep -Eq 'audit: 4 of 4 buffers accounted for, 0 lost, 0 duplicated' "$work/sender" ||
      fail "sender audit after a receiver left"
    ;;
  curve)
    "$receive" --curve-keygen "$work/server" >/dev/null
    "$receive" --curve-keygen "$work/client" >/dev/null
    "$receive" --curve-keygen "$work/stranger" >/dev/null
    [ "$(stat -c %a "$work/client.key")" = 600 ] || fail "secret key file readable by others"
    "$acquire" --stream "$endpoint" --duration 30 --pool 4 --buffer-samples 500 \
        --rate 100000 --realtime --curve-secret-file "$work/server.key" \
        --curve-allow "$work/client.pub" >"$work/sender" 2>&1 &
    sender=$!
    server_key=$(cat "$work/server.pub")
    status=0
    "$receive" "$endpoint" --duration 1.5 --buffer-samples 500 --curve-server-key "$server_key" \
        --curve-secret-file "$work/stranger.key" >"$work/stranger" 2>&1 || status=$?
    "$receive" "$endpoint" --count 20 --duration 20 --buffer-samples 500 \
        --curve-server-key "$server_key" --curve-secret-file "$work/client.key" \
        >"$work/receiver" 2>&1 || fail "allowed receiver status $?"
    kill -TERM "$sender"
    wait "$sender" || true
    [ "$status" -eq 3 ] || fail "refused receiver status $status, expected 3"
    grep -q '^received 0 buffers, lost 0' "$work/stranger" || fail "the stranger received"
    grep -q 'security handshake failed .*: the sender did not admit this receiver' "$work/stranger" ||
      fail "the stranger does not say it was refused"
    grep -Eq '^received 20 buffers, lost 0, repeated 0, damaged 0$' "$work/receiver" ||
      fail "allowed receiver summary"
    grep -Eq '[1-9][0-9]* peers? refused' "$work/sender" || fail "refused peer not counted"
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
echo "ok: $mode"
