#!/usr/bin/env bash
# The disk-layout routines side by side with Debian's tools, same cores:
#  - FormatFat32 of a 32 GiB sparse image (KeeplineDiskTool format-fat32)
#    against mkfs.fat -F 32 -s 64 on an image of the same size;
#  - CVolumeAccess aligned 1 MiB reads of a 1 GiB window (disk_read_bench)
#    against dd iflag=direct bs=1M, the image dropped from the page cache
#    before each run when we may (root), else both read it cached.
# Targets: the formatter within 2x of mkfs.fat; reads at least 0.9x dd.
# A missed target prints MISSED and still exits 0; a failed run exits 1.
#
#   bash bench/disk_layout.sh BUILD_DIR    (configured with -DKEEPLINE_BENCH=ON)
# Settings: BENCH_CPUS (default 0), BENCH_RUNS (default 3, the best counts).
set -euo pipefail
build=${1:?usage: disk_layout.sh BUILD_DIR}
tool=$build/bin/KeeplineDiskTool
reader=$build/bin/disk_read_bench
[ -x "$tool" ] && [ -x "$reader" ] || { echo "build KeeplineDiskTool and disk_read_bench first" >&2; exit 1; }
cpus=${BENCH_CPUS:-0}
runs=${BENCH_RUNS:-3}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/disk-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/etc/keepline"
export KEEPLINE_ROOT=$work/root

now() { date +%s.%N; }
best() { sort -g | head -1; }
drop() { if [ "$(id -u)" = 0 ]; then sync; echo 1 > /proc/sys/vm/drop_caches; fi; }

format_ours() {
  rm -f "$work/ours.img"; truncate -s 32G "$work/ours.img"
  printf '[disks]\n0=%s\n' "$work/ours.img" > "$work/root/etc/keepline/platform.ini"
  local t0; t0=$(now)
  taskset -c "$cpus" "$tool" format-fat32 0 0 67108864
  echo "$(now) - $t0" | bc
}
format_peer() {
  rm -f "$work/peer.img"; truncate -s 32G "$work/peer.img"
  local t0; t0=$(now)
  taskset -c "$cpus" mkfs.fat -F 32 -s 64 "$work/peer.img" > /dev/null
  echo "$(now) - $t0" | bc
}
ours_f=$(for _ in $(seq "$runs"); do format_ours; done | best)
peer_f=$(for _ in $(seq "$runs"); do format_peer; done | best)
fsck.fat -n "$work/ours.img" > /dev/null || { echo "fsck.fat refuses our volume" >&2; exit 1; }

rm -f "$work/ours.img" "$work/peer.img"
head -c 1G /dev/urandom > "$work/volume.img"
printf '[drives]\nV=;image=%s\n' "$work/volume.img" > "$work/root/etc/keepline/platform.ini"
read_ours() { drop; taskset -c "$cpus" "$reader" 22 | awk '{print $2}'; }
read_peer() {
  drop; local t0; t0=$(now)
  taskset -c "$cpus" dd if="$work/volume.img" of=/dev/null iflag=direct bs=1M status=none
  echo "$(now) - $t0" | bc
}
ours_r=$(for _ in $(seq "$runs"); do read_ours; done | best)
peer_r=$(for _ in $(seq "$runs"); do read_peer; done | best)

ratio_f=$(echo "scale=2; $ours_f / $peer_f" | bc)
speed=$(echo "scale=2; $peer_r / $ours_r" | bc)
printf 'format 32 GiB: ours %.3f s, mkfs.fat %.3f s, ours/mkfs.fat %s (target <= 2)\n' "$ours_f" "$peer_f" "$ratio_f"
printf 'read 1 GiB:    ours %.3f s, dd %.3f s, our speed / dd %s (target >= 0.9)\n' "$ours_r" "$peer_r" "$speed"
[ "$(echo "$ratio_f <= 2" | bc)" = 1 ] || echo "MISSED: the formatter is more than 2x mkfs.fat"
[ "$(echo "$speed >= 0.9" | bc)" = 1 ] || echo "MISSED: reads below 0.9x dd"
