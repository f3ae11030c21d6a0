#!/usr/bin/env bash
# The restore of an older (version-4) set against tar -xzf, on the backup
# benchmark's tree (bench/backup/make_tree.py, the sizes of backup_vs_peers.sh),
# in one run, both pinned to the same cores with their input in the page
# cache. The set (every file DCL-imploded, one volume) is written by
# v4_set_writer and the tar.gz by tar -czf before anything is timed; then
# the file engine restores the set through StartLocalRestore
# (KeeplineBenchDriver restore) and tar extracts its archive. Both restored
# trees are compared with the source (diff -r).
#
# Target: our restore takes at most 1.5 times tar's. A missed target prints
# MISSED and still exits 0; a failed run or a tree that differs exits 1.
#
# Settings (environment): BENCH_QUICK, BENCH_SMALL_FILES, BENCH_SMALL_MAX_KIB,
# BENCH_LARGE_FILES, BENCH_LARGE_MIB, BENCH_SEED, BENCH_WORK, BENCH_KEEP,
# KEEPLINE_BENCH_BUILD, BENCH_NO_BUILD as in backup_vs_peers.sh; BENCH_CPUS
# (default 0,1) for the timed runs; BENCH_PREPARE_ONLY=1 writes the tree, the
# set and the archive into BENCH_WORK and stops (so that a later run under a
# benchmark lock times only the restores).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)

cpus=${BENCH_CPUS:-0,1}
build=${KEEPLINE_BENCH_BUILD:-$repo/build/bench}
bench_name=v4_restore_vs_tar
# shellcheck source=common.sh
. "$here/common.sh"

mixed_tree_settings

for tool in tar gzip taskset python3 diff; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done

if [ "${BENCH_NO_BUILD:-0}" != 1 ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEEPLINE_BENCH=ON >/dev/null ||
      fail "cannot configure $build"
  fi
  ninja -C "$build" KeeplineBenchDriver Auxcore v4_set_writer >/dev/null || fail "cannot build the benchmark programs"
fi
driver=$build/bin/KeeplineBenchDriver
writer=$build/bin/v4_set_writer
[ -x "$driver" ] && [ -x "$writer" ] || fail "no driver or writer in $build/bin"

work=${BENCH_WORK:-$(mktemp -d /tmp/kpl-v4bench-XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
if [ "${BENCH_KEEP:-0}" != 1 ] && [ -z "${BENCH_WORK:-}" ]; then
  trap 'rm -rf "$work"' EXIT
fi

root=$work/root
tree=$root/c/tree
params="seed=$seed small=$small_files max_kib=$small_max_kib large=$large_files large_mib=$large_mib"
if [ "$(cat "$work/tree.params" 2>/dev/null)" != "$params" ]; then
  rm -rf "$tree" "$work/tree.params" "$root/c/tree.qbf" "$work/tree.tar.gz"
  mkdir -p "$tree"
  python3 "$here/backup/make_tree.py" "$tree" --seed "$seed" --small-files "$small_files" \
    --small-max-kib "$small_max_kib" --large-files "$large_files" --large-mib "$large_mib" || fail "tree generation failed"
  echo "$params" >"$work/tree.params"
fi
tree_bytes=$(du -sb "$tree" | cut -f1)
tree_files=$(find "$tree" -type f | wc -l)

# The inputs, untimed.
[ -f "$root/c/tree.qbf" ] || "$writer" "$tree" 'C:\tree' "$root/c/tree.qbf" 4 >/dev/null || fail "writing the set failed"
[ -f "$work/tree.tar.gz" ] || tar -C "$root/c" -czf "$work/tree.tar.gz" tree || fail "tar -czf failed"
if [ "${BENCH_PREPARE_ONLY:-0}" = 1 ]; then
  echo "prepared in $work"
  exit 0
fi

results=$work/results
rm -rf "$results"
mkdir -p "$results"

run_timed() {
  local name=$1
  shift
  sync
  local t0 t1 rc=0
  t0=$(date +%s.%N)
  /usr/bin/time -v -o "$results/$name.time" taskset -c "$cpus" "$@" >"$results/$name.log" 2>&1 || rc=$?
  t1=$(date +%s.%N)
  echo "$t0 $t1" | awk '{ printf "%.3f\n", $2 - $1 }' >"$results/$name.seconds"
  awk -F': ' '/Maximum resident set size/ { printf "%.1f\n", $2 / 1024 }' "$results/$name.time" >"$results/$name.rss"
  if [ "$rc" != 0 ]; then
    echo "v4_restore_vs_tar: $name failed (exit $rc); its output:" >&2
    tail -n 20 "$results/$name.log" >&2
    exit 1
  fi
}

compare() {
  local name=$1 restored=$2
  [ -d "$restored" ] || fail "$name: nothing restored at $restored"
  diff -r "$tree" "$restored" >"$results/$name.diff" 2>&1 || {
    head -n 20 "$results/$name.diff" >&2
    fail "$name: the restored tree differs from the source"
  }
  local n
  n=$(find "$restored" -type f | wc -l)
  [ "$n" = "$tree_files" ] || fail "$name: $n files restored of $tree_files"
}

rm -rf "$root/etc" "$root/var" "$root/run" "$root/tmp" "$root/fixture" "$root/c/restore" "$work/untar"
mkdir -p "$root/etc/keepline" "$root/var/lib" "$root/run/keepline" "$root/tmp" "$root/c/restore" "$work/untar" \
  "$root/fixture/logind/seats" "$root/fixture/logind/sessions" "$root/fixture/proc"
chmod 1777 "$root/tmp"
printf '[drives]\nC=c\nV=var/lib\n[identity]\nlogind=fixture/logind\nutmp=/nonexistent/utmp\nproc=fixture/proc\n' \
  >"$root/etc/keepline/platform.ini"
printf 'ACTIVE=c1\n' >"$root/fixture/logind/seats/seat0"
printf 'UID=%s\nUSER=%s\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n' "$(id -u)" "$(id -un)" \
  >"$root/fixture/logind/sessions/c1"

echo "tree: $tree_files files, $((tree_bytes / 1048576)) MiB ($params); cores $cpus"
echo "inputs: set $(($(stat -c %s "$root/c/tree.qbf") / 1048576)) MiB, tar.gz $(($(stat -c %s "$work/tree.tar.gz") / 1048576)) MiB"

cat "$root/c/tree.qbf" "$work/tree.tar.gz" >/dev/null
KEEPLINE_ROOT=$root run_timed ours "$driver" restore --id 1 --name OlderSet --set "$root/c/tree.qbf" \
  --select "$tree" --target "$root/c/restore"
compare ours "$root/c/restore/tree"
run_timed tar tar -C "$work/untar" -xzf "$work/tree.tar.gz"
compare tar "$work/untar/tree"

ours=$(cat "$results/ours.seconds")
peer=$(cat "$results/tar.seconds")
ratio=$(awk -v a="$ours" -v b="$peer" 'BEGIN { printf "%.2f", a / b }')
printf '%-6s %9s %11s\n' tool restore_s peak_MiB
printf '%-6s %9s %11s\n' ours "$ours" "$(cat "$results/ours.rss")"
printf '%-6s %9s %11s\n' tar "$peer" "$(cat "$results/tar.rss")"
grep -h '^result:' "$results/ours.log" | sed 's/^/ours /'
echo "restore ours/tar: $ratio (target <= 1.5) $(awk -v r="$ratio" 'BEGIN { print (r <= 1.5) ? "ok" : "MISSED" }')"
