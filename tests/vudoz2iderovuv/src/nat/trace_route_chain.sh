#!/bin/bash
# Real trace-routes through two routers: four network namespaces in a row,
# tracer - router 1 - router 2 - host, and the trace-route test program run in
# the tracer's namespace, once over raw ICMP sockets and once over datagram
# ICMP sockets (whose time-exceeded and unreachable answers come from the
# socket's error queue). Expected hop counts: the host behind both routers 3,
# router 2 itself 2, an address router 1 has no route to 2 (its unreachable).
# Needs root and iproute2; exits 77 (skipped) without them.
# Usage: trace_route_chain.sh <tracert test program>
set -u
program=$1
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "skipped: needs root and iproute2 to make network namespaces"
  exit 77
fi
p=qtr$$
tracer=${p}t; r1=${p}r1; r2=${p}r2; host=${p}h
cleanup() {
  for n in $tracer $r1 $r2 $host; do ip netns del "$n" 2>/dev/null; done
}
trap cleanup EXIT
for n in $tracer $r1 $r2 $host; do
  if ! ip netns add "$n" 2>/dev/null; then
    echo "skipped: network namespaces cannot be made here"
    exit 77
  fi
  ip -n "$n" link set lo up
done
set -e
link() {  # link <ns> <dev> <ns> <dev> <net>: <net>.1 on the first, .2 on the second
  ip link add "$2" netns "$1" type veth peer name "$4" netns "$3"
  ip -n "$1" addr add "$5.1/24" dev "$2"
  ip -n "$3" addr add "$5.2/24" dev "$4"
  ip -n "$1" link set "$2" up
  ip -n "$3" link set "$4" up
}
link $r1 ${p}a $tracer ${p}b 10.201.1
link $r1 ${p}c $r2 ${p}d 10.201.2
link $r2 ${p}e $host ${p}f 10.201.3
ip -n $tracer route add default via 10.201.1.1
ip -n $r1 route add 10.201.3.0/24 via 10.201.2.2
ip -n $r2 route add 10.201.1.0/24 via 10.201.2.1
ip -n $host route add default via 10.201.3.1
ip netns exec $r1 sysctl -qw net.ipv4.ip_forward=1
ip netns exec $r2 sysctl -qw net.ipv4.ip_forward=1
set +e

failed=0
for kind in raw datagram; do
  if [ $kind = datagram ]; then
    ip netns exec $tracer sh -c 'echo "0 2147483647" > /proc/sys/net/ipv4/ping_group_range'
  else
    ip netns exec $tracer sh -c 'echo "1 0" > /proc/sys/net/ipv4/ping_group_range'
  fi
  for case in 10.201.3.2:3 10.201.2.2:2 10.201.9.9:2; do
    echo "== $kind socket: ${case%:*} expecting ${case#*:} hops"
    if ! QUILLON_TEST_TRACE_HOST=${case%:*} QUILLON_TEST_TRACE_HOPS=${case#*:} \
        ip netns exec $tracer "$program" \
        --gtest_also_run_disabled_tests \
        --gtest_filter=TracertSystemTest.DISABLED_TheHostNamedInTheEnvironmentIsAsFarAsExpected; then
      failed=1
    fi
  done
done
exit $failed
