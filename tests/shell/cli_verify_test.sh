#!/usr/bin/env bash
# The verification code between two real processes, `drovelin send` and `drovelin receive
# --addr`, in a private network namespace with only loopback: both ends print the same code (and
# --json carries it in "peerConnected"), and --verify on either end waits for the user's answer
# on standard input: "no" or no answer at all ends with exit 1 and nothing written, "yes" lets
# the transfer complete.
set -euo pipefail
bin=$1
if [[ $(id -u) -ne 0 ]] || ! command -v unshare >/dev/null; then
  echo "skipped: needs root for a private network namespace"; exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/sub" "$work/home"
head -c 300000 /dev/urandom >"$work/src/data.bin"
echo "a note" >"$work/src/sub/note.txt"

unshare -n bash -s "$bin" "$work" <<'INNER'
set -euo pipefail
bin=$1; work=$2
ip link set lo up
export HOME=$work/home
passed=0; failed=0
check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else echo "FAIL: $name"; failed=$((failed + 1)); fi
}

# run_pair NAME "SEND OPTIONS" SEND_STDIN "RECEIVE OPTIONS" RECEIVE_STDIN: one send and one
# receive into $work/NAME/out; leaves NAME/send.log, NAME/recv.log and the exit codes
# send_rc and recv_rc.
run_pair() {
  local name=$1 send_opts=$2 send_in=$3 recv_opts=$4 recv_in=$5 dir=$work/$1
  mkdir -p "$dir"
  printf '%b' "$send_in" >"$dir/send.in"
  printf '%b' "$recv_in" >"$dir/recv.in"
  # shellcheck disable=SC2086
  "$bin" send $send_opts "$work/src" <"$dir/send.in" >"$dir/send.log" 2>&1 &
  local sender=$! code=""
  for _ in $(seq 1 100); do
    code=$(grep -o '\(Pairing code: \|"pairingCode","data":"\)[0-9]\{6\}' "$dir/send.log" |
      grep -o '[0-9]\{6\}' || true)
    [[ -n "$code" ]] && break
    sleep 0.1
  done
  [[ -n "$code" ]] || { echo "$name: no pairing code"; cat "$dir/send.log"; kill "$sender"; return 1; }
  recv_rc=0
  # shellcheck disable=SC2086
  timeout 60 "$bin" receive "$code" --dir "$dir/out" --addr 127.0.0.1 $recv_opts \
    <"$dir/recv.in" >"$dir/recv.log" 2>&1 || recv_rc=$?
  send_rc=0
  wait "$sender" || send_rc=$?
}

code_line() { grep -o 'Verification code: [0-9]\{4\} [0-9]\{4\}' "$1" | head -1; }
json_code() { grep '"event":"peerConnected"' "$1" | grep -o '"verificationCode":"[0-9]\{4\} [0-9]\{4\}"'; }
nothing_written() { [[ -z $(find "$1" -type f 2>/dev/null) ]]; }
arrived() { diff -r "$work/src" "$1/src" >/dev/null; }
same_nonempty() { [[ -n "$1" && "$1" == "$2" ]]; }

# Plain output: the same "Verification code:" line on both ends.
run_pair plain "" "" "" ""
check "plain: both succeed" [ "$send_rc" = 0 -a "$recv_rc" = 0 ]
check "plain: the same code line on both ends" \
  same_nonempty "$(code_line "$work/plain/send.log")" "$(code_line "$work/plain/recv.log")"
check "plain: the tree arrived" arrived "$work/plain/out"

# --json: the code is a field of the connection event on both ends.
run_pair json "--json" "" "--json" ""
check "json: both succeed" [ "$send_rc" = 0 -a "$recv_rc" = 0 ]
check "json: the same verificationCode on both ends" \
  same_nonempty "$(json_code "$work/json/send.log")" "$(json_code "$work/json/recv.log")"
check "json: stdout holds JSON lines only" bash -c "! grep -v '^{' '$work/json/recv.log'"

# The sender's user says the codes differ, or gives no answer at all.
for case in "sender-no:no\n" "sender-eof:"; do
  name=${case%%:*}
  run_pair "$name" "--verify" "${case#*:}" "" ""
  check "$name: the sender fails" [ "$send_rc" = 1 ]
  check "$name: the receiver fails" [ "$recv_rc" = 1 ]
  check "$name: says why" grep -q "verification code not confirmed" "$work/$name/send.log"
  check "$name: asked with the code it showed" \
    grep -q "Does the other device show the verification code [0-9]\{4\} [0-9]\{4\}?" "$work/$name/send.log"
  check "$name: nothing written" nothing_written "$work/$name/out"
done

# The receiver's user says no: nothing written on its side either.
run_pair receiver-no "" "" "--verify" "n\n"
check "receiver-no: the receiver fails" [ "$recv_rc" = 1 ]
check "receiver-no: the sender fails" [ "$send_rc" = 1 ]
check "receiver-no: says why" grep -q "verification code not confirmed" "$work/receiver-no/recv.log"
check "receiver-no: nothing written" nothing_written "$work/receiver-no/out"

# Both users confirm: the transfer completes.
run_pair both-yes "--verify --json" "yes\n" "--verify" "y\n"
check "both-yes: both succeed" [ "$send_rc" = 0 -a "$recv_rc" = 0 ]
check "both-yes: the tree arrived" arrived "$work/both-yes/out"
check "both-yes: the sender was asked" grep -q '"event":"verificationRequest"' "$work/both-yes/send.log"
check "both-yes: the receiver was asked" grep -q "Does the other device show" "$work/both-yes/recv.log"

if (( failed > 0 )); then
  for f in "$work"/*/*.log; do echo "== $f"; cat "$f"; done
fi
echo "$passed passed, $failed failed"
(( failed == 0 ))
INNER
