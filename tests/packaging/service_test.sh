#!/usr/bin/env bash
# The relay's systemd unit: `systemd-analyze verify` finds nothing to say about it (systemd does
# not run as PID 1 here, so the unit is checked, not started) and its sandbox keeps the exposure
# score low.
#
#   service_test.sh UNIT DROVELIN_RELAY
set -euo pipefail
unit=$1
relay=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze missing; skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The unit names the installed path; verify checks that the program exists.
sed "s#^ExecStart=/usr/bin/drovelin-relay#ExecStart=$relay#" "$unit" >"$work/drovelin-relay.service"
grep -q "^ExecStart=$relay " "$work/drovelin-relay.service"
out=$(systemd-analyze verify --man=no "$work/drovelin-relay.service" 2>&1)
if [[ -n $out ]]; then
  echo "systemd-analyze verify: $out" >&2
  exit 1
fi
for want in DynamicUser=yes ProtectSystem=strict NoNewPrivileges=yes \
  "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" "EnvironmentFile=-/etc/default/drovelin-relay"; do
  grep -qx "$want" "$unit" || { echo "the unit lacks $want" >&2; exit 1; }
done
limit=$(sed -n 's/^LimitNOFILE=//p' "$unit")
[[ $limit -ge 8192 ]] || { echo "LimitNOFILE=$limit is below what the default limits need" >&2; exit 1; }
# Exposure 0.0 (locked down) to 10.0; 1.5 leaves room for nothing but its sockets.
systemd-analyze security --offline=yes --threshold=15 "$work/drovelin-relay.service" >"$work/security" 2>&1 ||
  { tail -n 25 "$work/security" >&2; exit 1; }
tail -n 1 "$work/security"
