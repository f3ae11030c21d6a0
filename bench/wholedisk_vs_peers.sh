#!/usr/bin/env bash
# The whole-disk job side by side with partition imagers, same cores, warm
# cache: a disk image with a FAT32 and an NTFS partition holding about
# BENCH_DATA_MIB (default 1024) MiB each of mixed files (text, random
# binaries, already-compressed files), imaged by the whole-disk job
# (wholedisk_bench: set file and partition images, stored and compressed),
# against
#  - sfdisk -d of the table plus partclone.fat32 -c and partclone.ntfs -c of
#    the two partitions into image files;
#  - the same partclone images through gzip -6 and through pigz -p 2;
#  - fsarchiver savefs of both file systems, where the machine lets it mount
#    them (it needs a loop device and a kernel or FUSE driver); otherwise
#    the run says why it left fsarchiver out.
# Then the optical part (BENCH_OPTICAL=0 leaves it out): the stored job with
# verification onto a blank simulated DVD+R (E:, the disc in the drive
# before the job starts; once more without verification, for the record),
# against the same job to a folder with verification and against
# xorriso -as mkisofs writing that folder's segment files into an ISO image;
# and the disc image reader reading the burnt images back against dd of the
# disc's image file.
# Then the restore (BENCH_RESTORE=0 leaves it out): the whole-disk restore
# job of the stored set onto a zeroed disk image of the same size, against
# sfdisk of the saved table plus partclone.fat32 -r and partclone.ntfs -r of
# the plain images into partition files copied into the disk, and against
# gzip -dc | dd of a gzip -1 copy of the whole disk.
# Targets: the stored job faster than partclone (ratio below 1.0) at an equal
# or smaller size; the compressed job no slower than partclone | gzip -6 and
# smaller than partclone's image; the restore no slower than the partclone
# road (ratio at most 1.0); the disc job within 1.5 times the folder
# job; the disc reader at least 0.8 times dd's rate. A missed target prints
# MISSED and still exits 0; a failed run exits 1.
#
#   bash bench/wholedisk_vs_peers.sh BUILD_DIR   (configured with -DKEEPLINE_BENCH=ON)
# Settings: BENCH_CPUS (default 6,7), BENCH_DATA_MIB, BENCH_OPTICAL (default 1),
# BENCH_KEEP=1 keeps the work folder. The console user, whose identity the
# jobs take, is the user running the benchmark, whoever holds a session on
# the machine.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${1:?usage: wholedisk_vs_peers.sh BUILD_DIR}
bench_name=wholedisk_vs_peers
# shellcheck source=common.sh
. "$here/common.sh"
bench=$build/bin/wholedisk_bench
[ -x "$bench" ] || { echo "build wholedisk_bench first" >&2; exit 1; }
for tool in partclone.fat32 partclone.ntfs sfdisk mkfs.fat mkntfs ntfscp mcopy gzip pigz dd xorriso; do
  command -v "$tool" > /dev/null || { echo "$tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
cpus=${BENCH_CPUS:-6,7}
mib=${BENCH_DATA_MIB:-1024}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/wholedisk-bench.XXXXXX")
[ "${BENCH_KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/etc/keepline" "$root/var/lib" "$root/out" "$work/files" "$work/peer"
# The console user, whose identity the jobs take, is the user running this.
console_user "$root"
export KEEPLINE_ROOT=$root

now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc; }
size_of() { du -cb "$@" | tail -1 | cut -f1; }

# Mixed files, a third each: repeated text, random bytes, a gzip-compressed
# (".gz", stored by the job as it is) copy of text.
make_files() {
  local dir=$1 seed=$2 total=$((mib * 1048576)) done=0 n=0 size
  mkdir -p "$dir"
  while [ "$done" -lt "$total" ]; do
    n=$((n + 1))
    size=$(( (n % 7 + 1) * 262144 * ((n % 3 == 0) ? 16 : 1) ))
    [ "$size" -le $((total - done)) ] || size=$((total - done + 4096))
    case $((n % 3)) in
      0) { yes "$seed $n the quick brown fox jumps over the lazy dog" || true; } | head -c "$size" > "$dir/t$n.txt" ;;
      1) head -c "$size" /dev/urandom > "$dir/r$n.bin" ;;
      2) { yes "$seed $n packed text $RANDOM" || true; } | head -c $((size * 4)) | gzip -1 > "$dir/p$n.gz" ;;
    esac
    done=$(( done + $(stat -c %s "$dir"/*"$n".* ) ))
  done
}
make_files "$work/files/fat" 1
make_files "$work/files/ntfs" 2
data=$(size_of "$work/files")

# The disk: FAT32 then NTFS, each with a quarter more room than its files.
part_mib=$(( mib * 5 / 4 + 64 ))
sectors=$(( part_mib * 2048 ))
fat_start=2048
ntfs_start=$(( fat_start + sectors ))
disk=$work/disk.img
truncate -s $(( (2 * part_mib + 2) * 1048576 )) "$disk"
printf 'label: dos\nstart=%d, size=%d, type=c\nstart=%d, size=%d, type=7\n' \
  "$fat_start" "$sectors" "$ntfs_start" "$sectors" | sfdisk -q --no-reread --no-tell-kernel "$disk"
# Each file system on a partition file of its own (the peers read those),
# copied into the disk.
truncate -s $(( sectors * 512 )) "$work/fat.part" "$work/ntfs.part"
# 4 KiB clusters, or 512 bytes where a small quick run would have too few.
spc=$([ "$part_mib" -ge 512 ] && echo 8 || echo 1)
mkfs.fat -F 32 -s "$spc" -h "$fat_start" "$work/fat.part" > /dev/null
mcopy -s -i "$work/fat.part" "$work/files/fat"/* ::/
mkntfs -Q -F -q -c 4096 -p "$ntfs_start" -H 255 -S 63 "$work/ntfs.part" 2> /dev/null
for f in "$work/files/ntfs"/*; do ntfscp "$work/ntfs.part" "$f" "/$(basename "$f")" > /dev/null; done
dd if="$work/fat.part" of="$disk" bs=4M oflag=seek_bytes seek=$(( fat_start * 512 )) conv=notrunc,sparse status=none
dd if="$work/ntfs.part" of="$disk" bs=4M oflag=seek_bytes seek=$(( ntfs_start * 512 )) conv=notrunc,sparse status=none

{ printf '[drives]\nC=out\nV=var/lib\nE=;optical=var/lib/optical/e\nF=;disk=0;partition=1\nN=;disk=0;partition=2\n[disks]\n0=%s\n' "$disk"
  identity_lines; } > "$root/etc/keepline/platform.ini"
jobs="$root/var/lib/Morvane Holdwerks/Qvr Keepline 5/jobs"
mkdir -p "$jobs"
for id in 1 2; do
  printf '<?xml version="1.0" encoding="utf-8"?>\n<job_def id="%d" name="Bench%d" major_type="image" compression="%d"><source><host name="local"><filesystem><node hd_number="0"/></filesystem></host></source><destination media=""><path value="C:\\set%d\\Disk.QPS"/></destination></job_def>\n' \
    "$id" "$id" $((id - 1)) "$id" > "$jobs/$id.bjf"
  mkdir -p "$root/out/set$id"
done
cat "$disk" "$work/fat.part" "$work/ntfs.part" > /dev/null

ours() {
  rm -rf "$root/out/set$1"/*
  taskset -c "$cpus" "$bench" "$1" | awk '{print $1}'
}
stored=$(ours 1); stored_size=$(size_of "$root/out/set1")
compressed=$(ours 2); compressed_size=$(size_of "$root/out/set2")

# partclone, plain and through the two compressors; the table by sfdisk -d.
peer() {  # $1: command after the image
  rm -f "$work/peer"/*
  local t0; t0=$(now)
  sfdisk -d "$disk" > "$work/peer/table.sfdisk"
  case $1 in
    plain)
      taskset -c "$cpus" partclone.fat32 -c -q -s "$work/fat.part" -o "$work/peer/fat.pc" -L "$work/pc.log" > /dev/null 2>&1
      taskset -c "$cpus" partclone.ntfs -c -q -s "$work/ntfs.part" -o "$work/peer/ntfs.pc" -L "$work/pc.log" > /dev/null 2>&1 ;;
    *)
      taskset -c "$cpus" partclone.fat32 -c -q -s "$work/fat.part" -o - -L "$work/pc.log" 2> /dev/null |
        taskset -c "$cpus" $1 > "$work/peer/fat.pc.z"
      taskset -c "$cpus" partclone.ntfs -c -q -s "$work/ntfs.part" -o - -L "$work/pc.log" 2> /dev/null |
        taskset -c "$cpus" $1 > "$work/peer/ntfs.pc.z" ;;
  esac
  elapsed "$t0"
}
pc=$(peer plain); pc_size=$(size_of "$work/peer")
pc_gzip=$(peer "gzip -6"); pc_gzip_size=$(size_of "$work/peer")
pc_pigz=$(peer "pigz -6 -p 2"); pc_pigz_size=$(size_of "$work/peer")

# fsarchiver works on mounted file systems only.
fsa="left out"
if ! command -v fsarchiver > /dev/null; then
  fsa_why="fsarchiver is not installed"
elif ! loop_fat=$(losetup -f --show "$work/fat.part" 2> /dev/null); then
  fsa_why="no loop device can be set up here"
else
  loop_ntfs=$(losetup -f --show "$work/ntfs.part")
  t0=$(now)
  if taskset -c "$cpus" fsarchiver -j 2 -o savefs "$work/peer/fsa.fsa" "$loop_fat" "$loop_ntfs" > "$work/fsa.log" 2>&1; then
    fsa=$(elapsed "$t0"); fsa_size=$(stat -c %s "$work/peer/fsa.fsa")
  else
    fsa_why="fsarchiver could not mount the file systems: $(grep -m1 -i -E 'mount|error' "$work/fsa.log" || tail -1 "$work/fsa.log")"
  fi
  losetup -d "$loop_fat" "$loop_ntfs"
fi

mbs() { echo "scale=1; $data / 1048576 / $1" | bc; }
ratio() { echo "scale=2; $1 / $2" | bc; }
printf 'data %d bytes (FAT32 and NTFS, %d MiB each), cores %s\n' "$data" "$mib" "$cpus"
printf 'whole-disk job stored:      %8.3f s %7s MB/s %12d bytes\n' "$stored" "$(mbs "$stored")" "$stored_size"
printf 'whole-disk job compressed:  %8.3f s %7s MB/s %12d bytes\n' "$compressed" "$(mbs "$compressed")" "$compressed_size"
printf 'partclone -c (+ sfdisk -d): %8.3f s %7s MB/s %12d bytes\n' "$pc" "$(mbs "$pc")" "$pc_size"
printf 'partclone | gzip -6:        %8.3f s %7s MB/s %12d bytes\n' "$pc_gzip" "$(mbs "$pc_gzip")" "$pc_gzip_size"
printf 'partclone | pigz -p 2:      %8.3f s %7s MB/s %12d bytes\n' "$pc_pigz" "$(mbs "$pc_pigz")" "$pc_pigz_size"
if [ "$fsa" = "left out" ]; then
  echo "fsarchiver savefs: left out ($fsa_why)"
else
  printf 'fsarchiver savefs -j 2:     %8.3f s %7s MB/s %12d bytes\n' "$fsa" "$(mbs "$fsa")" "$fsa_size"
fi
printf 'stored/partclone time %s, compressed/gzip time %s\n' "$(ratio "$stored" "$pc")" "$(ratio "$compressed" "$pc_gzip")"
[ "$(echo "$stored < $pc" | bc)" = 1 ] || echo "MISSED: the stored job is not faster than partclone"
[ "$stored_size" -le "$pc_size" ] || echo "MISSED: the stored set is larger than partclone's images"
[ "$(echo "$compressed <= $pc_gzip" | bc)" = 1 ] || echo "MISSED: the compressed job is slower than partclone | gzip -6"
[ "$compressed_size" -lt "$pc_size" ] || echo "MISSED: the compressed set is not smaller than partclone's images"

if [ "${BENCH_RESTORE:-1}" = 1 ]; then
  target=$work/target.img
  cp "$root/etc/keepline/platform.ini" "$work/platform.ini"
  { printf '[drives]\nC=out\nV=var/lib\n[disks]\n0=%s\n1=%s\n' "$disk" "$target"; identity_lines; } \
    > "$root/etc/keepline/platform.ini"
  printf '<?xml version="1.0" encoding="utf-8"?>\n<job_def id="6" name="Restore6" major_type="image" minor_type="restore"><source><host name="local"><filesystem><node path="C:\\set1\\Disk.QPS"/></filesystem></host></source><destination><path hd_number="1"/></destination></job_def>\n' \
    > "$jobs/6.bjf"
  rm -f "$target"; truncate -s "$(stat -c %s "$disk")" "$target"
  cat "$root/out/set1"/* > /dev/null
  restore=$(taskset -c "$cpus" "$bench" --restore 6)
  report=$(find "$root/var/lib" -path '*Restore6_6_report*' -name '*.txt' | head -1)
  iconv -f UTF-16LE -t UTF-8 "$report" 2> /dev/null | grep -q KPL040 || { echo "the whole-disk restore failed" >&2; exit 1; }
  # The peers: the table, partclone's images into partition files, those
  # into the disk.
  rm -f "$work/peer"/*
  sfdisk -d "$disk" > "$work/table.sfdisk"
  taskset -c "$cpus" partclone.fat32 -c -q -s "$work/fat.part" -o "$work/peer/fat.pc" -L "$work/pc.log" > /dev/null 2>&1
  taskset -c "$cpus" partclone.ntfs -c -q -s "$work/ntfs.part" -o "$work/peer/ntfs.pc" -L "$work/pc.log" > /dev/null 2>&1
  rm -f "$target"; truncate -s "$(stat -c %s "$disk")" "$target"
  cat "$work/peer"/* > /dev/null
  t0=$(now)
  taskset -c "$cpus" sfdisk -q --no-reread --no-tell-kernel "$target" < "$work/table.sfdisk"
  for kind in fat ntfs; do
    program=partclone.ntfs; start=$ntfs_start
    [ "$kind" = fat ] && program=partclone.fat32 && start=$fat_start
    rm -f "$work/$kind.restored"; truncate -s $(( sectors * 512 )) "$work/$kind.restored"
    taskset -c "$cpus" "$program" -r -q -s "$work/peer/$kind.pc" -O "$work/$kind.restored" -L "$work/pc.log" > /dev/null 2>&1
    taskset -c "$cpus" dd if="$work/$kind.restored" of="$target" bs=4M oflag=seek_bytes seek=$(( start * 512 )) \
      conv=notrunc,sparse status=none
  done
  pc_restore=$(elapsed "$t0")
  rm -f "$work"/*.restored
  gzip -1 -c "$disk" > "$work/disk.img.gz"
  rm -f "$target"
  t0=$(now)
  gzip -dc "$work/disk.img.gz" | taskset -c "$cpus" dd of="$target" bs=4M conv=sparse status=none
  dd_restore=$(elapsed "$t0")
  printf 'whole-disk restore (stored set):        %8.3f s %7s MB/s\n' "$restore" "$(mbs "$restore")"
  printf 'sfdisk + partclone -r (+ dd into disk): %8.3f s %7s MB/s\n' "$pc_restore" "$(mbs "$pc_restore")"
  printf 'gzip -dc | dd of the whole disk:        %8.3f s %7s MB/s\n' "$dd_restore" "$(mbs "$dd_restore")"
  printf 'restore/partclone time %s, restore/gzip-dd time %s\n' "$(ratio "$restore" "$pc_restore")" \
    "$(ratio "$restore" "$dd_restore")"
  [ "$(echo "$restore <= $pc_restore" | bc)" = 1 ] || echo "MISSED: the whole-disk restore is slower than the partclone road"
  rm -f "$target" "$work/disk.img.gz"
  cp "$work/platform.ini" "$root/etc/keepline/platform.ini"
fi

[ "${BENCH_OPTICAL:-1}" = 1 ] || exit 0

# Job 3: stored, verified, to a folder; job 4: the same onto the disc.
printf '<?xml version="1.0" encoding="utf-8"?>\n<job_def id="3" name="Bench3" major_type="image" compression="0" verification="1"><source><host name="local"><filesystem><node hd_number="0"/></filesystem></host></source><destination media=""><path value="C:\\set3\\Disk.QPS"/></destination></job_def>\n' \
  > "$jobs/3.bjf"
printf '<?xml version="1.0" encoding="utf-8"?>\n<job_def id="4" name="Bench4" major_type="image" compression="0" verification="1"><source><host name="local"><filesystem><node hd_number="0"/></filesystem></host></source><destination media="optical"><path value="E:\\Disk.QPS"/></destination><optical_disk eject="0" contain_data="append" method="track-at-once" name="BENCH" speed="8"/></job_def>\n' \
  > "$jobs/4.bjf"
sed -e 's/id="4" name="Bench4"/id="5" name="Bench5"/' -e 's/verification="1"/verification="0"/' "$jobs/4.bjf" > "$jobs/5.bjf"
mkdir -p "$root/out/set3"
folder=$(ours 3)
# A DVD+R, or a larger disc where the set would not fit.
blocks=$(( stored_size / 2048 * 5 / 4 + 65536 ))
[ "$blocks" -ge 2295104 ] || blocks=2295104
drive=$root/var/lib/optical/e
"$bench" --blank-disc "$drive" "$blocks"
cat "$disk" > /dev/null
unverified=$(ours 5)
"$bench" --blank-disc "$drive" "$blocks"
cat "$disk" > /dev/null
disc=$(ours 4)
image=$drive/dvd.iso
[ -s "$image" ] || { echo "the disc job burnt nothing" >&2; exit 1; }
listing=$(xorriso -indev "stdio:$image" -ls / 2> /dev/null)
for name in Disk_F.QPF Disk_N.QPF Disk.QPS; do
  grep -qi "$name" <<< "$listing" || { echo "$name is not on the disc" >&2; exit 1; }
done

t0=$(now)
taskset -c "$cpus" xorriso -as mkisofs -quiet -o "$work/set3.iso" "$root/out/set3" > /dev/null 2>&1
mkisofs_time=$(elapsed "$t0")
rm -f "$work/set3.iso"

# Reads of the burnt images, warm, against dd of the whole disc image.
cat "$image" > /dev/null
read_time=0 read_bytes=0
for name in Disk_F.QPF Disk_N.QPF; do
  set -- $(taskset -c "$cpus" "$bench" --read "$name")
  read_time=$(echo "$read_time + $1" | bc); read_bytes=$((read_bytes + $2))
done
t0=$(now)
taskset -c "$cpus" dd if="$image" of=/dev/null bs=1M status=none
dd_time=$(elapsed "$t0")
dd_bytes=$(stat -c %s "$image")
rate() { echo "scale=1; $1 / 1048576 / $2" | bc; }
read_rate=$(rate "$read_bytes" "$read_time"); dd_rate=$(rate "$dd_bytes" "$dd_time")

printf 'job with verification to a folder: %8.3f s\n' "$folder"
printf 'job with verification onto a DVD:  %8.3f s (disc of %d blocks)\n' "$disc" "$blocks"
printf 'job onto a DVD without verification: %6.3f s\n' "$unverified"
printf 'xorriso -as mkisofs of the folder:  %8.3f s\n' "$mkisofs_time"
printf 'disc image reader: %d bytes %8.3f s %7s MB/s; dd of the disc image: %d bytes %8.3f s %7s MB/s\n' \
  "$read_bytes" "$read_time" "$read_rate" "$dd_bytes" "$dd_time" "$dd_rate"
printf 'disc/folder time %s, reader/dd rate %s\n' "$(ratio "$disc" "$folder")" "$(ratio "$read_rate" "$dd_rate")"
[ "$(echo "$disc <= $folder * 1.5" | bc)" = 1 ] || echo "MISSED: the disc job takes more than 1.5 times the folder job"
[ "$(echo "$read_rate >= $dd_rate * 0.8" | bc)" = 1 ] || echo "MISSED: the disc reader reads below 0.8 times dd"
