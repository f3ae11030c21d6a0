#!/usr/bin/env bash
# The backup page's first show to its first drawn frame, on a display of its
# own (Xvfb 1024 x 768 with openbox), read through Vaultdesk's test hook:
#
#   bench/backup_page_show.sh BUILD_DIR [ROUNDS]   (a Release build)
#
# The backup page is the page Vaultdesk opens on, so its first show is part
# of the start: each round starts the program with a fresh home and runtime
# folder and times
#   first:  the start until the frame has been painted with the backup page
#           on show (the kind strip and the page of a new job's kind, the
#           filter page) - an upper bound of the first show (target: under
#           1000 ms);
#   again:  in the same program, the page shown again from the jobs page
#           (its second show, the page already made) until the frame has
#           been painted once more.
# The median and the spread of the rounds are printed for both.
set -euo pipefail
build=${1:?usage: bench/backup_page_show.sh BUILD_DIR [ROUNDS]}
rounds=${2:-10}
cmake --build "$build" --target Vaultdesk -j3 >/dev/null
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
mkdir -p "$work/machine/etc/keepline"
printf '[drives]\nC=/\n' >"$work/machine/etc/keepline/platform.ini"

first=()
again=()
for round in $(seq "$rounds"); do
  home="$work/home$round" runtime="$work/run$round"
  mkdir -p "$home" "$runtime" && chmod 700 "$runtime"
  pair=$(/usr/bin/python3 - "$build/bin/Vaultdesk" "$home" "$runtime" "$work/machine" <<'PY'
import os, socket, subprocess, sys, time
program, home, runtime, machine = sys.argv[1:5]
env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, KEEPLINE_ROOT=machine, VAULTDESK_TEST_HOOK="1",
           DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + runtime + "/no-bus")
hook = runtime + "/keepline/QVR_KEEPLINE.hook"

def ask(request):
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(hook)
        s.sendall(request.encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data.decode(errors="replace")
    finally:
        s.close()

def state():
    # (page on show, frame paints, backup page's windows on show)
    lines = ask("TREE").split("\x1e")
    page, paints, shown = None, 0, set()
    for line in lines:
        if line.startswith("page "):
            page = line[5:].strip()
        elif line.startswith("frame ") and "shown=1" in line:
            paints = int(line.split("painted=")[1].split()[0])
        elif line.startswith("window ") and " shown=1 " in line:
            shown.add(line.split()[1])
    return page, paints, shown

def wait(done, seconds=20):
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        try:
            if done(*state()):
                return time.monotonic()
        except (OSError, ValueError, IndexError):
            pass
        time.sleep(0.002)
    return None

backup = lambda page, paints, shown: page == "0" and paints > 0 and {"6013", "6015"} <= shown
start = time.monotonic()
app = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
first = again = -1
try:
    at = wait(backup)
    if at is not None:
        first = int((at - start) * 1000)
        ask("COMMAND 32769")
        if wait(lambda page, paints, shown: page == "4" and "6013" not in shown) is not None:
            before = state()[1]
            asked = time.monotonic()
            ask("COMMAND 32771")
            at = wait(lambda page, paints, shown: backup(page, paints, shown) and paints > before)
            if at is not None:
                again = int((at - asked) * 1000)
finally:
    app.terminate()
    app.wait()
print(first, again)
PY
)
  first+=("${pair% *}")
  again+=("${pair#* }")
done
report() {
  local what=$1 target=$2
  shift 2
  local sorted median
  sorted=$(printf '%s\n' "$@" | sort -n)
  median=$(printf '%s\n' "$sorted" | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}')
  echo "$what over $rounds rounds (ms): $(echo $sorted | tr '\n' ' ')"
  echo "  median ${median} ms${target:+ (target: $target)}"
}
report "Backup page, start to its first drawn frame" "under 1000 ms" "${first[@]}"
report "Backup page shown again from the jobs page to its next drawn frame" "" "${again[@]}"
