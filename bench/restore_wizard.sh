#!/usr/bin/env bash
# The restore page's figures, one a line, in one run on the same cores:
#
#   bench/restore_wizard.sh [build folder]
#
# Build folder: a Release build with KEEPLINE_BENCH=ON (default
# $KEEPLINE_BENCH_BUILD or build/bench); BENCH_NO_BUILD=1 uses it as built.
# Settings (environment): BENCH_RESTORE_FILES (100000), BENCH_RESTORE_JOBS
# (500), BENCH_ROUNDS (3), BENCH_CPUS (6,7), BENCH_WORK, BENCH_KEEP=1.
#
# A set of BENCH_RESTORE_FILES files in 2,000 folders written by the engine
# (KeeplineBenchDriver) is opened as the source page opens it (version,
# password, catalog read, tree built) until the tree lists its first level
# (target within 1 s), then every folder is expanded in turn (the slowest;
# target within 100 ms); the set list is built over BENCH_RESTORE_JOBS job
# files (target under 0.2 s); beside it, in alternating rounds, `restic ls`
# of a snapshot of the same tree. The best round of each.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
bench_name=restore_wizard
# shellcheck source=common.sh
. "$here/common.sh"

build=${1:-${KEEPLINE_BENCH_BUILD:-$repo/build/bench}}
build=$(cd "$build" 2>/dev/null && pwd || echo "$build")
rounds=${BENCH_ROUNDS:-3}
cpus=${BENCH_CPUS:-6,7}
files=${BENCH_RESTORE_FILES:-100000}
jobs=${BENCH_RESTORE_JOBS:-500}
best() { awk -v a="$1" -v b="${2:-1e30}" 'BEGIN { print (a < b) ? a : b }'; }

need_tools restic python3 taskset
build_targets "cannot build the restore benchmark" restore_wizard_bench KeeplineBenchDriver Auxcore
bench=$build/bin/restore_wizard_bench
driver=$build/bin/KeeplineBenchDriver
[ -x "$bench" ] && [ -x "$driver" ] || fail "no $bench or $driver"

open_work /tmp/restore-wizard-bench-XXXXXX
results=$work/results
mkdir -p "$results"
root=$work/root
tree=$root/c/tree
if [ "$(cat "$work/tree.made" 2>/dev/null)" != "$files" ]; then
  rm -rf "$tree" "$work/tree.made"
  # 200 folders of 10 folders of files: 2,000 folders holding the files.
  python3 - "$tree" "$files" <<'PY'
import os, sys
top, n = sys.argv[1], int(sys.argv[2])
per = max(1, n // 2000)
i = 0
for a in range(200):
    for b in range(10):
        folder = os.path.join(top, "folder %03d" % a, "part %02d" % b)
        os.makedirs(folder, exist_ok=True)
        for _ in range(per):
            if i >= n:
                break
            with open(os.path.join(folder, "file %06d.txt" % i), "w") as f:
                f.write("%d\n" % i)
            i += 1
PY
  echo "$files" >"$work/tree.made"
fi
# C: holds the tree and the set; the data folder (jobs, reports) is V:.
fresh_root "$root" 'C=c\nV=var/lib\n' c/dest --make c/dest
KEEPLINE_ROOT=$root run_timed restore-backup "$driver" backup --id 1 --name Restore \
  --source "$tree" --dest "$root/c/dest" --no-compression
[ -f "$root/c/dest/Restore.QBS" ] || fail "the engine wrote no set"
set_path='C:\dest\Restore.QBS'
# The jobs folder: the engine's job and more file backup jobs of the same set.
jobs_folder=$(find "$root/var/lib" -type d -name Jobs | head -n 1)
[ -n "$jobs_folder" ] && [ -f "$jobs_folder/1.bjf" ] || fail "the engine's job file is not there"
for id in $(seq 2 "$jobs"); do
  sed -e "s/id=\"1\"/id=\"$id\"/" -e "s/name=\"Restore\"/name=\"Restore $id\"/" "$jobs_folder/1.bjf" >"$jobs_folder/$id.bjf"
done

export RESTIC_PASSWORD=restore-wizard-bench RESTIC_CACHE_DIR=$work/restic-cache
restic init --repo "$work/restic" >/dev/null 2>&1 || fail "restic init failed"
restic backup --repo "$work/restic" "$tree" >/dev/null 2>&1 || fail "restic backup failed"

first_best=
expand_best=
list_best=
restic_best=
for _ in $(seq 1 "$rounds"); do
  out=$(KEEPLINE_ROOT=$root taskset -c "$cpus" "$bench" "$set_path" "$build/bin") ||
    fail "the restore page could not open the set"
  first=$(echo "$out" | awk -v n="$files" '$1 == "restore_open_" n "_first_level_s" { print $2 }')
  expand=$(echo "$out" | awk -v n="$files" '$1 == "restore_expand_" n "_max_s" { print $2 }')
  list=$(echo "$out" | awk -v n="$jobs" '$1 == "restore_set_list_" n "_s" { print $2 }')
  [ -n "$first" ] && [ -n "$expand" ] && [ -n "$list" ] || fail "unexpected counts: $out"
  first_best=$(best "$first" "$first_best")
  expand_best=$(best "$expand" "$expand_best")
  list_best=$(best "$list" "$list_best")
  t0=$(date +%s.%N)
  count=$(taskset -c "$cpus" restic ls --repo "$work/restic" latest 2>/dev/null | grep -c '\.txt$' || true)
  t1=$(date +%s.%N)
  [ "$count" = "$files" ] || fail "restic listed $count files, not $files"
  restic_best=$(best "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')" "$restic_best")
done
echo "restore_open_${files}_first_level_s $first_best"
echo "restore_expand_${files}_max_s $expand_best"
echo "restic_ls_${files}_s $restic_best"
echo "restore_set_list_${jobs}_s $list_best"
echo "targets: first level within 1 s: $(awk -v t="$first_best" 'BEGIN { print (t <= 1) ? "met" : "MISSED" }');" \
  "slowest folder within 0.1 s: $(awk -v t="$expand_best" 'BEGIN { print (t <= 0.1) ? "met" : "MISSED" }');" \
  "set list under 0.2 s: $(awk -v t="$list_best" 'BEGIN { print (t < 0.2) ? "met" : "MISSED" }')" >&2
