#!/usr/bin/env bash
# Runs every libFuzzer binary of a fuzz build over its seed corpus, then fuzzes it briefly.
set -euo pipefail
build=${1:-build-fuzz}
secs=${FUZZ_SECONDS:-5}
root=$(cd "$(dirname "$0")" && pwd)
status=0
for bin in "$build"/bin/fuzz_*; do
  [[ -x "$bin" ]] || continue
  name=$(basename "$bin")
  corpus="$root/corpus/$name"
  work=$(mktemp -d)
  # New inputs go to a scratch folder; the committed seeds are only read.
  if "$bin" -max_total_time="$secs" -print_final_stats=0 "$work" "$corpus" >"$work.log" 2>&1; then
    echo "fuzz $name: ok"
  else
    echo "fuzz $name: FAILED"; tail -n 40 "$work.log"; status=1
  fi
  rm -rf "$work" "$work.log"
done
exit $status
