#!/usr/bin/env bash
# Installs what the Windows cross-build needs: the MinGW-w64 toolchain and Wine from Debian, then
# OpenSSL, libsodium, libdeflate, ISA-L and GoogleTest built for 64-bit Windows from Debian's
# sources. The built libraries go to a cache outside the tree, one folder per library and
# version, so a second run only checks that they are there.
# Prints nothing but progress; the last line of stdout is the folder to hand to CMake.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
repo=$PWD

cache=${DROVELIN_CACHE:-$HOME/.cache/drovelin}
deps=$cache/windows-deps # the union of the three installs below, handed to CMake
host=x86_64-w64-mingw32
jobs=${JOBS:-$(nproc)}
mkdir -p "$cache"

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

log() { echo "setup-windows: $*" >&2; }

# --- Debian packages ------------------------------------------------------------------------
missing=()
while read -r pkg _; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done <scripts/deps/windows.list

# apt-get source needs a deb-src line for the suites the machine already uses.
need_update=0
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  log "adding Debian source entries"
  $sudo tee /etc/apt/sources.list.d/drovelin-src.sources >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  need_update=1
fi
if ((${#missing[@]} > 0)) || ((need_update)); then
  $sudo apt-get update -qq
fi
if ((${#missing[@]} > 0)); then
  log "installing ${missing[*]}"
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# Source versions apt knows for a package, newest first (a mirror may lack some).
source_versions() {
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/{print $2}' | sort -rV | uniq
}

# The cache folder of the first version of $1 already built, or "".
cached_build() {
  local v
  for v in $(source_versions "$1"); do
    if [[ -f "$cache/$1-$v/.done" ]]; then
      echo "$cache/$1-$v"
      return
    fi
  done
}

# Unpacks Debian's source of $1 (the newest version the mirror serves) into a fresh folder $2;
# prints "version folder".
fetch_source() {
  local pkg=$1 work=$2 v dir
  for v in $(source_versions "$pkg"); do
    rm -rf "$work" && mkdir -p "$work"
    if (cd "$work" && apt-get source -qq --only-source "$pkg=$v" >"$work.log" 2>&1); then
      dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$pkg-*" | head -n1)
      echo "$v $dir"
      return
    fi
    log "source $pkg $v not served, trying an older one"
  done
  cat "$work.log" >&2
  return 1
}

# The cache folder of Debian's source package $1 built for Windows. Builds it only when no
# version of it is cached: the function $2 runs in the unpacked source with the version and the
# install folder as arguments, and whatever it prints goes to stderr.
from_source() {
  local pkg=$1 step=$2 version prefix work src
  prefix=$(cached_build "$pkg")
  if [[ -n "$prefix" ]]; then echo "$prefix"; return; fi
  work=$cache/src/$pkg
  read -r version src < <(fetch_source "$pkg" "$work")
  prefix=$cache/$pkg-$version
  rm -rf "$prefix" && mkdir -p "$prefix"
  (
    cd "$src"
    "$step" "$version" "$prefix"
  ) >&2
  rm -rf "$work"
  touch "$prefix/.done"
  echo "$prefix"
}

# --- OpenSSL ----------------------------------------------------------------------------------
build_openssl() {
  log "building OpenSSL $1 for Windows (several minutes, once)"
  ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$host- \
    --prefix="$2" --libdir=lib >/dev/null
  make -s -j "$jobs" build_libs >/dev/null 2>&1
  make -s install_dev >/dev/null 2>&1
}

# --- libsodium --------------------------------------------------------------------------------
build_libsodium() {
  log "building libsodium $1 for Windows (a few minutes, once)"
  # Debian's source has no generated configure script.
  [[ -x configure ]] || ./autogen.sh -s >/dev/null 2>&1 || autoreconf -fi >/dev/null 2>&1
  ./configure --host=$host --prefix="$2" --disable-shared --enable-static \
    --disable-dependency-tracking --disable-ssp >/dev/null
  make -s -j "$jobs" >/dev/null 2>&1
  make -s install >/dev/null 2>&1
}

# --- libdeflate -------------------------------------------------------------------------------
build_libdeflate() {
  log "building libdeflate $1 for Windows"
  mkdir -p "$2/include" "$2/lib/pkgconfig"
  # Its Makefile names the static library of a MinGW build libdeflatestatic.lib.
  make -s -j "$jobs" CC=$host-gcc AR=$host-ar libdeflatestatic.lib >/dev/null
  cp libdeflatestatic.lib "$2/lib/libdeflate.a"
  cp libdeflate.h "$2/include/"
  cat >"$2/lib/pkgconfig/libdeflate.pc" <<PC
prefix=$2
Name: libdeflate
Description: whole-buffer DEFLATE, zlib and gzip (static, Windows)
Version: ${1%%-*}
Libs: -L\${prefix}/lib -ldeflate
Cflags: -I\${prefix}/include
PC
}

# --- ISA-L (the CRC-32) ----------------------------------------------------------------------
build_isal() {
  log "building ISA-L $1 for Windows"
  mkdir -p "$2/include/isa-l" "$2/lib"
  # Its MinGW build asks for yasm, which cannot assemble the AVX-512 code; nasm can.
  make -s -f Makefile.unx -j "$jobs" arch=mingw AS=nasm lib >/dev/null
  cp bin/isa-l.a "$2/lib/libisal.a"
  cp include/crc.h "$2/include/isa-l/"
}

# --- GoogleTest -------------------------------------------------------------------------------
build_gtest() {
  local version prefix work
  version=$(dpkg-query -W -f='${Version}' googletest)
  prefix=$cache/googletest-$version
  if [[ -f "$prefix/.done" ]]; then echo "$prefix"; return; fi
  log "building GoogleTest $version for Windows"
  work=$cache/src/googletest
  rm -rf "$work" "$prefix"
  cmake -S /usr/src/googletest -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$work" -j "$jobs" >/dev/null
  cmake --install "$work" >/dev/null
  rm -rf "$work"
  touch "$prefix/.done"
  echo "$prefix"
}

# --- cpp-httplib ------------------------------------------------------------------------------
# Debian ships it split into a declaring header and a Linux library; its source has the
# single header that carries the implementation too, which is all Windows needs.
take_httplib_header() {
  log "taking cpp-httplib $1's single header"
  mkdir -p "$2/include"
  cp httplib.h "$2/include/"
}

# --- Header-only libraries --------------------------------------------------------------------
# The cross-compiler must not see the rest of the host's /usr/include, so only nlohmann/json
# is linked into a folder of its own.
link_headers() {
  local dir=$cache/headers
  mkdir -p "$dir/include"
  ln -sfn /usr/include/nlohmann "$dir/include/nlohmann"
  echo "$dir"
}

openssl=$(from_source openssl build_openssl)
libsodium=$(from_source libsodium build_libsodium)
libdeflate=$(from_source libdeflate build_libdeflate)
isal=$(from_source libisal build_isal)
gtest=$(build_gtest)
httplib=$(from_source cpp-httplib take_httplib_header)
headers=$(link_headers)

# One folder with everything, so CMake's find modules look in one place.
rm -rf "$deps.new" && mkdir -p "$deps.new"
for part in "$openssl" "$libsodium" "$libdeflate" "$isal" "$gtest" "$httplib" "$headers"; do
  cp -rs "$part"/. "$deps.new"/ 2>/dev/null || true
done
rm -rf "$deps" && mv "$deps.new" "$deps"
echo "$deps"
