#!/usr/bin/env bash
# Vaultdesk's start beside the smallest wx program of its kind
# (bench/MinimalWxFrame.cpp: a frame, a menu bar and a few native controls),
# on a display of their own (Xvfb 1024 x 768 with openbox). Each round starts
# each program once with a fresh home and runtime folder, in turn: the time
# to the first drawn frame (Vaultdesk's test hook says when its frame has
# been painted, the small program writes "painted"), then the resident
# memory once it has settled (VmRSS unchanged by more than 64 kB for a
# second). The medians and the spread are printed side by side, and where the
# memory of the last round's programs lies (their smaps: heap, libraries,
# files); BENCH_SMAPS=1 adds the largest mappings of each.
# The start page's location tree is drawn with this computer while the
# agents' host search (a UDP broadcast, one second) runs on: the machines
# that answer are added when it ends, so the frame does not wait for it.
# Usage: bench/vaultdesk_start.sh BUILD_DIR [ROUNDS]
#   BUILD_DIR: a Release build configured with -DKEEPLINE_BENCH=ON (as
#   shipped: source scripts/release-config; release_configure BUILD_DIR
#   -DKEEPLINE_BENCH=ON).
set -euo pipefail
build=${1:?usage: bench/vaultdesk_start.sh BUILD_DIR [ROUNDS]}
rounds=${2:-10}
cmake --build "$build" --target Vaultdesk keepline_skin -j4 >/dev/null
cmake --build "$build" --target MinimalWxFrame -j4 >/dev/null ||
  { echo "vaultdesk_start: no MinimalWxFrame in $build (configure it with -DKEEPLINE_BENCH=ON)" >&2; exit 1; }
work=$(mktemp -d)
display=$((600 + $$ % 200))
while [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
xauth -q -f "$work/Xauthority" add ":$display" MIT-MAGIC-COOKIE-1 0123456789abcdef0123456789abcdef 2>/dev/null
Xvfb ":$display" -auth "$work/Xauthority" -nolisten tcp -noreset -screen 0 1024x768x24 >"$work/xvfb.log" 2>&1 &
xvfb=$!
# A session bus of the run's own, as a desktop has: without one the toolkit
# would launch a bus of its own for each program and leave it behind.
dbus-daemon --session --nofork --address="unix:path=$work/session-bus" >"$work/dbus.log" 2>&1 &
bus=$!
cleanup() { kill "${wm:-}" "$bus" "$xvfb" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
export DISPLAY=":$display" XAUTHORITY="$work/Xauthority" GDK_BACKEND=x11 DBUS_SESSION_BUS_ADDRESS="unix:path=$work/session-bus"
for _ in $(seq 100); do [ -S "$work/session-bus" ] && break; sleep 0.05; done
# The accessibility bus runs on a desktop before any program starts; started
# by the first program instead, it would weigh on that round alone.
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1 || true
for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.05; done
openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm=$!
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.05; done
mkdir -p "$work/machine/etc/keepline"
printf '[drives]\nC=/\n' >"$work/machine/etc/keepline/platform.ini"

/usr/bin/python3 - "$build/bin/Vaultdesk" "$build/bin/MinimalWxFrame" "$work" "$rounds" <<'PY'
import collections, os, select, socket, statistics, subprocess, sys, time

vaultdesk, minimal, work, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
machine = work + "/machine"
smaps_detail = os.environ.get("BENCH_SMAPS") == "1"


def vaultdesk_painted(runtime):
    try:
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(2)
        s.connect(runtime + "/keepline/QVR_KEEPLINE.hook")
        s.sendall(b"TREE\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
    except OSError:
        return False
    frame = [l for l in data.decode(errors="replace").split("\x1e") if l.startswith("frame ")]
    return bool(frame) and "shown=1" in frame[0] and "painted=0" not in frame[0]


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def settled_rss(pid):
    # Once the start's idle work is over: a second of samples within 64 kB.
    samples = []
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        samples.append(rss_kb(pid))
        window = samples[-10:]
        if len(window) == 10 and max(window) - min(window) <= 64:
            return window[-1]
        time.sleep(0.1)
    return samples[-1]


def smaps(pid, skin):
    # Resident kB by where it lies, and by mapping for the detail.
    kinds, files = collections.Counter(), collections.Counter()
    name = None
    with open(f"/proc/{pid}/smaps") as maps:
        for line in maps:
            fields = line.split()
            if "-" in fields[0] and not fields[0].endswith(":"):
                name = fields[5] if len(fields) > 5 else ""
            elif fields[0] == "Rss:":
                kb = int(fields[1])
                if name in ("", "[heap]"):
                    kind = "heap and anonymous"
                elif name.startswith("["):
                    kind = "stack and kernel"
                elif ".so" in os.path.basename(name):
                    kind = "shared libraries"
                elif name.startswith(skin):
                    kind = "skin files"
                elif name.endswith(os.path.basename(vaultdesk)) or name.endswith(os.path.basename(minimal)):
                    kind = "program"
                else:
                    kind = "other files (fonts, caches, locale)"
                kinds[kind] += kb
                files[name or "[anonymous]"] += kb
    return kinds, files


def run(program, round_):
    home, runtime = f"{work}/home-{os.path.basename(program)}-{round_}", f"{work}/run-{os.path.basename(program)}-{round_}"
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, KEEPLINE_ROOT=machine, VAULTDESK_TEST_HOOK="1",
               DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + runtime + "/no-bus")
    is_minimal = program == minimal
    start = time.monotonic()
    app = subprocess.Popen([program], env=env, stdout=subprocess.PIPE if is_minimal else subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    elapsed = None
    try:
        if is_minimal:
            if select.select([app.stdout], [], [], 20)[0] and app.stdout.readline().strip() == b"painted":
                elapsed = time.monotonic() - start
        else:
            while time.monotonic() - start < 20 and app.poll() is None:
                if vaultdesk_painted(runtime):
                    elapsed = time.monotonic() - start
                    break
                time.sleep(0.005)
        rss = settled_rss(app.pid) if elapsed is not None else None
        where = smaps(app.pid, os.path.dirname(os.path.dirname(program)) + "/share/keepline/skin") if rss else None
    finally:
        app.terminate()
        try:
            app.wait(10)
        except subprocess.TimeoutExpired:
            app.kill()
            app.wait()
    if elapsed is None:
        sys.exit(f"vaultdesk_start: {program} drew no frame within 20 s (round {round_})")
    return int(elapsed * 1000), rss, where


# The first toolkit program on a new display loads OpenGL to choose its
# visuals and leaves its choice on the root window for the programs after
# it, as on any desktop once its first program has run: one start of the
# small program, not counted, does that for both.
run(minimal, 0)
results = {vaultdesk: [], minimal: []}
for round_ in range(1, rounds + 1):
    for program in (vaultdesk, minimal):
        results[program].append(run(program, round_))
        ms, rss, _ = results[program][-1]
        print(f"round {round_} {os.path.basename(program)}: {ms} ms, {rss / 1024:.1f} MB", flush=True)
print()
print(f"Start to the first drawn frame and idle memory, {rounds} rounds, medians:")
print(f"{'':<28} {'Vaultdesk':>22}   {'minimal wx frame':>22}")
for label, pick, unit, scale in (("start to drawn frame", 0, "ms", 1), ("idle RSS", 1, "MB", 1024)):
    cells = []
    for program in (vaultdesk, minimal):
        values = [r[pick] / scale for r in results[program]]
        cells.append(f"{statistics.median(values):>9.1f} {unit} ({min(values):.1f}..{max(values):.1f})")
    print(f"{label:<28} {cells[0]:>22}   {cells[1]:>22}")
print("targets: Vaultdesk's start under 1000 ms, its idle RSS at or under 60 MB")
print()
print("Resident memory of the last round by where it lies (MB):")
kinds = sorted({k for program in results for k in results[program][-1][2][0]})
print(f"{'':<36} {'Vaultdesk':>10} {'minimal':>10}")
for kind in kinds:
    print(f"{kind:<36} {results[vaultdesk][-1][2][0][kind] / 1024:>10.1f} {results[minimal][-1][2][0][kind] / 1024:>10.1f}")
if smaps_detail:
    for program in (vaultdesk, minimal):
        print()
        print(f"Largest mappings of {os.path.basename(program)} (MB):")
        for name, kb in results[program][-1][2][1].most_common(25):
            print(f"{kb / 1024:>8.1f}  {name}")
PY
