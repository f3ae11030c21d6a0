#!/usr/bin/env bash
# The file engine's system calls per file in a backup: a tree of 10,000
# small files in 100 folders, backed up once (no compression, no cipher)
# under `strace -c -f`, with the driver's job's worker setting. Prints the
# calls of each kind per file, their total per file, and the same without
# futex (the threads' waits, which depend on timing).
#
# strace leaves out of its table the calls it does not know (getxattrat on
# older straces), so the totals are counted again with perf's tracepoints
# where perf is installed; that count, without futex, is the one held
# against the target.
#
# Target: at most 8 system calls per file. A missed target prints MISSED and
# still exits 0; a failed run exits 1.
#
# Settings (environment):
#   BENCH_FILES            files in the tree (default 10000)
#   BENCH_WORKERS          the job's workers (default 0: automatic)
#   BENCH_CPUS             cores for taskset (default 0,1)
#   BENCH_WORK, BENCH_KEEP, KEEPLINE_BENCH_BUILD, BENCH_NO_BUILD as in
#                          backup_vs_peers.sh
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
bench_name=backup_syscalls
# shellcheck source=common.sh
. "$here/common.sh"

files=${BENCH_FILES:-10000}
workers=${BENCH_WORKERS:-0}
cpus=${BENCH_CPUS:-0,1}
build=${KEEPLINE_BENCH_BUILD:-$repo/build/bench}
need_tools strace taskset python3
build_targets "cannot build the driver and libAuxcore.so" KeeplineBenchDriver Auxcore
driver=$build/bin/KeeplineBenchDriver
[ -x "$driver" ] || fail "no driver at $driver"

open_work /tmp/kpl-syscalls-XXXXXX
root=$work/root
fresh_root "$root" 'C=c\nV=var/lib\n' c/dest --make c/dest
if [ ! -f "$work/tree.$files" ]; then
  rm -rf "$root/c/tree"
  python3 - "$root/c/tree" "$files" <<'PY'
import os, sys
top, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = f"{top}/d{i // 100}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/f{i}.txt", "wb") as f:
        f.write(b"x" * (100 + i % 500))
PY
  touch "$work/tree.$files"
fi
export KEEPLINE_ROOT=$root KEEPLINE_BENCH_PASSWORD=
options=()
[ "$workers" != 0 ] && options=(--workers "$workers")
taskset -c "$cpus" strace -c -f -o "$work/strace.txt" "$driver" backup --id 1 --name Calls --source "$root/c/tree" \
  --dest "$root/c/dest" --volume-mib 650 --no-compression "${options[@]}" >"$work/driver.log" 2>&1 ||
  { tail -n 20 "$work/driver.log" >&2; fail "the backup failed"; }
grep -q '^result: KPL040' "$work/driver.log" || { tail -n 5 "$work/driver.log" >&2; fail "the backup did not end with KPL040"; }

perf_counts=
if command -v perf >/dev/null 2>&1; then
  rm -rf "$root/c/dest" && mkdir -p "$root/c/dest"
  rm -rf "$root/var/lib/Morvane Holdwerks"
  if perf stat -x, -o "$work/perf.txt" -e raw_syscalls:sys_enter -e syscalls:sys_enter_futex -- \
    taskset -c "$cpus" "$driver" backup --id 1 --name Calls --source "$root/c/tree" --dest "$root/c/dest" \
    --volume-mib 650 --no-compression "${options[@]}" >"$work/driver2.log" 2>&1; then
    perf_counts=$(awk -F, '/raw_syscalls:sys_enter/ { all = $1 } /sys_enter_futex/ { futex = $1 }
      END { if (all != "") print all, futex + 0 }' "$work/perf.txt")
  fi
fi

echo "files: $files; workers: $workers (0: automatic) on cores $cpus"
awk -v n="$files" '
  $1 ~ /^[0-9.]+$/ && NF >= 5 {
    name = $NF
    if (name == "total") next
    per = $4 / n
    if (per >= 0.05) printf "  %-16s %6.2f per file\n", name, per
    total += $4
    if (name != "futex") plain += $4
  }
  END {
    printf "strace, all calls:     %6.2f per file\n", total / n
    printf "strace, without futex: %6.2f per file\n", plain / n
  }' "$work/strace.txt"
if [ -n "$perf_counts" ]; then
  read -r all futex <<<"$perf_counts"
  awk -v n="$files" -v all="$all" -v futex="$futex" 'BEGIN {
    printf "perf, all calls:       %6.2f per file (futex %.2f)\n", all / n, futex / n
    printf "perf, without futex:   %6.2f per file (target <= 8) %s\n", (all - futex) / n, ((all - futex) / n <= 8) ? "ok" : "MISSED"
  }'
else
  echo "perf is missing: the strace count (without the calls it does not know) is the only one"
fi
