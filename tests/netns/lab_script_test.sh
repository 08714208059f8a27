#!/usr/bin/env bash
# The shell lab: up, reach a host, the options, and nothing left after down.
set -euo pipefail
if [[ $(id -u) -ne 0 ]] || ! ip netns list >/dev/null 2>&1; then
  echo "the network lab needs root and ip netns; skipped"
  exit 77
fi
here=$(cd "$(dirname "$0")" && pwd)
lab="dl$$xscript"
trap '"$here/lab.sh" down "$lab"' EXIT
"$here/lab.sh" up "$lab" 2
[[ $("$here/lab.sh" ip "$lab" 1) == 10.213.1.2 ]]
"$here/lab.sh" drop-multicast "$lab" on
"$here/lab.sh" block-tcp "$lab" 1 23317
"$here/lab.sh" move "$lab" 0 1 50
[[ $("$here/lab.sh" ip "$lab" 0) == 10.213.1.50 ]]
"$here/lab.sh" add-subnet "$lab" 1 2
"$here/lab.sh" exec "$lab" 0 ip route get 8.8.8.8 | grep -q "via 10.213.1.254"
"$here/lab.sh" down "$lab"
trap - EXIT
if ip netns list | grep -q "^$lab-"; then
  echo "namespaces left behind"
  exit 1
fi
echo "lab script: ok"
