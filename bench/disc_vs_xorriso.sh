#!/usr/bin/env bash
# The disc backup job against xorriso, on one seeded tree, in one run, both
# pinned to the same cores with the source in the page cache: our
# disc-backup of the tree onto simulated DVD+R discs (plain, no verify), and
# xorriso writing the same tree as an ISO 9660 image (-outdev stdio:IMG -map
# TREE /). Ours then runs again with LZ + AES-256 and with --verify, for the
# record. Every disc image of ours is listed by xorriso. Prints the times and
# the ratio ours / xorriso.
#
# Target: our plain disc backup takes at most 1.2 times xorriso's time. A
# missed target prints MISSED and still exits 0; a failed run exits 1.
#
# Settings (environment):
#   BENCH_QUICK=1          a small tree for a dry run (400 small files, 2 x 8 MiB)
#   BENCH_SMALL_FILES      small files (default 20000), sizes 0..BENCH_SMALL_MAX_KIB
#   BENCH_SMALL_MAX_KIB    largest small file in KiB (default 64)
#   BENCH_LARGE_FILES      large files, half text, half random (default 4)
#   BENCH_LARGE_MIB        size of each large file in MiB (default 100)
#   BENCH_SEED             seed of the tree (default 1)
#   BENCH_DISC_MIB         size of each simulated disc (default 4482, a DVD+R)
#   BENCH_CPUS             cores for taskset (default 0,1)
#   BENCH_PASSWORD         password of the encrypted run (default: a fixed text)
#   BENCH_WORK             work folder (default a new one under /tmp)
#   BENCH_KEEP=1           keep the work folder afterwards
#   KEEPLINE_BENCH_BUILD   Release build folder with KEEPLINE_BENCH=ON
#                          (default build/bench; configured and built here)
#   BENCH_NO_BUILD=1       use the build folder as it is
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
bench_name=disc_vs_xorriso
# shellcheck source=common.sh
. "$here/common.sh"

mixed_tree_settings
disc_mib=${BENCH_DISC_MIB:-4482}
cpus=${BENCH_CPUS:-0,1}
password=${BENCH_PASSWORD:-keepline-bench-password-1}
build=${KEEPLINE_BENCH_BUILD:-$repo/build/bench}

need_tools xorriso taskset python3

driver=$build/bin/KeeplineBenchDriver
build_targets "cannot build the driver, its prompt program and libAuxcore.so" \
  KeeplineBenchDriver KeeplineBenchPromptbox Auxcore
[ -x "$driver" ] || fail "no driver at $driver"

open_work /tmp/kpl-disc-bench-XXXXXX

root=$work/root
tree=$root/c/tree
make_mixed_tree "$tree" "$work/tree.params"
tree_bytes=$(du -sb "$tree" | cut -f1)
tree_files=$(find "$tree" -type f | wc -l)
tree_mib=$((tree_bytes / 1048576))
discs=$((tree_mib / (disc_mib / 2) + 2))

results=$work/results
rm -rf "$results"
mkdir -p "$results"

warm_cache() { warm "$tree"; }

echo "tree: $tree_files files, $tree_mib MiB ($params); discs of $disc_mib MiB; cores $cpus; work $work"

# The machine root: C: holds the tree, E: is the simulated writer, the data
# folder is V:; the console user is the user running the benchmark.
fresh_root "$root" 'C=c\nE=;optical=var/lib/optical/e\nV=var/lib\n'
export KEEPLINE_ROOT=$root
images=$root/var/lib/optical/e

check_discs() {
  local name=$1 n=0
  for image in "$images"/*.iso; do
    [ -s "$image" ] || continue
    xorriso -indev "stdio:$image" -find / -type f >>"$results/$name.files" 2>/dev/null ||
      fail "$name: xorriso cannot read $image"
    n=$((n + 1))
  done
  [ "$n" -gt 0 ] || fail "$name: no disc was written"
  grep -q "Bench.QBS" "$results/$name.files" || fail "$name: no descriptor on the discs"
}

warm_cache
unset KEEPLINE_BENCH_PASSWORD
run_timed ours-plain "$driver" disc-backup --id 1 --name Bench --source "$tree" --drive E --discs "$discs" \
  --disc-mib "$disc_mib" --medium DVD+R --no-compression
grep -q "result: KPL040" "$results/ours-plain.log" || fail "ours-plain: $(grep result: "$results/ours-plain.log")"
check_discs ours-plain

warm_cache
rm -f "$work/xorriso.iso"
run_timed xorriso xorriso -outdev "stdio:$work/xorriso.iso" -map "$tree" /
rm -f "$work/xorriso.iso"

warm_cache
export KEEPLINE_BENCH_PASSWORD=$password
run_timed ours-lz-aes256 "$driver" disc-backup --id 2 --name Bench --source "$tree" --drive E --discs "$discs" \
  --disc-mib "$disc_mib" --medium DVD+R --key-size 256
grep -q "result: KPL040" "$results/ours-lz-aes256.log" || fail "ours-lz-aes256: $(grep result: "$results/ours-lz-aes256.log")"
check_discs ours-lz-aes256

warm_cache
unset KEEPLINE_BENCH_PASSWORD
run_timed ours-verify "$driver" disc-backup --id 3 --name Bench --source "$tree" --drive E --discs "$discs" \
  --disc-mib "$disc_mib" --medium DVD+R --no-compression --verify
grep -q "result: KPL040" "$results/ours-verify.log" || fail "ours-verify: $(grep result: "$results/ours-verify.log")"
check_discs ours-verify

plain=$(secs ours-plain)
x=$(secs xorriso)
r=$(ratio "$plain" "$x")
printf '%-28s %10s s\n' "ours disc-backup plain" "$plain" "xorriso -map" "$x" \
  "ours LZ + AES-256" "$(secs ours-lz-aes256)" "ours plain --verify" "$(secs ours-verify)"
printf 'ratio ours plain / xorriso: %s (target <= 1.2: %s)\n' "$r" "$(verdict "$r" 1.2)"
