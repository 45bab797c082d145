#!/usr/bin/env bash
# sendMsg through the service to a simulated wired keyboard against a bare grpc++ echo of
# the same call, both driven by h2load in the same run: at 1 and at 8 connections (one
# request at a time on each), ROUNDS rounds alternating service and echo. Prints each
# run's mean time per request and the ratio. Needs ports 3814, 3815, 3899.
# Usage: bench/relay_h2load.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=${1:?build directory}
rounds=${2:-2}
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT

"$build/qv-driver-sim" > /dev/null & pids+=($!)
"$build/bench/grpc_echo" 3899 & pids+=($!)
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/3815) 2> /dev/null && break; sleep 0.1; done
exec 3<>/dev/tcp/127.0.0.1/3815
echo "keyboard k1 vendor=0" >&3; read -r _ <&3
sleep 1.5  # debounce and registration

# A gRPC frame: not compressed, 16 bytes of SendMsg{device_path: "sim/k1/kbd", msg: 85 01}.
printf '\x00\x00\x00\x00\x10\x0a\x0asim/k1/kbd\x12\x02\x85\x01' > "$work/request"
mean() {  # mean PORT CONNECTIONS: microseconds per request
  h2load -n 20000 -c "$2" -m 1 -H 'content-type: application/grpc' -H 'te: trailers' -d "$work/request" \
    "http://127.0.0.1:$1/driver.DriverGrpc/sendMsg" |
    awk '/time for request:/ {v = $6; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+/, "", v); print (u == "ms" ? v * 1000 : v)}'
}
for connections in 1 8; do
  for round in $(seq "$rounds"); do
    service=$(mean 3814 "$connections")
    echo_only=$(mean 3899 "$connections")
    awk -v s="$service" -v e="$echo_only" -v r="$round" -v c="$connections" \
      'BEGIN { printf "%d connection(s), round %d: sendMsg mean %.0f us, bare echo mean %.0f us, ratio %.2f\n", c, r, s, e, s / e }'
  done
done
