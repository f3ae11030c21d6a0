#!/usr/bin/env bash
# libDiskio32's ReadNT over a 1 GiB volume image, 1 MiB at a time through a
# 1 MiB sector buffer (diskio32_bench), side by side with
# dd bs=1M of=/dev/null, same cores, the image warm in the page cache.
# Target: at most 1.1x dd's time. A missed target prints MISSED and still
# exits 0; a failed run exits 1.
#
#   bash bench/diskio32_vs_dd.sh BUILD_DIR    (configured with -DKEEPLINE_BENCH=ON)
# Settings: BENCH_CPUS (default 6,7), BENCH_RUNS (default 5, the best counts).
set -euo pipefail
build=${1:?usage: diskio32_vs_dd.sh BUILD_DIR}
reader=$build/bin/diskio32_bench
[ -x "$reader" ] || { echo "build diskio32_bench first" >&2; exit 1; }
cpus=${BENCH_CPUS:-6,7}
runs=${BENCH_RUNS:-5}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/diskio32-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/etc/keepline"
export KEEPLINE_ROOT=$work/root
head -c 1G /dev/urandom > "$work/volume.img"
printf '[drives]\nV=;image=%s\n' "$work/volume.img" > "$work/root/etc/keepline/platform.ini"
cat "$work/volume.img" > /dev/null

now() { date +%s.%N; }
best() { sort -g | head -1; }
ours() { taskset -c "$cpus" "$reader" 22 | awk '{print $2}'; }
peer() {
  local t0; t0=$(now)
  taskset -c "$cpus" dd if="$work/volume.img" of=/dev/null bs=1M status=none
  echo "$(now) - $t0" | bc
}
ours_t=$(for _ in $(seq "$runs"); do ours; done | best)
peer_t=$(for _ in $(seq "$runs"); do peer; done | best)
ratio=$(echo "scale=2; $ours_t / $peer_t" | bc)
printf 'read 1 GiB warm: ReadNT %.3f s, dd %.3f s, ours/dd %s (target <= 1.1)\n' "$ours_t" "$peer_t" "$ratio"
if [ "$(echo "$ratio > 1.1" | bc)" = 1 ]; then echo MISSED; fi
