#!/usr/bin/env bash
# The namespace lab for scripts (browser end-to-end runs, manual tries): the same layout as
# lab.h. Hosts 0..N-1 are namespaces "<lab>-h<i>" with 10.213.S.(i+1)/24 on eth0 and a default
# route via 10.213.S.254, the switch "<lab>-sw" (a bridge, routing between subnets, no outside
# link). Nothing in it can reach a real network.
#
#   lab.sh up LAB N            create N hosts (LAB must be "dl<owner pid>x<tag>": the C++ lab
#                              sweeps labs whose owner process is gone)
#   lab.sh down LAB            remove everything of LAB
#   lab.sh exec LAB I CMD...   run CMD inside host I
#   lab.sh ip LAB I            print host I's address
#   lab.sh drop-multicast LAB on|off
#   lab.sh block-tcp LAB I PORT
#   lab.sh block-peer LAB I ADDR   host I refuses every TCP segment from ADDR (both directions
#                              of a connection between them fail)
#   lab.sh shape LAB I RATE    host I sends at most RATE (tc syntax, e.g. 400mbit)
#   lab.sh move LAB I SUBNET NUMBER
#   lab.sh add-subnet LAB I SUBNET
#   lab.sh ipv6-only LAB I     host I gets fd00:213::(I+1)/64 instead of its IPv4 address
#   lab.sh ip6 LAB I           print host I's IPv6 address
#   lab.sh name [TAG]          print a lab name owned by the calling process
set -euo pipefail

die() { echo "lab.sh: $*" >&2; exit 1; }
addr() { echo "10.213.$1.$(($2 + 1))"; }
gw() { echo "10.213.$1.254"; }

ensure_gateway() {
  local lab=$1 subnet=$2
  ip -n "$lab-sw" -4 addr show dev br0 | grep -q " $(gw "$subnet")/" ||
    ip -n "$lab-sw" addr add "$(gw "$subnet")/24" dev br0
}

down() {
  local lab=$1 ns
  for ns in $(ip netns list | awk '{print $1}' | grep -E "^$lab-(sw|h[0-9]+)$" || true); do
    ip netns del "$ns" 2>/dev/null || true
  done
}

up() {
  local lab=$1 n=$2 i
  [[ $lab =~ ^dl[0-9]+x[A-Za-z0-9]+$ ]] || die "lab name must look like dl<pid>x<tag>"
  trap 'down "$lab"' ERR
  ip netns add "$lab-sw"
  ip -n "$lab-sw" link set lo up
  ip -n "$lab-sw" link add br0 type bridge
  ip -n "$lab-sw" link set br0 up
  ip netns exec "$lab-sw" sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'
  ensure_gateway "$lab" 1
  for ((i = 0; i < n; i++)); do
    ip netns add "$lab-h$i"
    ip -n "$lab-h$i" link set lo up
    ip link add "p$i" netns "$lab-sw" type veth peer name eth0 netns "$lab-h$i"
    ip -n "$lab-sw" link set "p$i" master br0 up
    ip -n "$lab-h$i" addr add "$(addr 1 "$i")/24" dev eth0
    ip -n "$lab-h$i" link set eth0 up
    ip -n "$lab-h$i" route add default via "$(gw 1)"
  done
  trap - ERR
}

# Takes host I off IPv4: only an IPv6 address on eth0 (no duplicate detection, so it is usable
# at once) and a default route via the switch.
ipv6_only() {
  local lab=$1 i=$2 ns="$1-h$2"
  if [[ $(ip -n "$lab-sw" -6 addr show dev br0) != *" fd00:213::fe/"* ]]; then
    ip netns exec "$lab-sw" sh -c 'echo 1 > /proc/sys/net/ipv6/conf/all/forwarding'
    ip -n "$lab-sw" addr add fd00:213::fe/64 dev br0 nodad
  fi
  ip -n "$ns" -4 addr flush dev eth0
  ip -n "$ns" addr add "fd00:213::$((i + 1))/64" dev eth0 nodad
  ip -n "$ns" -6 route replace default via fd00:213::fe
}

# Adds an nft rule to the input hook of namespace NS (the table is made on first use).
input_rule() {
  local ns=$1
  shift
  ip netns exec "$ns" nft add table inet lab
  ip netns exec "$ns" nft 'add chain inet lab input { type filter hook input priority 0; policy accept; }'
  ip netns exec "$ns" nft add rule inet lab input "$@"
}

cmd=${1:-}
shift || true
case "$cmd" in
  up) up "$1" "$2" ;;
  down) down "$1" ;;
  exec) lab=$1 i=$2; shift 2; exec ip netns exec "$lab-h$i" "$@" ;;
  ip) ip -n "$1-h$2" -4 -o addr show dev eth0 | awk '{split($4, a, "/"); print a[1]; exit}' ;;
  drop-multicast)
    flood=on; [[ $2 == on ]] && flood=off
    for port in $(ip -n "$1-sw" -o link show master br0 | awk -F': ' '{split($2, a, "@"); print a[1]}'); do
      ip -n "$1-sw" link set dev "$port" type bridge_slave mcast_flood "$flood"
    done ;;
  block-tcp) input_rule "$1-h$2" tcp dport "$3" reject with tcp reset ;;
  block-peer) input_rule "$1-h$2" ip saddr "$3" meta l4proto tcp reject with tcp reset ;;
  shape) ip netns exec "$1-h$2" tc qdisc replace dev eth0 root tbf rate "$3" burst 256kb latency 50ms ;;
  move)
    ns="$1-h$2"; ensure_gateway "$1" "$3"
    ip -n "$ns" addr flush dev eth0
    ip -n "$ns" addr add "10.213.$3.$4/24" dev eth0
    ip -n "$ns" route replace default via "$(gw "$3")" ;;
  add-subnet) ensure_gateway "$1" "$3"; ip -n "$1-h$2" addr add "$(addr "$3" "$2")/24" dev eth0 ;;
  ipv6-only) ipv6_only "$1" "$2" ;;
  ip6) echo "fd00:213::$(($2 + 1))" ;;
  name) echo "dl${PPID}x${1:-s$RANDOM}" ;;
  *) sed -n '2,20p' "$0" >&2; exit 2 ;;
esac
