#!/usr/bin/env bash
# CPU time and resident memory of the idle service over a window (default 60 s).
# Usage: bench/idle_service.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=${1:?build directory}
window=${2:-60}
"$build/qv-driver" > /dev/null &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
sleep 3  # start-up is not idle
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
before=$(cpu)
sleep "$window"
after=$(cpu)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
awk -v used=$((after - before)) -v hz="$ticks" -v w="$window" -v rss="$rss" 'BEGIN {
  printf "idle for %d s: %.2f s CPU (%.3f %% of one core), resident memory %.1f MiB\n", w, used / hz, 100 * used / hz / w, rss / 1024 }'
