#!/usr/bin/env bash
# Packs the Windows build (made by `make windows`) for users: a zip and an NSIS installer in
# BUILD/packages, each holding drovelin.exe, the README and the licence texts of the libraries
# linked into it. The same sources give the same bytes: every file is stamped with
# SOURCE_DATE_EPOCH (default: the last commit's time) and the zip lists them in a fixed order.
#
#   package-windows.sh [BUILD_DIR] [OUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=$(cd "${1:-build-windows}" && pwd)
out=${2:-$build/packages}

exe=$build/bin/drovelin.exe
if [[ ! -f $exe ]]; then
  echo "package-windows: $exe is missing (make windows builds it)" >&2
  exit 1
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct 2>/dev/null || echo 1700000000)}
name=drovelin-$version-windows-x64
# strip stamps the program with this time too, instead of the time it runs.
export SOURCE_DATE_EPOCH=$epoch TZ=UTC LC_ALL=C

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/$name
mkdir -p "$stage/licences" "$out"

# Each library's Debian copyright file, which is its source package's; OpenSSL's refers to the
# Apache licence by name, so its full text follows.
licence() {
  local title=$1 pkg=$2 extra=${3:-}
  local file=/usr/share/doc/$pkg/copyright
  [[ -f $file ]] || { echo "package-windows: $file is missing (install $pkg)" >&2; exit 1; }
  { cat "$file"; [[ -z $extra ]] || { printf '\n\n'; cat "$extra"; }; } |
    sed 's/$/\r/' >"$stage/licences/$title.txt"
}
licence OpenSSL libssl-dev /usr/share/common-licenses/Apache-2.0
licence libsodium libsodium-dev
licence libdeflate libdeflate-dev
licence ISA-L libisal-dev
licence zlib libz-mingw-w64-dev
licence cpp-httplib libcpp-httplib-dev
licence nlohmann-json nlohmann-json3-dev

# Without its symbols the program is about half the size; the build keeps the full one.
x86_64-w64-mingw32-strip -o "$stage/drovelin.exe" "$exe"
sed 's/$/\r/' README.md >"$stage/README.txt"
find "$stage" -exec touch -h -d "@$epoch" {} +

# The zip: one top folder, entries sorted, no extra attributes (owner, time zones).
zip_file=$out/$name.zip
rm -f "$zip_file"
(cd "$work" && find "$name" -type f | sort | zip -q -X -D "$zip_file" -@)

# The installer.
setup_file=$out/$name-setup.exe
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$setup_file" \
  packaging/windows/drovelin.nsi >&2
touch -d "@$epoch" "$zip_file" "$setup_file"
ls -l "$zip_file" "$setup_file"
