#!/usr/bin/env bash
# CPU share of screen mode along the whole path users pay for: the service (the
# simulator, one keyboard receiving every colour) and the X server's increase over its
# own load, at 1920 x 1080 with the display changing every 30 ms. One Xvfb and one painter
# for the run; ROUNDS rounds, each a window with the keyboard in screen mode and one with
# it in no mode (the X server's load from the painter alone, and the idle service).
# Usage: bench/screen_mode_cpu.sh BUILD_DIR [SECONDS [ROUNDS]]   (ports 3814, 3815 free)
set -euo pipefail
build=${1:?build directory}
window=${2:-15}
rounds=${3:-3}
pids=()
trap 'kill "${pids[@]}" 2> /dev/null || true' EXIT
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -noreset -nolisten tcp -nolisten unix +extension MIT-SHM 2> /dev/null &
server=$!; pids+=($server)
read -r -t 10 display <&"$fd"
exec {fd}>&-
export DISPLAY=":$display"
unset WAYLAND_DISPLAY XDG_SESSION_TYPE
"$build/bench/screen_load" paint & pids+=($!)
PULSE_SERVER=unix:/nonexistent "$build/qv-driver-sim" > /dev/null & sim=$!; pids+=($sim)
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/3815) 2> /dev/null && break; sleep 0.1; done
exec 3<>/dev/tcp/127.0.0.1/3815
control() { echo "$1" >&3; read -r answer <&3; echo "$answer"; }
control "keyboard k1 vendor=0" > /dev/null
sleep 2
light() {  # light_type: 1 screen, 2 none
  /usr/bin/python3 - "$1" <<'PY'
import os, sys
sys.path.insert(0, os.path.join(os.getcwd(), "tests", "e2e"))
from harness import load_stubs
import grpc
pb, pb_grpc = load_stubs()
pb_grpc.DriverGrpcStub(grpc.insecure_channel("localhost:3814")).setLightType(
    pb.SetLight(device_path="sim/k1/kbd", light_type=int(sys.argv[1])), timeout=10)
PY
}
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
measure() {  # prints the service's and the X server's CPU ticks over a window, and the frames
  local s0 x0 s1 x1
  control "clear k1" > /dev/null
  s0=$(cpu "$sim"); x0=$(cpu "$server")
  sleep "$window"
  s1=$(cpu "$sim"); x1=$(cpu "$server")
  echo "$((s1 - s0)) $((x1 - x0)) $(($(control "frames k1" | wc -w) - 1))"
}
for round in $(seq "$rounds"); do
  light 2; sleep 1; read -r s_off x_off _ <<< "$(measure)"
  light 1; sleep 1; read -r s_on x_on frames <<< "$(measure)"
  awk -v so="$s_off" -v xo="$x_off" -v s="$s_on" -v x="$x_on" -v f="$frames" -v hz="$hz" -v w="$window" -v r="$round" \
    'BEGIN { pct = 100 / hz / w
             printf "round %d: screen mode, service %.2f %% (idle %.2f %%), X server +%.2f %% (painter alone %.2f %%): together %.2f %% of a core; %d frames to the keyboard\n",
                    r, s * pct, so * pct, (x - xo) * pct, xo * pct, (s + x - xo) * pct, f }'
done
