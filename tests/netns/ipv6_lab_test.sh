#!/usr/bin/env bash
# Two `drovelin` processes and `drovelin-relay` on three lab hosts that have IPv6 only (sender
# h0, receiver h1, relay h2): a tree sent to a typed IPv6 literal, to a host name that has only
# an IPv6 address, and through a relay given as an IPv6 address; the relay listening on "[::]"
# also takes IPv4 and counts the relayed pair.
#
#   ipv6_lab_test.sh DROVELIN DROVELIN_RELAY
set -euo pipefail
drovelin=$1
relayd=$2
source "$(dirname "$0")/lab_script.sh" ipv6
cleanup_paths=("/etc/netns/$lab-h1")
failures=0

# `ip netns exec` puts /etc/netns/<namespace>/hosts in place of /etc/hosts.
on() {
  local host=$1
  shift
  HOME=$work/home$host TMPDIR=$work/tmp$host timeout 120 ip netns exec "$lab-h$host" "$@"
}

check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
    return 0
  fi
  echo "FAILED: $what" >&2
  failures=$((failures + 1))
  return 1
}

# Field KEY of the last event NAME in a JSON-lines file.
field() {
  python3 - "$@" <<'PY'
import json, sys
path, name, key = sys.argv[1:4]
value = None
for line in open(path, encoding="utf-8", errors="replace"):
    try:
        ev = json.loads(line[line.find("{"):])
    except ValueError:
        continue
    if ev.get("event") == name:
        value = ev["data"].get(key) if isinstance(ev["data"], dict) else ev["data"]
print("" if value is None else json.dumps(value) if not isinstance(value, str) else value)
PY
}

digest() { (cd "$1" && find . -type f -print0 | xargs -0 -r sha256sum | sort); }

# Sends $src from h0, receives on h1 with the given arguments into $work/$1/out.
transfer() {
  local run=$work/$1 code=""
  shift
  mkdir -p "$run"
  HOME=$work/home0 TMPDIR=$work/tmp0 timeout 120 ip netns exec "$lab-h0" \
    "$drovelin" send --json "$src" >"$run/send.jsonl" 2>"$run/send.err" &
  local sender=$!
  pids+=("$sender")
  for _ in $(seq 1 200); do
    code=$(grep -o '"event":"pairingCode","data":"[0-9]*"' "$run/send.jsonl" | grep -o '[0-9]\{6\}' || true)
    [[ -n $code ]] && break
    sleep 0.05
  done
  [[ -n $code ]] || { cat "$run/send.jsonl" "$run/send.err" >&2; return 1; }
  on 1 "$drovelin" receive "$code" --json --dir "$run/out" "$@" >"$run/recv.jsonl" 2>"$run/recv.err" || true
  wait "$sender" || true
}

received() {
  local run=$work/$1
  [[ $(field "$run/recv.jsonl" transferResult success) == true &&
    $(field "$run/send.jsonl" transferResult success) == true &&
    "$(digest "$src")" == "$(digest "$run/out/$(basename "$src")")" ]]
}

via() {
  local got
  got=$(field "$work/$1/recv.jsonl" connectionMode address)
  [[ $got == "$2" ]] || { echo "   connected via $got" >&2; return 1; }
}

lab up "$lab" 3
for h in 0 1 2; do lab ipv6-only "$lab" "$h"; done
sender_ip=$(lab ip6 "$lab" 0)
relay_addr="[$(lab ip6 "$lab" 2)]:23100"
mkdir -p "/etc/netns/$lab-h1"
printf '127.0.0.1 localhost\n::1 localhost\n%s sender.lab.test\n' "$sender_ip" >"/etc/netns/$lab-h1/hosts"
for h in 0 1; do
  mkdir -p "$work/home$h/.drovelin" "$work/tmp$h"
  printf '{"relays": ["%s"]}\n' "$relay_addr" >"$work/home$h/.drovelin/config.json"
done
ip netns exec "$lab-h2" "$relayd" --listen "[::]:23100" --metrics "[::1]:9464" \
  >"$work/relay.out" 2>"$work/relay.log" &
pids+=("$!")
for _ in $(seq 1 100); do grep -q '^metrics on' "$work/relay.out" && break; sleep 0.05; done

src=$work/tree
mkdir -p "$src/a/b" "$src/empty"
head -c $((6 << 20)) /dev/urandom >"$src/a/blob.bin"
for f in $(seq 1 50); do echo "note $f" >"$src/a/b/n$f.txt"; done

check "no host has an IPv4 address" \
  bash -c "! ip netns exec $lab-h0 ip -4 -o addr show dev eth0 | grep -q inet"

echo "== typed IPv6 literal, without and with brackets"
transfer literal --addr "$sender_ip"
check "literal: received" received literal &&
  check "literal: dialled the literal" via literal "tcp://[$sender_ip]:23000" || true
transfer bracketed --addr "[$sender_ip]:23000"
check "bracketed: received" received bracketed

echo "== typed host name with only an IPv6 address"
transfer name --addr sender.lab.test
check "host name: received" received name

echo "== through the relay at $relay_addr; h0 and h1 refuse each other's TCP"
ip netns exec "$lab-h0" nft add table inet lab
ip netns exec "$lab-h0" nft 'add chain inet lab input { type filter hook input priority 0; policy accept; }'
ip netns exec "$lab-h0" nft add rule inet lab input ip6 saddr "$(lab ip6 "$lab" 1)" meta l4proto tcp reject with tcp reset
transfer relay
check "relay: received" received relay && check "relay: through the relay" via relay "$relay_addr" || true

metrics=$(ip netns exec "$lab-h2" python3 -c '
import urllib.request
print(urllib.request.urlopen("http://[::1]:9464/metrics", timeout=10).read().decode())')
check "relay: counted one pair" grep -qx 'drovelin_relay_pairs_total 1' <<<"$metrics"
check "relay: counted its bytes" grep -qE '^drovelin_relay_bytes_forwarded_total [0-9]{7,}$' <<<"$metrics"
check "relay on [::] takes IPv4 too" ip netns exec "$lab-h2" python3 -c '
import socket
socket.create_connection(("127.0.0.1", 23100), timeout=10).close()'

if ((failures > 0)); then
  for f in "$work"/*/*.jsonl "$work"/*/*.err "$work/relay.log"; do echo "--- $f"; tail -n 8 "$f"; done >&2
fi
echo "$failures failed"
((failures == 0))
