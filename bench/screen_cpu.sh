#!/usr/bin/env bash
# CPU share of screen mode at 1920 x 1080 while the display changes every 30 ms: the screen
# source's process and the X server's increase over its load without a capture, in one
# run for the whole-display reading (as before) and the sampled lines in squares of each
# size, and the lines copied by the server. Usage: bench/screen_cpu.sh BUILD_DIR [SECONDS [ROUNDS]]
set -euo pipefail
build=${1:?build directory}
window=${2:-10}
rounds=${3:-3}
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -noreset -nolisten tcp -nolisten unix +extension MIT-SHM 2> /dev/null &
server=$!
read -r -t 10 display <&"$fd"
exec {fd}>&-
export DISPLAY=":$display"
"$build/bench/screen_load" paint &
painter=$!
trap 'kill $painter $server 2> /dev/null || true' EXIT
sleep 1
"$build/bench/screen_load" measure "$server" "$window" "$rounds"
