#!/usr/bin/env bash
# How the file engine's restore scales with the size of one folder, side by
# side with restic, in one run: for each count a folder of that many files of
# 100 bytes is backed up by both tools and restored by both, each restore
# pinned to the same cores with the set in the page cache, and each restored
# folder compared with the source (diff -r). Prints the times, the time per
# file and the peak memory of each restore. With BENCH_TREE_FILES it also
# backs up and restores generated trees of those many tiny files (1000 per
# folder), each made once and run for its rounds, and prints each tool's
# backup and restore time per file (medians of the rounds) and our peak
# memory.
#
# Targets: the restore of the first count (20,000 by default) takes no longer
# than restic's; the time per file stays flat over the counts (the largest
# count's per-file time at most twice the smallest's); over the trees our
# backup's and our restore's time per file at the largest count at most 1.15
# times the smallest's; the tree restores stay under 100 MiB of peak memory. A missed target prints MISSED and still exits
# 0; a failed run or a restored folder that differs exits 1.
#
# Settings (environment):
#   BENCH_COUNTS          counts of files in the one folder (default "20000 1000 10000 100000";
#                         empty: the tree run only)
#   BENCH_TREE_FILES      files of the generated trees, each COUNT or COUNT:ROUNDS
#                         (default 0: no tree run; e.g. "10000:3 100000:3 1000000:1")
#   BENCH_CPUS            cores for taskset (default 0,1)
#   BENCH_RESTORE_WORKERS our restore's worker setting (default 0: the cores
#                         of BENCH_CPUS; 1 restores on one thread)
#   BENCH_PASSWORD        password of both tools (default: a fixed text)
#   BENCH_WORK            work folder (default a new one under /tmp)
#   BENCH_KEEP=1          keep the work folder afterwards, and the trees in it
#   KEEPLINE_BENCH_BUILD  Release build folder with KEEPLINE_BENCH=ON (default build/bench)
#   BENCH_NO_BUILD=1      use the build folder as it is
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
counts=${BENCH_COUNTS-20000 1000 10000 100000}
tree_counts=${BENCH_TREE_FILES:-0}
cpus=${BENCH_CPUS:-0,1}
restore_workers=${BENCH_RESTORE_WORKERS:-0}
restore_workers_option=()
[ "$restore_workers" != 0 ] && restore_workers_option=(--workers "$restore_workers")
password=${BENCH_PASSWORD:-keepline-bench-password-1}
build=${KEEPLINE_BENCH_BUILD:-$repo/build/bench}
bench_name=restore_scale
# shellcheck source=common.sh
. "$here/common.sh"

need_tools restic taskset python3 diff
need_gnu_time "GNU time (/usr/bin/time) is missing"

driver=$build/bin/KeeplineBenchDriver
build_targets "cannot build the driver and libAuxcore.so" KeeplineBenchDriver Auxcore
[ -x "$driver" ] || fail "no driver at $driver"

open_work /tmp/kpl-restore-scale-XXXXXX
results=$work/results
rm -rf "$results"
mkdir -p "$results"
timed_memory=1

# Files of 100 bytes, each its own text: one folder, or 1000 per folder.
make_files() {
  python3 - "$1" "$2" "$3" <<'EOF'
import os, sys
root, count, per_folder = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(root, exist_ok=True)
for i in range(count):
    folder = root if per_folder == 0 else os.path.join(root, "d%05d" % (i // per_folder))
    if per_folder and i % per_folder == 0:
        os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "file%07d.txt" % i), "w") as f:
        f.write(("%07d " % i) * 12 + "abc\n")
EOF
}

compare() {
  local name=$1 source=$2 restored=$3
  [ -d "$restored" ] || fail "$name: nothing restored at $restored"
  diff -r "$source" "$restored" >"$results/$name.diff" 2>&1 || fail "$name: the restored folder differs (see $results/$name.diff)"
}

export RESTIC_PASSWORD=$password RESTIC_CACHE_DIR=$work/restic-cache
export KEEPLINE_BENCH_PASSWORD=$password
root=$work/root

# One machine root per run of ours: C: holds the source, the set and the
# restore; V: is the data folder; the console user is the user running this.
scale_root() { fresh_root "$root" 'C=c\nV=var/lib\n' c/dest c/restore; }

# Backs up and restores `source` with both tools; results named by `tag`.
run_pair() {
  local tag=$1 source=$2
  scale_root
  export KEEPLINE_ROOT=$root
  warm "$source"
  run_timed "ours-backup-$tag" "$driver" backup --id 1 --name Bench --source "$source" --dest "$root/c/dest" \
    --volume-mib 4000 --key-size 256
  warm "$root/c/dest"
  run_timed "ours-restore-$tag" "$driver" restore --id 2 --name BenchRestore --set "$root/c/dest/Bench.QBS" \
    --select "$source" --target "$root/c/restore" "${restore_workers_option[@]}"
  compare "ours-$tag" "$source" "$root/c/restore/$(basename "$source")"
  unset KEEPLINE_ROOT
  rm -rf "$root/c/restore" "$root/c/dest"

  rm -rf "$work/restic-repo" "$work/restic-cache" "$work/restore-restic"
  restic init --repo "$work/restic-repo" -q >/dev/null || fail "restic init failed"
  warm "$source"
  run_timed "restic-backup-$tag" restic --repo "$work/restic-repo" backup -q --host bench "$source"
  warm "$work/restic-repo"
  run_timed "restic-restore-$tag" restic --repo "$work/restic-repo" restore latest -q --target "$work/restore-restic"
  compare "restic-$tag" "$source" "$work/restore-restic$source"
  rm -rf "$work/restore-restic" "$work/restic-repo"
}

echo "one folder of files of 100 bytes; cores $cpus; work $work"
printf '%-9s %10s %10s %10s %12s %12s %12s\n' files ours_s restic_s ratio ours_us/file restic_us/f ours_MiB
first=""
smallest_per=""
largest_per=""
smallest=""
largest=""
for n in $counts; do
  source=$root/c/flat$n
  rm -rf "$source"
  make_files "$source" "$n" 0
  run_pair "flat$n" "$source"
  rm -rf "$source"
  o=$(secs "ours-restore-flat$n")
  r=$(secs "restic-restore-flat$n")
  per=$(awk -v t="$o" -v n="$n" 'BEGIN { printf "%.1f", t * 1e6 / n }')
  rper=$(awk -v t="$r" -v n="$n" 'BEGIN { printf "%.1f", t * 1e6 / n }')
  printf '%-9s %10s %10s %10s %12s %12s %12s\n' "$n" "$o" "$r" "$(awk -v a="$o" -v b="$r" 'BEGIN { printf "%.2f", a / b }')" \
    "$per" "$rper" "$(rss "ours-restore-flat$n")"
  [ -z "$first" ] && first=$n
  if [ -z "$smallest" ] || [ "$n" -lt "$smallest" ]; then smallest=$n; smallest_per=$per; fi
  if [ -z "$largest" ] || [ "$n" -gt "$largest" ]; then largest=$n; largest_per=$per; fi
done
echo "(restore wall time in seconds; microseconds per file; MiB of peak resident memory of our restore)"
if [ -n "$first" ]; then
ratio=$(awk -v a="$(secs "ours-restore-flat$first")" -v b="$(secs "restic-restore-flat$first")" 'BEGIN { printf "%.2f", a / b }')
echo "restore of $first files ours/restic: $ratio (target <= 1.0) $(awk -v r="$ratio" 'BEGIN { print (r <= 1.0) ? "ok" : "MISSED" }')"
growth=$(awk -v a="$largest_per" -v b="$smallest_per" 'BEGIN { printf "%.2f", a / b }')
echo "time per file at $largest over $smallest files: $growth (target <= 2.0) $(awk -v r="$growth" 'BEGIN { print (r <= 2.0) ? "ok" : "MISSED" }')"
fi

median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
per_file() { awk -v t="$1" -v n="$2" 'BEGIN { printf "%.1f", t * 1e6 / n }'; }

tree_small=""
tree_large=""
tree_peak=0
for spec in $tree_counts; do
  n=${spec%%:*}
  tree_rounds=1
  [ "$spec" != "$n" ] && tree_rounds=${spec#*:}
  [ "$n" -gt 0 ] || continue
  if [ -z "$tree_small" ]; then
    echo "trees of files of 100 bytes, 1000 a folder; cores $cpus (us a file, medians of the rounds)"
    printf '%-9s %6s %12s %12s %12s %12s %10s %10s\n' files rounds ours_backup restic_backup ours_restore \
      restic_restore ours_b_MiB ours_r_MiB
  fi
  # A tree kept by BENCH_KEEP=1 in BENCH_WORK is used again while whole.
  source=$root/c/tree$n
  if [ "$(cat "$source.made" 2>/dev/null)" != "$n" ]; then
    rm -rf "$source" "$source.made"
    make_files "$source" "$n" 1000
    echo "$n" >"$source.made"
  fi
  declare -A times=()
  for round in $(seq 1 "$tree_rounds"); do
    run_pair "tree$n.r$round" "$source"
    for step in ours-backup ours-restore restic-backup restic-restore; do
      times[$step]="${times[$step]:-} $(secs "$step-tree$n.r$round")"
    done
    times[ours-backup-rss]="${times[ours-backup-rss]:-} $(rss "ours-backup-tree$n.r$round")"
    times[ours-restore-rss]="${times[ours-restore-rss]:-} $(rss "ours-restore-tree$n.r$round")"
    echo "  $n round $round: ours backup $(secs "ours-backup-tree$n.r$round") s, restore $(secs "ours-restore-tree$n.r$round") s;" \
      "restic backup $(secs "restic-backup-tree$n.r$round") s, restore $(secs "restic-restore-tree$n.r$round") s" >&2
  done
  [ "${BENCH_KEEP:-0}" = 1 ] || rm -rf "$source" "$source.made"
  ob=$(per_file "$(median <<<"${times[ours-backup]}")" "$n")
  orr=$(per_file "$(median <<<"${times[ours-restore]}")" "$n")
  rb=$(per_file "$(median <<<"${times[restic-backup]}")" "$n")
  rr=$(per_file "$(median <<<"${times[restic-restore]}")" "$n")
  ob_rss=$(tr ' ' '\n' <<<"${times[ours-backup-rss]}" | sed '/^$/d' | sort -g | tail -1)
  or_rss=$(tr ' ' '\n' <<<"${times[ours-restore-rss]}" | sed '/^$/d' | sort -g | tail -1)
  printf '%-9s %6s %12s %12s %12s %12s %10s %10s\n' "$n" "$tree_rounds" "$ob" "$rb" "$orr" "$rr" "$ob_rss" "$or_rss"
  tree_peak=$(awk -v a="$tree_peak" -v b="$or_rss" 'BEGIN { print (b > a) ? b : a }')
  if [ -z "$tree_small" ] || [ "$n" -lt "$tree_small" ]; then
    tree_small=$n small_b=$ob small_r=$orr small_rb=$rb small_rr=$rr
  fi
  if [ -z "$tree_large" ] || [ "$n" -gt "$tree_large" ]; then
    tree_large=$n large_b=$ob large_r=$orr large_rb=$rb large_rr=$rr
  fi
  unset times
done
if [ -n "$tree_small" ]; then
  echo "(peak memory: the largest of the rounds, MiB)"
  if [ "$tree_large" != "$tree_small" ]; then
    growth=$(ratio "$large_b" "$small_b")
    echo "backup time per file at $tree_large over $tree_small files: ours $growth (target <= 1.15)" \
      "$(verdict "$growth" 1.15), restic $(ratio "$large_rb" "$small_rb")"
    growth=$(ratio "$large_r" "$small_r")
    echo "restore time per file at $tree_large over $tree_small files: ours $growth (target <= 1.15)" \
      "$(verdict "$growth" 1.15), restic $(ratio "$large_rr" "$small_rr")"
  fi
  echo "tree restore peak memory: $tree_peak MiB (target < 100 MiB) $(awk -v m="$tree_peak" 'BEGIN { print (m < 100) ? "ok" : "MISSED" }')"
fi
exit 0
