#!/usr/bin/env bash
# The round-trip generators with new seeds for a given time: the image one
# (volumes and disks of random layout, imaged and restored onto targets of
# the same, a larger and a smaller size) and the file one (random trees
# through every transform, and a set without a middle volume). Each seed
# runs in a process of its own; a failing seed is printed with the command
# that replays it, its log kept. Exits 1 when any seed failed.
#
#   bash bench/roundtrip_soak.sh [seconds]     (default 3600)
# Settings: ROUNDTRIP_BUILD (a build with KEEPLINE_TESTS=ON, default
# build/test), ROUNDTRIP_FIRST_SEED (default: from the clock),
# ROUNDTRIP_JOBS (seeds at a time, default 2), ROUNDTRIP_WHICH (image, file
# or both, the default), ROUNDTRIP_LOGS (default a new folder under /tmp).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${ROUNDTRIP_BUILD:-$repo/build/test}
seconds=${1:-3600}
jobs=${ROUNDTRIP_JOBS:-2}
which=${ROUNDTRIP_WHICH:-both}
seed=${ROUNDTRIP_FIRST_SEED:-$(( $(date +%s) % 100000000 * 100 ))}
logs=${ROUNDTRIP_LOGS:-$(mktemp -d /tmp/roundtrip-soak.XXXXXX)}
mkdir -p "$logs"

image="$build/tests/imgcore_image_roundtrip_tests"
file=$(find "$build" -name auxcore_file_roundtrip_tests -type f -perm -u+x 2>/dev/null | head -n 1)
programs=()
case "$which" in
  image) programs=(image) ;;
  file) programs=(file) ;;
  *) programs=(image file) ;;
esac
for p in "${programs[@]}"; do
  bin=$image
  [ "$p" = file ] && bin=$file
  if [ -z "$bin" ] || [ ! -x "$bin" ]; then
    echo "roundtrip_soak: the $p generator is not built in $build (ninja imgcore_image_roundtrip_tests auxcore_file_roundtrip_tests)" >&2
    exit 1
  fi
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_odr_violation=1:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

end=$(( $(date +%s) + seconds ))
runs=0
failed=0
declare -A running=()

# Notes the outcome of the run whose process has ended.
reap() {
  local pid=$1 what=${running[$1]}
  local kind=${what%% *} s=${what##* }
  wait "$pid" 2>/dev/null
  if [ "$(cat "$logs/$kind-$s.rc" 2>/dev/null)" = 0 ]; then
    rm -f "$logs/$kind-$s.log" "$logs/$kind-$s.rc"
  else
    failed=$((failed + 1))
    local bin=$image
    [ "$kind" = file ] && bin=$file
    echo "FAILED $kind seed $s: KEEPLINE_ROUNDTRIP_SEEDS=$s $bin   (log: $logs/$kind-$s.log)"
    grep -E '^(seed|  |    )' "$logs/$kind-$s.log" | head -n 40
  fi
  unset "running[$pid]"
}

while [ "$(date +%s)" -lt "$end" ]; do
  for kind in "${programs[@]}"; do
    while [ "${#running[@]}" -ge "$jobs" ]; do
      wait -n 2>/dev/null || true
      for pid in "${!running[@]}"; do
        kill -0 "$pid" 2>/dev/null || reap "$pid"
      done
    done
    bin=$image
    [ "$kind" = file ] && bin=$file
    (
      KEEPLINE_ROUNDTRIP_SEEDS=$seed timeout 900 "$bin" >"$logs/$kind-$seed.log" 2>&1
      echo $? >"$logs/$kind-$seed.rc"
    ) &
    running[$!]="$kind $seed"
    runs=$((runs + 1))
  done
  seed=$((seed + 1))
done
for pid in "${!running[@]}"; do reap "$pid"; done

echo "roundtrip_soak: $runs runs of new seeds in ${seconds}s, $failed failed (logs of the failures: $logs)"
[ "$failed" -eq 0 ]
