#!/usr/bin/env bash
# Runs the Windows unit tests (built by `make windows`) under Wine, with no display, then, given
# the Linux program, drovelin.exe and it sending to each other.
# The Wine prefix lives in the cache beside the Windows libraries and is made once.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}
linux_program=${2:-}

export WINEPREFIX=${WINEPREFIX:-${DROVELIN_CACHE:-$HOME/.cache/drovelin}/wine-prefix}
export WINEDEBUG=-all
# No Mono or Gecko installer prompts; the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "test-windows: making the Wine prefix $WINEPREFIX (once)"
  mkdir -p "$WINEPREFIX"
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w || true
fi

# One test binary per CTest test; a case Wine cannot exercise reports itself as skipped.
status=0
ctest --test-dir "$build" -j "${JOBS:-$(nproc)}" --output-on-failure --timeout 900 || status=$?
# Every case skipped under Wine, with its reason, so none is skipped silently.
awk '/: Skipped$/ { getline why; next_why = why }
     /^\[  SKIPPED \] [^ ]+ \(/ { print "skipped under Wine: " $4 " (" next_why ")" }' \
  "$build/Testing/Temporary/LastTest.log" 2>/dev/null | sort -u || true
if [[ -n "$linux_program" ]]; then
  echo "test-windows: drovelin.exe <-> $linux_program under Wine"
  start=$SECONDS
  bash tests/windows/wine_interop_test.sh "$build/bin/drovelin.exe" "$linux_program" || status=$?
  echo "test-windows: interop took $((SECONDS - start)) s"
fi
/usr/lib/wine/wineserver -k 2>/dev/null || true
exit $status
