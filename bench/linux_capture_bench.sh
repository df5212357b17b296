#!/bin/sh
# Capture cost on a stream of small packets: our capture and, as the floor
# of what any libpcap capture costs, dumpcap writing the same veth traffic to
# /dev/null, both at once (iperf3 with a small MSS, segmentation offload off,
# so that each segment is a packet; 16 streams, as one stream of tiny
# segments stalls on a virtual link). Prints CPU seconds per million packets
# for each, from /proc/<pid>/stat, their ratio and libpcap's drop count.
# Needs root: the traffic runs between two network namespaces made and
# removed here.
set -eu
. "$(dirname "$0")/../scripts/lib.sh"
SECONDS_OF_TRAFFIC="${SECONDS_OF_TRAFFIC:-10}"
[ "$(id -u)" -eq 0 ] || { echo "需要 root：sudo $0" >&2; exit 1; }
"$ROOT/scripts/setup" $(packages host linuxbench)
configure_host
cmake --build "$ROOT/build/host" -j "$JOBS" --target fm_capture_probe >/dev/null
PROBE="$ROOT/build/host/bench/fm_capture_probe"

A="fm-bench-a-$$"
B="fm-bench-b-$$"
WORK="$(mktemp -d)"
cleanup() {
  for p in $(cat "$WORK"/*.pid 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  ip netns del "$A" 2>/dev/null || true
  ip netns del "$B" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

ip netns add "$A"
ip netns add "$B"
ip link add fmb0 netns "$A" type veth peer name fmb1 netns "$B"
ip -n "$A" addr add 192.0.2.1/24 dev fmb0
ip -n "$B" addr add 192.0.2.2/24 dev fmb1
for ns in "$A" "$B"; do ip -n "$ns" link set lo up; done
# One segment per packet: no segmentation offload on either end.
ip -n "$A" link set fmb0 gso_max_segs 1 gso_max_size 1500 up
ip -n "$B" link set fmb1 gso_max_segs 1 gso_max_size 1500 up

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
packets() {
  ip netns exec "$A" sh -c 'cat /sys/class/net/fmb0/statistics/tx_packets /sys/class/net/fmb0/statistics/rx_packets' |
    awk '{s += $1} END {print s}'
}

ip netns exec "$B" iperf3 -s -1 >/dev/null 2>&1 &
echo $! >"$WORK/iperf-server.pid"
ip netns exec "$A" "$PROBE" >"$WORK/probe.out" 2>"$WORK/probe.err" &
PROBE_PID=$!
echo $PROBE_PID >"$WORK/probe.pid"
ip netns exec "$A" dumpcap -q -i fmb0 -w /dev/null >"$WORK/dumpcap.out" 2>&1 &
FLOOR_PID=$!
echo $FLOOR_PID >"$WORK/dumpcap.pid"
for i in $(seq 50); do grep -q ready "$WORK/probe.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$WORK/probe.out" || { cat "$WORK/probe.err" >&2; exit 1; }
sleep 2  # both have started and settled

ours0=$(cpu_ticks $PROBE_PID)
floor0=$(cpu_ticks $FLOOR_PID)
packets0=$(packets)
ip netns exec "$A" iperf3 -c 192.0.2.2 -M 88 -P 16 -t "$SECONDS_OF_TRAFFIC" >"$WORK/iperf.out" 2>&1
packets1=$(packets)
ours1=$(cpu_ticks $PROBE_PID)
floor1=$(cpu_ticks $FLOOR_PID)

kill -INT $PROBE_PID
wait $PROBE_PID || true
kill $FLOOR_PID 2>/dev/null || true

HZ=$(getconf CLK_TCK)
awk -v p="$((packets1 - packets0))" -v s="$SECONDS_OF_TRAFFIC" -v o="$((ours1 - ours0))" \
    -v t="$((floor1 - floor0))" -v hz="$HZ" 'BEGIN {
  mp = p / 1e6
  printf "packets on the veth:        %d in %d s (%.0f packets/s)\n", p, s, p / s
  printf "flowmeridian CPU:           %.2f s  = %.3f s per million packets\n", o / hz, o / hz / mp
  printf "dumpcap CPU (capture floor): %.2f s  = %.3f s per million packets\n", t / hz, t / hz / mp
  if (t > 0) printf "ratio (ours / dumpcap):     %.2f\n", o / t
}'
echo "libpcap drops:              $(sed -n 's/^drops //p' "$WORK/probe.out")"
echo "frames read by flowmeridian: $(sed -n 's/^frames //p' "$WORK/probe.out")"
