#!/usr/bin/env bash
# Two drovelin processes, `send` and `receive --addr`, in a private network namespace with
# only loopback: the tree must arrive byte for byte.
set -euo pipefail
bin=$1
if [[ $(id -u) -ne 0 ]] || ! command -v unshare >/dev/null; then
  echo "skipped: needs root for a private network namespace"; exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/sub/empty" "$work/out" "$work/home"
head -c 3000000 /dev/urandom >"$work/src/big.bin"
for i in $(seq 1 200); do echo "file $i" >"$work/src/sub/f$i.txt"; done
: >"$work/src/zero.txt"

unshare -n bash -s "$bin" "$work" <<'INNER'
set -euo pipefail
bin=$1; work=$2
ip link set lo up
export HOME=$work/home
"$bin" send "$work/src" >"$work/send.log" 2>&1 &
sender=$!
code=""
for _ in $(seq 1 100); do
  code=$(grep -o "Pairing code: [0-9]\{6\}" "$work/send.log" | grep -o "[0-9]\{6\}" || true)
  [[ -n "$code" ]] && break
  sleep 0.1
done
[[ -n "$code" ]] || { echo "no pairing code"; cat "$work/send.log"; exit 1; }
"$bin" receive "$code" --strict --dir "$work/out" --addr 127.0.0.1 --json >"$work/recv.jsonl"
wait "$sender"
INNER

diff -r "$work/src" "$work/out/src"
grep -q '"event":"transferResult","data":{.*"success":true' "$work/recv.jsonl"
grep -q "Done: 202 files transferred" "$work/send.log"
# Both ends name the other device and the proof of the pairing code.
grep -q '"event":"peerConnected","data":{.*"codeProof":"pairing code proven"' "$work/recv.jsonl"
grep -q "Peer device: [A-Z2-7-]\{63\} (pairing code proven)" "$work/send.log"
echo "1 passed, 0 failed"
