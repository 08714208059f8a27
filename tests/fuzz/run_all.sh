#!/usr/bin/env bash
# Runs every libFuzzer binary of a fuzz build over its seed corpus, then fuzzes it briefly.
set -euo pipefail
build=${1:-build-fuzz}
secs=${FUZZ_SECONDS:-5}
# Every reader of peer input must stay bounded: an input that makes one allocate more than
# this (a count or a length trusted before its bytes arrived) fails the run. The margin above
# 128 MiB is the sanitizers' own.
rss_mb=${FUZZ_RSS_LIMIT_MB:-320}
malloc_mb=${FUZZ_MALLOC_LIMIT_MB:-128}
root=$(cd "$(dirname "$0")" && pwd)
status=0
for bin in "$build"/bin/fuzz_*; do
  [[ -x "$bin" ]] || continue
  name=$(basename "$bin")
  corpus="$root/corpus/$name"
  work=$(mktemp -d)
  # New inputs go to a scratch folder; the committed seeds are only read.
  if ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16} "$bin" -max_total_time="$secs" \
    -rss_limit_mb="$rss_mb" -malloc_limit_mb="$malloc_mb" -print_final_stats=0 \
    "$work" "$corpus" >"$work.log" 2>&1; then
    echo "fuzz $name: ok"
  else
    echo "fuzz $name: FAILED"; tail -n 40 "$work.log"; status=1
  fi
  rm -rf "$work" "$work.log"
done
exit $status
