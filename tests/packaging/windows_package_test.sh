#!/usr/bin/env bash
# Checks the Windows packages of `make windows-package`: the zip holds exactly the program, the
# README and the seven licence texts; packing again gives the same bytes; and, under Wine, the
# installer installs silently into Program Files with a Start-menu entry and an uninstaller
# registered in "Apps & features", the installed program runs, and the uninstaller takes all
# of it away again. Uses its own Wine prefix (in the cache), so the unit tests' stays as it was.
#
#   windows_package_test.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "$1" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name=drovelin-$version-windows-x64
zip_file=$build/packages/$name.zip
setup_file=$build/packages/$name-setup.exe
if [[ ! -f $zip_file || ! -f $setup_file ]]; then
  echo "no packages in $build/packages (make windows-package makes them); skipped"
  exit 77
fi

work=$(mktemp -d)
source tests/packaging/checks.sh

# --- the zip ---------------------------------------------------------------------------------
want=$(printf '%s\n' "$name/README.txt" "$name/drovelin.exe" \
  "$name"/licences/{ISA-L,OpenSSL,cpp-httplib,libdeflate,libsodium,nlohmann-json,zlib}.txt)
check "zip holds exactly the program, README and licences" \
  test "$(unzip -Z1 "$zip_file")" = "$want"
unzip -q "$zip_file" -d "$work/zip"
zipped_exe=$work/zip/$name/drovelin.exe
# Each licence text names its library's authors (or, for OpenSSL, holds the Apache licence).
while read -r file marker; do
  check "licence $file ($marker)" grep -q "$marker" "$work/zip/$name/licences/$file.txt"
done <<'LIST'
OpenSSL Apache License
OpenSSL OpenSSL Project
libsodium Frank Denis
libdeflate Eric Biggers
ISA-L Intel Corporation
zlib Jean-loup Gailly
cpp-httplib Yuji Hirose
nlohmann-json Niels Lohmann
LIST

# From the tree as it is now: a package older than the last change fails here too.
bash scripts/package-windows.sh "$build" "$work/again" >/dev/null
check "packing again gives the same zip" cmp -s "$zip_file" "$work/again/$name.zip"
check "packing again gives the same installer" cmp -s "$setup_file" "$work/again/$name-setup.exe"

# --- the installer under Wine -----------------------------------------------------------------
export WINEPREFIX=${DROVELIN_CACHE:-$HOME/.cache/drovelin}/wine-prefix-package
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  mkdir -p "$WINEPREFIX"
  $wine wineboot --init >/dev/null 2>&1 || true
  $wineserver -w || true
fi
cleanup() {
  $wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

drive=$WINEPREFIX/drive_c
dir="$drive/Program Files/Drovelin"
menu="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Drovelin"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Drovelin'
# What an earlier run that stopped half-way may have left.
rm -rf "$dir" "$menu"
$wine reg delete "$key" /f >/dev/null 2>&1 || true

# Runs a Windows program and waits for every process it started (the uninstaller copies itself
# to a temporary folder and runs from there).
run() {
  $wine "$@"
  $wineserver -w
}

cp "$setup_file" "$drive/setup.exe"
check "installer runs silently" run 'C:\setup.exe' /S
rm -f "$drive/setup.exe"
shown=$($wine "$zipped_exe" --version 2>&1 | tr -d '\r' || true)
check "program from the zip runs (--version: $shown)" grep -qF "drovelin $version" <<<"$shown"
check "program installed" cmp -s "$dir/drovelin.exe" "$zipped_exe"
check "README and licences installed" test -f "$dir/README.txt" -a -f "$dir/licences/OpenSSL.txt"
check "uninstaller installed" test -f "$dir/Uninstall.exe"
check "Start-menu entry" test -f "$menu/Drovelin.lnk"
entry=$($wine reg query "$key" 2>/dev/null | tr -d '\r' || true)
check "listed in Apps & features" grep -q "DisplayName.*REG_SZ.*Drovelin" <<<"$entry"
check "listed with its uninstaller" grep -qF 'UninstallString    REG_SZ    "C:\Program Files\Drovelin\Uninstall.exe"' <<<"$entry"
shown=$($wine 'C:\Program Files\Drovelin\drovelin.exe' --version 2>&1 | tr -d '\r' || true)
check "installed program runs (--version: $shown)" grep -qF "drovelin $version" <<<"$shown"

check "uninstaller runs silently" run 'C:\Program Files\Drovelin\Uninstall.exe' /S
check "program folder gone" test ! -e "$dir"
check "Start-menu entry gone" test ! -e "$menu"
check "no longer listed" bash -c "! $wine reg query '$key' >/dev/null 2>&1"

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
