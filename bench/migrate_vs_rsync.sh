#!/usr/bin/env bash
# The migration engine against rsync and xorriso, in one run, every command
# pinned to the same cores with the sets in the page cache: a folder of
# backup-set volumes copied and then moved to another folder of the same
# file system by Migrate (a move reads each copy back before it deletes the
# source) and by rsync -a and rsync -a --remove-source-files (which checks
# each file it sends); then the same volumes copied onto a simulated DVD+R
# by Migrate and written into an ISO 9660 image by xorriso -as mkisofs.
# Every target is compared with its source. Prints the times and the
# ratios.
#
# Targets: the folder copy and move at most rsync's time (ratio <= 1.0),
# the disc at most 1.5 times xorriso's. A missed target prints MISSED and
# still exits 0; a failed run exits 1.
#
# Settings (environment):
#   BENCH_QUICK=1          a small set for a dry run (4 volumes of 8 MiB)
#   BENCH_VOLUMES          volumes (default 20)
#   BENCH_VOLUME_MIB       size of each volume in MiB (default 100)
#   BENCH_CPUS             cores for taskset (default 0,1)
#   BENCH_WORK             work folder (default a new one under /tmp)
#   BENCH_KEEP=1           keep the work folder afterwards
#   KEEPLINE_BENCH_BUILD   Release build folder with KEEPLINE_BENCH=ON
#                          (default build/bench; configured and built here)
#   BENCH_NO_BUILD=1       use the build folder as it is
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
bench_name=migrate_vs_rsync
# shellcheck source=common.sh
. "$here/common.sh"

if [ "${BENCH_QUICK:-0}" = 1 ]; then
  volumes=${BENCH_VOLUMES:-4}
  volume_mib=${BENCH_VOLUME_MIB:-8}
else
  volumes=${BENCH_VOLUMES:-20}
  volume_mib=${BENCH_VOLUME_MIB:-100}
fi
cpus=${BENCH_CPUS:-0,1}
build=${KEEPLINE_BENCH_BUILD:-$repo/build/bench}

need_tools rsync xorriso taskset cmp openssl

driver=$build/bin/KeeplineBenchDriver
build_targets "cannot build the driver, its prompt program and libMigrate.so" \
  KeeplineBenchDriver KeeplineBenchPromptbox Migrate
[ -x "$driver" ] || fail "no driver at $driver"
[ -f "$build/bin/libMigrate.so" ] || fail "no libMigrate.so beside the driver"

open_work /tmp/kpl-migrate-bench-XXXXXX
root=$work/root
sets=$root/c/sets
results=$work/results
rm -rf "$results" "$root/c"
mkdir -p "$results" "$sets"

# The volumes of one backup set (incompressible data, as a compressed set
# is) and its catalog.
for i in $(seq 1 "$volumes"); do
  { openssl enc -aes-128-ctr -pass "pass:keepline-bench-$i" -nosalt -pbkdf2 </dev/zero 2>/dev/null || true; } |
    head -c $((volume_mib * 1048576)) >"$sets/Bench$(printf %02d "$i").qbf"
done
head -c 65536 "$sets/Bench01.qbf" >"$sets/Bench.QBS"
set_bytes=$(du -sb "$sets" | cut -f1)
echo "sets: $volumes volumes of $volume_mib MiB and a catalog, $((set_bytes / 1048576)) MiB; cores $cpus; work $work"

# The machine root: C: holds the sets and the targets, E: is the simulated
# writer, the data folder is V:; the console user is the user running the
# benchmark.
fresh_root "$root" 'C=c\nE=;optical=var/lib/optical/e\nV=var/lib\n'
export KEEPLINE_ROOT=$root

# Fresh sources for a move: hard links of the sets, so that moving them
# leaves the sets as they were.
linked_sources() {
  rm -rf "$1"
  cp -al "$sets" "$1"
}
same_files() {
  local from=$1 to=$2 f
  for f in "$from"/*; do cmp -s "$f" "$to/$(basename "$f")" || fail "$to/$(basename "$f") differs from its source"; done
}
drop_targets() { rm -rf "$root/c/ours" "$root/c/rsync" "$root/c/move-src" "$root/c/rsync-src"; }

drop_targets
warm "$sets"
run_timed ours-copy "$driver" migrate --id 1 --name Bench --source "$sets" --dest "$root/c/ours" --action copy
grep -q "result: KPL040" "$results/ours-copy.log" || fail "ours-copy: $(grep result: "$results/ours-copy.log")"
same_files "$sets" "$root/c/ours"

warm "$sets"
run_timed rsync-copy rsync -a "$sets/" "$root/c/rsync/"
same_files "$sets" "$root/c/rsync"

drop_targets
linked_sources "$root/c/move-src"
warm "$sets"
run_timed ours-move "$driver" migrate --id 2 --name Bench --source "$root/c/move-src" --dest "$root/c/ours" \
  --action move
grep -q "result: KPL040" "$results/ours-move.log" || fail "ours-move: $(grep result: "$results/ours-move.log")"
[ -z "$(ls -A "$root/c/move-src")" ] || fail "ours-move left sources behind"
same_files "$sets" "$root/c/ours"

linked_sources "$root/c/rsync-src"
warm "$sets"
run_timed rsync-move rsync -a --remove-source-files "$root/c/rsync-src/" "$root/c/rsync/"
same_files "$sets" "$root/c/rsync"
drop_targets

disc_mib=$(((set_bytes / 1048576) + 64))
warm "$sets"
run_timed ours-disc "$driver" migrate --id 3 --name Bench --source "$sets" --drive E --discs 1 \
  --disc-mib "$disc_mib" --medium DVD+R --action copy
grep -q "result: KPL040" "$results/ours-disc.log" || fail "ours-disc: $(grep result: "$results/ours-disc.log")"
image=$root/var/lib/optical/e/bench1.iso
mkdir -p "$work/extracted"
xorriso -osirrox on -indev "stdio:$image" -extract / "$work/extracted" >/dev/null 2>&1 ||
  fail "xorriso cannot read the disc"
same_files "$sets" "$work/extracted"
rm -rf "$work/extracted" "$image"

warm "$sets"
rm -f "$work/xorriso.iso"
run_timed xorriso xorriso -as mkisofs -quiet -o "$work/xorriso.iso" "$sets"
rm -f "$work/xorriso.iso"

copy=$(ratio "$(secs ours-copy)" "$(secs rsync-copy)")
move=$(ratio "$(secs ours-move)" "$(secs rsync-move)")
disc=$(ratio "$(secs ours-disc)" "$(secs xorriso)")
printf '%-36s %10s s\n' "ours copy to a folder" "$(secs ours-copy)" "rsync -a" "$(secs rsync-copy)" \
  "ours move to a folder (read back)" "$(secs ours-move)" "rsync -a --remove-source-files" "$(secs rsync-move)" \
  "ours copy onto a DVD+R" "$(secs ours-disc)" "xorriso -as mkisofs" "$(secs xorriso)"
printf 'ratio copy ours / rsync: %s (target <= 1.0: %s)\n' "$copy" "$(verdict "$copy" 1.0)"
printf 'ratio move ours / rsync: %s (target <= 1.0: %s)\n' "$move" "$(verdict "$move" 1.0)"
printf 'ratio disc ours / xorriso: %s (target <= 1.5: %s)\n' "$disc" "$(verdict "$disc" 1.5)"
