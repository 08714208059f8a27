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

# --- OpenSSL ----------------------------------------------------------------------------------
build_openssl() {
  local version prefix work src
  prefix=$(cached_build openssl)
  if [[ -n "$prefix" ]]; then echo "$prefix"; return; fi
  work=$cache/src/openssl
  read -r version src < <(fetch_source openssl "$work")
  prefix=$cache/openssl-$version
  log "building OpenSSL $version for Windows (several minutes, once)"
  rm -rf "$prefix"
  (
    cd "$src"
    ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$host- \
      --prefix="$prefix" --libdir=lib >/dev/null
    make -s -j "$jobs" build_libs >/dev/null 2>&1
    make -s install_dev >/dev/null 2>&1
  )
  rm -rf "$work"
  touch "$prefix/.done"
  echo "$prefix"
}

# --- libsodium --------------------------------------------------------------------------------
build_libsodium() {
  local version prefix work src
  prefix=$(cached_build libsodium)
  if [[ -n "$prefix" ]]; then echo "$prefix"; return; fi
  work=$cache/src/libsodium
  read -r version src < <(fetch_source libsodium "$work")
  prefix=$cache/libsodium-$version
  log "building libsodium $version for Windows (a few minutes, once)"
  rm -rf "$prefix"
  (
    cd "$src"
    # Debian's source has no generated configure script.
    [[ -x configure ]] || ./autogen.sh -s >/dev/null 2>&1 || autoreconf -fi >/dev/null 2>&1
    ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
      --disable-dependency-tracking --disable-ssp >/dev/null
    make -s -j "$jobs" >/dev/null 2>&1
    make -s install >/dev/null 2>&1
  )
  rm -rf "$work"
  touch "$prefix/.done"
  echo "$prefix"
}

# --- libdeflate -------------------------------------------------------------------------------
build_libdeflate() {
  local version prefix work src
  prefix=$(cached_build libdeflate)
  if [[ -n "$prefix" ]]; then echo "$prefix"; return; fi
  work=$cache/src/libdeflate
  read -r version src < <(fetch_source libdeflate "$work")
  prefix=$cache/libdeflate-$version
  log "building libdeflate $version for Windows"
  rm -rf "$prefix"
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  (
    cd "$src"
    # Its Makefile names the static library of a MinGW build libdeflatestatic.lib.
    make -s -j "$jobs" CC=$host-gcc AR=$host-ar libdeflatestatic.lib >/dev/null
    cp libdeflatestatic.lib "$prefix/lib/libdeflate.a"
    cp libdeflate.h "$prefix/include/"
  )
  cat >"$prefix/lib/pkgconfig/libdeflate.pc" <<PC
prefix=$prefix
Name: libdeflate
Description: whole-buffer DEFLATE, zlib and gzip (static, Windows)
Version: ${version%%-*}
Libs: -L\${prefix}/lib -ldeflate
Cflags: -I\${prefix}/include
PC
  rm -rf "$work"
  touch "$prefix/.done"
  echo "$prefix"
}

# --- ISA-L (the CRC-32) ----------------------------------------------------------------------
build_isal() {
  local version prefix work src
  prefix=$(cached_build libisal)
  if [[ -n "$prefix" ]]; then echo "$prefix"; return; fi
  work=$cache/src/libisal
  read -r version src < <(fetch_source libisal "$work")
  prefix=$cache/libisal-$version
  log "building ISA-L $version for Windows"
  rm -rf "$prefix"
  mkdir -p "$prefix/include/isa-l" "$prefix/lib"
  (
    cd "$src"
    # Its MinGW build asks for yasm, which cannot assemble the AVX-512 code; nasm can.
    make -s -f Makefile.unx -j "$jobs" arch=mingw AS=nasm lib >/dev/null
    cp bin/isa-l.a "$prefix/lib/libisal.a"
    cp include/crc.h "$prefix/include/isa-l/"
  )
  rm -rf "$work"
  touch "$prefix/.done"
  echo "$prefix"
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
fetch_httplib() {
  local version prefix work src
  prefix=$(cached_build cpp-httplib)
  if [[ -n "$prefix" ]]; then echo "$prefix"; return; fi
  work=$cache/src/cpp-httplib
  read -r version src < <(fetch_source cpp-httplib "$work")
  prefix=$cache/cpp-httplib-$version
  log "taking cpp-httplib $version's single header"
  rm -rf "$prefix" && mkdir -p "$prefix/include"
  cp "$src/httplib.h" "$prefix/include/"
  rm -rf "$work"
  touch "$prefix/.done"
  echo "$prefix"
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

openssl=$(build_openssl)
libsodium=$(build_libsodium)
libdeflate=$(build_libdeflate)
isal=$(build_isal)
gtest=$(build_gtest)
httplib=$(fetch_httplib)
headers=$(link_headers)

# One folder with everything, so CMake's find modules look in one place.
rm -rf "$deps.new" && mkdir -p "$deps.new"
for part in "$openssl" "$libsodium" "$libdeflate" "$isal" "$gtest" "$httplib" "$headers"; do
  cp -rs "$part"/. "$deps.new"/ 2>/dev/null || true
done
rm -rf "$deps" && mv "$deps.new" "$deps"
echo "$deps"
