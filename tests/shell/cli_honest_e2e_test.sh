#!/usr/bin/env bash
# `drovelin send` and `drovelin receive` as two processes that must not report success for a
# file that was not placed: a source that shrinks after the scan, and a save folder that fills
# up (the receiver's reason reaches the sender); and a code that no sender offers. Private
# network and mount namespaces.
set -uo pipefail
bin=$1
if [[ $(id -u) -ne 0 ]] || ! command -v unshare >/dev/null; then
  echo "skipped: needs root for private namespaces"; exit 0
fi
work=$(mktemp -d)
trap 'umount "$work/full" 2>/dev/null; rm -rf "$work"' EXIT

unshare -n -m bash -s "$bin" "$work" <<'INNER'
set -uo pipefail
bin=$1; work=$2
ip link set lo up
export HOME=$work/home
mkdir -p "$HOME"
passed=0 failed=0
check() {  # name, then a command that must succeed
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name"; fi
}

# Starts a sender of $1 in $2, waits for its code, runs `change`, then receives into $3.
# Leaves the exit statuses in send_rc / recv_rc.
run() {
  local src=$1 run=$2 dest=$3 change=$4
  mkdir -p "$run"
  "$bin" send "$src" >"$run/send.log" 2>&1 &
  local sender=$! code=""
  for _ in $(seq 1 100); do
    code=$(grep -o "Pairing code: [0-9]\{6\}" "$run/send.log" | grep -o "[0-9]\{6\}" || true)
    [[ -n "$code" ]] && break
    sleep 0.1
  done
  $change
  "$bin" receive "$code" --dir "$dest" --addr 127.0.0.1 >"$run/recv.log" 2>&1
  recv_rc=$?
  wait "$sender"
  send_rc=$?
}

# A file that became shorter after the scan: both ends fail and name it; the others arrive.
mkdir -p "$work/s1/src"
head -c 3000000 /dev/urandom >"$work/s1/src/big.bin"
head -c 2000000 /dev/urandom >"$work/s1/src/other.bin"
shrink() { truncate -s 1000000 "$work/s1/src/big.bin"; }
run "$work/s1/src" "$work/s1" "$work/s1/out" shrink
check "shrunk: receiver exits 1" test "$recv_rc" -eq 1
check "shrunk: sender exits 1" test "$send_rc" -eq 1
check "shrunk: receiver names it" grep -q "1 of 2 files not placed (first: src/big.bin: received" "$work/s1/recv.log"
check "shrunk: sender names it" grep -q "1 of 2 files not placed (first: src/big.bin: shorter than when scanned" "$work/s1/send.log"
check "shrunk: not placed" test ! -e "$work/s1/out/src/big.bin"
check "shrunk: the other file arrived" cmp -s "$work/s1/src/other.bin" "$work/s1/out/src/other.bin"

# A save folder that fills up: the receiver stops and the sender shows the receiver's reason.
mkdir -p "$work/s2/src" "$work/full"
mount -t tmpfs -o size=1m tmpfs "$work/full"
head -c 3000000 /dev/urandom >"$work/s2/src/big.bin"
run "$work/s2/src" "$work/s2" "$work/full" true
check "full disk: receiver exits 1" test "$recv_rc" -eq 1
check "full disk: sender exits 1" test "$send_rc" -eq 1
check "full disk: receiver says why" grep -q "no space left on $work/full" "$work/s2/recv.log"
check "full disk: the sender shows the receiver's reason" grep -q "receiver error: .*no space left on $work/full" "$work/s2/send.log"
check "full disk: not placed" test ! -e "$work/full/src/big.bin"
umount "$work/full"

# A code that no sender offers: one short line saying so and exit 1; nobody "cancelled". The
# connector's own words appear only with --verbose.
"$bin" receive 123456 --dir "$work/s3" --addr 127.0.0.1 >"$work/s3.out" 2>"$work/s3.err"
s3_rc=$?
"$bin" receive 123456 --verbose --dir "$work/s3" --addr 127.0.0.1 >/dev/null 2>"$work/s3v.err"
s3v_rc=$?
check "no sender: exit 1" test "$s3_rc" -eq 1
check "no sender: says so" grep -qx "No sender with this code was found on the network. Check the code and that the sender is still waiting." "$work/s3.err"
check "no sender: no cancel" bash -c "! grep -qi cancel '$work/s3.err' '$work/s3.out'"
check "no sender: no raw chain" bash -c "! grep -q 'connection failed' '$work/s3.err'"
check "no sender, verbose: exit 1" test "$s3v_rc" -eq 1
check "no sender, verbose: the details follow" grep -q "^Details: .*connection failed" "$work/s3v.err"
check "no sender: nothing written" test ! -e "$work/s3/src"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
INNER
