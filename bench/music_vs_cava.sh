#!/usr/bin/env bash
# CPU share of music mode, the whole service (the simulator, one keyboard receiving every
# frame) against cava drawing the same sound at the same rate and bar count (33 frames a
# second, 32 bars, its raw output thrown away), both running side by side on one tone.
# Run inside the test servers (scripts/test-services), with cava installed:
#   bash -c 'source scripts/test-services; bench/music_vs_cava.sh build/release [SECONDS [ROUNDS]]'
set -euo pipefail
build=${1:?build directory}
window=${2:-20}
rounds=${3:-3}
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2> /dev/null || true; rm -rf "$work"' EXIT

/usr/bin/python3 - "$work/tone.raw" <<'PY'
import math, struct, sys
period = b"".join(struct.pack("<ff", v, v) for v in (0.5 * math.sin(2 * math.pi * n / 48) for n in range(48)))
open(sys.argv[1], "wb").write(period * 1000 * 600)  # 1 kHz, 10 minutes
PY
pacat --raw --format=float32le --rate=48000 --channels=2 "$work/tone.raw" 2> /dev/null & pids+=($!)
cat > "$work/cava.conf" <<CONF
[general]
framerate = 33
bars = 32
[input]
method = pulse
source = qv_test.monitor
[output]
method = raw
raw_target = /dev/null
data_format = binary
CONF
"$build/qv-driver-sim" > /dev/null & sim=$!; pids+=($sim)
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/3815) 2> /dev/null && break; sleep 0.1; done
exec 3<>/dev/tcp/127.0.0.1/3815
echo "keyboard k1 effect=16 vendor=0" >&3; read -r _ <&3
cava -p "$work/cava.conf" > /dev/null 2>&1 & cava=$!; pids+=($cava)
sleep 3  # registration, both captures running

cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
for round in $(seq "$rounds"); do
  s0=$(cpu "$sim"); c0=$(cpu "$cava")
  echo "clear k1" >&3; read -r _ <&3
  sleep "$window"
  s1=$(cpu "$sim"); c1=$(cpu "$cava")
  echo "frames k1" >&3; read -r frames <&3
  awk -v s=$((s1 - s0)) -v c=$((c1 - c0)) -v hz="$hz" -v w="$window" -v r="$round" -v f="$(($(wc -w <<< "$frames") - 1))" \
    'BEGIN { printf "round %d: service %.2f %% of a core (%d frames to the keyboard, %.1f a second), cava %.2f %%, ratio %.2f\n",
             r, 100 * s / hz / w, f, f / w, 100 * c / hz / w, s / c }'
done
