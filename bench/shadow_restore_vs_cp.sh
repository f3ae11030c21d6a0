#!/usr/bin/env bash
# The shadow restore beside cp -r and rsync -a on two cores: the menu
# decision over a catalog of 100,000 pairs (95th percentile of 20 under
# 50 ms) and restoring 20,000 files (200 MB) to another folder (at most
# 1.5x cp -r), alternating rounds in one run.
#   bench/shadow_restore_vs_cp.sh [rounds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${KEEPLINE_BENCH_BUILD:-$repo/build/bench}
cpus=${BENCH_CPUS:-0,1}
bench_name=shadow_restore_vs_cp
# shellcheck source=bench/common.sh
source "$here/common.sh"
need_tools cp rsync taskset
build_targets "cannot build shadow_restore_bench" shadow_restore_bench
open_work /tmp/shadow-restore-bench.XXXXXX
taskset -c "$cpus" "$build/bin/shadow_restore_bench" "$work" "${1:-3}"
