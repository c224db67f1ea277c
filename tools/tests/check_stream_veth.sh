#!/usr/bin/env bash
# Across machines, as near as one host gets: two network namespaces joined
# by a veth pair, made here and removed at the end, carry a
# kzmem32-acquire --stream run into kzmem32-receive over TCP with nothing
# lost. Needs root (CAP_NET_ADMIN) and iproute2; without root, or where the
# system lets no namespace be made, it reports itself skipped (status 77),
# and without iproute2 too, saying which package is missing.
#   check_stream_veth.sh ACQUIRE RECEIVE
set -euo pipefail
acquire=$1
receive=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root to make network namespaces"
  exit 77
fi
if ! command -v ip >/dev/null; then
  echo "skipped: the ip command is missing (package iproute2)"
  exit 77
fi
tag=$$
sender_ns=kzs-tx-$tag
receiver_ns=kzs-rx-$tag
work=$(mktemp -d)
cleanup() {
  ip netns del "$sender_ns" 2>/dev/null || true
  ip netns del "$receiver_ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
if ! ip netns add "$sender_ns" 2>/dev/null; then
  echo "skipped: this system does not let us make a network namespace"
  exit 77
fi
ip netns add "$receiver_ns"
# The pair's ends go into one namespace each; the addresses exist nowhere else.
ip link add "kzt$tag" type veth peer name "kzr$tag"
ip link set "kzt$tag" netns "$sender_ns"
ip link set "kzr$tag" netns "$receiver_ns"
ip -n "$sender_ns" addr add 10.231.0.1/24 dev "kzt$tag"
ip -n "$receiver_ns" addr add 10.231.0.2/24 dev "kzr$tag"
for ns in "$sender_ns" "$receiver_ns"; do
  ip -n "$ns" link set lo up
done
ip -n "$sender_ns" link set "kzt$tag" up
ip -n "$receiver_ns" link set "kzr$tag" up

ip netns exec "$sender_ns" "$acquire" --stream tcp://10.231.0.1:5555 --duration 30 --pool 8 \
    --buffer-samples 1000 --rate 200000 --realtime >"$work/sender" 2>&1 &
sender=$!
status=0
ip netns exec "$receiver_ns" "$receive" tcp://10.231.0.1:5555 --count 300 --duration 20 \
    --buffer-samples 1000 >"$work/receiver" 2>&1 || status=$?
kill -TERM "$sender"
sender_status=0
wait "$sender" || sender_status=$?
cat "$work/receiver"
tail -2 "$work/sender"
[ "$status" -eq 0 ] || { echo "FAIL: receiver status $status"; exit 1; }
[ "$sender_status" -eq 143 ] || { echo "FAIL: sender status $sender_status"; cat "$work/sender"; exit 1; }
grep -q '^received 300 buffers, lost 0, repeated 0, damaged 0$' "$work/receiver" ||
  { echo "FAIL: receiver summary"; exit 1; }
grep -q 'audit: 8 of 8 buffers accounted for, 0 lost, 0 duplicated' "$work/sender" ||
  { echo "FAIL: sender audit"; exit 1; }
echo "ok: 300 buffers from one namespace to the other, none lost"
