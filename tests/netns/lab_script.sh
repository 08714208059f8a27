# Sourced by the lab test scripts as `source lab_script.sh NAME`. Skips (exit 77) without root and
# ip netns; sets `here`, `lab` (this run's namespace prefix), `work` (a temp folder), `pids`
# (background processes to kill) and `cleanup_paths` (more paths to remove), all undone on exit;
# and defines `lab` (lab.sh on this run's hosts).
if [[ $(id -u) -ne 0 ]] || ! ip netns list >/dev/null 2>&1; then
  echo "the network lab needs root and ip netns; skipped"
  exit 77
fi
here=$(cd "$(dirname "$0")" && pwd)
lab="dl$$x$1"
work=$(mktemp -d)
pids=()
cleanup_paths=()

cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  "$here/lab.sh" down "$lab"
  rm -rf "$work" "${cleanup_paths[@]}"
}
trap cleanup EXIT

lab() { "$here/lab.sh" "$@"; }
