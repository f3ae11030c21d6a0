#!/usr/bin/env bash
# The file engine's system calls per file in a backup, counted as the test
# BackupCalls.TenThousandFilesBackUpWithAtMostEightCallsEach counts them: a
# tree of 100 small files and one of 10,000 (folders of 1,000), each backed up
# once (LZ and AES-256, the driver's job's worker setting) under
# `strace -f`; every line of the log is a call, also the calls this strace
# has no name for (getxattrat shows as "syscall_0x1d0"), which its -c table
# leaves out. The difference between the two runs, per file, is what each
# file costs; the allocator's own calls (mmap, munmap, mprotect, brk,
# madvise) are left out. Prints the calls of each kind per file, their
# total per file (held against the target), and the same without futex
# (the threads' waits, which depend on timing).
#
# Where perf is installed, the same two runs are counted again with perf's
# tracepoints (every call, allocator's included), as a check on the count.
#
# Target: at most 8 system calls per file. A missed target prints MISSED and
# still exits 0; a failed run exits 1.
#
# Settings (environment):
#   BENCH_FILES            files in the larger tree (default 10000; the
#                          smaller has 100)
#   BENCH_FOLDER_FILES     files per folder (default 1000)
#   BENCH_WORKERS          the job's workers (default 0: automatic)
#   BENCH_CPUS             cores for taskset (default 0,1)
#   BENCH_PASSWORD         the set's password (default: a fixed text; empty:
#                          no cipher)
#   BENCH_NO_COMPRESSION=1 no LZ
#   BENCH_WORK, BENCH_KEEP, KEEPLINE_BENCH_BUILD, BENCH_NO_BUILD as in
#                          backup_vs_peers.sh
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
bench_name=backup_syscalls
# shellcheck source=common.sh
. "$here/common.sh"

files=${BENCH_FILES:-10000}
few=100
per_folder=${BENCH_FOLDER_FILES:-1000}
workers=${BENCH_WORKERS:-0}
cpus=${BENCH_CPUS:-0,1}
build=${KEEPLINE_BENCH_BUILD:-$repo/build/bench}
[ "$files" -gt "$few" ] || fail "BENCH_FILES must be more than $few"
need_tools strace taskset python3
build_targets "cannot build the driver and libAuxcore.so" KeeplineBenchDriver Auxcore
driver=$build/bin/KeeplineBenchDriver
[ -x "$driver" ] || fail "no driver at $driver"

open_work /tmp/kpl-syscalls-XXXXXX
root=$work/root
fresh_root "$root" 'C=c\nV=var/lib\n' c/dest --make c/dest
for n in "$few" "$files"; do
  [ "$(cat "$work/tree.$n" 2>/dev/null)" = "$per_folder" ] && continue
  rm -rf "$root/c/tree$n"
  python3 - "$root/c/tree$n" "$n" "$per_folder" <<'PY'
import os, sys
top, n, per_folder = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    d = f"{top}/d{i // per_folder}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/f{i}.txt", "wb") as f:
        f.write(b"x" * (100 + i % 500))
PY
  echo "$per_folder" >"$work/tree.$n"
done
export KEEPLINE_ROOT=$root KEEPLINE_BENCH_PASSWORD=${BENCH_PASSWORD-keepline-bench-password-1}
options=(--volume-mib 650 --key-size 256)
[ "$workers" != 0 ] && options+=(--workers "$workers")
[ "${BENCH_NO_COMPRESSION:-0}" = 1 ] && options+=(--no-compression)

# One backup of the tree of $1 files, under the command after it.
backup() {
  local n=$1
  shift
  rm -rf "$root/c/dest" "$root/var/lib/Morvane Holdwerks" && mkdir -p "$root/c/dest"
  "$@" taskset -c "$cpus" "$driver" backup --id 1 --name Calls --source "$root/c/tree$n" --dest "$root/c/dest" \
    "${options[@]}" >"$work/driver.log" 2>&1 || { tail -n 20 "$work/driver.log" >&2; fail "the backup failed"; }
  grep -q '^result: KPL040' "$work/driver.log" || { tail -n 5 "$work/driver.log" >&2; fail "the backup did not end with KPL040"; }
}

# The calls of a strace -f log by name: "<id> <name>(" begins a call (the id
# is padded to five columns); resumed calls, signals and exits are no calls.
count_log() {
  awk '
    match($0, /^[0-9]+ +[A-Za-z0-9_]+\(/) {
      name = substr($0, RSTART, RLENGTH)
      sub(/^[0-9]+ +/, "", name)
      sub(/\($/, "", name)
      if (name ~ /^(mmap|munmap|mprotect|brk|madvise)$/) next
      calls[name]++
    }
    END { for (name in calls) print name, calls[name] }' "$1"
}

for n in "$few" "$files"; do
  backup "$n" strace -f -qq -o "$work/strace.$n.txt"
  count_log "$work/strace.$n.txt" >"$work/calls.$n"
  rm -f "$work/strace.$n.txt"
done

echo "files: $files less $few, $per_folder a folder; workers: $workers (0: automatic) on cores $cpus"
awk -v n="$((files - few))" '
  FNR == NR { few[$1] = $2; names[$1] = 1; next }
  { many[$1] = $2; names[$1] = 1 }
  END {
    for (name in names) {
      d = many[name] - few[name]
      total += d
      if (name != "futex") plain += d
      if (d / n >= 0.02 || d / n <= -0.02) printf "  %-16s %6.2f per file\n", name, d / n | "sort"
    }
    close("sort")
    printf "strace log, all calls:     %6.2f per file (target <= 8) %s\n", total / n, (total / n <= 8) ? "ok" : "MISSED"
    printf "strace log, without futex: %6.2f per file\n", plain / n
  }' "$work/calls.$few" "$work/calls.$files"

if command -v perf >/dev/null 2>&1; then
  declare -A perf_all perf_futex
  perf_ok=1
  for n in "$few" "$files"; do
    if (backup "$n" perf stat -x, -o "$work/perf.$n.txt" -e raw_syscalls:sys_enter -e syscalls:sys_enter_futex --); then
      read -r perf_all[$n] perf_futex[$n] < <(awk -F, '/raw_syscalls:sys_enter/ { all = $1 }
        /sys_enter_futex/ { futex = $1 } END { print all + 0, futex + 0 }' "$work/perf.$n.txt")
    fi
    [ "${perf_all[$n]:-0}" -gt 0 ] || perf_ok=0
  done
  if [ "$perf_ok" = 1 ]; then
    awk -v n="$((files - few))" -v all="$((perf_all[$files] - perf_all[$few]))" \
      -v futex="$((perf_futex[$files] - perf_futex[$few]))" 'BEGIN {
      printf "perf check, all calls:     %6.2f per file (futex %.2f)\n", all / n, futex / n
    }'
  else
    echo "perf could not count the calls here: the strace log is the only count"
  fi
fi
