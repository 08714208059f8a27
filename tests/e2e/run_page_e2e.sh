#!/bin/sh
# Runs page.e2e.mjs against the real program: both program instances and Chromium live in a
# private network namespace with only loopback, since a send starts LAN discovery.
# Usage: run_page_e2e.sh PATH/TO/drovelin
# SCREENSHOT_DIR=DIR also saves a picture of each view reached (docs/screenshots holds the last).
# E2E_NODE_ARGS passes options to the test runner, e.g. --test-name-pattern=cancel.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-}
chromium=${CHROMIUM_BIN:-/usr/bin/chromium}

skip() {
  echo "skipped: $*"
  exit 0
}

[ -n "$bin" ] && [ -x "$bin" ] || { echo "usage: $0 PATH/TO/drovelin" >&2; exit 2; }
[ "$(id -u)" = 0 ] || skip "needs root for a private network namespace"
command -v unshare >/dev/null 2>&1 || skip "unshare not found"
command -v ip >/dev/null 2>&1 || skip "ip not found"
[ -x "$chromium" ] || skip "chromium not found at $chromium"
command -v node >/dev/null 2>&1 || skip "node not found"
command -v npm >/dev/null 2>&1 || skip "npm not found"
unshare -n true 2>/dev/null || skip "cannot create a network namespace here"

if [ ! -d "$here/node_modules/playwright-core" ]; then
  (cd "$here" && npm install --no-audit --no-fund >&2) || { echo "npm install failed" >&2; exit 1; }
fi

bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
export DROVELIN_BIN="$bin" CHROMIUM_BIN="$chromium"
if [ -n "${SCREENSHOT_DIR:-}" ]; then
  mkdir -p "$SCREENSHOT_DIR"
  SCREENSHOT_DIR=$(cd "$SCREENSHOT_DIR" && pwd)
  export SCREENSHOT_DIR
fi
# Playwright must not look for a browser of its own.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
exec unshare -n sh -c 'ip link set lo up && exec node --test ${E2E_NODE_ARGS:-} "$0"' "$here/page.e2e.mjs"
