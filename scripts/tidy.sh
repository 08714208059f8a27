#!/usr/bin/env bash
# clang-tidy (.clang-tidy) over the program's sources (src/, bench/) in the compilation database,
# several files at once; headers are checked through the files that include them. The test
# files are left out: with GoogleTest they would double the time and add little.
#   scripts/tidy.sh [BUILD_DIR] [JOBS] [PATH...]
# With paths (relative to the top folder, such as src/core), only the .cc files under them.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${2:-$(nproc)}
shift $(($# < 2 ? $# : 2))

if [[ ! -f "$build/compile_commands.json" ]]; then
  echo "tidy: $build/compile_commands.json is missing (run make configure)" >&2
  exit 1
fi
root=$(pwd | sed 's/[][\.*^$+?(){}|]/\\&/g')
if (($#)); then
  regex=$(printf '%s|' "$@" | sed 's/[.]/\\./g; s/|$//')
  regex="^$root/($regex)"
else
  regex="^$root/(src|bench)/"
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
start=$SECONDS
status=0
run-clang-tidy -p "$build" -j "$jobs" -quiet "$regex" >"$log" 2>&1 || status=$?
# run-clang-tidy prints each invocation and clang's counts; keep only the findings.
grep -Ev '^(/usr/bin/)?clang-tidy(-[0-9]+)? |^[0-9]+ (warnings?|errors?) generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Error while processing' "$log" || true
files=$(grep -Ec '^(/usr/bin/)?clang-tidy(-[0-9]+)? ' "$log" || true)
echo "tidy: $files files in $((SECONDS - start)) s with $jobs jobs: $([[ $status == 0 ]] && echo ok || echo FAILED)"
exit "$status"
