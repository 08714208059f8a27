#!/usr/bin/env bash
# `drovelin` with a display opens the window through `drovelin-window`, while the terminal
# program itself stays free of GTK and WebKit.
set -euo pipefail
bin=$1
if ldd "$bin" | grep -q -e libgtk -e libwebkit; then
  echo "drovelin links the window libraries"; exit 1
fi
if ! command -v xvfb-run >/dev/null || [[ $(id -u) -ne 0 ]]; then
  echo "skipped: needs xvfb-run and root for a private network namespace"; exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
unshare -n env HOME="$work/home" DROVELIN_GTK_SMOKE="$work/window.png" \
  timeout 120 xvfb-run -a "$bin"
[[ -s $work/window.png ]] || { echo "no window screenshot"; exit 1; }
echo "1 passed, 0 failed"
