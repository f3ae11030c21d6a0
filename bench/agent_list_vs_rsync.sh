#!/usr/bin/env bash
# A folder of 100,000 files listed over loopback through the agent client
# library's list_folder (agent_list_bench against Peerlisthost) side by side
# with `rsync --list-only` from an rsync daemon, both on 127.0.0.1, in one run
# on the same cores. The agent serves listings only after a logon, so the
# script makes a throw-away user with a password for it (PAM through the
# machine root's own keepline-agent file) and removes it at the end; it
# needs root. Both servers and both clients run under taskset on the
# benchmark's cores; the folder is listed once by each before the rounds
# (so its entries are cached), then the rounds alternate, and the best round
# of each counts. Prints the times, the ratio ours / rsync and the load.
#
# Ours includes the logon (a PAM password check); rsync's module asks for
# none. Also printed: the CPU seconds of each side (server and client), which
# a busy machine disturbs less than the times.
#
# Target: ours at most rsync's time (ratio 1.0). A missed target prints
# MISSED and still exits 0; a failed run (a listing failing or counting
# other than the folder holds) exits 1.
#
# Settings (environment):
#   BENCH_FILES            files in the folder (default 100000)
#   BENCH_ROUNDS           rounds of each (default 5)
#   BENCH_CPUS             cores for taskset (default 6,7)
#   BENCH_WORK             work folder (default a new one under /tmp); the
#                          folder is kept there and reused while its count matches
#   BENCH_KEEP=1           keep the work folder afterwards
#   KEEPLINE_BENCH_BUILD   Release build folder with KEEPLINE_BENCH=ON
#                          (default build/bench; configured and built here)
#   BENCH_NO_BUILD=1       use the build folder as it is
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
bench_name=agent_list_vs_rsync
# shellcheck source=common.sh
. "$here/common.sh"

files=${BENCH_FILES:-100000}
rounds=${BENCH_ROUNDS:-5}
cpus=${BENCH_CPUS:-6,7}
build=${KEEPLINE_BENCH_BUILD:-$repo/build/bench}

[ "$(id -u)" = 0 ] || fail "needs root (a throw-away user logs on to the agent)"
need_tools rsync taskset python3 useradd userdel chpasswd
build_targets "cannot build the programs" agent_list_bench Peerlisthost Peerlist Agentshim
client=$build/bin/agent_list_bench
for f in "$client" "$build/bin/Peerlisthost" "$build/bin/libPeerlist.so" "$build/bin/libAgentshim.so"; do
  [ -e "$f" ] || fail "no $f"
done

user=kplbench$$
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
agent_pid=
rsync_pid=
stop_all() {
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  if [ -n "$rsync_pid" ]; then kill "$rsync_pid" 2>/dev/null || true; wait "$rsync_pid" 2>/dev/null || true; fi
  userdel "$user" >/dev/null 2>&1 || true
}
open_work /tmp/kpl-agent-list-XXXXXX stop_all
chmod 755 "$work"
results=$work/results
root=$work/root
tree=$work/c/folder
rm -rf "$results" "$root"
mkdir -p "$results" "$root/etc/keepline" "$root/etc/pam.d" "$root/var/lib" "$root/run/keepline" "$work/c"

# The folder: names of varied length, sizes 0 to 4095 bytes (sparse), made
# once and reused while the count matches.
if [ "$(cat "$work/folder.count" 2>/dev/null)" != "$files" ]; then
  rm -rf "$tree" "$work/folder.count"
  mkdir -p "$tree"
  python3 - "$tree" "$files" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    name = os.path.join(folder, "file %06d %s.dat" % (i, "x" * (i % 40)))
    with open(name, "wb") as f:
        f.truncate(i % 4096)
PY
  echo "$files" >"$work/folder.count"
fi
chmod -R a+rX "$work/c"
expected_bytes=$(python3 -c "print(sum(i % 4096 for i in range($files)))")

printf '[drives]\nC=%s/c\n[eventlog]\nfile=eventlog.txt\n' "$work" >"$root/etc/keepline/platform.ini"
printf 'auth required pam_unix.so nodelay\naccount required pam_unix.so\n' >"$root/etc/pam.d/keepline-agent"
printf 'auth required pam_deny.so\naccount required pam_deny.so\n' >"$root/etc/pam.d/other"
useradd -M -N -s /usr/sbin/nologin "$user"
printf '%s:%s\n' "$user" "$password" | chpasswd

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
agent_port=$(free_port)
rsync_port=$(free_port)
KEEPLINE_ROOT=$root taskset -c "$cpus" "$build/bin/Peerlisthost" -foreground -a 127.0.0.1 -p "$agent_port" \
  >"$results/agent.out" 2>&1 &
agent_pid=$!
cat >"$work/rsyncd.conf" <<CONF
use chroot = no
uid = nobody
gid = nogroup
pid file = $work/rsyncd.pid
[folder]
path = $tree
read only = yes
CONF
taskset -c "$cpus" rsync --daemon --no-detach --config="$work/rsyncd.conf" --address=127.0.0.1 \
  --port="$rsync_port" >"$results/rsyncd.out" 2>&1 &
rsync_pid=$!
# Both servers accept before the first run.
up=0
for _ in $(seq 1 100); do
  if python3 -c 'import socket, sys; [socket.create_connection(("127.0.0.1", int(p)), 1).close() for p in sys.argv[1:]]' \
    "$agent_port" "$rsync_port" 2>/dev/null; then
    up=1
    break
  fi
  sleep 0.1
done
[ "$up" = 1 ] || fail "the agent or the rsync daemon did not start: $(cat "$results/agent.out" "$results/rsyncd.out")"

(umask 077 && printf '%s\n' "$password" >"$work/password")
need_gnu_time "GNU time is missing (scripts/setup installs time)"
# Each client under GNU time (its CPU seconds in <name>.cpu).
ours=(/usr/bin/time -f "%U %S" -o "$results/ours.cpu" sh -c '"$0" "$1" "$2" "$3" <"$4"' "$client" "$agent_port" "$user"
  'C:\folder' "$work/password")
theirs=(/usr/bin/time -f "%U %S" -o "$results/theirs.cpu" rsync --list-only "rsync://127.0.0.1:$rsync_port/folder/")

check() {
  local got
  read -r got_entries got_bytes <"$results/ours.log" || fail "no count from the agent listing"
  [ "$got_entries" = "$files" ] && [ "$got_bytes" = "$expected_bytes" ] ||
    fail "the agent listing gave $got_entries entries, $got_bytes bytes for $files, $expected_bytes"
  # rsync lists the folder itself as "." besides its files.
  got=$(grep -c ' file ' "$results/theirs.log" || true)
  [ "$got" = "$files" ] || fail "rsync listed $got files for $files"
}

# CPU seconds a server has used so far: the agent's own, the rsync daemon's
# reaped children (one per connection).
ticks=$(getconf CLK_TCK)
server_cpu() { awk -v own="$2" -v t="$ticks" '{ print (own ? $14 + $15 : $16 + $17) / t }' "/proc/$1/stat"; }
cpu_of() { awk '{ print $1 + $2 }' "$results/$1.cpu"; }
add() { awk -v a="$1" -v b="$2" -v c="$3" 'BEGIN { printf "%.2f", a + b - c }'; }

# Once each for the caches, then the rounds.
run_timed ours "${ours[@]}"
run_timed theirs "${theirs[@]}"
check
best_ours=
best_theirs=
cpu_ours=0
cpu_theirs=0
for round in $(seq 1 "$rounds"); do
  before=$(server_cpu "$agent_pid" 1)
  run_timed ours "${ours[@]}"
  c_ours=$(add "$(cpu_of ours)" "$(server_cpu "$agent_pid" 1)" "$before")
  before=$(server_cpu "$rsync_pid" 0)
  run_timed theirs "${theirs[@]}"
  sleep 0.2  # the daemon reaps its child
  c_theirs=$(add "$(cpu_of theirs)" "$(server_cpu "$rsync_pid" 0)" "$before")
  check
  o=$(secs ours)
  t=$(secs theirs)
  echo "round $round: ours $o s ($c_ours s CPU), rsync $t s ($c_theirs s CPU)"
  best_ours=$(awk -v a="$o" -v b="${best_ours:-$o}" 'BEGIN { print (a < b) ? a : b }')
  best_theirs=$(awk -v a="$t" -v b="${best_theirs:-$t}" 'BEGIN { print (a < b) ? a : b }')
  cpu_ours=$(add "$cpu_ours" "$c_ours" 0)
  cpu_theirs=$(add "$cpu_theirs" "$c_theirs" 0)
done
r=$(ratio "$best_ours" "$best_theirs")
echo "listing of $files files over loopback (best of $rounds, cores $cpus):"
echo "  list_folder through Peerlisthost: $best_ours s, CPU (agent + client) $(ratio "$cpu_ours" "$rounds") s a round"
echo "  rsync --list-only from rsyncd:    $best_theirs s, CPU (daemon + client) $(ratio "$cpu_theirs" "$rounds") s a round"
echo "  ratio ours / rsync: $r (target at most 1.0) $(verdict "$r" 1.0)"
echo "load: $(uptime)"
