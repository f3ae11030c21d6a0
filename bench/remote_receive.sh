#!/usr/bin/env bash
# The backup service receiving a remote backup against socat, on one seeded
# tree (the one backup_vs_peers.sh backs up), in one run, on the same cores.
# The test agent's LZ + AES-256 transfer of the tree is recorded once into a
# file (remote_receive_bench record); then, in rounds, the recorded bytes are
# replayed over loopback to Vaultsvc, which stores the set, and to
# `socat -u TCP-LISTEN:PORT CREATE:FILE`, which only writes them to a file.
# Ours is timed from connecting to the service's TransferEnd reply (the set
# is written and closed), socat's from connecting to socat's close after the
# last byte. The service, socat and the sender all run under taskset on the
# benchmark's cores. Prints the rate of each (MB/s of transfer bytes, the
# best round of each), the ratio ours / socat and the load (uptime).
#
# Target: ours at least 0.8x socat's rate. A missed target prints MISSED and
# still exits 0; a failed run (no reply, no volume, socat's copy differing
# from the recording) exits 1.
#
# Settings (environment):
#   BENCH_QUICK=1          a small tree for a dry run (400 small files, 2 x 8 MiB)
#   BENCH_SMALL_FILES      small files (default 20000), sizes 0..BENCH_SMALL_MAX_KIB
#   BENCH_SMALL_MAX_KIB    largest small file in KiB (default 64)
#   BENCH_LARGE_FILES      large files, half text, half random (default 4)
#   BENCH_LARGE_MIB        size of each large file in MiB (default 100)
#   BENCH_SEED             seed of the tree (default 1)
#   BENCH_ROUNDS           rounds of each receiver (default 3)
#   BENCH_CPUS             cores for taskset (default 0,1)
#   BENCH_PASSWORD         the agent's password and the job's (default: a fixed text)
#   BENCH_WORK             work folder (default a new one under /tmp); the tree
#                          and the recording are kept there and reused while
#                          their settings match
#   BENCH_KEEP=1           keep the work folder afterwards
#   KEEPLINE_BENCH_BUILD   Release build folder with KEEPLINE_BENCH=ON
#                          (default build/bench; configured and built here)
#   BENCH_NO_BUILD=1       use the build folder as it is
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
bench_name=remote_receive
# shellcheck source=common.sh
. "$here/common.sh"

mixed_tree_settings
rounds=${BENCH_ROUNDS:-3}
cpus=${BENCH_CPUS:-0,1}
password=${BENCH_PASSWORD:-keepline-bench-password-1}
build=${KEEPLINE_BENCH_BUILD:-$repo/build/bench}

need_tools socat taskset python3 cmp

build_targets "cannot build the programs" remote_receive_bench Vaultsvc Auxcore Imgcore
agent=$build/bin/remote_receive_bench
for f in "$agent" "$build/bin/Vaultsvc" "$build/bin/libAuxcore.so" "$build/bin/libImgcore.so"; do
  [ -e "$f" ] || fail "no $f"
done

stop_service() {
  if [ -x "$bin/Vaultsvc" ]; then KEEPLINE_ROOT=$root "$bin/Vaultsvc" -stop >/dev/null 2>&1 || true; fi
}
open_work /tmp/kpl-bench-XXXXXX stop_service
root=$work/remote-root
bin=$root/opt/keepline/bin

# The machine root: E: holds the tree the agent reads, C: the set the
# service writes, D: the service's data folder. The console user is the user
# running the benchmark.
tree=$root/e/tree
make_mixed_tree "$tree" "$work/remote-tree.params" "$work/transfer.bin"
fresh_root "$root" 'C=c\nD=var/lib\nE=e\n' c opt --make c/dest opt/keepline/bin
export KEEPLINE_ROOT=$root KEEPLINE_BENCH_PASSWORD=$password

id=51
destination='C:\dest\Bench.QBS'
recording=$work/transfer.bin
if [ ! -s "$recording" ]; then
  "$agent" record --tree "$tree" --windows-path 'E:\tree' --out "$recording" --id "$id" \
    --destination "$destination" >/dev/null || { rm -f "$recording"; fail "the recording failed"; }
fi
transfer_bytes=$(stat -c %s "$recording")
tree_bytes=$(du -sb "$tree" | cut -f1)

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
cp "$build/bin/Vaultsvc" "$build/bin/libAuxcore.so" "$build/bin/libImgcore.so" "$bin/"
port=$(free_port)
taskset -c "$cpus" "$bin/Vaultsvc" -install >/dev/null || fail "Vaultsvc -install failed"
data="$root/var/lib/Morvane Holdwerks/Qvr Keepline 5"
mkdir -p "$data/Jobs"
"$agent" configure --ini "$bin/Vaultsvc.ini" --jobs "$data/Jobs" --port "$port" --id "$id" \
  --windows-path 'E:\tree' --destination "$destination" || fail "cannot configure the service"
# The service inherits the cores of the command that starts it.
taskset -c "$cpus" "$bin/Vaultsvc" -start >/dev/null || fail "Vaultsvc -start failed"

# The job's status file (UTF-16) ends with its KPL040 line; looked for
# within a bounded time, since the report may close after the reply.
check_ended() {
  python3 - "$1" <<'PY'
import sys, time
deadline = time.time() + 60
while True:
    try:
        text = open(sys.argv[1], "rb").read().decode("utf-16", "replace")
    except OSError:
        text = ""
    if "KPL040" in text:
        sys.exit(0)
    if time.time() > deadline:
        sys.exit(1)
    time.sleep(0.1)
PY
}
seconds_of() { sed -n 's/^elapsed_seconds: //p' "$1"; }
best_ours=
best_socat=
for round in $(seq 1 "$rounds"); do
  cat "$recording" >/dev/null
  rm -f "$root/c/dest/"*
  taskset -c "$cpus" "$agent" replay --port "$port" --file "$recording" >"$work/ours.$round" ||
    fail "round $round: the service gave no TransferEnd reply ($(cat "$work/ours.$round"))"
  # Each run of the job names its set and report anew (Bench.1, ..._report.1).
  volume=$(ls "$root/c/dest/"*_PC1_E.QBF 2>/dev/null | head -1)
  [ -n "$volume" ] && [ -s "$volume" ] || fail "round $round: the service wrote no volume"
  report=$(ls -td "$data/Reports/Backup/Standard/Remote_${id}_report"* | head -1)
  check_ended "$report/PC1_E.txt" || fail "round $round: the job's report has no KPL040 end line"
  s=$(seconds_of "$work/ours.$round")
  best_ours=$(python3 -c "print(min(float('$s'), float('${best_ours:-inf}')))")

  rm -f "$work/socat.out"
  sport=$(free_port)
  taskset -c "$cpus" socat -u "TCP-LISTEN:$sport,bind=127.0.0.1,reuseaddr" "CREATE:$work/socat.out" &
  socat_pid=$!
  taskset -c "$cpus" "$agent" replay --no-reply --port "$sport" --file "$recording" >"$work/socat.$round" ||
    fail "round $round: socat did not take the bytes"
  wait "$socat_pid" || fail "round $round: socat failed"
  cmp -s "$recording" "$work/socat.out" || fail "round $round: socat's copy differs from the recording"
  s=$(seconds_of "$work/socat.$round")
  best_socat=$(python3 -c "print(min(float('$s'), float('${best_socat:-inf}')))")
  echo "round $round: ours $(seconds_of "$work/ours.$round") s, socat $s s"
done

python3 - "$transfer_bytes" "$tree_bytes" "$best_ours" "$best_socat" <<'PY'
import sys
transfer, tree, ours, socat = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
r_ours, r_socat = transfer / ours / 1e6, transfer / socat / 1e6
ratio = r_ours / r_socat
print(f"tree: {tree} bytes; recorded transfer (LZ + AES-256): {transfer} bytes")
print(f"ours (Vaultsvc stores the set): {ours:.3f} s, {r_ours:.1f} MB/s")
print(f"socat (writes the bytes):       {socat:.3f} s, {r_socat:.1f} MB/s")
print(f"ours / socat rate: {ratio:.2f} (target >= 0.80){'' if ratio >= 0.8 else '  MISSED'}")
PY
echo "load: $(uptime)"
