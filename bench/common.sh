# The steps the benchmark scripts share, sourced by each of them after it
# has set `here`, `repo`, `build` and `cpus` and `bench_name` (the prefix of
# its error lines): the tool checks, the Release build, the work folder, the
# seeded mixed tree, the machine root and the timed, pinned runs.
# shellcheck shell=bash

fail() {
  echo "$bench_name: $*" >&2
  exit 1
}

# Every tool named must be on the path.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
  done
}

# GNU time, for the peak memory of a run; $1 says what is missing.
need_gnu_time() {
  [ -x /usr/bin/time ] && /usr/bin/time --version 2>&1 | grep -q GNU || fail "$1"
}

# Configures the Release build folder (once) and builds the targets given
# after the message of a failed build, unless BENCH_NO_BUILD=1.
build_targets() {
  local message=$1
  shift
  [ "${BENCH_NO_BUILD:-0}" = 1 ] && return 0
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEEPLINE_BENCH=ON >/dev/null ||
      fail "cannot configure $build"
  fi
  ninja -C "$build" "$@" >/dev/null || fail "$message"
}

# Sets `work`: BENCH_WORK (held by this run alone until it ends), or a new
# folder from the mktemp template $1, removed at exit unless BENCH_KEEP=1.
# $2, when given, runs at exit first in either case.
open_work() {
  local template=$1 on_exit=${2:-}
  work=${BENCH_WORK:-$(mktemp -d "$template")}
  mkdir -p "$work"
  work=$(cd "$work" && pwd)
  # A folder kept across runs takes one run at a time: two would change and
  # restore each other's tree under them.
  if [ -n "${BENCH_WORK:-}" ]; then
    exec 9>>"$work/.bench-lock"
    flock -n 9 || fail "another benchmark is running in $work; wait for it to end, or give BENCH_WORK another folder"
  fi
  if [ "${BENCH_KEEP:-0}" != 1 ] && [ -z "${BENCH_WORK:-}" ]; then
    trap "${on_exit:+$on_exit; }"'rm -rf "$work"' EXIT
  elif [ -n "$on_exit" ]; then
    trap "$on_exit" EXIT
  fi
}

# The settings of the mixed tree, from the environment (BENCH_QUICK=1: a
# small tree for a dry run).
mixed_tree_settings() {
  if [ "${BENCH_QUICK:-0}" = 1 ]; then
    small_files=${BENCH_SMALL_FILES:-400}
    large_files=${BENCH_LARGE_FILES:-2}
    large_mib=${BENCH_LARGE_MIB:-8}
  else
    small_files=${BENCH_SMALL_FILES:-20000}
    large_files=${BENCH_LARGE_FILES:-4}
    large_mib=${BENCH_LARGE_MIB:-100}
  fi
  small_max_kib=${BENCH_SMALL_MAX_KIB:-64}
  seed=${BENCH_SEED:-1}
}

# Makes the seeded mixed tree at $1 unless the one there was made with the
# same settings (recorded in the file $2); sets `params`. Further files given
# are removed with a tree that is made again.
make_mixed_tree() {
  local tree=$1 record=$2
  shift 2
  params="seed=$seed small=$small_files max_kib=$small_max_kib large=$large_files large_mib=$large_mib"
  if [ "$(cat "$record" 2>/dev/null)" != "$params" ]; then
    rm -rf "$tree" "$record" "$@"
    mkdir -p "$tree"
    python3 "$here/backup/make_tree.py" "$tree" --seed "$seed" --small-files "$small_files" \
      --small-max-kib "$small_max_kib" --large-files "$large_files" --large-mib "$large_mib" ||
      fail "tree generation failed"
    echo "$params" >"$record"
  fi
}

# The console session the engine sees under the machine root $1: the user
# running the benchmark, through a logind fixture that the platform file's
# identity_lines point at. Without it the engine asks the machine's own
# logind, and a session someone else holds there would make that person the
# jobs' user, who cannot enter the benchmark's 0700 work folder.
console_user() {
  local root=$1
  rm -rf "$root/fixture"
  mkdir -p "$root/fixture/logind/seats" "$root/fixture/logind/sessions" "$root/fixture/proc"
  printf 'ACTIVE=c1\n' >"$root/fixture/logind/seats/seat0"
  printf 'UID=%s\nUSER=%s\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n' "$(id -u)" "$(id -un)" \
    >"$root/fixture/logind/sessions/c1"
}

# The platform file's section that points the engine at console_user's
# fixture (paths under the machine root).
identity_lines() { printf '[identity]\nlogind=fixture/logind\nutmp=/nonexistent/utmp\nproc=fixture/proc\n'; }

# A fresh machine root at $1 whose drive table holds the lines of $2 (each
# ending in \n, printf form); the console user, whose identity the engine
# takes, is the user running the benchmark. Further paths given (under the
# root) are removed first; with --make, the ones after it are also made.
fresh_root() {
  local root=$1 drives=$2
  shift 2
  local remove=() make=()
  while [ $# -gt 0 ] && [ "$1" != --make ]; do remove+=("$root/$1"); shift; done
  if [ $# -gt 0 ]; then
    shift
    local path
    for path in "$@"; do make+=("$root/$path"); done
  fi
  rm -rf "$root/etc" "$root/var" "$root/run" "$root/tmp" ${remove[@]+"${remove[@]}"}
  mkdir -p "$root/etc/keepline" "$root/var/lib" "$root/run/keepline" "$root/tmp" ${make[@]+"${make[@]}"}
  chmod 1777 "$root/tmp"
  console_user "$root"
  # shellcheck disable=SC2059
  { printf "[drives]\n${drives}"; identity_lines; } >"$root/etc/keepline/platform.ini"
}

# Runs a command on the benchmark's cores with its output in
# $results/<name>.log and its wall time (seconds) in <name>.seconds; with
# timed_memory=1 also its peak resident memory (MiB) in <name>.rss, through
# GNU time. A failed run ends the script with its last lines.
run_timed() {
  local name=$1
  shift
  sync
  local t0 t1 rc=0
  t0=$(date +%s.%N)
  if [ "${timed_memory:-0}" = 1 ]; then
    /usr/bin/time -v -o "$results/$name.time" taskset -c "$cpus" "$@" >"$results/$name.log" 2>&1 || rc=$?
  else
    taskset -c "$cpus" "$@" >"$results/$name.log" 2>&1 || rc=$?
  fi
  t1=$(date +%s.%N)
  echo "$t0 $t1" | awk '{ printf "%.3f\n", $2 - $1 }' >"$results/$name.seconds"
  if [ "${timed_memory:-0}" = 1 ]; then
    awk -F': ' '/Maximum resident set size/ { printf "%.1f\n", $2 / 1024 }' "$results/$name.time" >"$results/$name.rss"
    # CPU time: user and system seconds of the process and its children.
    awk -F': ' '/User time \(seconds\)|System time \(seconds\)/ { t += $2 } END { printf "%.2f\n", t }' \
      "$results/$name.time" >"$results/$name.cpu"
  fi
  if [ "$rc" != 0 ]; then
    echo "$bench_name: $name failed (exit $rc); its output:" >&2
    tail -n 20 "$results/$name.log" >&2
    exit 1
  fi
}

# Reads every file under $1, so that a run finds them in the page cache.
warm() { find "$1" -type f -print0 | xargs -0 cat >/dev/null; }

secs() { cat "$results/$1.seconds"; }
rss() { cat "$results/$1.rss"; }
cpu() { cat "$results/$1.cpu" 2>/dev/null || echo n/a; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r != "n/a" && r <= t) ? "ok" : "MISSED" }'; }
