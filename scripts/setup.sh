#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those already present.
# The lists live in scripts/deps/*.txt, one package per line.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for list in scripts/deps/*.txt; do
  while read -r pkg _; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    # npm ships with the machine's Node.js; Debian's own npm package conflicts with it.
    if [[ "$pkg" == npm ]] && command -v npm >/dev/null; then continue; fi
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done <"$list"
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
