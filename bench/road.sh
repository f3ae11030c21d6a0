#!/usr/bin/env bash
# The road benchmark (not a test): one tree backed up three ways in the same
# run, on a release build:
#   engine  KeeplineBenchDriver calls StartLocalBackup of libAuxcore.so
#           directly: the engine's own time;
#   road    KeeplineDemo --bench hands the job to the scheduler with
#           libJobkick.so and waits until the backup service's engine has
#           written the end line and the set's descriptor: the whole road;
#           the hand-over latency (send until the engine made the job's
#           report folder) is reported on its own;
#   restic  `restic backup` of the same tree into a fresh repository.
# Targets: the road adds at most 2 s to the engine's own time; the hand-over
# latency (job handed to the scheduler until the engine starts) stays under
# 100 ms at the 99th percentile of the runs (nearest rank: with 20 runs, the
# worst one).
#
#   bash bench/road.sh [FILES [KIB_PER_FILE [RUNS]]]   (default 2000 files of 128 KiB, 5 runs)
#   bash bench/road.sh 200 16 20                       (the hand-over over 20 runs)
#
# The engine and restic run RUNS times each too; the means are compared.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

files="${1:-2000}"
kib="${2:-128}"
runs="${3:-5}"
build="${KEEPLINE_BENCH_BUILD:-build/bench-road}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEEPLINE_TESTS=OFF -DKEEPLINE_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target KeeplineDemo KeeplineBenchDriver >/dev/null

work="$here/$build/road-bench"
rm -rf "$work"
mkdir -p "$work"
tree="$work/tree"

# Half compressible text, half random bytes, in folders of 100 files.
python3 - "$tree" "$files" "$kib" <<'EOF'
import os, random, sys
root, count, kib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
words = [b"backup", b"volume", b"catalog", b"scheduler", b"restore", b"report", b"engine", b"set"]
for i in range(count):
    folder = os.path.join(root, "d%03d" % (i // 100))
    os.makedirs(folder, exist_ok=True)
    size = kib * 1024
    if i % 2:
        data = rng.randbytes(size)
    else:
        data = b" ".join(rng.choice(words) for _ in range(size // 6))[:size]
    with open(os.path.join(folder, "f%05d.dat" % i), "wb") as f:
        f.write(data)
EOF
total_mib=$(du -sm "$tree" | cut -f1)
now() { date +%s.%N; }
elapsed() { python3 -c "print('%.3f' % ($2 - $1))"; }
field() { sed -n "s/^$1: //p" "$2" | tail -1; }

mean() { python3 -c "import sys; v=[float(x) for x in sys.argv[1:]]; print('%.3f' % (sum(v)/len(v)))" "$@"; }

# The engine alone, in a machine root of its own per run.
engine_times=()
for run in $(seq "$runs"); do
  engine_root="$work/engine-root-$run"
  mkdir -p "$engine_root/etc/keepline" "$engine_root/var/lib" "$engine_root/c"
  cat >"$engine_root/etc/keepline/platform.ini" <<EOF
[drives]
C=c
D=var/lib
S=$tree
[identity]
logind=identity/logind
utmp=identity/utmp
console_programs=KeeplineBenchDriver
EOF
  sync
  KEEPLINE_ROOT="$engine_root" "$build/bin/KeeplineBenchDriver" backup --id 1 --name Engine \
    --source "$tree" --dest "$engine_root/c/sets" >"$work/engine-$run.out"
  engine_times+=("$(field elapsed_seconds "$work/engine-$run.out")")
  engine_result=$(field result "$work/engine-$run.out")
done
engine_seconds=$(mean "${engine_times[@]}")

# The whole road through both services, RUNS jobs in one installation.
sync
KEEPLINE_ROOT="$work/road-root" "$build/bin/KeeplineDemo" --bench "$tree" "$runs" >"$work/road.out"
road_seconds=$(field road_seconds "$work/road.out")
road_worst=$(field road_worst_seconds "$work/road.out")
handover_seconds=$(field handover_latency_seconds "$work/road.out")
handover_worst=$(field handover_latency_worst_seconds "$work/road.out")
road_result=$(field result "$work/road.out")
# Percentiles of the hand-over by nearest rank, from the per-run lines.
read -r handover_p50 handover_p99 < <(python3 - "$work/road.out" <<'EOF'
import math, re, sys
values = sorted(float(m.group(1)) for m in re.finditer(r"^run \d+: handover ([0-9.]+) s", open(sys.argv[1]).read(), re.M))
rank = lambda p: values[max(0, math.ceil(p / 100 * len(values)) - 1)]
print("%.3f %.3f" % (rank(50), rank(99)))
EOF
)

# restic of the same tree, each run into a fresh repository.
export RESTIC_PASSWORD=road-bench
restic_times=()
for run in $(seq "$runs"); do
  restic init --quiet --repo "$work/restic-$run" >/dev/null
  sync
  t0=$(now)
  restic backup --quiet --repo "$work/restic-$run" "$tree" >/dev/null
  t1=$(now)
  restic_times+=("$(elapsed "$t0" "$t1")")
done
restic_seconds=$(mean "${restic_times[@]}")

overhead=$(python3 -c "print('%.3f' % ($road_seconds - $engine_seconds))")
verdict=$(python3 -c "print('met' if $road_seconds - $engine_seconds <= 2.0 else 'MISSED')")
echo "road benchmark: $files files of $kib KiB ($total_mib MiB), $runs runs, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
printf '  %-34s %8s s  (runs: %s)  %s\n' "engine alone (StartLocalBackup)" "$engine_seconds" "${engine_times[*]}" "$engine_result"
printf '  %-34s %8s s  (worst %s s)  %s\n' "road (hand-over to set on disk)" "$road_seconds" "$road_worst" "$road_result"
printf '  %-34s %8s s  (worst %s s)\n' "  of which hand-over latency" "$handover_seconds" "$handover_worst"
handover_verdict=$(python3 -c "print('met' if $handover_p99 < 0.100 else 'MISSED')")
printf '  %-34s p50 %s s, p99 %s s over %s runs (target p99 < 0.100 s: %s)\n' "  hand-over percentiles" \
  "$handover_p50" "$handover_p99" "$runs" "$handover_verdict"
printf '  %-34s %8s s  (runs: %s)\n' "restic backup" "$restic_seconds" "${restic_times[*]}"
echo "  road minus engine (means): $overhead s (target <= 2 s: $verdict)"
