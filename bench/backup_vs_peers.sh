#!/usr/bin/env bash
# The file engine's backup and restore against restic and borg, on one seeded
# tree, in one run, each tool pinned to the same cores with the source in the
# page cache. Each tool makes a full backup, restores it, then backs up again
# into the same repository after 1% of the files changed (every hundredth
# file in name order, rewritten) and restores the newest state (ours from the
# incremental set's chain). Every restored tree is compared with the source
# as it was then (diff -r). Between tools the changed files get their first
# contents back. Prints the times, the peak memory of each process and the
# ratios ours / restic and ours / borg.
#
# Plain tar (an uncompressed archive written to a file, then extracted) runs
# beside them as the floor of what reading and writing the tree costs.
#
# Targets: our backup takes at most 0.33 of restic's time and 0.25 of
# borg's, at most twice tar's, and stays under 64 MiB of peak memory (28 MiB
# on at most two workers); our incremental backup takes no longer than
# restic's; our restore, and our restore of the newest state, at most 0.40
# of restic's, the restore under 64 MiB of peak memory (32 MiB on at most
# two workers). A missed target
# prints MISSED and still exits 0; a failed run or a restored tree that
# differs from the source exits 1. Each step's wall and CPU time (user +
# system) are printed, with the workers our engine used.
#
# Encryption, compared like for like: ours AES-256 (key size 256) with LZ;
# restic's only mode, AES-256-CTR + Poly1305, with its default compression
# (auto); borg 1.2 "repokey" (AES-256-CTR + HMAC-SHA256) with lz4.
#
# Settings (environment):
#   BENCH_QUICK=1          a small tree for a dry run (400 small files, 2 x 8 MiB)
#   BENCH_SMALL_FILES      small files (default 20000), sizes 0..BENCH_SMALL_MAX_KIB
#   BENCH_SMALL_MAX_KIB    largest small file in KiB (default 64)
#   BENCH_LARGE_FILES      large files, half text, half random (default 4)
#   BENCH_LARGE_MIB        size of each large file in MiB (default 100)
#   BENCH_SEED             seed of the tree (default 1)
#   BENCH_VOLUME_MIB       our volume size in MiB (default 650)
#   BENCH_CPUS             cores for taskset (default 0,1)
#   BENCH_PASSWORD         password of all three tools (default: a fixed text)
#   BENCH_BORG_ENCRYPTION  borg init --encryption value (default repokey)
#   BENCH_ROUNDS           rounds of the main rows (default 1), each running
#                          ours, tar, restic and borg in turn; with more than
#                          one, every figure is the median of the rounds and
#                          each round's times are listed
#   BENCH_PEERS_ONLY=1     run restic, borg and tar only (before our engine runs)
#   BENCH_OURS_ONLY=1      run our engine only (before and after a change)
#   BENCH_NO_BORG=1        leave borg out of the main rows (ours, tar and
#                          restic in turn; the Linux-files rows still run it)
#   BENCH_WORKERS          our job's worker setting (default 0: the cores of
#                          BENCH_CPUS)
#   BENCH_RESTORE_WORKERS  our restore jobs' worker setting (default
#                          BENCH_WORKERS; 1 restores on one thread)
#   BENCH_WORK             work folder (default a new one under /tmp); the tree
#                          is kept there and reused while its settings match
#   BENCH_KEEP=1           keep the work folder afterwards
#   KEEPLINE_BENCH_BUILD   Release build folder with KEEPLINE_BENCH=ON
#                          (default build/bench; configured and built here)
#   BENCH_NO_BUILD=1       use the build folder as it is
#   BENCH_LINUX_FILES      0: leave out the Linux-files rows (default 1)
#   BENCH_LINUX_ROUNDS     rounds of the Linux-files rows (default 2), each
#                          running ours, restic and borg in turn
#   BENCH_SPARSE_FILES     large sparse files of the Linux tree (default 3)
#   BENCH_SPARSE_GIB       size of each in GiB, three 1 MiB data ranges (default 2)
#
# The Linux-files rows: a copy of the tree in which every tenth file is a
# symbolic link to another file and every twentieth a hard link to another,
# beside a few large sparse files, backed up and restored by each tool; the
# restored tree is compared with rsync -aHS --dry-run (nothing to change).
# Target: ours / restic on it no higher than ours / restic on the plain tree.
# Then one file of 8 GiB holding 4 KiB of data: our backup and our restore
# each under a second, the restored file as sparse as its source.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
bench_name=backup_vs_peers
# shellcheck source=common.sh
. "$here/common.sh"

mixed_tree_settings
volume_mib=${BENCH_VOLUME_MIB:-650}
cpus=${BENCH_CPUS:-0,1}
password=${BENCH_PASSWORD:-keepline-bench-password-1}
borg_encryption=${BENCH_BORG_ENCRYPTION:-repokey}
peers_only=${BENCH_PEERS_ONLY:-0}
no_borg=${BENCH_NO_BORG:-0}
ours_only=${BENCH_OURS_ONLY:-0}
rounds=${BENCH_ROUNDS:-1}
workers=${BENCH_WORKERS:-0}
workers_option=()
[ "$workers" != 0 ] && workers_option=(--workers "$workers")
# The engine's count for 0: the cores the process may run on.
workers_used=$workers
[ "$workers" = 0 ] && workers_used=$(taskset -c "$cpus" nproc)
restore_workers=${BENCH_RESTORE_WORKERS:-$workers}
restore_workers_option=()
[ "$restore_workers" != 0 ] && restore_workers_option=(--workers "$restore_workers")
restore_workers_used=$restore_workers
[ "$restore_workers" = 0 ] && restore_workers_used=$(taskset -c "$cpus" nproc)
build=${KEEPLINE_BENCH_BUILD:-$repo/build/bench}

need_tools restic borg tar taskset python3 diff
need_gnu_time "GNU time (/usr/bin/time, package time) is missing"

driver=$build/bin/KeeplineBenchDriver
if [ "$peers_only" != 1 ]; then
  build_targets "cannot build the driver and libAuxcore.so" KeeplineBenchDriver Auxcore
  [ -x "$driver" ] || fail "no driver at $driver"
fi

open_work /tmp/kpl-bench-XXXXXX

# The machine root: C: holds the tree, our set and our restore; the data folder
# (job files, reports, the log) is V:. The console user, whose identity the
# engine takes as root, is the user running the benchmark.
root=$work/root
tree=$root/c/tree
make_mixed_tree "$tree" "$work/tree.params"
tree_bytes=$(du -sb "$tree" | cut -f1)
tree_files=$(find "$tree" -type f | wc -l)

results=$work/results
rm -rf "$results"
mkdir -p "$results"

# Peak resident memory (MiB) and wall time (seconds) of each run.
timed_memory=1

compare() {
  local name=$1 restored=$2
  [ -d "$restored" ] || fail "$name: nothing restored at $restored"
  if ! diff -r "$tree" "$restored" >"$results/$name.diff" 2>&1; then
    echo "backup_vs_peers: $name: the restored tree differs from the source:" >&2
    head -n 20 "$results/$name.diff" >&2
    exit 1
  fi
  local n
  n=$(find "$restored" -type f | wc -l)
  [ "$n" = "$tree_files" ] || fail "$name: $n files restored of $tree_files"
}

warm_cache() { warm "$tree"; }

# The files the second run finds changed: every hundredth in name order.
changes=$work/changes
(cd "$tree" && find . -type f | LC_ALL=C sort | awk 'NR % 100 == 1') >"$work/changed.list"
rm -rf "$changes"
mkdir -p "$changes"
(cd "$tree" && tr '\n' '\0' <"$work/changed.list" | xargs -0 cp -p --parents -t "$changes")
changed_files=$(wc -l <"$work/changed.list")

# Rewrites the chosen files: their bytes reversed and one byte more.
change_tree() {
  python3 - "$tree" "$work/changed.list" <<'PY'
import sys
top, listing = sys.argv[1], sys.argv[2]
for rel in open(listing).read().split("\n"):
    if not rel:
        continue
    path = top + "/" + rel
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[::-1] + b"+")
PY
}

# The chosen files' first contents and times back, for the next tool.
reset_tree() { (cd "$changes" && find . -type f -print0 | xargs -0 cp -p --parents -t "$tree"); }

echo "tree: $tree_files files, $((tree_bytes / 1048576)) MiB ($params); cores $cpus; work $work"

export RESTIC_PASSWORD=$password RESTIC_CACHE_DIR=$work/restic-cache
export BORG_PASSPHRASE=$password BORG_BASE_DIR=$work/borg-base
export KEEPLINE_BENCH_PASSWORD=$password

# One round of the main rows: ours, then tar, restic and borg.
main_round() {
  # --- ours ---
  if [ "$peers_only" != 1 ]; then
    fresh_root "$root" 'C=c\nV=var/lib\n' c/dest c/restore
    export KEEPLINE_ROOT=$root

    warm_cache
    run_timed ours-backup "$driver" backup --id 1 --name Bench --source "$tree" --dest "$root/c/dest" \
      --volume-mib "$volume_mib" --key-size 256 "${workers_option[@]}"
    run_timed ours-restore "$driver" restore --id 2 --name BenchRestore --set "$root/c/dest/Bench.QBS" \
      --select "$tree" --target "$root/c/restore" "${restore_workers_option[@]}"
    compare ours "$root/c/restore/tree"
    change_tree
    warm_cache
    run_timed ours-incremental "$driver" incremental --id 1 --name Bench --source "$tree" --dest "$root/c/dest" \
      --volume-mib "$volume_mib" --key-size 256 "${workers_option[@]}"
    rm -rf "$root/c/restore"
    run_timed ours-newest "$driver" restore --id 3 --name BenchNewest --set "$root/c/dest/Bench.1.QBS" --chain \
      --select "$tree" --target "$root/c/restore" "${restore_workers_option[@]}"
    compare ours-newest "$root/c/restore/tree"
    reset_tree
    du -sb "$root/c/dest" | cut -f1 >"$results/ours.stored"
    unset KEEPLINE_ROOT
  fi

  if [ "$ours_only" != 1 ]; then
  # --- tar ---
  rm -rf "$work/tar" "$work/restore-tar"
  mkdir -p "$work/tar" "$work/restore-tar"
  warm_cache
  (cd "$root/c" && run_timed tar-backup tar -cf "$work/tar/tree.tar" tree)
  (cd "$work/restore-tar" && run_timed tar-restore tar -xf "$work/tar/tree.tar")
  compare tar "$work/restore-tar/tree"
  rm -rf "$work/restore-tar"

  # --- restic ---
  rm -rf "$work/restic-repo" "$work/restic-cache" "$work/restore-restic"
  restic init --repo "$work/restic-repo" -q >/dev/null || fail "restic init failed"
  warm_cache
  run_timed restic-backup restic --repo "$work/restic-repo" backup -q --host bench "$tree"
  run_timed restic-restore restic --repo "$work/restic-repo" restore latest -q --target "$work/restore-restic"
  compare restic "$work/restore-restic$tree"
  change_tree
  warm_cache
  run_timed restic-incremental restic --repo "$work/restic-repo" backup -q --host bench "$tree"
  rm -rf "$work/restore-restic"
  run_timed restic-newest restic --repo "$work/restic-repo" restore latest -q --target "$work/restore-restic"
  compare restic-newest "$work/restore-restic$tree"
  du -sb "$work/restic-repo" | cut -f1 >"$results/restic.stored"
  rm -rf "$work/restore-restic"
  reset_tree

  # --- borg ---
  if [ "$no_borg" != 1 ]; then
  rm -rf "$work/borg-repo" "$work/borg-base" "$work/restore-borg"
  mkdir -p "$work/restore-borg"
  borg init --encryption="$borg_encryption" "$work/borg-repo" >/dev/null 2>&1 || fail "borg init failed"
  warm_cache
  (cd "$root/c" && run_timed borg-backup borg create --compression lz4 "$work/borg-repo::bench" tree)
  (cd "$work/restore-borg" && run_timed borg-restore borg extract "$work/borg-repo::bench")
  compare borg "$work/restore-borg/tree"
  change_tree
  warm_cache
  (cd "$root/c" && run_timed borg-incremental borg create --compression lz4 "$work/borg-repo::bench2" tree)
  rm -rf "$work/restore-borg"
  mkdir -p "$work/restore-borg"
  (cd "$work/restore-borg" && run_timed borg-newest borg extract "$work/borg-repo::bench2")
  compare borg-newest "$work/restore-borg/tree"
  du -sb "$work/borg-repo" | cut -f1 >"$results/borg.stored"
  rm -rf "$work/restore-borg"
  reset_tree
  fi
  fi
}

# Each round keeps its own figures (NAME.rN.*); with more than one round the
# rows show the median of the rounds, each step and measure on its own.
main_rows="ours-backup ours-restore ours-incremental ours-newest tar-backup tar-restore"
main_rows="$main_rows restic-backup restic-restore restic-incremental restic-newest"
main_rows="$main_rows borg-backup borg-restore borg-incremental borg-newest"
for round in $(seq 1 "$rounds"); do
  main_round
  for row in $main_rows; do
    for kind in seconds cpu rss; do
      [ -f "$results/$row.$kind" ] && mv "$results/$row.$kind" "$results/$row.r$round.$kind"
    done
  done
done
for row in $main_rows; do
  for kind in seconds cpu rss; do
    [ -f "$results/$row.r1.$kind" ] || continue
    for round in $(seq 1 "$rounds"); do cat "$results/$row.r$round.$kind"; done | sort -g |
      awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m }' \
        >"$results/$row.$kind"
  done
done

# --- Linux files: links, hard links, holes ---
linux_files=${BENCH_LINUX_FILES:-1}
linux_rounds=${BENCH_LINUX_ROUNDS:-2}
sparse_files=${BENCH_SPARSE_FILES:-3}
sparse_gib=${BENCH_SPARSE_GIB:-2}
ltree=$root/c/ltree
big8=$root/c/sparse8

# The Linux tree from the plain one: every tenth file (name order) a
# relative link to the file after it, every twentieth (of the rest) a hard
# link to the file before it; and the sparse files.
make_linux_tree() {
  rm -rf "$ltree" "$big8"
  cp -a "$tree" "$ltree"
  python3 - "$ltree" "$big8" "$sparse_files" "$sparse_gib" <<'PY'
import os, random, sys
top, big8, count, gib = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
files = []
for folder, _, names in os.walk(top):
    files += [os.path.join(folder, n) for n in names]
files.sort()
links = hard = 0
for i, path in enumerate(files):
    if i % 10 == 3 and i + 1 < len(files):
        os.remove(path)
        os.symlink(os.path.relpath(files[i + 1], os.path.dirname(path)), path)
        links += 1
    elif i % 20 == 7 and i > 0 and not os.path.islink(files[i - 1]):
        os.remove(path)
        os.link(files[i - 1], path)
        hard += 1
rng = random.Random(1)
os.makedirs(os.path.join(top, "sparse"), exist_ok=True)
for k in range(count):
    with open(os.path.join(top, "sparse", "big%d.img" % k), "wb") as f:
        size = gib << 30
        for offset in (0, size // 2, size - (1 << 20)):
            f.seek(offset)
            f.write(rng.randbytes(1 << 20))
        f.truncate(size)
os.makedirs(big8, exist_ok=True)
with open(os.path.join(big8, "big.img"), "wb") as f:
    f.seek(3 << 30)
    f.write(rng.randbytes(4096))
    f.truncate(8 << 30)
print("%d files: %d links, %d hard links, %d sparse files of %d GiB" % (len(files), links, hard, count, gib))
PY
}

# rsync finds nothing to change between $2 and the restored tree $3 (a
# folder's time is what rsync would set again); the allocated MiB in
# $results/$1.allocated.
compare_linux() {
  local name=$1 source=$2 restored=$3
  [ -d "$restored" ] || fail "$name: nothing restored at $restored"
  rsync -aHS --numeric-ids --dry-run --itemize-changes "$source/" "$restored/" | grep -v '^\.d\.\.t' \
    >"$results/$name.changes" || true
  if [ -s "$results/$name.changes" ]; then
    echo "backup_vs_peers: $name: the restored tree differs from the source:" >&2
    head -n 20 "$results/$name.changes" >&2
    case $name in ours*) exit 1 ;; esac
    echo "$name" >>"$results/differs"
  fi
  du -sm "$restored" | cut -f1 >"$results/$name.allocated"
}

if [ "$linux_files" = 1 ]; then
  make_linux_tree >"$results/linux-tree.txt"
  echo
  echo "Linux tree: $(cat "$results/linux-tree.txt")"
  ltree_mib=$(du -sm --apparent-size "$ltree" | cut -f1)
  for round in $(seq 1 "$linux_rounds"); do
    if [ "$peers_only" != 1 ]; then
      fresh_root "$root" 'C=c\nV=var/lib\n' c/ldest c/lrestore c/dest8 c/restore8
      export KEEPLINE_ROOT=$root
      run_timed "ours-lbackup-$round" "$driver" backup --id 21 --name Linux --source "$ltree" --dest "$root/c/ldest" \
        --volume-mib "$volume_mib" --key-size 256
      run_timed "ours-lrestore-$round" "$driver" restore --id 22 --name LinuxRestore --set "$root/c/ldest/Linux.QBS" \
        --select "$ltree" --target "$root/c/lrestore" "${restore_workers_option[@]}"
      compare_linux "ours-l-$round" "$ltree" "$root/c/lrestore/ltree"
      du -sb "$root/c/ldest" | cut -f1 >"$results/ours-l.stored"
      run_timed "ours-8backup-$round" "$driver" backup --id 23 --name Sparse --source "$big8" --dest "$root/c/dest8" \
        --volume-mib "$volume_mib" --key-size 256
      run_timed "ours-8restore-$round" "$driver" restore --id 24 --name SparseRestore --set "$root/c/dest8/Sparse.QBS" \
        --select "$big8" --target "$root/c/restore8" "${restore_workers_option[@]}"
      compare_linux "ours-8-$round" "$big8" "$root/c/restore8/sparse8"
      du -sb "$root/c/dest8" | cut -f1 >"$results/ours-8.stored"
      rm -rf "$root/c/lrestore" "$root/c/restore8"
      unset KEEPLINE_ROOT
    fi
    rm -rf "$work/restic-repo" "$work/restic-cache" "$work/restore-restic"
    restic init --repo "$work/restic-repo" -q >/dev/null || fail "restic init failed"
    run_timed "restic-lbackup-$round" restic --repo "$work/restic-repo" backup -q --host bench "$ltree"
    run_timed "restic-lrestore-$round" restic --repo "$work/restic-repo" restore latest -q --target "$work/restore-restic"
    compare_linux "restic-l-$round" "$ltree" "$work/restore-restic$ltree"
    du -sb "$work/restic-repo" | cut -f1 >"$results/restic-l.stored"
    rm -rf "$work/restic-repo" "$work/restic-cache" "$work/restore-restic"
    restic init --repo "$work/restic-repo" -q >/dev/null || fail "restic init failed"
    run_timed "restic-8backup-$round" restic --repo "$work/restic-repo" backup -q --host bench "$big8"
    run_timed "restic-8restore-$round" restic --repo "$work/restic-repo" restore latest -q --target "$work/restore-restic"
    compare_linux "restic-8-$round" "$big8" "$work/restore-restic$big8"
    du -sb "$work/restic-repo" | cut -f1 >"$results/restic-8.stored"
    rm -rf "$work/restic-repo" "$work/restic-cache" "$work/restore-restic"
    rm -rf "$work/borg-repo" "$work/borg-base" "$work/restore-borg"
    mkdir -p "$work/restore-borg"
    borg init --encryption="$borg_encryption" "$work/borg-repo" >/dev/null 2>&1 || fail "borg init failed"
    (cd "$root/c" && run_timed "borg-lbackup-$round" borg create --compression lz4 "$work/borg-repo::linux" ltree)
    (cd "$work/restore-borg" && run_timed "borg-lrestore-$round" borg extract --sparse "$work/borg-repo::linux")
    compare_linux "borg-l-$round" "$ltree" "$work/restore-borg/ltree"
    (cd "$root/c" && run_timed "borg-8backup-$round" borg create --compression lz4 "$work/borg-repo::sparse8" sparse8)
    (cd "$work/restore-borg" && run_timed "borg-8restore-$round" borg extract --sparse "$work/borg-repo::sparse8")
    compare_linux "borg-8-$round" "$big8" "$work/restore-borg/sparse8"
    du -sb "$work/borg-repo" | cut -f1 >"$results/borg-l.stored"
    rm -rf "$work/borg-repo" "$work/borg-base" "$work/restore-borg"
  done
fi

# The smallest of the rounds' times of a row.
best() {
  local row=$1 r v m=
  for r in $(seq 1 "$linux_rounds"); do
    v=$(secs "$row-$r")
    m=$(awk -v a="$m" -v b="$v" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  echo "$m"
}

# --- figures ---
echo
echo "incremental: $changed_files files changed of $tree_files"
printf '%-8s %9s %9s %8s %9s %11s %11s %10s\n' tool backup_s restore_s incr_s newest_s backup_MiB restore_MiB stored_MiB
tools="restic borg"
[ "$no_borg" = 1 ] && tools="restic"
[ "$ours_only" = 1 ] && tools=""
[ "$peers_only" != 1 ] && tools="ours $tools"
for t in $tools; do
  printf '%-8s %9s %9s %8s %9s %11s %11s %10s\n' "$t" "$(secs "$t-backup")" "$(secs "$t-restore")" \
    "$(secs "$t-incremental")" "$(secs "$t-newest")" "$(rss "$t-backup")" "$(rss "$t-restore")" \
    "$(($(cat "$results/$t.stored") / 1048576))"
done
[ "$ours_only" != 1 ] && printf '%-8s %9s %9s\n' tar "$(secs tar-backup)" "$(secs tar-restore)"
echo "(seconds of wall time; newest: restore of the state after the incremental run;"
echo " MiB of peak resident memory; stored: repository or set size after both runs)"
if [ "$rounds" -gt 1 ]; then
  echo "medians of $rounds rounds; each round's wall times (backup/restore/incremental/newest):"
  for round in $(seq 1 "$rounds"); do
    line="round $round:"
    for t in $tools; do
      line="$line $t $(secs "$t-backup.r$round")/$(secs "$t-restore.r$round")/$(secs "$t-incremental.r$round")/$(secs "$t-newest.r$round")"
    done
    [ "$ours_only" != 1 ] && line="$line tar $(secs "tar-backup.r$round")/$(secs "tar-restore.r$round")"
    echo "$line"
  done
fi
echo
echo "CPU seconds (user + system) of each step:"
printf '%-8s %9s %9s %8s %9s\n' tool backup restore incr newest
for t in $tools; do
  printf '%-8s %9s %9s %8s %9s\n' "$t" "$(cpu "$t-backup")" "$(cpu "$t-restore")" "$(cpu "$t-incremental")" \
    "$(cpu "$t-newest")"
done
[ "$ours_only" != 1 ] && printf '%-8s %9s %9s\n' tar "$(cpu tar-backup)" "$(cpu tar-restore)"
[ "$peers_only" != 1 ] && echo "our workers: $workers_used (setting $workers) on cores $cpus"
[ "$peers_only" != 1 ] && echo "our restore workers: $restore_workers_used (setting $restore_workers)"

if [ "$peers_only" = 1 ]; then
  echo "peers only: our engine was not run"
  exit 0
fi
for log in ours-backup ours-restore ours-incremental ours-newest; do
  grep -h '^result:' "$results/$log.log" | sed "s/^/$log /"
done
echo
if [ "$ours_only" = 1 ]; then
  echo "ours only: no peer was run"
  exit 0
fi
b_restic=$(ratio "$(secs ours-backup)" "$(secs restic-backup)")
b_tar=$(ratio "$(secs ours-backup)" "$(secs tar-backup)")
i_restic=$(ratio "$(secs ours-incremental)" "$(secs restic-incremental)")
r_restic=$(ratio "$(secs ours-restore)" "$(secs restic-restore)")
n_restic=$(ratio "$(secs ours-newest)" "$(secs restic-newest)")
b_borg=n/a i_borg=n/a r_borg=n/a n_borg=n/a
if [ "$no_borg" != 1 ]; then
  b_borg=$(ratio "$(secs ours-backup)" "$(secs borg-backup)")
  i_borg=$(ratio "$(secs ours-incremental)" "$(secs borg-incremental)")
  r_borg=$(ratio "$(secs ours-restore)" "$(secs borg-restore)")
  n_borg=$(ratio "$(secs ours-newest)" "$(secs borg-newest)")
fi
peak=$(rss ours-backup)
echo "backup      ours/restic: $b_restic (target <= 0.33) $(verdict "$b_restic" 0.33)"
[ "$no_borg" != 1 ] && echo "backup      ours/borg:   $b_borg (target <= 0.25) $(verdict "$b_borg" 0.25)"
echo "backup      ours/tar:    $b_tar (target <= 2.0, LZ + AES-256) $(verdict "$b_tar" 2.0)"
echo "incremental ours/restic: $i_restic (target <= 1.0) $(verdict "$i_restic" 1.0)"
[ "$no_borg" != 1 ] && echo "incremental ours/borg:   $i_borg"
echo "restore     ours/restic: $r_restic (target <= 0.40) $(verdict "$r_restic" 0.40)"
[ "$no_borg" != 1 ] && echo "restore     ours/borg:   $r_borg"
echo "newest      ours/restic: $n_restic (target <= 0.40) $(verdict "$n_restic" 0.40)"
[ "$no_borg" != 1 ] && echo "newest      ours/borg:   $n_borg"
backup_cap=64 restore_cap=64
[ "$workers_used" -le 2 ] && backup_cap=28
[ "$restore_workers_used" -le 2 ] && restore_cap=32
echo "backup  peak memory: $peak MiB (target < $backup_cap MiB)" \
  "$(awk -v m="$peak" -v c="$backup_cap" 'BEGIN { print (m < c) ? "ok" : "MISSED" }')"
echo "restore peak memory: $(rss ours-restore) MiB (target < $restore_cap MiB)" \
  "$(awk -v m="$(rss ours-restore)" -v c="$restore_cap" 'BEGIN { print (m < c) ? "ok" : "MISSED" }')"
if [ "$linux_files" = 1 ]; then
  echo
  echo "Linux tree ($ltree_mib MiB apparent; $(cat "$results/linux-tree.txt")), best of $linux_rounds rounds:"
  printf '%-8s %10s %10s %13s %10s %10s %13s\n' tool backup_s restore_s restored_MiB 8G_back_s 8G_rest_s 8G_restored_MiB
  for t in ours restic borg; do
    printf '%-8s %10s %10s %13s %10s %10s %13s\n' "$t" "$(best "$t-lbackup")" "$(best "$t-lrestore")" \
      "$(cat "$results/$t-l-1.allocated")" "$(best "$t-8backup")" "$(best "$t-8restore")" \
      "$(cat "$results/$t-8-1.allocated")"
  done
  for r in $(seq 1 "$linux_rounds"); do
    echo "round $r: ours $(secs "ours-lbackup-$r")/$(secs "ours-lrestore-$r") s, restic $(secs "restic-lbackup-$r")/$(secs "restic-lrestore-$r") s, borg $(secs "borg-lbackup-$r")/$(secs "borg-lrestore-$r") s (backup/restore)"
  done
  lb_restic=$(ratio "$(best ours-lbackup)" "$(best restic-lbackup)")
  lr_restic=$(ratio "$(best ours-lrestore)" "$(best restic-lrestore)")
  echo "Linux backup  ours/restic: $lb_restic (plain tree $b_restic) $(verdict "$lb_restic" "$b_restic")"
  echo "Linux backup  ours/borg:   $(ratio "$(best ours-lbackup)" "$(best borg-lbackup)") (plain tree $b_borg)"
  echo "Linux restore ours/restic: $lr_restic (plain tree $r_restic) $(verdict "$lr_restic" "$r_restic")"
  echo "Linux restore ours/borg:   $(ratio "$(best ours-lrestore)" "$(best borg-lrestore)") (plain tree $r_borg)"
  echo "8 GiB sparse  ours backup $(best ours-8backup) s $(verdict "$(best ours-8backup)" 1.0), restore $(best ours-8restore) s $(verdict "$(best ours-8restore)" 1.0) (target < 1 s each); set $(cat "$results/ours-8.stored") bytes"
  if [ -s "$results/differs" ]; then
    echo "restored trees that differ from their source (rsync would change them): $(sort -u "$results/differs" | tr '\n' ' ')"
  fi
fi
exit 0
