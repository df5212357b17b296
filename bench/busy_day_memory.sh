#!/bin/sh
# The memory of the running program on a busy day: today's day file holds
# 20,000 process records of 10 peers each (a build or CI machine). The real
# host program starts on it in a data folder of its own, restores it and
# answers "api/state" a few times, as the open dashboard asks for it; then its
# resident size (VmRSS) is read, with the peak (VmHWM) beside it. Fails when
# the resident size is over 300 MB (300,000,000 bytes), or when the answer
# does not hold the day's records (the file was not restored).
# Usage: bench/busy_day_memory.sh [path/to/flowmeridian]; needs curl.
# PROCESSES (20000) and ANSWERS (5) may be set in the environment.
# Without capture rights the program still restores the day and serves it.
set -eu
. "$(dirname "$0")/../scripts/lib.sh"
PROGRAM="${1:-$ROOT/build/host/flowmeridian}"
PROCESSES="${PROCESSES:-20000}"
PEERS=10
ANSWERS="${ANSWERS:-5}"
LIMIT_KIB=$((300000000 / 1024))
[ -x "$PROGRAM" ] || { echo "程序不存在：$PROGRAM（先构建 build/host）" >&2; exit 1; }
command -v curl >/dev/null 2>&1 || { echo "需要 curl" >&2; exit 1; }

WORK="$(mktemp -d)"
PID=""
alive() {
  state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}
# Asks the program to stop as the console would (it saves the day on the way
# out); forced after 60 s.
stop_program() {
  [ -n "$PID" ] || return 0
  kill -TERM "$PID" 2>/dev/null || true
  for _ in $(seq 600); do alive "$PID" || break; sleep 0.1; done
  if alive "$PID"; then kill -KILL "$PID" 2>/dev/null || true; fi
  wait "$PID" 2>/dev/null || true
  PID=""
}
cleanup() {
  stop_program
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Today's file in the program's day-file form, written from its documented
# fields: short-lived tool processes, 7 IPv4 and 3 IPv6 peers each, and a
# full history.
write_day() {
  awk -v day="$1" -v n="$PROCESSES" -v peers="$PEERS" 'BEGIN {
    split("cl.exe link.exe git.exe node.exe cmake.exe ninja.exe python.exe msbuild.exe curl.exe conhost.exe", prog, " ")
    up = 0; down = 0
    printf "{\"active\":false,\"day\":\"%s\",\"seconds\":36000,\"total\":{\"up\":TOTAL_UP,\"down\":TOTAL_DOWN},\"processes\":[", day
    for (p = 0; p < n; p++) {
      pid = 4000 + p * 4
      name = prog[p % 10 + 1]
      u = 1000 * p + 4711; d = 250000 * p + 99
      up += u; down += d
      if (p) printf ","
      printf "{\"Key\":\"%d:1338016%.0f\",\"PID\":%d,\"Name\":\"%s\",", pid, 32000000000 + p * 7919, pid, name
      printf "\"Path\":\"C:\\\\Users\\\\builder\\\\AppData\\\\Local\\\\作业\\\\job-%d\\\\tools\\\\%s\",", int(p / 50), name
      printf "\"up\":%.0f,\"down\":%.0f,\"upRate\":%s,\"downRate\":%s,\"peers\":{", u, d, \
        (p % 3 ? sprintf("%.1f", 1234.5 + p) : "0"), (p % 5 ? sprintf("%.3f", 987654.321 / (p + 1)) : "0")
      for (k = 0; k < peers; k++) {
        s = p * peers + k
        if (k) printf ","
        if (k < 7) {
          printf "\"%d.%d.%d.%d\"", 13 + s % 200, int(s / 256) % 256, int(s / 8) % 256, s % 256
        } else {
          printf "\"2606:4700:%d::%d\"", s % 9000, k + 1
        }
        printf ":{\"up\":%.0f,\"down\":%.0f}", 1500 * (s % 997), 64000 * (s % 331)
      }
      printf "},\"last\":\"2025-01-04T%d:%d:07+08:00\"}", 10 + p % 10, 10 + p % 50
    }
    printf "],\"history\":["
    for (i = 0; i < 120; i++) printf "%s{\"time\":\"10:00:00\",\"Up\":%d,\"Down\":%d}", (i ? "," : ""), 1000000 + i, 2500000 - i
    printf "],\"status\":\"\",\"errors\":[],\"started\":\"2025-01-04T08:00:00+08:00\"}\n"
    printf "%.0f %.0f\n", up, down > "/dev/stderr"
  }' 2>"$WORK/totals" >"$WORK/day.json"
  read -r total_up total_down <"$WORK/totals"
  sed "s/TOTAL_UP/$total_up/; s/TOTAL_DOWN/$total_down/" "$WORK/day.json" >"$2"
  rm -f "$WORK/day.json"
}

HISTORY="$WORK/appdata/FlowMeridian/history"
mkdir -p "$HISTORY" "$WORK/home" "$WORK/run"
chmod 700 "$WORK/run"
# The day as the program reads it: its local date, under this TZ.
DAY="$(date +%F)"
write_day "$DAY" "$HISTORY/$DAY.json"
echo "今日文件：$PROCESSES 个进程 × $PEERS 个对端，$(($(wc -c <"$HISTORY/$DAY.json") / 1000)) kB"

# No desktop session: no browser opens, the address is on standard output.
env -i PATH=/usr/bin:/bin HOME="$WORK/home" LOCALAPPDATA="$WORK/appdata" \
  XDG_RUNTIME_DIR="$WORK/run" ${TZ:+TZ="$TZ"} "$PROGRAM" >"$WORK/out" 2>"$WORK/err" &
PID=$!
URL=""
for _ in $(seq 600); do
  URL=$(grep -o 'http://[^ ]*' "$WORK/out" 2>/dev/null | head -n 1) || true
  [ -n "$URL" ] && break
  alive "$PID" || break
  sleep 0.1
done
if [ -z "$URL" ]; then
  echo "程序没有给出地址：" >&2
  cat "$WORK/out" "$WORK/err" >&2
  exit 1
fi

for _ in $(seq "$ANSWERS"); do
  curl -sS --fail --max-time 60 -o "$WORK/state.json" "${URL}api/state"
done
records=$(grep -o '"Key":' "$WORK/state.json" | wc -l)
if [ "$records" -lt "$PROCESSES" ]; then
  echo "api/state 只有 $records 个进程记录：今日文件没有被恢复" >&2
  grep -o '"errors":\[[^]]*\]' "$WORK/state.json" >&2 || true
  exit 1
fi
capture=$(grep -q '"active":true' "$WORK/state.json" && echo "采集中" || echo "未采集")
rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$PID/status")
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$PID/status")
echo "busy day memory: VmRSS $((rss / 1024)) MiB ($((rss * 1024 / 1000000)) MB), peak VmHWM" \
  "$((hwm / 1024)) MiB ($((hwm * 1024 / 1000000)) MB), after restoring $records records and" \
  "$ANSWERS api/state answers of $(($(wc -c <"$WORK/state.json") / 1000)) kB ($capture); at most 300 MB"
stop_program
[ "$rss" -le "$LIMIT_KIB" ] || { echo "常驻内存超过 300 MB" >&2; exit 1; }
