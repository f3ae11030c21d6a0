#!/usr/bin/env bash
# The tri-state controls' benchmark on a display of its own: Xvfb (1024 x 768)
# with openbox, then TriStateBench (propagation, paths, a 20,000-file
# folder beside find, and the gallery's start to its first frame).
# Usage: bench/controls.sh BUILD_DIR   (configured with -DKEEPLINE_BENCH=ON)
set -euo pipefail
build=${1:?usage: bench/controls.sh BUILD_DIR}
cmake --build "$build" --target TriStateBench -j4 >/dev/null
work=$(mktemp -d)
display=$((600 + $$ % 200))
while [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
xauth -f "$work/Xauthority" add ":$display" MIT-MAGIC-COOKIE-1 0123456789abcdef0123456789abcdef
Xvfb ":$display" -auth "$work/Xauthority" -nolisten tcp -noreset -screen 0 1024x768x24 >"$work/xvfb.log" 2>&1 &
xvfb=$!
cleanup() { kill "${wm:-}" "$xvfb" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
export DISPLAY=":$display" XAUTHORITY="$work/Xauthority" GDK_BACKEND=x11
for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.05; done
openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm=$!
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.05; done
"$build/bin/TriStateBench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true
