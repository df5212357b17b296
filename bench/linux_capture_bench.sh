#!/bin/sh
# Capture cost on a steady stream of small packets: our capture and, as the
# floor of what any libpcap capture costs, dumpcap writing the same veth
# traffic to /dev/null, both at once. The traffic is iperf3 with a small MSS
# and segmentation offload off, so that each segment is a packet, held at a
# fixed rate. One iperf3 process sends all its streams from one thread, which
# tops out well below the rate wanted here, so several client processes, each
# against its own server, share the load across cores. Prints the packets per
# second on the veth, CPU seconds per million packets for each capture (from
# /proc/<pid>/stat), their ratio and both drop counts.
# Needs root: the traffic runs between two network namespaces made and
# removed here.
set -eu
. "$(dirname "$0")/../scripts/lib.sh"
SECONDS_OF_TRAFFIC="${SECONDS_OF_TRAFFIC:-10}"
# Data segments per second from A to B over all streams; the ACKs coming
# back add about half as many packets again.
SEGMENT_RATE="${SEGMENT_RATE:-200000}"
CLIENTS="${CLIENTS:-8}"
STREAMS="${STREAMS:-2}"  # per client; one stream of tiny segments stalls on a virtual link
MSS="${MSS:-88}"         # the smallest the kernel accepts
[ "$(id -u)" -eq 0 ] || { echo "需要 root：sudo $0" >&2; exit 1; }
"$ROOT/scripts/setup" $(packages host linuxbench)
configure_host
cmake --build "$ROOT/build/host" -j "$JOBS" --target fm_capture_probe >/dev/null
PROBE="$ROOT/build/host/bench/fm_capture_probe"

# With the timestamp option every segment carries MSS - 12 bytes. Writes of
# whole segments, and iperf3's bitrate applies to each stream.
PAYLOAD=$((MSS - 12))
LENGTH=$((PAYLOAD * 100))
BITRATE=$((SEGMENT_RATE * PAYLOAD * 8 / (CLIENTS * STREAMS)))
FIRST_PORT=5201

A="fm-bench-a-$$"
B="fm-bench-b-$$"
WORK="$(mktemp -d)"
# Every process started here leaves its pid in $WORK/<name>.pid until it has
# been reaped, so that whatever is still running at exit is stopped.
alive() {
  state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}
cleanup() {
  pids=$(cat "$WORK"/*.pid 2>/dev/null || true)
  if [ -n "$pids" ]; then
    kill $pids 2>/dev/null || true
    for _ in $(seq 30); do
      left=""
      for p in $pids; do alive "$p" && left="$left $p"; done
      [ -z "$left" ] && break
      sleep 0.1
    done
    [ -n "$left" ] && kill -KILL $left 2>/dev/null || true
  fi
  ip netns del "$A" 2>/dev/null || true
  ip netns del "$B" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# Waits for a process started here; fails as it did.
reap() {
  pid=$(cat "$WORK/$1.pid")
  code=0
  wait "$pid" || code=$?
  rm -f "$WORK/$1.pid"
  return $code
}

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
# Sent from A (the data segments), and both ways.
sent() { ip netns exec "$A" cat /sys/class/net/fmb0/statistics/tx_packets; }
packets() {
  ip netns exec "$A" sh -c 'cat /sys/class/net/fmb0/statistics/tx_packets /sys/class/net/fmb0/statistics/rx_packets' |
    awk '{s += $1} END {print s}'
}
now() { date +%s.%N; }

for i in $(seq "$CLIENTS"); do
  ip netns exec "$B" iperf3 -s -1 -p $((FIRST_PORT + i - 1)) >"$WORK/server-$i.out" 2>&1 &
  echo $! >"$WORK/server-$i.pid"
done
ip netns exec "$A" "$PROBE" >"$WORK/probe.out" 2>"$WORK/probe.err" &
PROBE_PID=$!
echo $PROBE_PID >"$WORK/probe.pid"
# The same snapshot and ring size as ours: with its default 2 MB buffer
# dumpcap drops at this rate.
ip netns exec "$A" dumpcap -q -i fmb0 -s 180 -B 64 -w /dev/null >"$WORK/dumpcap.out" 2>&1 &
FLOOR_PID=$!
echo $FLOOR_PID >"$WORK/dumpcap.pid"
for _ in $(seq 50); do grep -q ready "$WORK/probe.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$WORK/probe.out" || { cat "$WORK/probe.err" >&2; exit 1; }
for _ in $(seq 50); do
  listening=$(ip netns exec "$B" ss -Hltn \
    "sport >= :$FIRST_PORT and sport < :$((FIRST_PORT + CLIENTS))" | wc -l)
  [ "$listening" -eq "$CLIENTS" ] && break
  sleep 0.1
done
[ "$listening" -eq "$CLIENTS" ] || { cat "$WORK"/server-*.out >&2; exit 1; }
sleep 2  # both captures have started and settled

ours0=$(cpu_ticks $PROBE_PID)
floor0=$(cpu_ticks $FLOOR_PID)
sent0=$(sent)
packets0=$(packets)
start=$(now)
for i in $(seq "$CLIENTS"); do
  ip netns exec "$A" iperf3 -c 192.0.2.2 -p $((FIRST_PORT + i - 1)) -M "$MSS" -P "$STREAMS" \
    -b "$BITRATE" -l "$LENGTH" -t "$SECONDS_OF_TRAFFIC" >"$WORK/client-$i.out" 2>&1 &
  echo $! >"$WORK/client-$i.pid"
done
failed=""
for i in $(seq "$CLIENTS"); do reap "client-$i" || failed="$failed $i"; done
end=$(now)
sent1=$(sent)
packets1=$(packets)
ours1=$(cpu_ticks $PROBE_PID)
floor1=$(cpu_ticks $FLOOR_PID)
for i in $failed; do
  echo "iperf3 client $i failed:" >&2
  cat "$WORK/client-$i.out" >&2
done
[ -z "$failed" ] || exit 1
for i in $(seq "$CLIENTS"); do reap "server-$i" || true; done

kill -INT $PROBE_PID
reap probe || true
kill $FLOOR_PID 2>/dev/null || true
reap dumpcap || true

HZ=$(getconf CLK_TCK)
elapsed=$(echo "$start $end" | awk '{print $2 - $1}')
awk -v p="$((packets1 - packets0))" -v d="$((sent1 - sent0))" -v s="$elapsed" \
    -v o="$((ours1 - ours0))" -v t="$((floor1 - floor0))" -v hz="$HZ" \
    -v c="$CLIENTS" -v n="$STREAMS" -v r="$SEGMENT_RATE" -v m="$MSS" 'BEGIN {
  mp = p / 1e6
  printf "traffic:                    %d iperf3 clients x %d streams, MSS %d, " \
         "aiming at %d segments/s\n", c, n, m, r
  printf "segments sent:              %.0f/s\n", d / s
  printf "packets on the veth:        %d in %.1f s (%.0f packets/s)\n", p, s, p / s
  printf "flowmeridian CPU:           %.2f s  = %.3f s per million packets\n", o / hz, o / hz / mp
  printf "dumpcap CPU (capture floor): %.2f s  = %.3f s per million packets\n", t / hz, t / hz / mp
  if (t > 0) printf "ratio (ours / dumpcap):     %.2f\n", o / t
}'
echo "libpcap drops:              $(sed -n 's/^drops //p' "$WORK/probe.out")"
echo "frames read by flowmeridian: $(sed -n 's/^frames //p' "$WORK/probe.out")"
floor_drops=$(sed -n 's|^Packets received/dropped on interface .*: [0-9]*/\([0-9]*\) (.*|\1|p' \
  "$WORK/dumpcap.out")
echo "dumpcap drops:              $floor_drops"
