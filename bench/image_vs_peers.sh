#!/usr/bin/env bash
# The volume image backup against partclone, in one run, every program
# pinned to the same cores with the volume in the page cache: a FAT32 and an
# NTFS volume image of BENCH_VOLUME_MIB (default 2048) filled to about 70%
# with the seeded mixed tree (text and random data), each imaged by our
# image-backup (LZ and stored), by partclone writing its image file, by
# partclone piped through gzip -1, and by dd of the whole volume through
# gzip -1. Then each image goes back onto a target volume of the same size:
# our image-restore of the LZ and the stored image (onto a target already
# holding the same file system and cluster size, so that no format is
# timed), partclone -r of its image and gzip -dc | dd of the whole-volume
# copy. Prints times, sizes and the ratios ours / partclone. partclone
# syncs (fsync) its image file and its restored target before it ends, as
# ours does: both sides' times include getting the bytes onto the disk.
#
# Targets: the LZ image takes less time than partclone's (ratio below 1.0)
# at an equal or smaller size; the stored image takes no longer than
# partclone; each restore takes no longer than partclone's restore (ratio
# at most 1.0). A missed target prints MISSED and still exits 0; a failed
# run exits 1. A file system that our image-backup does not image prints
# n/a.
#
# Settings (environment):
#   BENCH_QUICK=1          a small volume (256 MiB) and tree for a dry run
#   BENCH_VOLUME_MIB       size of each volume (default 2048)
#   BENCH_SMALL_FILES, BENCH_SMALL_MAX_KIB, BENCH_LARGE_FILES, BENCH_LARGE_MIB,
#   BENCH_SEED             the mixed tree (defaults: 70% of the volume)
#   BENCH_CPUS             cores for taskset (default 0,1)
#   BENCH_WORK             work folder (default a new one under /tmp)
#   BENCH_CACHE            folder of the tree and the source volumes, kept
#                          between runs (default image-bench-cache in the
#                          build folder; one run at a time may use it)
#   BENCH_KEEP=1           keep the work folder afterwards
#   KEEPLINE_BENCH_BUILD   Release build folder with KEEPLINE_BENCH=ON
#                          (default build/bench; configured and built here)
#   BENCH_NO_BUILD=1       use the build folder as it is
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
bench_name=image_vs_peers
# shellcheck source=common.sh
. "$here/common.sh"

if [ "${BENCH_QUICK:-0}" = 1 ]; then
  volume_mib=${BENCH_VOLUME_MIB:-256}
else
  volume_mib=${BENCH_VOLUME_MIB:-2048}
fi
# About 70% of the volume: a third in small files, the rest in large ones.
export BENCH_SMALL_FILES=${BENCH_SMALL_FILES:-$((volume_mib * 7 / 10 / 3 * 1024 / 32))}
export BENCH_SMALL_MAX_KIB=${BENCH_SMALL_MAX_KIB:-64}
export BENCH_LARGE_FILES=${BENCH_LARGE_FILES:-4}
export BENCH_LARGE_MIB=${BENCH_LARGE_MIB:-$((volume_mib * 7 / 10 * 2 / 3 / 4))}
mixed_tree_settings
cpus=${BENCH_CPUS:-0,1}
build=${KEEPLINE_BENCH_BUILD:-$repo/build/bench}

need_tools partclone.fat32 partclone.ntfs mkfs.fat fsck.fat mcopy mkntfs ntfsfix gzip dd taskset python3

driver=$build/bin/KeeplineBenchDriver
build_targets "cannot build the driver and libImgcore.so" KeeplineBenchDriver Imgcore
[ -x "$driver" ] || fail "no driver at $driver"

# The NTFS volume is filled through an ntfs-3g mount where FUSE works (a
# copy of the whole tree, folders kept: seconds); elsewhere one ntfscp per
# file with the folders flattened into the root (tens of minutes for the
# default tree). The mount is undone at exit whatever happens.
ntfs_mount=
ntfs_daemon=
unmount_ntfs() {
  if [ -n "$ntfs_mount" ] && mountpoint -q "$ntfs_mount"; then umount "$ntfs_mount" || fusermount -u "$ntfs_mount"; fi
  # The driver writes its last changes back after the unmount: wait for it.
  if [ -n "$ntfs_daemon" ]; then wait "$ntfs_daemon" 2>/dev/null || true; fi
  ntfs_mount=
  ntfs_daemon=
}
fill_ntfs() {
  local image=$1 tries
  ntfs_mount=$work/ntfs-mount
  mkdir -p "$ntfs_mount"
  if command -v ntfs-3g >/dev/null && [ -e /dev/fuse ]; then
    ntfs-3g -o no_detach "$image" "$ntfs_mount" >"$work/ntfs-3g.log" 2>&1 &
    ntfs_daemon=$!
    for tries in $(seq 100); do
      mountpoint -q "$ntfs_mount" && break
      kill -0 "$ntfs_daemon" 2>/dev/null || break
      sleep 0.1
    done
    if mountpoint -q "$ntfs_mount"; then
      cp -r "$tree"/. "$ntfs_mount"/ || { unmount_ntfs; return 1; }
      unmount_ntfs
      return
    fi
    unmount_ntfs
    echo "$bench_name: no ntfs-3g mount here ($(tail -n 1 "$work/ntfs-3g.log")); one ntfscp per file" >&2
  fi
  local file
  find "$tree" -type f | while read -r file; do
    ntfscp -f "$image" "$file" "$(basename "$file")" >/dev/null 2>&1 || return 1
  done
}

open_work /tmp/kpl-image-bench-XXXXXX unmount_ntfs

# The tree and the two source volumes are kept between runs in the cache
# folder and made again only when their settings change; the volumes'
# record is written once both are whole, so an interrupted fill is redone.
cache=${BENCH_CACHE:-$build/image-bench-cache}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
tree=$cache/tree
make_mixed_tree "$tree" "$cache/tree.params" "$cache/fat32.img" "$cache/ntfs.img" "$cache/volumes.params"
tree_bytes=$(du -sb "$tree" | cut -f1)
volumes_params="$params volume_mib=$volume_mib"
if [ "$(cat "$cache/volumes.params" 2>/dev/null)" != "$volumes_params" ]; then
  rm -f "$cache/fat32.img" "$cache/ntfs.img" "$cache/volumes.params"
  truncate -s "${volume_mib}M" "$cache/fat32.img"
  # 4 KiB clusters, or smaller ones where a small volume would have too few
  # for FAT32 (mtools would take it for FAT16).
  mkfs.fat -F 32 -s "$([ "$volume_mib" -ge 1024 ] && echo 8 || echo 1)" "$cache/fat32.img" >/dev/null
  MTOOLS_SKIP_CHECK=1 mcopy -s -i "$cache/fat32.img" "$tree"/* ::/ || fail "cannot fill the FAT32 volume"
  truncate -s "${volume_mib}M" "$cache/ntfs.img"
  mkntfs -q -F -f -c 4096 "$cache/ntfs.img" >/dev/null 2>&1 || fail "cannot make the NTFS volume"
  fill_ntfs "$cache/ntfs.img" || fail "cannot fill the NTFS volume"
  echo "$volumes_params" >"$cache/volumes.params"
fi

results=$work/results
rm -rf "$results"
mkdir -p "$results"
root=$work/root
fresh_root "$root" "C=c\nV=var/lib\nF=;image=$cache/fat32.img\nG=;image=$cache/ntfs.img\nH=;image=$work/fat32-target.img\nI=;image=$work/ntfs-target.img\n" --make c/out
export KEEPLINE_ROOT=$root
unset KEEPLINE_BENCH_PASSWORD
out=$root/c/out

echo "volumes: $volume_mib MiB each, tree $((tree_bytes / 1048576)) MiB ($params); cores $cpus; work $work"

size_of() { du -cb "$@" | tail -n 1 | cut -f1; }

# $1 kind (fat32, ntfs), $2 drive letter, $3 partclone program.
bench_volume() {
  local kind=$1 letter=$2 partclone=$3 image=$cache/$1.img id
  warm "$image"
  rm -rf "$out"/*
  ours_ok=1
  id=$([ "$kind" = fat32 ] && echo 1 || echo 3)
  taskset -c "$cpus" "$driver" image-backup --id "$id" --name "Bench$kind" --drive "$letter" \
    --dest "$out/lz/$kind.qpf" >"$results/$kind-ours-lz.log" 2>&1 || ours_ok=0
  if [ "$ours_ok" = 1 ]; then
    run_timed "$kind-ours-lz" "$driver" image-backup --id "$id" --name "Bench$kind" --drive "$letter" \
      --dest "$out/lz2/$kind.qpf"
    warm "$image"
    run_timed "$kind-ours-stored" "$driver" image-backup --id $((id + 1)) --name "Bench${kind}s" --drive "$letter" \
      --dest "$out/stored/$kind.qpf" --no-compression
  fi
  warm "$image"
  run_timed "$kind-partclone" "$partclone" -c -q -s "$image" -O "$out/$kind.pcl"
  warm "$image"
  run_timed "$kind-partclone-gzip" sh -c "'$partclone' -c -q -s '$image' -o - | gzip -1 >'$out/$kind.pcl.gz'"
  warm "$image"
  run_timed "$kind-dd-gzip" sh -c "dd if='$image' bs=1M status=none | gzip -1 >'$out/$kind.img.gz'"

  local pc pcs
  pc=$(secs "$kind-partclone")
  pcs=$(size_of "$out/$kind.pcl")
  printf '%-34s %10s s %14s bytes\n' "$kind partclone" "$pc" "$pcs" \
    "$kind partclone | gzip -1" "$(secs "$kind-partclone-gzip")" "$(size_of "$out/$kind.pcl.gz")" \
    "$kind dd | gzip -1" "$(secs "$kind-dd-gzip")" "$(size_of "$out/$kind.img.gz")"
  if [ "$ours_ok" != 1 ]; then
    printf '%-34s n/a (%s)\n' "$kind ours" "$(grep -m1 'result:' "$results/$kind-ours-lz.log" || echo failed)"
    return
  fi
  grep -q "result: KPL040" "$results/$kind-ours-lz.log" || fail "$kind-ours-lz: $(grep result: "$results/$kind-ours-lz.log")"
  local lz lzs st sts
  lz=$(secs "$kind-ours-lz")
  lzs=$(size_of "$out/lz2")
  st=$(secs "$kind-ours-stored")
  sts=$(size_of "$out/stored")
  printf '%-34s %10s s %14s bytes\n' "$kind ours image-backup LZ" "$lz" "$lzs" \
    "$kind ours image-backup stored" "$st" "$sts"
  local r rs
  r=$(ratio "$lz" "$pc")
  rs=$(ratio "$st" "$pc")
  printf '%s ratio ours LZ / partclone: %s (target < 1.0: %s), size %s (target <= 1.0: %s)\n' "$kind" "$r" \
    "$(awk -v r="$r" 'BEGIN { print (r != "n/a" && r < 1.0) ? "ok" : "MISSED" }')" "$(ratio "$lzs" "$pcs")" \
    "$(verdict "$(ratio "$lzs" "$pcs")" 1.0)"
  printf '%s ratio ours stored / partclone: %s (target <= 1.0: %s)\n' "$kind" "$rs" "$(verdict "$rs" 1.0)"
}

# A target of the volume's size: empty, or holding the source's file system
# and cluster size when $2 is "formatted".
fresh_target() {
  local kind=$1 target=$work/$1-target.img
  rm -f "$target"
  truncate -s "${volume_mib}M" "$target"
  [ "$2" = formatted ] || return 0
  if [ "$kind" = fat32 ]; then
    mkfs.fat -F 32 -s "$([ "$volume_mib" -ge 1024 ] && echo 8 || echo 1)" "$target" >/dev/null
  else
    mkntfs -q -F -f -c 4096 "$target" >/dev/null 2>&1 || fail "cannot make the NTFS target"
  fi
}

# The restored target is a sound volume with the source's files.
check_target() {
  local kind=$1 target=$work/$1-target.img
  if [ "$kind" = fat32 ]; then
    fsck.fat -n "$target" >"$results/$kind-fsck.log" 2>&1 || fail "$kind restore: fsck.fat -n: $(tail -n 3 "$results/$kind-fsck.log")"
    [ "$(MTOOLS_SKIP_CHECK=1 mdir -/ -b -i "$target" :: | wc -l)" = "$(MTOOLS_SKIP_CHECK=1 mdir -/ -b -i "$cache/fat32.img" :: | wc -l)" ] ||
      fail "$kind restore: the listing differs"
  else
    ntfsfix -n "$target" >"$results/$kind-ntfsfix.log" 2>&1 || fail "$kind restore: ntfsfix -n: $(tail -n 3 "$results/$kind-ntfsfix.log")"
  fi
}

# $1 kind, $2 target drive letter, $3 partclone program.
bench_restore() {
  local kind=$1 letter=$2 partclone=$3 id
  id=$([ "$kind" = fat32 ] && echo 11 || echo 13)
  [ "$ours_ok" = 1 ] || return 0
  local lz stored
  lz=$(ls "$out/lz2/"*.QPF | tail -n 1)
  stored=$(ls "$out/stored/"*.QPF | tail -n 1)
  fresh_target "$kind" formatted
  warm "$out/lz2"
  run_timed "$kind-restore-ours-lz" "$driver" image-restore --id "$id" --name "BenchR$kind" --image "$lz" --drive "$letter"
  grep -q "result: KPL040" "$results/$kind-restore-ours-lz.log" || fail "$kind-restore-ours-lz: $(grep result: "$results/$kind-restore-ours-lz.log")"
  check_target "$kind"
  fresh_target "$kind" formatted
  warm "$out/stored"
  run_timed "$kind-restore-ours-stored" "$driver" image-restore --id $((id + 1)) --name "BenchR${kind}s" --image "$stored" \
    --drive "$letter"
  grep -q "result: KPL040" "$results/$kind-restore-ours-stored.log" || fail "$kind-restore-ours-stored: $(grep result: "$results/$kind-restore-ours-stored.log")"
  check_target "$kind"
  fresh_target "$kind" empty
  warm "$out/$kind.pcl"
  run_timed "$kind-restore-partclone" "$partclone" -r -q -s "$out/$kind.pcl" -O "$work/$kind-target.img"
  fresh_target "$kind" empty
  warm "$out/$kind.img.gz"
  run_timed "$kind-restore-dd-gzip" sh -c "gzip -dc '$out/$kind.img.gz' | dd of='$work/$kind-target.img' bs=1M conv=notrunc status=none"
  local pc lzt stt
  pc=$(secs "$kind-restore-partclone")
  lzt=$(secs "$kind-restore-ours-lz")
  stt=$(secs "$kind-restore-ours-stored")
  printf '%-34s %10s s\n' "$kind restore partclone -r" "$pc" "$kind restore gzip -dc | dd" \
    "$(secs "$kind-restore-dd-gzip")" "$kind restore ours LZ" "$lzt" "$kind restore ours stored" "$stt"
  printf '%s restore ratio ours LZ / partclone: %s (target <= 1.0: %s)\n' "$kind" "$(ratio "$lzt" "$pc")" \
    "$(verdict "$(ratio "$lzt" "$pc")" 1.0)"
  printf '%s restore ratio ours stored / partclone: %s (target <= 1.0: %s)\n' "$kind" "$(ratio "$stt" "$pc")" \
    "$(verdict "$(ratio "$stt" "$pc")" 1.0)"
}

bench_volume fat32 F partclone.fat32
bench_restore fat32 H partclone.fat32
bench_volume ntfs G partclone.ntfs
bench_restore ntfs I partclone.ntfs
