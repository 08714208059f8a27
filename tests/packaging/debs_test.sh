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
failures=0

cleanup() {
  local m
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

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

check "dpkg -i --dry-run here" dpkg -i --dry-run "$(deb drovelin)" "$(deb drovelin-gui)" "$(deb drovelin-relay)"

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
mkdir -p "$work/upper" "$work/overlay-work" "$root" "$cache/apt-archives/partial"
mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
mounted+=("$root")
for m in proc sys dev; do
  mount --rbind "/$m" "$root/$m"
  mounted+=("$root/$m")
done
# Downloaded packages are kept between runs.
mount --bind "$cache/apt-archives" "$root/var/cache/apt/archives"
mounted+=("$root/var/cache/apt/archives")
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/debs"
cp "$(deb drovelin)" "$(deb drovelin-gui)" "$(deb drovelin-relay)" "$root/debs/"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive "$@"; }
in_root apt-get update -qq >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }
timed "apt-get update in the root"
check "apt installs the three packages in the clean root" \
  in_root apt-get install -y -qq --no-install-recommends /debs/drovelin_*.deb /debs/drovelin-gui_*.deb /debs/drovelin-relay_*.deb \
  >>"$work/apt.log" 2>&1 || tail -n 20 "$work/apt.log" >&2
timed "install with dependencies"
check "installed drovelin --version" grep -qx "drovelin $version" <<<"$(in_root /usr/bin/drovelin --version 2>&1)"
check "installed drovelin-window --version" grep -qx "drovelin $version" <<<"$(in_root /usr/bin/drovelin-window --version 2>&1)"
check "installed drovelin-relay --help" grep -q -- '--metrics' <<<"$(in_root /usr/bin/drovelin-relay --help 2>&1)"
check "installed drovelin-relay serves" bash -c \
  "timeout 5 chroot '$root' /usr/bin/drovelin-relay --listen 127.0.0.1:0 | head -n1 | grep -q '^listening on 127.0.0.1:'"
check "dpkg in the root knows the conffile" in_root dpkg-query --showformat='${Conffiles}' --show drovelin-relay
check "removing drovelin-relay keeps its conffile, purging drops it" bash -c "
  chroot '$root' dpkg -r drovelin-relay >/dev/null && test -f '$root/etc/default/drovelin-relay' &&
  chroot '$root' dpkg -P drovelin-relay >/dev/null && test ! -e '$root/etc/default/drovelin-relay'"
timed "runs in the root"

echo "$failures failed"
((failures == 0))
