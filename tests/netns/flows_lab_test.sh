#!/usr/bin/env bash
# Two real `drovelin` processes and `drovelin-relay` on three lab hosts (sender h0, receiver h1,
# relay h2): a mixed tree found by pairing code over the LAN, by a typed address, through the
# relay only, a cancel mid-file from either side followed by a resuming send, and an accepted
# invitation. Prints the time to connect of each path and the LAN throughput.
#
#   flows_lab_test.sh DROVELIN DROVELIN_RELAY
set -euo pipefail
drovelin=$1
relayd=$2
source "$(dirname "$0")/lab_script.sh" flows
failures=0
passed=0

# --- helpers -------------------------------------------------------------------------------------

# Runs a command on a lab host with that host's own home (certificate, config) and temp folder.
on() {
  local host=$1
  shift
  HOME=$work/home$host TMPDIR=$work/tmp$host timeout 120 ip netns exec "$lab-h$host" "$@"
}

# Starts a command on a host in the background, output to FILE; sets bg_pid. SIGINT is left to
# the command as in a terminal (a script's background jobs ignore it otherwise).
start_on() {
  local host=$1 out=$2
  shift 2
  HOME=$work/home$host TMPDIR=$work/tmp$host timeout 120 ip netns exec "$lab-h$host" \
    env --default-signal=INT "$@" >"$out" 2>"$out.err" &
  bg_pid=$!
  pids+=("$bg_pid")
}

# Sends signal SIG to the program that start_on started as PID (the child of its timeout).
signal_program() { kill -s "$1" "$(pgrep -P "$2")"; }

# Prefixes each line with the time it arrived (seconds since the epoch).
stamp() {
  local line
  while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done
}

# Field KEY of the last event NAME in a JSON-lines file (lines may carry a time stamp first).
field() {
  python3 - "$@" <<'PY'
import json, sys
path, name, key = sys.argv[1:4]
value = None
for line in open(path, encoding="utf-8", errors="replace"):
    line = line[line.find("{"):]
    try:
        ev = json.loads(line)
    except ValueError:
        continue
    if ev.get("event") == name:
        data = ev["data"]
        value = data.get(key) if isinstance(data, dict) else data
print("" if value is None else json.dumps(value) if not isinstance(value, str) else value)
PY
}

# Seconds from T0 to the stamped line of event NAME in FILE.
seconds_to() {
  local t
  t=$(grep -m1 "\"event\":\"$3\"" "$2" | cut -d' ' -f1)
  [[ -n $t ]] && python3 -c "print(f'{$t - $1:.3f}')"
}

# Starts `send --json` of SRC... (and the text) on h0 into $run/send.jsonl; sets sender (its
# pid) and code (its pairing code, once shown).
start_sender() {
  mkdir -p "$run"
  start_on 0 "$run/send.jsonl" "$drovelin" send --json --text "$text" "$@"
  sender=$bg_pid
  code=""
  for _ in $(seq 1 200); do
    code=$(grep -o '"event":"pairingCode","data":"[0-9]*"' "$run/send.jsonl" | grep -o '[0-9]\{6\}' || true)
    [[ -n $code ]] && return 0
    sleep 0.05
  done
  cat "$run/send.jsonl" "$run/send.jsonl.err" >&2
  return 1
}

# Every folder and file under DIR with its content hash, one sorted line each.
digest() {
  (
    cd "$1"
    find . -mindepth 1 -type d -printf 'dir %p\n'
    find . -type f -print0 | xargs -0 -r sha256sum
  ) | sort
}

check() {
  local what=$1
  shift
  if "$@"; then return 0; fi
  echo "FAILED: $what" >&2
  failures=$((failures + 1))
  return 1
}

same_tree() { [[ "$(digest "$1")" == "$(digest "$2")" ]]; }
succeeded() { [[ $(field "$1" transferResult success) == true ]]; }
peer_cancelled() { [[ $(field "$1" transferResult peerCancelled) == true ]]; }
was_cancelled() { grep -q '"event":"state","data":"cancelled"' "$1"; }
resumed() { grep -q '续传' "$1"; }

# Sends SRC... from h0 with `send --json`, receives on h1 with the given receive arguments into
# DEST; leaves send.jsonl / recv.jsonl in $run and prints nothing.
transfer() {
  run=$1 dest=$2
  shift 2
  local receive_args=() sources=()
  while [[ $1 != -- ]]; do receive_args+=("$1"); shift; done
  shift
  sources=("$@")
  start_sender "${sources[@]}" || return 1
  t0=$EPOCHREALTIME
  on 1 "$drovelin" receive "$code" --json --dir "$dest" "${receive_args[@]}" 2>"$run/recv.err" |
    stamp >"$run/recv.jsonl" || true
  wait "$sender" || true
}

# The sender's direct listening port, from its log.
listen_port() { grep -o 'Direct listening port: [0-9]*' "$1/send.jsonl" | grep -o '[0-9]*$'; }

report_run() {
  local name=$1 connect mode address
  connect=$(seconds_to "$t0" "$run/recv.jsonl" peerConnected || true)
  mode=$(field "$run/recv.jsonl" connectionMode mode)
  address=$(field "$run/recv.jsonl" connectionMode address)
  printf '%-14s connect %6ss  mode %-9s via %s\n' "$name" "${connect:-?}" "$mode" "$address"
}

# The received tree matches the sent one, and the text arrived as its own file (below the
# folder the sources have in common).
landed() {
  local dest=$1 src=$2 note
  note=$(find "$dest" -name 'clipboard_*.txt' | head -n1)
  same_tree "$src" "$dest/$(basename "$src")" && [[ -n $note && $(cat "$note") == "$text" ]]
}

# --- the lab ---------------------------------------------------------------------------------------

lab up "$lab" 3
sender_ip=$(lab ip "$lab" 0)
receiver_ip=$(lab ip "$lab" 1)
relay_addr="$(lab ip "$lab" 2):23100"
for h in 0 1; do
  mkdir -p "$work/home$h/.drovelin" "$work/tmp$h"
  printf '{"relays": ["%s"]}\n' "$relay_addr" >"$work/home$h/.drovelin/config.json"
done
ip netns exec "$lab-h2" "$relayd" --listen "$relay_addr" >"$work/relay.log" 2>&1 &
pids+=("$!")
text="Meeting moved to 15:00 — room 4 ✓"

# The mixed tree: one 300 MiB file, 2,000 small files in folders, empty folders.
big=$work/big
mkdir -p "$big/media" "$big/empty/nested" "$big/empty2"
head -c $((300 << 20)) /dev/urandom >"$big/media/video.bin"
for d in $(seq 1 20); do
  mkdir -p "$big/notes/d$d"
  for f in $(seq 1 100); do
    head -c $(((d * 131 + f * 17) % 4000)) /dev/urandom >"$big/notes/d$d/n$f.txt"
  done
done
# A smaller tree for the other paths.
small=$work/small
mkdir -p "$small/a/b" "$small/empty"
head -c $((24 << 20)) /dev/urandom >"$small/a/archive.bin"
for f in $(seq 1 200); do echo "line $f" >"$small/a/b/f$f.txt"; done

echo "== (1) LAN, found by pairing code: $(du -sh "$big" | cut -f1), $(find "$big" -type f | wc -l) files"
transfer "$work/r1" "$work/out1" -- "$big"
report_run "LAN" "$work/r1"
bytes=$(field "$work/r1/recv.jsonl" transferResult bytesTransferred)
ms=$(field "$work/r1/recv.jsonl" transferResult durationMs)
[[ -n $bytes && -n $ms ]] && python3 -c "print(f'               throughput {$bytes / 1048576 / max($ms, 1) * 1000:.1f} MiB/s ({$bytes} bytes in {$ms} ms)')"
check "LAN: receiver succeeds" succeeded "$work/r1/recv.jsonl" &&
  check "LAN: sender succeeds" succeeded "$work/r1/send.jsonl" &&
  check "LAN: mode" [ "$(field "$work/r1/recv.jsonl" connectionMode mode)" == LAN ] &&
  check "LAN: trees identical" landed "$work/out1" "$big" && passed=$((passed + 1))
rm -rf "$work/out1" "$big"  # the disk may be small

echo "== (2) typed address, multicast dropped"
lab drop-multicast "$lab" on
transfer "$work/r2" "$work/out2" --addr "$sender_ip" -- "$small"
lab drop-multicast "$lab" off
report_run "typed address" "$work/r2"
check "typed address: succeeds" succeeded "$work/r2/recv.jsonl" &&
  check "typed address: reached $sender_ip" [ "$(field "$work/r2/recv.jsonl" connectionMode address)" == "tcp://$sender_ip:$(listen_port "$work/r2")" ] &&
  check "typed address: trees identical" landed "$work/out2" "$small" && passed=$((passed + 1))

echo "== (3) relay only: h0 and h1 refuse each other's TCP"
lab block-peer "$lab" 0 "$receiver_ip"
transfer "$work/r3" "$work/out3" -- "$small"
report_run "relay" "$work/r3"
check "relay: succeeds" succeeded "$work/r3/recv.jsonl" &&
  check "relay: mode" [ "$(field "$work/r3/recv.jsonl" connectionMode mode)" == LAN-relay ] &&
  check "relay: through $relay_addr" [ "$(field "$work/r3/recv.jsonl" connectionMode address)" == "$relay_addr" ] &&
  check "relay: trees identical" landed "$work/out3" "$small" && passed=$((passed + 1))
"$here/lab.sh" exec "$lab" 0 nft delete table inet lab

# (4) Cancels mid-file. The sender is slowed so the big file is surely in flight.
lab shape "$lab" 0 400mbit
mid=$work/mid
mkdir -p "$mid/x"
head -c $((96 << 20)) /dev/urandom >"$mid/x/large.bin"
for f in $(seq 1 50); do echo "small $f" >"$mid/x/s$f.txt"; done

# Starts a send of $mid and a receive into DEST; when the receiver has between 16 MiB and the
# whole of the large file, interrupts the side named by WHO: the sender with Ctrl-C (SIGINT), the
# receiver with SIGTERM.
cancel_mid_file() {
  local who=$1 dest=$2 receiver got=0
  run=$3
  start_sender "$mid" || return 1
  start_on 1 "$run/recv.jsonl" "$drovelin" receive "$code" --json --dir "$dest"
  receiver=$bg_pid
  for _ in $(seq 1 600); do
    got=$(grep 'large\.bin' "$run/recv.jsonl" | grep -o '"currentBytes":[0-9]*' | tail -n1 | grep -o '[0-9]*' || true)
    [[ ${got:-0} -gt $((16 << 20)) ]] && break
    sleep 0.02
  done
  if [[ $who == sender ]]; then signal_program INT "$sender"; else signal_program TERM "$receiver"; fi
  wait "$sender" || true
  wait "$receiver" || true
  echo "   interrupted the $who at $((${got:-0} >> 20)) MiB of 96 MiB"
  [[ ${got:-0} -gt 0 && ${got:-0} -lt $((96 << 20)) ]]
}

for who in sender receiver; do
  echo "== (4) cancel mid-file from the $who, then send again"
  dest=$work/out4-$who
  other=$([[ $who == sender ]] && echo recv || echo send)
  self=$([[ $who == sender ]] && echo send || echo recv)
  check "cancel from $who: mid-file" cancel_mid_file "$who" "$dest" "$work/r4-$who" &&
    check "cancel from $who: it reports cancelled" was_cancelled "$work/r4-$who/$self.jsonl" &&
    check "cancel from $who: the other end reports the peer's cancel" peer_cancelled "$work/r4-$who/$other.jsonl" &&
    check "cancel from $who: partial kept" test -f "$dest/mid/x/large.bin.partial" || true
  transfer "$work/r4-$who-again" "$dest" -- "$mid"
  check "resume after $who cancel: succeeds" succeeded "$work/r4-$who-again/recv.jsonl" &&
    check "resume after $who cancel: resumed" resumed "$work/r4-$who-again/recv.jsonl" &&
    check "resume after $who cancel: trees identical" same_tree "$mid" "$dest/mid" &&
    check "resume after $who cancel: no partial left" bash -c "! find '$dest' -name '*.partial' | grep -q ." &&
    passed=$((passed + 1))
done
lab exec "$lab" 0 tc qdisc del dev eth0 root

echo "== (5) invitation: h1 waits, h0 invites, h1 accepts"
mkdir -p "$work/r5"
HOME=$work/home1 TMPDIR=$work/tmp1 timeout 120 ip netns exec "$lab-h1" \
  "$drovelin" receive --wait --json --dir "$work/out5" >"$work/r5/recv.jsonl" 2>"$work/r5/recv.err" < <(echo y) &
receiver=$!
pids+=("$receiver")
for _ in $(seq 1 100); do grep -q "Waiting for a nearby sender" "$work/r5/recv.jsonl" && break; sleep 0.05; done
on 0 "$drovelin" send --json --invite "$small" >"$work/r5/send.jsonl" 2>"$work/r5/send.err" || true
wait "$receiver" || true
check "invitation: asked" grep -q "Invitation from .*: 201 files" "$work/r5/recv.jsonl" &&
  check "invitation: sender invited" grep -q "Inviting " "$work/r5/send.err" &&
  check "invitation: received" succeeded "$work/r5/recv.jsonl" &&
  check "invitation: trees identical" same_tree "$small" "$work/out5/small" && passed=$((passed + 1))

if ((failures > 0)); then
  for f in "$work"/r*/*; do echo "--- $f"; tail -n 8 "$f"; done >&2
fi
echo "$passed passed, $failures failed"
((failures == 0))
