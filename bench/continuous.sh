#!/usr/bin/env bash
# The continuous protection runtime side by side with lsyncd (default.direct,
# delay 0), an inotifywait + cp loop and rsync -a in a loop, one run on the
# same cores, warm cache:
#  - latency from a file's close to its whole copy: 10,000 changes of 4 KiB
#    in 100 folders at 1,000 a second (BENCH_CHANGES, BENCH_RATE); a watcher
#    of the destination notes when each copy is whole (its final name
#    closed after writing or renamed into place); p50, p99 and the longest;
#  - an initial pass over a tree of 20,000 files (about 200 MB in 600
#    folders; BENCH_PASS_FILES) into an empty destination, against rsync -a.
# Every result is checked with diff -r.
# Targets: p99 under 200 ms; the pass at most the time of rsync -a. A missed
# target prints MISSED and still exits 0; a failed run exits 1.
#
#   BENCH_CPUS=6,7 bash bench/continuous.sh
# Settings: BENCH_CPUS (default 0,1), BENCH_WORK, BENCH_KEEP=1,
# KEEPLINE_BENCH_BUILD (default build/bench), BENCH_NO_BUILD=1.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
cpus=${BENCH_CPUS:-0,1}
build=${KEEPLINE_BENCH_BUILD:-$repo/build/bench}
bench_name=continuous
# shellcheck source=common.sh
. "$here/common.sh"

changes=${BENCH_CHANGES:-10000}
rate=${BENCH_RATE:-1000}
pass_files=${BENCH_PASS_FILES:-20000}
need_tools lsyncd inotifywait rsync cp diff python3 taskset
build_targets "cannot build TwinsvcBenchDriver" TwinsvcBenchDriver
driver=$build/bin/TwinsvcBenchDriver
[ -x "$driver" ] || fail "$driver is missing"

open_work "${TMPDIR:-/var/tmp}/continuous-bench.XXXXXX" 'stop_peer'
results=$work/results
mkdir -p "$results"
root=$work/root
fresh_root "$root" 'C=/\n'
export KEEPLINE_ROOT=$root

peer_pid=
stop_peer() {
  if [ -n "$peer_pid" ]; then
    kill -TERM -- "-$peer_pid" 2>/dev/null || kill -TERM "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
    peer_pid=
  fi
}

# Writes the changes at the rate and notes each close; then waits for the
# destination watcher to have seen every copy whole (or 60 s to pass).
cat >"$work/changes.py" <<'PY'
import ctypes, os, struct, sys, time, threading
src, dst, count, rate, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
libc = ctypes.CDLL("libc.so.6", use_errno=True)
IN_CLOSE_WRITE, IN_MOVED_TO, IN_CREATE, IN_ISDIR = 0x8, 0x80, 0x100, 0x40000000
fd = libc.inotify_init1(0)
wds = {}
def watch(path):
    wd = libc.inotify_add_watch(fd, path.encode(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE)
    wds[wd] = path
for d, subdirs, files in os.walk(dst):
    watch(d)
seen = {}
def reader():
    while True:
        data = os.read(fd, 65536)
        now = time.time()
        i = 0
        while i < len(data):
            wd, mask, cookie, length = struct.unpack_from("iIII", data, i)
            name = data[i + 16:i + 16 + length].rstrip(b"\0").decode()
            i += 16 + length
            path = os.path.join(wds.get(wd, ""), name)
            if mask & IN_CREATE and mask & IN_ISDIR:
                watch(path)
            elif mask & (IN_CLOSE_WRITE | IN_MOVED_TO) and not name.startswith("."):
                # Whole only with all its bytes: a copy made while the
                # source was still being written does not count.
                try:
                    whole = os.stat(path).st_size == 4096
                except OSError:
                    whole = False
                if whole:
                    seen.setdefault(os.path.relpath(path, dst), now)
threading.Thread(target=reader, daemon=True).start()
time.sleep(0.5)
block = os.urandom(4096)
closed = {}
start = time.time()
for n in range(count):
    due = start + n / rate
    delay = due - time.time()
    if delay > 0:
        time.sleep(delay)
    rel = "d%02d/f%05d" % (n % 100, n)
    with open(os.path.join(src, rel), "wb") as f:
        f.write(block)
    closed[rel] = time.time()
deadline = time.time() + 60
while time.time() < deadline and any(r not in seen for r in closed):
    time.sleep(0.05)
lat = sorted((seen[r] - closed[r]) * 1000 for r in closed if r in seen)
missing = sum(1 for r in closed if r not in seen)
def pct(p):
    return lat[min(len(lat) - 1, int(len(lat) * p))] if lat else float("nan")
with open(out, "w") as f:
    f.write("%.1f %.1f %.1f %d\n" % (pct(0.50), pct(0.99), lat[-1] if lat else float("nan"), missing))
PY

# The tree of the initial pass: folders of 30 to 40 files of 0 to 20 KiB.
cat >"$work/tree.py" <<'PY'
import os, random, sys
top, files = sys.argv[1], int(sys.argv[2])
random.seed(1)
folders = max(1, files * 600 // 20000)
for n in range(files):
    d = os.path.join(top, "g%02d" % (n % folders // 30), "f%03d" % (n % folders))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "x%05d.bin" % n), "wb") as f:
        size = random.randint(0, 20480)
        f.write(os.urandom(size // 2) + b"a" * (size - size // 2))
PY

fresh_tree() {
  rm -rf "$work/src" "$work/dst"
  mkdir -p "$work/dst/src"
  for i in $(seq -w 0 99); do mkdir -p "$work/src/d$i" "$work/dst/src/d$i"; done
}

latency_run() {
  local name=$1
  python3 "$work/changes.py" "$work/src" "$work/dst/src" "$changes" "$rate" "$results/$name.latency"
  # Whatever is still on its way lands before the comparison (30 s at most).
  local i
  for i in $(seq 1 60); do diff -r -q "$work/src" "$work/dst/src" >/dev/null 2>&1 && break; sleep 0.5; done
  stop_peer
  read -r p50 p99 longest missing <"$results/$name.latency"
  local check=same
  if ! diff -r -q "$work/src" "$work/dst/src" >"$results/$name.diff" 2>&1; then
    # Ours must be right; a peer that falls behind is reported as it is.
    [ "$name" = ours ] && fail "the destination differs from the source: $(head -3 "$results/$name.diff")"
    check="DIFFERS in $(wc -l <"$results/$name.diff") files"
  fi
  [ "$name" = ours ] && [ "$missing" != 0 ] && fail "$missing copies never arrived"
  printf '%-16s p50 %8s ms  p99 %8s ms  longest %8s ms  never arrived %5s  diff -r: %s\n' \
    "$name" "$p50" "$p99" "$longest" "$missing" "$check"
}

echo "latency, $changes changes of 4 KiB in 100 folders at $rate a second, cores $cpus:"
fresh_tree
setsid taskset -c "$cpus" "$driver" watch --source "$work/src" --dest "$work/dst" >"$results/ours.log" 2>&1 &
peer_pid=$!
for _ in $(seq 1 500); do grep -q ready "$results/ours.log" && break; sleep 0.02; done
grep -q ready "$results/ours.log" || fail "the driver never got ready: $(cat "$results/ours.log")"
latency_run ours
ours_p99=$p99

fresh_tree
cat >"$work/lsyncd.conf" <<LUA
settings { nodaemon = true, insist = true }
sync { default.direct, source = "$work/src/", target = "$work/dst/src/", delay = 0, maxProcesses = 8 }
LUA
setsid taskset -c "$cpus" lsyncd "$work/lsyncd.conf" >"$results/lsyncd.log" 2>&1 &
peer_pid=$!
for _ in $(seq 1 500); do grep -q "Normal: Finished\|startup" "$results/lsyncd.log" && break; sleep 0.02; done
sleep 1
latency_run lsyncd

fresh_tree
cat >"$work/cp-loop.sh" <<SH
cd "$work/src"
inotifywait -m -r -q -e close_write --format '%w%f' . | while read -r f; do cp -p "\$f" "$work/dst/src/\$f"; done
SH
setsid taskset -c "$cpus" bash "$work/cp-loop.sh" >"$results/cp.log" 2>&1 &
peer_pid=$!
sleep 1
latency_run inotifywait+cp

fresh_tree
setsid taskset -c "$cpus" bash -c "while true; do rsync -a '$work/src/' '$work/dst/src/'; done" >"$results/rsync.log" 2>&1 &
peer_pid=$!
latency_run rsync

echo
echo "initial pass, $pass_files files in $((pass_files * 600 / 20000)) folders:"
rm -rf "$work/src" "$work/dst"
mkdir -p "$work/src"
python3 "$work/tree.py" "$work/src" "$pass_files"
warm "$work/src"
du -sh "$work/src" | awk '{ print "  tree " $1 }'
run_timed pass "$driver" pass --source "$work/src" --dest "$work/dst"
diff -r "$work/src" "$work/dst/src" >/dev/null || fail "the pass's copy differs from the source"
rm -rf "$work/rsync-dst"
mkdir -p "$work/rsync-dst"
run_timed rsync-pass rsync -a "$work/src/" "$work/rsync-dst/"
diff -r "$work/src" "$work/rsync-dst" >/dev/null || fail "rsync's copy differs from the source"
r=$(ratio "$(secs pass)" "$(secs rsync-pass)")
printf '  ours %s s, rsync -a %s s: %sx rsync (target 1.0) %s\n' "$(secs pass)" "$(secs rsync-pass)" "$r" "$(verdict "$r" 1.0)"
printf '  latency p99 %s ms (target 200) %s\n' "$ours_p99" "$(awk -v p="$ours_p99" 'BEGIN { print (p < 200) ? "ok" : "MISSED" }')"
