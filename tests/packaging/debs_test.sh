#!/usr/bin/env bash
# Builds the Debian packages from the build folder and checks them: fields and Depends, the
# files each one holds, stripped binaries with their symbols in -dbgsym packages, `dpkg -i
# --dry-run` here, and a real install into a clean Debian 12 root (debootstrap minbase, cached
# under ~/.cache/drovelin) where the installed programs must run. Prints how long each step took.
#
#   debs_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
if [[ $(id -u) -ne 0 ]] || ! command -v debootstrap >/dev/null; then
  echo "needs root and debootstrap; skipped"
  exit 77
fi
cache=${XDG_CACHE_HOME:-$HOME/.cache}/drovelin
base=$cache/bookworm-minbase
work=$(mktemp -d)
root=$work/root
mounted=()

cleanup() {
  local m
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

step_start=$SECONDS
timed() { echo "   ($1: $((SECONDS - step_start)) s)"; step_start=$SECONDS; }

# --- the packages ----------------------------------------------------------------------------------

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; exit 1; }
timed "cpack"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb() { ls "$work/out/$1_${version}_"*.deb; }
ddeb() { ls "$work/out/$1-dbgsym_${version}_"*.ddeb; }
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
holds() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | grep -qx "./$2"; }

for p in drovelin drovelin-gui drovelin-relay; do
  check "$p: built" test -f "$(deb $p)"
  check "$p: Depends from shlibdeps names libc6" grep -q 'libc6 (>=' <<<"$(field $p Depends)"
  check "$p: copyright" holds $p "usr/share/doc/$p/copyright"
  check "$p: changelog" holds $p "usr/share/doc/$p/changelog.Debian.gz"
done
check "drovelin: needs OpenSSL" grep -q 'libssl3' <<<"$(field drovelin Depends)"
check "drovelin: does not pull in WebKit" bash -c "! grep -q webkit <<<'$(field drovelin Depends)'"
check "drovelin-gui: needs WebKitGTK" grep -q 'libwebkit2gtk-4.1-0' <<<"$(field drovelin-gui Depends)"
check "drovelin-gui: needs drovelin of its version" grep -q "drovelin (= $version)" <<<"$(field drovelin-gui Depends)"
for f in usr/bin/drovelin usr/share/man/man1/drovelin.1.gz \
  usr/share/bash-completion/completions/drovelin usr/share/zsh/vendor-completions/_drovelin; do
  check "drovelin holds $f" holds drovelin "$f"
done
for f in usr/bin/drovelin-window usr/share/applications/drovelin.desktop \
  usr/share/applications/drovelin-send.desktop usr/share/icons/hicolor/scalable/apps/drovelin.svg \
  usr/share/icons/hicolor/48x48/apps/drovelin.png usr/share/icons/hicolor/256x256/apps/drovelin.png; do
  check "drovelin-gui holds $f" holds drovelin-gui "$f"
done
for f in usr/bin/drovelin-relay usr/share/man/man8/drovelin-relay.8.gz \
  lib/systemd/system/drovelin-relay.service etc/default/drovelin-relay; do
  check "drovelin-relay holds $f" holds drovelin-relay "$f"
done
dpkg-deb -e "$(deb drovelin-relay)" "$work/relay-control"
check "drovelin-relay: its defaults file is a conffile" grep -qx /etc/default/drovelin-relay "$work/relay-control/conffiles"

# Stripped programs; their symbols in the -dbgsym package under the same build ID.
for p in drovelin:drovelin drovelin-gui:drovelin-window drovelin-relay:drovelin-relay; do
  package=${p%%:*} program=${p##*:}
  dpkg-deb -x "$(deb "$package")" "$work/x-$package"
  dpkg-deb -x "$(ddeb "$package")" "$work/x-$package"
  bin=$work/x-$package/usr/bin/$program
  id=$(readelf -n "$bin" | awk '/Build ID/ {print $3}')
  check "$program: stripped" bash -c "! readelf -S '$bin' | grep -qE '\\.(symtab|debug_info)'"
  check "$program: symbols in $package-dbgsym" test -f "$work/x-$package/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
done
timed "package checks"

dry_run() { dpkg -i --dry-run "$(deb drovelin)" "$(deb drovelin-gui)" "$(deb drovelin-relay)" >/dev/null; }
check "dpkg -i --dry-run here" dry_run

# --- a clean Debian 12 root ----------------------------------------------------------------------

# Made once and kept: debootstrap and the package lists. Each run works on an overlay of it.
if [[ ! -f $base/.complete ]]; then
  rm -rf "$base.tmp"
  mkdir -p "$cache"
  debootstrap --variant=minbase bookworm "$base.tmp" http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log" >&2; exit 1; }
  rm -rf "$base"
  mv "$base.tmp" "$base"
  touch "$base/.complete"
  timed "debootstrap (once)"
fi
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive "$@"; }

# Mounts an overlay of LOWER (upper layer in $work/NAME) at $root, with /proc, /sys, /dev, the
# kept downloads and our packages.
open_root() {
  local lower=$1 name=$2 m
  mkdir -p "$work/$name/upper" "$work/$name/work" "$root" "$cache/apt-archives/partial"
  mount -t overlay overlay -o "lowerdir=$lower,upperdir=$work/$name/upper,workdir=$work/$name/work" "$root"
  mounted+=("$root")
  for m in proc sys dev; do
    mount --rbind "/$m" "$root/$m"
    mount --make-rslave "$root/$m"
    mounted+=("$root/$m")
  done
  mount --bind "$cache/apt-archives" "$root/var/cache/apt/archives"
  mounted+=("$root/var/cache/apt/archives")
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  mkdir -p "$root/debs"
  cp "$(deb drovelin)" "$(deb drovelin-gui)" "$(deb drovelin-relay)" "$root/debs/"
}
install_debs() {
  in_root apt-get install -y -qq --no-install-recommends \
    "/debs/$(basename "$(deb drovelin)")" "/debs/$(basename "$(deb drovelin-gui)")" \
    "/debs/$(basename "$(deb drovelin-relay)")" >>"$work/apt.log" 2>&1 ||
    { tail -n 20 "$work/apt.log" >&2; return 1; }
}
close_root() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}"; done
  mounted=()
}

# The base root plus what the packages depend on, kept per set of Depends: apt resolves them
# once (downloads and a few minutes of unpacking), later runs install only our packages.
deps_key=$(for p in drovelin drovelin-gui drovelin-relay; do field $p Depends; done | sha256sum | cut -c1-16)
deps_root=$cache/bookworm-deps-$deps_key
if [[ ! -f $deps_root/.complete ]]; then
  open_root "$base" deps
  in_root apt-get update -qq >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }
  install_debs || exit 1
  in_root dpkg -P drovelin-gui drovelin drovelin-relay >>"$work/apt.log" 2>&1
  rm -rf "$root/debs" "$root/etc/resolv.conf"
  close_root
  rm -rf "$cache"/bookworm-deps-*
  mkdir -p "$deps_root"
  cp -a "$work/deps/upper/." "$deps_root/"
  touch "$deps_root/.complete"
  timed "dependencies into the cached root (once per set of Depends)"
fi
# Later layers first: the dependencies over the base.
open_root "$deps_root:$base" run
check "apt installs the three packages in the clean root" install_debs
timed "install"
check "installed drovelin --version" grep -qx "drovelin $version" <<<"$(in_root /usr/bin/drovelin --version 2>&1)"
check "installed drovelin-window --version" grep -qx "drovelin $version" <<<"$(in_root /usr/bin/drovelin-window --version 2>&1)"
check "installed drovelin-relay --help" grep -q -- '--metrics' <<<"$(in_root /usr/bin/drovelin-relay --help 2>&1)"
check "installed drovelin-relay serves" bash -c \
  "timeout 5 chroot '$root' /usr/bin/drovelin-relay --listen 127.0.0.1:0 | head -n1 | grep -q '^listening on 127.0.0.1:'"
check "dpkg in the root knows the conffile" grep -q /etc/default/drovelin-relay \
  <<<"$(in_root dpkg-query --showformat='${Conffiles}' --show drovelin-relay)"
check "removing drovelin-relay keeps its conffile, purging drops it" bash -c "
  chroot '$root' dpkg -r drovelin-relay >/dev/null && test -f '$root/etc/default/drovelin-relay' &&
  chroot '$root' dpkg -P drovelin-relay >/dev/null && test ! -e '$root/etc/default/drovelin-relay'"
timed "runs in the root"

echo "$failures failed"
((failures == 0))
