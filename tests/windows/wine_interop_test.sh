#!/usr/bin/env bash
# drovelin.exe under Wine and the Linux drovelin send to each other over loopback inside a
# private network namespace: a large file, many small files (sent in batches), names with
# spaces and non-ASCII letters, and a receive killed mid-file that the next run resumes.
# Every file must arrive byte for byte with its modification time. Prints how long each
# direction took.
#
#   wine_interop_test.sh DROVELIN_EXE DROVELIN
set -euo pipefail
exe=$(realpath "$1")
linux=$(realpath "$2")
if [[ $(id -u) -ne 0 ]] || ! command -v unshare >/dev/null; then
  echo "skipped: needs root for a private network namespace"; exit 0
fi
export WINEPREFIX=${WINEPREFIX:-$HOME/.cache/drovelin/wine-prefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wine=/usr/lib/wine/wine64

large_mib=${LARGE_MIB:-64}
small_files=${SMALL_FILES:-300}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The tree: its root and some names carry spaces and letters beyond ASCII, and every file has
# its own whole-second modification time.
root="Quellordner é"
src=$work/src/$root
mkdir -p "$src/klein/ordner ä" "$src/日本語 フォルダ"
head -c $((large_mib << 20)) /dev/urandom >"$src/groß datei.bin"
for i in $(seq 1 "$small_files"); do
  head -c $((RANDOM % 4000 + 1)) /dev/urandom >"$src/klein/ordner ä/f $i.txt"
done
echo "Grüße" >"$src/日本語 フォルダ/ファイル 1.txt"
: >"$src/leer.txt"
stamp=1600000000
while IFS= read -r -d '' f; do
  touch -m -d "@$((stamp += 61))" "$f"
done < <(find "$src" -type f -print0 | sort -z)

cat >"$work/inner.sh" <<'INNER'
set -euo pipefail
exe=$1 linux=$2 wine=$3 work=$4 root=$5
ip link set lo up
# Wine opens a program's sockets in its server's process, so the server must run in this
# namespace: one left running outside (by the unit tests, say) would carry the programs'
# traffic into the machine's own network. A persistent one also spares each run its start.
wineserver=${wine%64}server
"$wineserver" -k 2>/dev/null || true
timeout 30 "$wineserver" -w || true
"$wineserver" -p
trap '"$wineserver" -k 2>/dev/null || true' EXIT
server_ns=$(readlink "/proc/$(pgrep -n -x wineserver64)/ns/net" 2>/dev/null || true)
if [[ $server_ns != "$(readlink /proc/self/ns/net)" ]]; then
  echo "the Wine server does not run in the test's network namespace (${server_ns:-not found})"
  exit 1
fi
# "Z:\..." is how a Windows program sees a Linux path under Wine.
winpath() { local p=${1//\//\\}; echo "Z:$p"; }

# Starts a sender in the background (its pid in $sender) and waits for its pairing code.
start_sender() {
  local log=$1; shift
  "$@" >"$log" 2>&1 &
  sender=$!
  code=""
  for _ in $(seq 1 300); do
    code=$(grep -o "Pairing code: [0-9]\{6\}" "$log" | grep -o "[0-9]\{6\}" || true)
    [[ -n "$code" ]] && return 0
    kill -0 "$sender" 2>/dev/null || break
    sleep 0.1
  done
  echo "no pairing code from $*"; cat "$log"; return 1
}

# Kills the receiver once the partial file of the large one holds a few MiB.
kill_mid_file() {
  local pid=$1 dest=$2 got=0
  for _ in $(seq 1 1200); do
    got=$(find "$dest" -name '*.partial' -printf '%s\n' 2>/dev/null | sort -n | tail -n1)
    [[ ${got:-0} -gt $((4 << 20)) ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "   receiver killed with ${got:-0} bytes of the large file written"
  [[ ${got:-0} -gt 0 ]]
}

# One direction: an interrupted receive, then a full one that must resume.
direction() {
  local name=$1 dest=$2 dest_arg=$3 send_src=$4
  local -a send_cmd recv_cmd
  if [[ $name == linux-to-wine ]]; then
    send_cmd=("$linux" send "$send_src")
    recv_cmd=("$wine" "$exe" receive)
  else
    send_cmd=("$wine" "$exe" send "$send_src")
    recv_cmd=("$linux" receive)
  fi
  local t0=$EPOCHREALTIME
  # Slow loopback for the first run, so that the kill lands inside the large file.
  tc qdisc add dev lo root tbf rate 100mbit burst 256kb latency 100ms
  start_sender "$work/$name-send1.log" "${send_cmd[@]}"
  "${recv_cmd[@]}" "$code" --dir "$dest_arg" --addr 127.0.0.1 --json >"$work/$name-recv1.jsonl" 2>&1 &
  kill_mid_file $! "$dest"
  timeout 60 tail --pid="$sender" -f /dev/null || kill -9 "$sender"
  wait "$sender" || true
  tc qdisc del dev lo root

  start_sender "$work/$name-send2.log" "${send_cmd[@]}"
  timeout 300 "${recv_cmd[@]}" "$code" --dir "$dest_arg" --addr 127.0.0.1 --json \
    >"$work/$name-recv2.jsonl" 2>&1
  timeout 60 tail --pid="$sender" -f /dev/null || true
  wait "$sender"
  awk -v a="$t0" -v b="$EPOCHREALTIME" -v n="$name" 'BEGIN { printf "   %s: %.1f s for both runs\n", n, b - a }'
}

export HOME=$work/home
mkdir -p "$HOME" "$work/out-wine" "$work/out-linux"
echo "== Linux send -> drovelin.exe receive"
direction linux-to-wine "$work/out-wine" "$(winpath "$work/out-wine")" "$work/src/$root"
echo "== drovelin.exe send -> Linux receive"
direction wine-to-linux "$work/out-linux" "$work/out-linux" "$(winpath "$work/src/$root")"
INNER

unshare -n bash "$work/inner.sh" "$exe" "$linux" "$wine" "$work" "$root"

# Same names, sizes, bytes and modification times, and nothing left half-written.
listing() { (cd "$1" && find . -type f -printf '%p %s %T@\n' | sort); }
status=0
for way in wine-to-linux:out-linux linux-to-wine:out-wine; do
  name=${way%%:*} out=$work/${way#*:}/$root
  fail() { echo "FAIL $name: $*"; status=1; }
  diff <(listing "$src") <(listing "$out") || fail "names, sizes or times differ"
  diff -r "$src" "$out" >/dev/null || fail "contents differ"
  grep -q '"event":"transferResult","data":{.*"success":true' "$work/$name-recv2.jsonl" ||
    fail "the second receive did not succeed"
  grep -q '续传' "$work/$name-recv2.jsonl" || fail "the second receive did not resume"
  cat "$work/$name"-send?.log | grep -q '批量' || fail "the small files were not batched"
  grep -q "Done: [0-9]* files transferred" "$work/$name-send2.log" ||
    fail "the second sender does not report success"
  if ((status)); then
    tail -n 20 "$work/$name-send2.log" "$work/$name-recv2.jsonl" "$work/$name-recv1.jsonl"
  fi
done
((status == 0)) && echo "2 passed, 0 failed"
exit $status
