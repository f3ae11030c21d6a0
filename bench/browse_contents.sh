#!/usr/bin/env bash
# The backup-contents views' figures, one a line, in one run on the same cores:
#
#   bench/browse_contents.sh [build folder]  (run it under `xvfb-run -a`;
#   bench/browse_views.sh runs it after its own lines)
#
# Build folder: a Release build with KEEPLINE_BENCH=ON (default
# $KEEPLINE_BENCH_BUILD or build/bench); BENCH_NO_BUILD=1 uses it as built.
# Settings (environment): BENCH_CONTENTS_FILES (100000), BENCH_ROUNDS (3),
# BENCH_CPUS (6,7), BENCH_WORK, BENCH_KEEP=1.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
bench_name=browse_contents
# shellcheck source=common.sh
. "$here/common.sh"

build=${1:-${KEEPLINE_BENCH_BUILD:-$repo/build/bench}}
build=$(cd "$build" 2>/dev/null && pwd || echo "$build")
rounds=${BENCH_ROUNDS:-3}
cpus=${BENCH_CPUS:-6,7}
best() { awk -v a="$1" -v b="${2:-1e30}" 'BEGIN { print (a < b) ? a : b }'; }

# ---------------------------------------------------------------------------
# Backup contents: a set of BENCH_CONTENTS_FILES files written by the engine
# (KeeplineBenchDriver), opened in the real wx views (ExportGetCatalog and
# LoadCatalogTree until the first level is drawn; target within 1 s), then
# every folder opened in turn (the slowest until drawn; target within
# 100 ms); beside it, in alternating rounds, `restic ls` of a snapshot of the
# same tree; and in the same rounds the compare page's first step, the set
# chosen until its catalogue is in the page's contents tree and drawn
# (compare_catalogue_bench; target within 2 s). The best round of each.
#   catalog_100000_first_level_s, catalog_100000_expand_max_s,
#   compare_catalog_100000_open_drawn_s, restic_ls_100000_s
# ---------------------------------------------------------------------------
contents_files=${BENCH_CONTENTS_FILES:-100000}
need_tools restic python3 taskset
[ -n "${DISPLAY:-}" ] || fail "no display: run it under xvfb-run -a"
build_targets "cannot build the contents benchmark" browse_contents_bench compare_catalogue_bench \
  KeeplineBenchDriver Auxcore
viewer=$build/bin/browse_contents_bench
comparer=$build/bin/compare_catalogue_bench
driver=$build/bin/KeeplineBenchDriver
[ -x "$viewer" ] && [ -x "$driver" ] && [ -x "$comparer" ] || fail "no $viewer, $comparer or $driver"

open_work /tmp/browse-views-bench-XXXXXX
results=$work/results
mkdir -p "$results"
root=$work/root
tree=$root/c/tree
if [ "$(cat "$work/tree.made" 2>/dev/null)" != "$contents_files" ]; then
  rm -rf "$tree" "$work/tree.made"
  # 100 folders of 10 folders of files, a few bytes each.
  python3 - "$tree" "$contents_files" <<'PY'
import os, sys
top, n = sys.argv[1], int(sys.argv[2])
per = max(1, n // 1000)
i = 0
for a in range(100):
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
  echo "$contents_files" >"$work/tree.made"
fi
# C: holds the tree and the set; the data folder (job, reports) is V:.
fresh_root "$root" 'C=c\nV=var/lib\n' c/dest --make c/dest
KEEPLINE_ROOT=$root run_timed contents-backup "$driver" backup --id 1 --name Contents \
  --source "$tree" --dest "$root/c/dest" --no-compression
[ -f "$root/c/dest/Contents.QBS" ] || fail "the engine wrote no set"
set_path='C:\dest\Contents.QBS'

export RESTIC_PASSWORD=browse-views-bench RESTIC_CACHE_DIR=$work/restic-cache
restic init --repo "$work/restic" >/dev/null 2>&1 || fail "restic init failed"
restic backup --repo "$work/restic" "$tree" >/dev/null 2>&1 || fail "restic backup failed"

first_best=
expand_best=
compare_best=
restic_best=
for _ in $(seq 1 "$rounds"); do
  out=$(KEEPLINE_ROOT=$root taskset -c "$cpus" "$viewer" "$set_path" "$build/bin/libAuxcore.so") ||
    fail "the contents views could not open the set"
  first=$(echo "$out" | awk -v n="$contents_files" '$1 == "catalog_" n "_first_level_s" { print $2 }')
  expand=$(echo "$out" | awk -v n="$contents_files" '$1 == "catalog_" n "_expand_max_s" { print $2 }')
  [ -n "$first" ] && [ -n "$expand" ] || fail "the views opened another count of files: $out"
  first_best=$(best "$first" "$first_best")
  expand_best=$(best "$expand" "$expand_best")
  out=$(KEEPLINE_ROOT=$root taskset -c "$cpus" "$comparer" "$set_path" "$build/bin") ||
    fail "the compare page could not open the set"
  opened=$(echo "$out" | awk -v n="$contents_files" '$1 == "compare_catalog_" n "_open_drawn_s" { print $2 }')
  [ -n "$opened" ] || fail "the compare page opened another count of files: $out"
  compare_best=$(best "$opened" "$compare_best")
  t0=$(date +%s.%N)
  count=$(taskset -c "$cpus" restic ls --repo "$work/restic" latest 2>/dev/null | grep -c '\.txt$' || true)
  t1=$(date +%s.%N)
  [ "$count" = "$contents_files" ] || fail "restic listed $count files, not $contents_files"
  restic_best=$(best "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')" "$restic_best")
done
echo "catalog_${contents_files}_first_level_s $first_best"
echo "catalog_${contents_files}_expand_max_s $expand_best"
echo "compare_catalog_${contents_files}_open_drawn_s $compare_best"
echo "restic_ls_${contents_files}_s $restic_best"
echo "targets: first level within 1 s: $(awk -v t="$first_best" 'BEGIN { print (t <= 1) ? "met" : "MISSED" }');" \
  "slowest folder within 0.1 s: $(awk -v t="$expand_best" 'BEGIN { print (t <= 0.1) ? "met" : "MISSED" }');" \
  "compare page within 2 s: $(awk -v t="$compare_best" 'BEGIN { print (t <= 2) ? "met" : "MISSED" }')" >&2
