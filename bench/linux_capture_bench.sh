#!/bin/sh
# Capture cost on a steady stream of small packets: our capture and, as the
# floor of what any libpcap capture costs, pcap_floor (libpcap with our
# settings that only counts frames, from ../shared/bench), all on the same
# traffic at once. The floor runs twice: with our settings as they are
# (the bar), and with a 50 ms sleep between drains (what waking on a timer
# alone can reach). The traffic is iperf3 with a small MSS and segmentation
# offload off, so that each segment is a packet, held at a fixed rate. One
# iperf3 process sends all its streams from one thread, which tops out well
# below the rate wanted here, so several client processes, each against its
# own server, share the load across cores. The generator and each capture
# run on CPUs of their own (taskset): the kernel's work for the traffic then
# stays on the generator's CPUs instead of being billed to whichever capture
# shares one with it. Prints the packets per second on the veth, CPU seconds
# per million packets for each capture (from /proc/<pid>/stat; ours also
# split into its packet thread and the rest, which reads the socket tables
# at a fixed cost a second: the flow watcher, the seeds, the tick loop),
# the ratio to the floor, our ring drains a second and the time our stop
# took, every drop count, and the time a run
# of each BPF program our capture loaded, as the kernel timed it (beside a
# filter that does nothing, timed alike: the timing's own cost on this
# machine), per run and per packet on the veth. The segments sent
# carry data, which the capture keeps whole for the names (MSS=1448 with a
# lower SEGMENT_RATE measures what that costs an upload of full segments).
# Needs root: the traffic runs between two network namespaces made and
# removed here.
set -eu
. "$(dirname "$0")/../scripts/lib.sh"
SECONDS_OF_TRAFFIC="${SECONDS_OF_TRAFFIC:-20}"
# Data segments per second from A to B over all streams; the ACKs coming
# back add about half as many packets again (about 350,000 packets/s where
# the senders keep up).
SEGMENT_RATE="${SEGMENT_RATE:-270000}"
CLIENTS="${CLIENTS:-8}"
STREAMS="${STREAMS:-2}"  # per client; one stream of tiny segments stalls on a virtual link
MSS="${MSS:-88}"         # the smallest the kernel accepts
# UDP=1 sends datagrams of the same size instead: no acknowledgements, and
# less work for the senders per packet, for the highest rates.
UDP="${UDP:-0}"
# RING=1 has our capture hand every packet's headers over through the ring,
# as where the kernel cannot count them (its first choice otherwise).
RING="${RING:-0}"
# CAPTURE=0 runs the traffic with no capture of ours. Beside a run with it
# (both FLOORS=0), the machine's CPU a packet then shows what our capture
# costs the whole machine, the kernel's copies into the ring and the work
# billed to the senders included, which no figure of our own process
# shows.
CAPTURE="${CAPTURE:-1}"
BUILD="${BUILD:-$ROOT/build/host}"
BUILD_JOBS="${BUILD_JOBS:-$JOBS}"
FLOOR_SOURCE="${FLOOR_SOURCE:-$ROOT/../shared/bench/pcap_floor.c}"
# FLOORS=0 runs our capture alone: every capture costs the senders a copy
# of each packet, and the highest rates are reached only without the floors.
FLOORS="${FLOORS:-1}"
# One CPU for each capture, the rest for the traffic; CPU 0 is left to the
# system. Empty lists run everything unpinned.
CPUS=$(nproc)
if [ "$CPUS" -ge 8 ]; then
  OURS_CPU="${OURS_CPU:-1}"
  FLOOR_CPU="${FLOOR_CPU:-2}"
  WAIT_FLOOR_CPU="${WAIT_FLOOR_CPU:-3}"
  GENERATOR_CPUS="${GENERATOR_CPUS:-4-$((CPUS - 1))}"
else
  OURS_CPU="${OURS_CPU:-}" FLOOR_CPU="${FLOOR_CPU:-}" WAIT_FLOOR_CPU="${WAIT_FLOOR_CPU:-}"
  GENERATOR_CPUS="${GENERATOR_CPUS:-}"
fi
[ "$(id -u)" -eq 0 ] || { echo "需要 root：sudo $0" >&2; exit 1; }
[ "$FLOORS" = 0 ] || [ -f "$FLOOR_SOURCE" ] ||
  { echo "pcap_floor.c is missing: $FLOOR_SOURCE (FLOOR_SOURCE=...)" >&2; exit 1; }
"$ROOT/scripts/setup" $(packages host linuxbench)
# PROBE=path measures a probe built elsewhere (an older build, say) instead.
if [ -z "${PROBE:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j "$BUILD_JOBS" --target fm_capture_probe >/dev/null
  PROBE="$BUILD/bench/fm_capture_probe"
fi

# With the timestamp option every segment carries MSS - 12 bytes. Writes of
# whole segments, and iperf3's bitrate applies to each stream.
PAYLOAD=$((MSS - 12))
LENGTH=$((PAYLOAD * 100))
KIND="-M $MSS"
if [ "$UDP" = 1 ]; then
  LENGTH=$PAYLOAD
  KIND="-u"
fi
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
# Runs the rest of the line on the given CPUs (all of them when empty), in
# place of the calling shell: started with &, $! is then the program's pid.
pinned() {
  cpus="$1"
  shift
  if [ -n "$cpus" ]; then exec taskset -c "$cpus" "$@"; else exec "$@"; fi
}

FLOOR="$WORK/pcap_floor"
[ "$FLOORS" = 0 ] || cc -O2 -o "$FLOOR" "$FLOOR_SOURCE" -lpcap

ip netns add "$A"
ip netns add "$B"
ip link add fmb0 netns "$A" type veth peer name fmb1 netns "$B"
ip -n "$A" addr add 192.0.2.1/24 dev fmb0
ip -n "$B" addr add 192.0.2.2/24 dev fmb1
for ns in "$A" "$B"; do ip -n "$ns" link set lo up; done
# One segment per packet: no segmentation offload on either end.
ip -n "$A" link set fmb0 gso_max_segs 1 gso_max_size 1500 up
ip -n "$B" link set fmb1 gso_max_segs 1 gso_max_size 1500 up

# The CPU time of a process's threads, in microseconds, from the
# scheduler's own account (schedstat): the ticks of /proc/<pid>/stat come
# in hundredths of a second, as coarse as a whole figure of a quiet thread.
cpu_micros() { cat /proc/$1/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d\n", s / 1000}'; }
# The same of one named thread of a process (0 when it has none).
thread_micros() {
  for t in /proc/$1/task/*; do
    [ "$(cat "$t/comm" 2>/dev/null)" = "$2" ] && awk '{printf "%d\n", $1 / 1000}' "$t/schedstat" && return
  done
  echo 0
}
# Sent from A (the data segments), and both ways.
sent() { ip netns exec "$A" cat /sys/class/net/fmb0/statistics/tx_packets; }
packets() {
  ip netns exec "$A" sh -c 'cat /sys/class/net/fmb0/statistics/tx_packets /sys/class/net/fmb0/statistics/rx_packets' |
    awk '{s += $1} END {print s}'
}
now() { date +%s.%N; }
wait_ready() {
  for _ in $(seq 50); do grep -q ready "$WORK/$1.out" 2>/dev/null && return 0; sleep 0.1; done
  cat "$WORK/$1.err" >&2
  return 1
}

for i in $(seq "$CLIENTS"); do
  pinned "$GENERATOR_CPUS" ip netns exec "$B" iperf3 -s -1 -p $((FIRST_PORT + i - 1)) \
    >"$WORK/server-$i.out" 2>&1 &
  echo $! >"$WORK/server-$i.pid"
done
PROBE_PID=""
if [ "$CAPTURE" != 0 ]; then
  FM_RING="$RING" pinned "$OURS_CPU" ip netns exec "$A" "$PROBE" >"$WORK/probe.out" 2>"$WORK/probe.err" &
  PROBE_PID=$!
  echo $PROBE_PID >"$WORK/probe.pid"
  wait_ready probe
fi
if [ "$FLOORS" != 0 ]; then
  pinned "$FLOOR_CPU" ip netns exec "$A" "$FLOOR" -T floor >"$WORK/floor.out" 2>"$WORK/floor.err" &
  FLOOR_PID=$!
  echo $FLOOR_PID >"$WORK/floor.pid"
  pinned "$WAIT_FLOOR_CPU" ip netns exec "$A" "$FLOOR" -T floor-w50 -w 50 \
    >"$WORK/waitfloor.out" 2>"$WORK/waitfloor.err" &
  WAIT_FLOOR_PID=$!
  echo $WAIT_FLOOR_PID >"$WORK/waitfloor.pid"
  wait_ready floor
  wait_ready waitfloor
fi
# CPU time of a process started here (a floor, our probe), 0 where it was not started.
micros_if_running() { if [ -n "$1" ]; then cpu_micros "$1"; else echo 0; fi; }
probe_thread_micros() { if [ -n "$PROBE_PID" ]; then thread_micros "$PROBE_PID" "$1"; else echo 0; fi; }
# The busy ticks of all CPUs together (time stolen by the host aside), and
# of those the kernel's (system, interrupts, softirqs), where the copies
# into the ring and the filters' runs fall.
machine_ticks() { awk '$1 == "cpu" {print $2 + $3 + $4 + $7 + $8}' /proc/stat; }
kernel_ticks() { awk '$1 == "cpu" {print $4 + $7 + $8}' /proc/stat; }
# What the host took from this machine's CPUs: where it is more than a
# little, every figure here is slowed by it.
steal_ticks() { awk '$1 == "cpu" {print $9}' /proc/stat; }
for _ in $(seq 50); do
  listening=$(ip netns exec "$B" ss -Hltn \
    "sport >= :$FIRST_PORT and sport < :$((FIRST_PORT + CLIENTS))" | wc -l)
  [ "$listening" -eq "$CLIENTS" ] && break
  sleep 0.1
done
[ "$listening" -eq "$CLIENTS" ] || { cat "$WORK"/server-*.out >&2; exit 1; }
sleep 2  # the captures have started and settled

ours0=$(micros_if_running "$PROBE_PID")
packets_thread0=$(probe_thread_micros fm-packets)
flows_thread0=$(probe_thread_micros fm-flows)
seeds_thread0=$(probe_thread_micros fm-seeds)
machine0=$(machine_ticks)
kernel0=$(kernel_ticks)
steal0=$(steal_ticks)
floor0=$(micros_if_running "${FLOOR_PID:-}")
wait0=$(micros_if_running "${WAIT_FLOOR_PID:-}")
sent0=$(sent)
packets0=$(packets)
start=$(now)
for i in $(seq "$CLIENTS"); do
  pinned "$GENERATOR_CPUS" ip netns exec "$A" iperf3 -c 192.0.2.2 -p $((FIRST_PORT + i - 1)) \
    $KIND -P "$STREAMS" -b "$BITRATE" -l "$LENGTH" -t "$SECONDS_OF_TRAFFIC" \
    >"$WORK/client-$i.out" 2>&1 &
  echo $! >"$WORK/client-$i.pid"
done
failed=""
for i in $(seq "$CLIENTS"); do reap "client-$i" || failed="$failed $i"; done
end=$(now)
sent1=$(sent)
packets1=$(packets)
machine1=$(machine_ticks)
kernel1=$(kernel_ticks)
steal1=$(steal_ticks)
ours1=$(micros_if_running "$PROBE_PID")
packets_thread1=$(probe_thread_micros fm-packets)
flows_thread1=$(probe_thread_micros fm-flows)
seeds_thread1=$(probe_thread_micros fm-seeds)
floor1=$(micros_if_running "${FLOOR_PID:-}")
wait1=$(micros_if_running "${WAIT_FLOOR_PID:-}")
for i in $failed; do
  echo "iperf3 client $i failed:" >&2
  cat "$WORK/client-$i.out" >&2
done
[ -z "$failed" ] || exit 1
for i in $(seq "$CLIENTS"); do reap "server-$i" || true; done

if [ -n "$PROBE_PID" ]; then
  kill -INT $PROBE_PID
  reap probe || true
fi
if [ "$FLOORS" != 0 ]; then
  kill $FLOOR_PID $WAIT_FLOOR_PID 2>/dev/null || true
  reap floor || true
  reap waitfloor || true
fi

HZ=$(getconf CLK_TCK)
elapsed=$(echo "$start $end" | awk '{print $2 - $1}')
awk -v p="$((packets1 - packets0))" -v d="$((sent1 - sent0))" -v s="$elapsed" \
    -v o="$((ours1 - ours0))" -v k="$((packets_thread1 - packets_thread0))" -v fl="$((flows_thread1 - flows_thread0))" -v se="$((seeds_thread1 - seeds_thread0))" -v t="$((floor1 - floor0))" -v w="$((wait1 - wait0))" -v hz="$HZ" -v us=1000000 \
    -v all="$((machine1 - machine0))" -v sys="$((kernel1 - kernel0))" -v ours="$CAPTURE" -v stolen="$((steal1 - steal0))" \
    -v c="$CLIENTS" -v n="$STREAMS" -v r="$SEGMENT_RATE" -v m="$MSS" -v u="$UDP" \
    -v pin="${GENERATOR_CPUS:+generator on CPUs $GENERATOR_CPUS, captures on $OURS_CPU / $FLOOR_CPU / $WAIT_FLOOR_CPU}" 'BEGIN {
  mp = p / 1e6
  printf "traffic:                      %d iperf3 clients x %d streams, %s %d, " \
         "aiming at %d segments/s\n", c, n, u == 1 ? "UDP datagrams of the size of MSS" : "MSS", m, r
  printf "pinning:                      %s\n", pin == "" ? "none" : pin
  printf "segments sent:                %.0f/s\n", d / s
  printf "packets on the veth:          %d in %.1f s (%.0f packets/s)\n", p, s, p / s
  printf "machine CPU (all CPUs):       %.2f s  = %.3f s per million packets\n", all / hz, all / hz / mp
  printf "  of which in the kernel:      %.2f s  = %.3f s per million packets\n", sys / hz, sys / hz / mp
  printf "stolen by the host:           %.2f CPU-s\n", stolen / hz
  if (ours == 0) exit
  printf "flowmeridian CPU:             %.2f s  = %.3f s per million packets\n", o / us, o / us / mp
  if (k > 0) {  # a probe whose threads carry no names has no split
    printf "  of which the packet thread:  %.2f s  = %.3f s per million packets\n", k / us, k / us / mp
    printf "  and the rest (socket tables): %.2f s  = %.3f s per million packets\n", (o - k) / us,
           (o - k) / us / mp
    printf "    the flow watcher:          %.2f s  = %.3f s per million packets\n", fl / us, fl / us / mp
    printf "    the seeds:                 %.2f s  = %.3f s per million packets\n", se / us, se / us / mp
  }
  if (t > 0) {
    printf "floor CPU (our settings):     %.2f s  = %.3f s per million packets\n", t / us, t / us / mp
    printf "floor CPU (50 ms waits):      %.2f s  = %.3f s per million packets\n", w / us, w / us / mp
    printf "ratio (ours / floor):         %.2f\n", o / t
  }
}'
if [ -n "$PROBE_PID" ]; then
  echo "libpcap drops:                $(sed -n 's/^drops //p' "$WORK/probe.out")"
  echo "frames read by flowmeridian:  $(sed -n 's/^frames //p' "$WORK/probe.out")"
  echo "counted in the kernel:        $(sed -n 's/^kernel //p' "$WORK/probe.out") packets"
  # Our BPF programs' own time, as the kernel timed them, per run and per
  # packet on the veth (the capture's filter runs once for each; the
  # connection watchers once for each send or close); with our process's
  # CPU, the whole of what our monitoring costs (the kernel's taps
  # themselves aside, which every capture pays).
  sed -n 's/^program \([a-z_0-9]*\) \([0-9]*\) runs \([0-9]*\) ns$/\1 \2 \3/p' "$WORK/probe.out" |
    awk -v p="$((packets1 - packets0))" -v o="$((ours1 - ours0))" '
    BEGIN { mp = p / 1e6 }
    $1 == "timing_floor" && $2 > 0 {
      printf "BPF timing floor:             %.1f ns a run (a filter that does nothing, timed alike)\n",
             $3 / $2
      next
    }
    $2 > 0 {
      printf "BPF program %-17s %d runs, %.1f ns a run, %.3f s per million packets\n",
             $1 ":", $2, $3 / $2, $3 / 1e9 / mp
      all += $3
    }
    END {
      printf "ours and the BPF programs:    %.3f s per million packets\n", o / 1e6 / mp + all / 1e9 / mp
    }'
  sed -n 's/^drains /ring drains of flowmeridian:  /p; s/^stop /stop of the capture took:     /p' \
    "$WORK/probe.out"
fi
for f in floor waitfloor; do
  [ -f "$WORK/$f.out" ] || continue
  sed -n 's/^\(floor[-w0-9]*\) frames \([0-9]*\) .* ps_drop \([0-9]*\)$/\1 frames \2, drops \3/p' \
    "$WORK/$f.out"
done
