#!/usr/bin/env bash
# CPU share of the simulator (the whole service) with one keyboard in each light mode.
# Run inside the test servers: bash -c 'source scripts/test-services; bench/light_modes_cpu.sh build/release TONE.raw'
set -euo pipefail
build=$1
tone=$2
window=${3:-20}
"$build/qv-driver-sim" > /dev/null &
sim=$!
pacat --raw --format=float32le --rate=48000 --channels=2 "$tone" 2> /dev/null &
player=$!
"$build/bench/screen_load" paint &
painter=$!
trap 'kill $sim $player $painter 2>/dev/null || true' EXIT
sleep 1
control() { exec 3<>/dev/tcp/127.0.0.1/3815; echo "$1" >&3; read -r _ <&3; exec 3>&-; }
cpu() { awk '{print $14 + $15}' "/proc/$sim/stat"; }
measure() {
  local before after
  before=$(cpu); sleep "$window"; after=$(cpu)
  awk -v used=$((after - before)) -v hz="$(getconf CLK_TCK)" -v w="$window" -v m="$1" \
    'BEGIN { printf "%s: %.2f %% of one core\n", m, 100 * used / hz / w }'
}
control "keyboard k1 effect=16 vendor=0"
sleep 3
measure "music mode, a tone playing"
/usr/bin/python3 - <<'PY'
import sys, os
sys.path.insert(0, os.path.join(os.getcwd(), "tests", "e2e"))
from harness import load_stubs
import grpc
pb, pb_grpc = load_stubs()
pb_grpc.DriverGrpcStub(grpc.insecure_channel("localhost:3814")).setLightType(
    pb.SetLight(device_path="sim/k1/kbd", light_type=1))
PY
sleep 1
measure "screen mode, the display changing every 30 ms"
