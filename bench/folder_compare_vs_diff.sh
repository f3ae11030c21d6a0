#!/usr/bin/env bash
# The folder compare of the utilities page beside `diff -rq`, in alternating
# rounds on the same cores, over two copies of a tree of BENCH_COMPARE_FILES
# files (20000) in 200 folders, one file in 100 changed, one in 500 missing:
#
#   bench/folder_compare_vs_diff.sh [build folder]
#
# Build folder: a Release build with KEEPLINE_BENCH=ON (default
# $KEEPLINE_BENCH_BUILD or build/bench); BENCH_NO_BUILD=1 uses it as built.
# Settings: BENCH_ROUNDS (5), BENCH_CPUS (6), BENCH_WORK, BENCH_KEEP=1.
# Lines: folder_compare_s, diff_rq_s, ratio (target at most 1).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
bench_name=folder_compare
# shellcheck source=common.sh
. "$here/common.sh"

build=${1:-${KEEPLINE_BENCH_BUILD:-$repo/build/bench}}
build=$(cd "$build" 2>/dev/null && pwd || echo "$build")
rounds=${BENCH_ROUNDS:-5}
cpus=${BENCH_CPUS:-6}
files=${BENCH_COMPARE_FILES:-20000}
need_tools diff taskset python3
build_targets "cannot build the folder compare benchmark" folder_compare_bench Dirdiff

if [ -n "${BENCH_WORK:-}" ]; then
  work=$BENCH_WORK
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/folder-compare-bench.XXXXXX")
  [ "${BENCH_KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
fi

python3 - "$work" "$files" <<'PY'
import os, sys
work, files = sys.argv[1], int(sys.argv[2])
for side in ("a", "b"):
    for i in range(files):
        folder = os.path.join(work, side, "d%03d" % (i % 200))
        os.makedirs(folder, exist_ok=True)
        if side == "b" and i % 500 == 0:
            continue
        body = ("file %d " % i) * (1 + i % 300)
        if side == "b" and i % 100 == 1:
            body += "changed"
        with open(os.path.join(folder, "f%05d.txt" % i), "w") as f:
            f.write(body)
PY
mkdir -p "$work/result"

now() { date +%s.%N; }
best_ours=1e30
best_diff=1e30
for _ in $(seq "$rounds"); do
  start=$(now)
  taskset -c "$cpus" "$build/bin/folder_compare_bench" "$work/a" "$work/b" "$work/result"
  ours=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
  start=$(now)
  taskset -c "$cpus" env LC_ALL=C diff -rq "$work/a" "$work/b" >"$work/diff.txt" || true
  theirs=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
  best_ours=$(awk -v a="$ours" -v b="$best_ours" 'BEGIN { print (a < b) ? a : b }')
  best_diff=$(awk -v a="$theirs" -v b="$best_diff" 'BEGIN { print (a < b) ? a : b }')
done
# Both found the same differences.
ours_lines=$(iconv -f UTF-16 -t UTF-8 "$work/result/~CmpDir.txt" | grep -c -e '^Only in' -e '^Files ' || true)
diff_lines=$(wc -l <"$work/diff.txt")
[ "$ours_lines" = "$diff_lines" ] || fail "the compare found $ours_lines differences, diff -rq $diff_lines"
echo "folder_compare_${files}_s $best_ours"
echo "diff_rq_${files}_s $best_diff"
awk -v a="$best_ours" -v b="$best_diff" 'BEGIN { printf "folder_compare_vs_diff_ratio %.2f\n", a / b }'
