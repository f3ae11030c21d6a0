#!/usr/bin/env bash
# ControlsGallery's start to its first drawn frame on a display of its own
# (Xvfb 1024 x 768 with openbox): each round starts the program with a fresh
# runtime folder and asks its test hook until the controls' page has been
# painted; the median and the spread of the rounds are printed.
# Usage: bench/controls_gallery_start.sh BUILD_DIR [ROUNDS]   (a Release build)
set -euo pipefail
build=${1:?usage: bench/controls_gallery_start.sh BUILD_DIR [ROUNDS]}
rounds=${2:-10}
cmake --build "$build" --target ControlsGallery -j4 >/dev/null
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

times=()
for round in $(seq "$rounds"); do
  runtime="$work/run$round"
  mkdir -p "$runtime" && chmod 700 "$runtime"
  ms=$(/usr/bin/python3 - "$build/bin/ControlsGallery" "$runtime" <<'PY'
import os, socket, subprocess, sys, time
program, runtime = sys.argv[1:3]
env = dict(os.environ, XDG_RUNTIME_DIR=runtime, VAULTDESK_TEST_HOOK="1")
hook = runtime + "/ControlsGallery.hook"
start = time.monotonic()
app = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
elapsed = None
while time.monotonic() - start < 20:
    try:
        s = socket.socket(socket.AF_UNIX)
        s.connect(hook)
        s.sendall(b"STATE\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        painted = [l for l in data.decode().split("\x1e") if l.startswith("painted ")]
        if painted and painted[0] != "painted 0":
            elapsed = time.monotonic() - start
            break
    except OSError:
        pass
    time.sleep(0.005)
app.terminate()
app.wait()
print(int(elapsed * 1000) if elapsed is not None else -1)
PY
)
  times+=("$ms")
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(printf '%s\n' "$sorted" | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}')
echo "ControlsGallery start to first drawn frame over $rounds rounds (ms): $(echo $sorted | tr '\n' ' ')"
echo "median ${median} ms (target: under 1000 ms)"
