#!/usr/bin/env bash
# The whole-disk data walks side by side with partclone, same cores:
#  - a 1 GiB FAT32 image (mkfs.fat, filled by mcopy) walked and stored into
#    one segment file (fs_walk_bench) against partclone.fat32 -c into a file;
#  - a 1 GiB NTFS image (mkntfs, filled by ntfscp) against partclone.ntfs -c;
#  - the imploded walk of the FAT32 image against the stored one and gzip -6
#    of the same files (MB/s and size).
# Each volume holds about 250 MiB in files of 4 KiB to 16 MiB, half of them
# compressible text, half random. Images are cached (read once before).
# Target: the stored walk no slower than partclone. A missed target prints
# MISSED and still exits 0; a failed run exits 1.
#
#   bash bench/fs_walk.sh BUILD_DIR    (configured with -DKEEPLINE_BENCH=ON)
# Settings: BENCH_CPUS (default 0), BENCH_RUNS (default 3, the best counts).
set -euo pipefail
build=${1:?usage: fs_walk.sh BUILD_DIR}
walker=$build/bin/fs_walk_bench
[ -x "$walker" ] || { echo "build fs_walk_bench first" >&2; exit 1; }
for peer in partclone.fat32 partclone.ntfs mkntfs ntfscp mcopy gzip; do
  command -v "$peer" > /dev/null || { echo "$peer is missing (scripts/setup)" >&2; exit 1; }
done
cpus=${BENCH_CPUS:-0}
runs=${BENCH_RUNS:-3}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/fs-walk-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/etc/keepline" "$work/files"
export KEEPLINE_ROOT=$work/root

now() { date +%s.%N; }
best() { sort -g | head -1; }

# The files: sizes doubling from 4 KiB, text and random alternately.
n=0
for size in 4096 65536 1048576 4194304 16777216; do
  for i in $(seq 1 $((size >= 4194304 ? 9 : 60))); do
    n=$((n + 1))
    if [ $((n % 2)) = 0 ]; then
      head -c "$size" /dev/urandom > "$work/files/f$n.bin"
    else
      { yes "$n the quick brown fox jumps over the lazy dog $RANDOM" || true; } | head -c "$size" > "$work/files/f$n.txt"
    fi
  done
done
data=$(du -sb "$work/files" | cut -f1)

truncate -s 1G "$work/fat32.img"
mkfs.fat -F 32 -s 8 "$work/fat32.img" > /dev/null
mcopy -i "$work/fat32.img" "$work/files"/* ::/
truncate -s 1G "$work/ntfs.img"
mkntfs -Q -F -q -c 4096 "$work/ntfs.img" 2> /dev/null
for f in "$work/files"/*; do ntfscp "$work/ntfs.img" "$f" "/$(basename "$f")" > /dev/null; done

printf '[drives]\nV=;image=%s\nW=;image=%s\n' "$work/fat32.img" "$work/ntfs.img" > "$work/root/etc/keepline/platform.ini"
cat "$work/fat32.img" "$work/ntfs.img" > /dev/null

ours() { taskset -c "$cpus" "$walker" "$1" "$work/out.qpf" "$2" | awk '{print $1}'; }
peer() {
  local t0; t0=$(now)
  taskset -c "$cpus" "$1" -c -s "$2" -o "$work/peer.img" -q -L "$work/partclone.log" > /dev/null 2>&1 ||
    taskset -c "$cpus" "$1" -c -s "$2" -O "$work/peer.img" > /dev/null 2>&1
  echo "$(now) - $t0" | bc
  rm -f "$work/peer.img"
}
fat_ours=$(for _ in $(seq "$runs"); do ours V 1; done | best)
fat_size=$(stat -c %s "$work/out.qpf")
fat_peer=$(for _ in $(seq "$runs"); do peer partclone.fat32 "$work/fat32.img"; done | best)
ntfs_ours=$(for _ in $(seq "$runs"); do ours W 1; done | best)
ntfs_peer=$(for _ in $(seq "$runs"); do peer partclone.ntfs "$work/ntfs.img"; done | best)
imp_ours=$(for _ in $(seq "$runs"); do ours V 3; done | best)
imp_size=$(stat -c %s "$work/out.qpf")
gz() {
  local t0; t0=$(now)
  cat "$work/files"/* | taskset -c "$cpus" gzip -6 > "$work/all.gz"
  echo "$(now) - $t0" | bc
}
gz_time=$(for _ in $(seq "$runs"); do gz; done | best)
gz_size=$(stat -c %s "$work/all.gz")

mb() { echo "scale=1; $data / 1048576 / $1" | bc; }
printf 'data %d bytes in %d files\n' "$data" "$n"
printf 'FAT32 stored walk: ours %.3f s (%s MB/s, %d bytes), partclone.fat32 %.3f s (%s MB/s)\n' \
  "$fat_ours" "$(mb "$fat_ours")" "$fat_size" "$fat_peer" "$(mb "$fat_peer")"
printf 'NTFS stored walk:  ours %.3f s (%s MB/s), partclone.ntfs %.3f s (%s MB/s)\n' \
  "$ntfs_ours" "$(mb "$ntfs_ours")" "$ntfs_peer" "$(mb "$ntfs_peer")"
printf 'FAT32 imploded walk: ours %.3f s (%s MB/s, %d bytes); gzip -6 %.3f s (%s MB/s, %d bytes)\n' \
  "$imp_ours" "$(mb "$imp_ours")" "$imp_size" "$gz_time" "$(mb "$gz_time")" "$gz_size"
for pair in "FAT32 $fat_ours $fat_peer" "NTFS $ntfs_ours $ntfs_peer"; do
  set -- $pair
  if [ "$(echo "$2 > $3" | bc)" = 1 ]; then echo "MISSED: the $1 stored walk is slower than partclone"; fi
done
