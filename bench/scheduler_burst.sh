#!/usr/bin/env bash
# A burst of "now" jobs handed in again at once to the real scheduler on a
# machine that has run many: a private machine root with BENCH_KNOWN job
# files (ids 1..N, handed over, their user recorded), the scheduler started
# through the service manager with a stand-in backup service and a stand-in
# libAuxcore.so that notes each hand-over, then BENCH_BURST clients at once,
# each moving its job file in and sending its id through libJobkick.so as
# the user BENCH_USER. Prints how many clients were answered, the time until
# the last client was answered and the time until the last job was handed
# over.
#
# Target: with 2,000 jobs known, a burst of 200 is answered whole within
# 10 s and every job is handed over. A missed target prints MISSED and still
# exits 0; a failed set-up exits 1.
#
# Settings (environment):
#   BENCH_KNOWN           jobs the machine has run (default 2000)
#   BENCH_BURST           jobs of the burst (default 200)
#   BENCH_IDS             "again": the burst sends ids 1.. that have run (default);
#                         "new": ids after the known ones, for comparison
#   BENCH_USER            uid:gid of the clients (default 65534:65534)
#   BENCH_WORK            work folder (default a new one under /tmp)
#   BENCH_KEEP=1          keep the work folder afterwards
#   KEEPLINE_BENCH_BUILD  Release build folder with KEEPLINE_BENCH=ON (default build/bench)
#   BENCH_NO_BUILD=1      use the build folder as it is
# Runs as root (the scheduler is root's, the clients another user). The
# client and the stand-ins are the build's test programs, so the build
# folder keeps KEEPLINE_TESTS on (its default).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
known=${BENCH_KNOWN:-2000}
burst=${BENCH_BURST:-200}
user=${BENCH_USER:-65534:65534}
ids=${BENCH_IDS:-again}
build=${KEEPLINE_BENCH_BUILD:-$repo/build/bench}
bench_name=scheduler_burst
# shellcheck source=common.sh
. "$here/common.sh"

[ "$(id -u)" = 0 ] || fail "runs as root: the scheduler is root's and its clients another user"
case $ids in
  again)
    [ "$burst" -le "$known" ] || fail "BENCH_BURST ($burst) must not exceed BENCH_KNOWN ($known)"
    first=1
    ;;
  new) first=$((known + 1)) ;;
  *) fail "BENCH_IDS is \"again\" or \"new\", not \"$ids\"" ;;
esac
last_id=$((first + burst - 1))
need_tools getent date

build_targets "cannot build the scheduler, libJobkick.so and the stand-ins" \
  QvrAgendasvc Jobkick jobkick_send agendasvc_service_fake_auxcore platform_services_test_program
scheduler=$build/bin/QvrAgendasvc
jobkick=$(find "$build" -name libJobkick.so -print -quit)
send=$build/tests/jobkick_send
auxcore=$build/tests/agendasvc_service_fakes/libAuxcore.so
standin=$build/tests/platform_services_test_program
for file in "$scheduler" "$jobkick" "$send" "$auxcore" "$standin"; do
  [ -e "$file" ] || fail "missing $file in $build"
done

# The scheduler goes through its own option; the stand-in, which the job
# threads started, by its pid: the one process given this root's folder.
stop_scheduler() {
  if [ -n "${root:-}" ] && [ -x "${bin:-}/QvrAgendasvc" ]; then
    KEEPLINE_ROOT=$root "$bin/QvrAgendasvc" -remove >/dev/null 2>&1 || true
  fi
  [ -n "${root:-}" ] || return 0
  local cmdline pid
  for cmdline in /proc/[0-9]*/cmdline; do
    pid=${cmdline#/proc/}
    pid=${pid%/cmdline}
    if { tr '\0' '\n' <"$cmdline"; } 2>/dev/null | grep -qxF "$root/standin"; then
      kill "$pid" 2>/dev/null || true
    fi
  done
}
open_work /tmp/kpl-scheduler-burst-XXXXXX stop_scheduler
chmod 755 "$work"
root=$work/machine
rm -rf "$root"
mkdir -p "$root/etc/keepline/services" "$root/var/lib" "$root/run/keepline" "$root/tmp" "$root/standin"
chmod 755 "$root"
chmod 1777 "$root/tmp"
printf '[drives]\nC=/\n[eventlog]\nfile=events.log\n[scheduler]\nchannel_group=%s\n' \
  "$(getent group "${user#*:}" | cut -d: -f1)" >"$root/etc/keepline/platform.ini"
export KEEPLINE_ROOT=$root

bin=$root/opt/keepline/bin
mkdir -p "$bin"
cp "$scheduler" "$bin/QvrAgendasvc"
cp "$jobkick" "$bin/libJobkick.so"
cp "$auxcore" "$bin/libAuxcore.so"
cat >"$root/etc/keepline/services/qvrvaultsvc.service" <<EOF
[Service]
Name=QvrVaultsvc
DisplayName=Qvr Keepline 5 Backup Service
Type=16
Start=manual
ErrorControl=1
Program=$standin
Argument=normal
Argument=$root/standin
EOF

data=$root/var/lib/Morvane\ Holdwerks/Qvr\ Keepline\ 5
mkdir -p "$data/Jobs" "$data/Logs"
user_name=$(getent passwd "${user%%:*}" | cut -d: -f1)
[ -n "$user_name" ] || fail "no user with the uid of $user"
job_xml() {
  printf '<?xml version="1.0" encoding="utf-8"?>\n<job_def id="%s" name="Job%s" major_type="standard" minor_type="completed_backup" state="1"><schedule category="now" year="2023" month="6" day="1" hour="6" minute="0" second="0" weekday="127"/></job_def>\n' "$1" "$1"
}
{
  for ((id = 1; id <= known; id++)); do
    job_xml "$id" >"$data/Jobs/$id.bjf"
    printf 'job id[%s]  job name[Job%s] nStatus[2] nType[1]    startTime[2023-06-01 06:00:00]  nFlag[0] \r\n' "$id" "$id"
  done
} >"$data/Logs/Jobs.log"
{
  printf '[job_user]\r\n'
  for ((id = 1; id <= known; id++)); do printf '%s=%s\r\n' "$id" "$user_name"; done
} >"$root/etc/keepline/jobusers.ini"
chmod 644 "$root/etc/keepline/jobusers.ini"

"$bin/QvrAgendasvc" -install >/dev/null || fail "the scheduler does not install"
"$bin/QvrAgendasvc" -start >/dev/null || fail "the scheduler does not start"
for ((i = 0; i < 600; i++)); do
  grep -q "job id\[$known\]" "$data/Logs/Jobs.log" 2>/dev/null && grep -aq "send recv thread created" "$data/Logs/Scheduler.log" && break
  sleep 0.1
done

for ((id = first; id <= last_id; id++)); do
  job_xml "$id" >"$root/tmp/$id.bjf"
  chown "$user" "$root/tmp/$id.bjf"
done
temp_windows="C:${root//\//\\}\\tmp"
jobs_windows="C:${data//\//\\}\\Jobs"
results=$work/results
mkdir -p "$results"
calls=$root/auxcore-calls.log
start=$(date +%s.%N)
for ((id = first; id <= last_id; id++)); do
  (
    code=0
    "$send" "$bin/libJobkick.so" --as "$user" moveJobFileToW "$id" "$temp_windows" "$jobs_windows" >/dev/null || code=$?
    [ "$code" = 0 ] && { "$send" "$bin/libJobkick.so" --as "$user" sendJobId "$id" >/dev/null || code=$?; }
    echo "$code $(date +%s.%N)" >"$results/$id"
  ) &
done
wait
answered=0
last=$start
for ((id = first; id <= last_id; id++)); do
  read -r code at <"$results/$id"
  [ "$code" = 0 ] && answered=$((answered + 1))
  last=$(echo "$last $at" | awk '{print ($2 > $1) ? $2 : $1}')
done
ran=0
for ((i = 0; i < 1200; i++)); do
  ran=$(grep -c ' 613$' "$calls" 2>/dev/null || true)
  [ "${ran:-0}" -ge "$answered" ] && break
  sleep 0.1
done
handed=$(date +%s.%N)
[ "${ran:-0}" -ge "$answered" ] || handed=
answer_seconds=$(echo "$start $last" | awk '{printf "%.2f", $2 - $1}')
run_seconds=$([ -n "$handed" ] && echo "$start $handed" | awk '{printf "%.2f", $2 - $1}' || echo "-")

[ "$ids" = again ] && what="sent again" || what="never run before"
echo "scheduler burst: $known jobs known, $burst ($what) at once as $user_name"
echo "  clients answered:        $answered of $burst"
echo "  last client answered:    $answer_seconds s"
echo "  jobs handed over:        ${ran:-0} of $burst (all by $run_seconds s)"
if [ "$answered" -ne "$burst" ] || [ "${ran:-0}" -lt "$burst" ] ||
  awk -v s="$answer_seconds" 'BEGIN {exit !(s > 10)}'; then
  echo "  MISSED: the whole burst answered within 10 s and every job handed over"
fi
