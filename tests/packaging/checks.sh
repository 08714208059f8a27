# The packaging tests' named checks: `check WHAT COMMAND...` runs the command, prints "ok: WHAT"
# or "FAILED: WHAT" and counts the failures in $failures.
failures=0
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
