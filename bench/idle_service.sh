#!/usr/bin/env bash
# The idle service (no client, no keyboard) over a window: its threads, its resident memory,
# its wake-ups a second (voluntary context switches of all its threads, from
# /proc/PID/task/*/status) and its CPU share.
# Usage: bench/idle_service.sh BUILD_DIR [SECONDS]   (port 3814 free: run it inside unshare -n)
set -euo pipefail
build=${1:?build directory}
window=${2:-60}
"$build/qv-driver" > /dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
sleep 3  # start-up is not idle
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
switches() { cat /proc/$pid/task/*/status | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}'; }
before=$(cpu); woke=$(switches)
sleep "$window"
after=$(cpu); woken=$(switches)
threads=$(ls /proc/$pid/task | wc -l)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
awk -v used=$((after - before)) -v hz="$ticks" -v w="$window" -v rss="$rss" -v t="$threads" -v s=$((woken - woke)) 'BEGIN {
  printf "idle for %d s: %d threads, resident memory %.1f MiB, %.1f wake-ups a second, %.3f %% of one core\n",
         w, t, rss / 1024, s / w, 100 * used / hz / w }'
