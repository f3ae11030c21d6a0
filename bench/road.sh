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
# Target: the road adds at most 2 s to the engine's own time.
#
#   bash bench/road.sh [FILES [KIB_PER_FILE]]     (default 2000 files of 128 KiB)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

files="${1:-2000}"
kib="${2:-128}"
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

# The engine alone, in a machine root of its own.
engine_root="$work/engine-root"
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
  --source "$tree" --dest "$engine_root/c/sets" >"$work/engine.out"
engine_seconds=$(field elapsed_seconds "$work/engine.out")
engine_result=$(field result "$work/engine.out")

# The whole road through both services.
sync
KEEPLINE_ROOT="$work/road-root" "$build/bin/KeeplineDemo" --bench "$tree" >"$work/road.out"
road_seconds=$(field road_seconds "$work/road.out")
handover_seconds=$(field handover_latency_seconds "$work/road.out")
road_result=$(field result "$work/road.out")

# restic of the same tree.
sync
export RESTIC_PASSWORD=road-bench
restic init --quiet --repo "$work/restic" >/dev/null
t0=$(now)
restic backup --quiet --repo "$work/restic" "$tree" >/dev/null
t1=$(now)
restic_seconds=$(elapsed "$t0" "$t1")

overhead=$(python3 -c "print('%.3f' % ($road_seconds - $engine_seconds))")
verdict=$(python3 -c "print('met' if $road_seconds - $engine_seconds <= 2.0 else 'MISSED')")
echo "road benchmark: $files files of $kib KiB ($total_mib MiB), $(nproc) cores"
printf '  %-34s %8s s  %s\n' "engine alone (StartLocalBackup)" "$engine_seconds" "$engine_result"
printf '  %-34s %8s s  %s\n' "road (hand-over to set on disk)" "$road_seconds" "$road_result"
printf '  %-34s %8s s\n' "  of which hand-over latency" "$handover_seconds"
printf '  %-34s %8s s\n' "restic backup" "$restic_seconds"
echo "  road minus engine: $overhead s (target <= 2 s: $verdict)"
