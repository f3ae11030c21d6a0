#!/usr/bin/env bash
# A home folder of BENCH_SUBFOLDERS (20,000) sub-folders, every tenth with
# a folder inside, opened in the profile items page's folder tree (listed,
# each sub-folder asked for its expand button and icon) and in the My
# Profile tree, beside `find` reading the same two levels, rounds
# alternating on the same cores, the best of each. Target: the folder
# tree under 500 ms. Prints "profile_folder_tree_20000_ms <ms>",
# "profile_tree_20000_ms <ms>" and "find_two_levels_20000_ms <ms>".
# A missed target prints MISSED and still exits 0; a failed run exits 1.
#
# Settings (environment): BENCH_SUBFOLDERS, BENCH_ROUNDS (5), BENCH_CPUS
# (6,7), BENCH_WORK, BENCH_KEEP=1, KEEPLINE_BENCH_BUILD (default
# build/bench), BENCH_NO_BUILD=1.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
bench_name=profile_folder_tree
# shellcheck source=common.sh
. "$here/common.sh"

subfolders=${BENCH_SUBFOLDERS:-20000}
rounds=${BENCH_ROUNDS:-5}
cpus=${BENCH_CPUS:-6,7}
build=${KEEPLINE_BENCH_BUILD:-$repo/build/bench}

need_tools taskset find python3
build_targets "cannot build the benchmark" profile_bench
client=$build/bin/profile_bench
[ -x "$client" ] || fail "no $client"

open_work /tmp/profile-bench-XXXXXX
mkdir -p "$work/machine/etc/keepline" "$work/c/home/u/big"
printf '[drives]\nC=%s\n' "$work/c" >"$work/machine/etc/keepline/platform.ini"
python3 - "$work/c/home/u/big" "$subfolders" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "folder %05d" % i)
    os.mkdir(d)
    if i % 10 == 0:
        os.mkdir(os.path.join(d, "inner"))
PY

best_ours=1e30
best_page=1e30
best_find=1e30
for _ in $(seq "$rounds"); do
  out=$(HOME="$work/c/home/u" KEEPLINE_ROOT="$work/machine" taskset -c "$cpus" "$client" 1) || fail "the client failed"
  page=$(awk '$1 == "folder_tree_expand" {print $2}' <<<"$out")
  ours=$(awk '$1 == "profile_tree_expand" {print $2}' <<<"$out")
  start=$(date +%s%N)
  taskset -c "$cpus" find "$work/c/home/u/big" -mindepth 1 -maxdepth 2 -type d >/dev/null
  end=$(date +%s%N)
  peer=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.1f", (b - a) / 1e6}')
  best_page=$(awk -v a="$best_page" -v b="$page" 'BEGIN {print (b < a) ? b : a}')
  best_ours=$(awk -v a="$best_ours" -v b="$ours" 'BEGIN {print (b < a) ? b : a}')
  best_find=$(awk -v a="$best_find" -v b="$peer" 'BEGIN {print (b < a) ? b : a}')
done
echo "profile_folder_tree_${subfolders}_ms $best_page"
echo "profile_tree_${subfolders}_ms $best_ours"
echo "find_two_levels_${subfolders}_ms $best_find"
if awk -v t="$best_page" 'BEGIN {exit !(t >= 500)}'; then echo "MISSED: the folder tree took $best_page ms (target 500 ms)"; fi
