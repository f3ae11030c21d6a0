#!/usr/bin/env bash
# The remote backup agent against rsync over ssh, in one run on the same
# cores: Vaultcmd backs the seeded benchmark tree up to Vaultsvc on loopback
# (LZ + AES-256), and `rsync -a` copies it over ssh to an sshd that this
# script starts on a loopback port with its own host key, authorized key
# and configuration. Timed for each: a full backup, an incremental after 1%
# of the files changed, and a restore of the newest state (ours through the
# service, rsync's back from its copy); each restore is compared with the
# source by diff -r. Vaultsvc, Vaultcmd, sshd, ssh and rsync run under
# taskset on the benchmark's cores.
#
# Targets: full backup and restore at most 1.0x rsync's time, incremental
# at most 1.5x. A missed target prints MISSED and still exits 0; a failed
# run (a program failing, a restore differing from the source) exits 1.
#
# Settings (environment):
#   BENCH_QUICK=1          a small tree for a dry run (400 small files, 2 x 8 MiB)
#   BENCH_SMALL_FILES      small files (default 20000), sizes 0..BENCH_SMALL_MAX_KIB
#   BENCH_SMALL_MAX_KIB    largest small file in KiB (default 64)
#   BENCH_LARGE_FILES      large files, half text, half random (default 4)
#   BENCH_LARGE_MIB        size of each large file in MiB (default 100)
#   BENCH_SEED             seed of the tree (default 1)
#   BENCH_CPUS             cores for taskset (default 0,1)
#   BENCH_WORK             work folder (default a new one under /tmp)
#   BENCH_KEEP=1           keep the work folder afterwards
#   KEEPLINE_BENCH_BUILD   Release build folder (default build/bench; configured and built here)
#   BENCH_NO_BUILD=1       use the build folder as it is
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)

cpus=${BENCH_CPUS:-0,1}
build=${KEEPLINE_BENCH_BUILD:-$repo/build/bench}
bench_name=remote_vs_rsync
# shellcheck source=common.sh
. "$here/common.sh"

mixed_tree_settings

for tool in rsync ssh ssh-keygen taskset python3 diff; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done
[ -x /usr/sbin/sshd ] || fail "/usr/sbin/sshd is missing (scripts/setup installs openssh-server)"

if [ "${BENCH_NO_BUILD:-0}" != 1 ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEEPLINE_BENCH=ON >/dev/null ||
      fail "cannot configure $build"
  fi
  ninja -C "$build" Vaultcmd Vaultsvc Auxcore Imgcore >/dev/null || fail "cannot build the programs"
fi
for f in "$build/bin/Vaultcmd" "$build/bin/Vaultsvc" "$build/bin/libAuxcore.so" "$build/bin/libImgcore.so"; do
  [ -e "$f" ] || fail "no $f"
done

work=${BENCH_WORK:-$(mktemp -d /tmp/kpl-rsync-XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
root=$work/root
bin=$root/opt/keepline/bin
sshd_pid=
stop_all() {
  if [ -x "$bin/Vaultsvc" ]; then KEEPLINE_ROOT=$root "$bin/Vaultsvc" -stop >/dev/null 2>&1 || true; fi
  if [ -n "$sshd_pid" ]; then kill "$sshd_pid" 2>/dev/null || true; fi
}
if [ "${BENCH_KEEP:-0}" != 1 ] && [ -z "${BENCH_WORK:-}" ]; then
  trap 'stop_all; rm -rf "$work"' EXIT
else
  trap 'stop_all' EXIT
fi

# The machine root: E: holds the tree, C: the set and the restore, D: the
# service's data folder. The console user is the user running the benchmark.
tree=$root/e/tree
rm -rf "$root" "$work/rsync-copy" "$work/rsync-back" "$work/ssh"
mkdir -p "$root/etc/keepline" "$root/var/lib" "$root/run/keepline" "$root/tmp" "$root/c/dest" "$tree" \
  "$root/fixture/logind/seats" "$root/fixture/logind/sessions" "$root/fixture/proc" "$bin" \
  "$work/rsync-copy" "$work/ssh"
chmod 1777 "$root/tmp"
python3 "$here/backup/make_tree.py" "$tree" --seed "$seed" --small-files "$small_files" \
  --small-max-kib "$small_max_kib" --large-files "$large_files" --large-mib "$large_mib" || fail "tree generation failed"
printf '[drives]\nC=c\nD=var/lib\nE=e\n[identity]\nlogind=fixture/logind\nutmp=/nonexistent/utmp\nproc=fixture/proc\n' \
  >"$root/etc/keepline/platform.ini"
printf 'ACTIVE=c1\n' >"$root/fixture/logind/seats/seat0"
printf 'UID=%s\nUSER=%s\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n' "$(id -u)" "$(id -un)" \
  >"$root/fixture/logind/sessions/c1"
export KEEPLINE_ROOT=$root

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The service and the agent beside it.
cp "$build/bin/Vaultsvc" "$build/bin/libAuxcore.so" "$build/bin/libImgcore.so" "$build/bin/Vaultcmd" "$bin/"
port=$(free_port)
printf '[Vaultsvc]\nport=%s\nRemoteAgents=127.0.0.1\n' "$port" >"$bin/Vaultsvc.ini"
printf '[Vaultcmd]\nport=%s\n' "$port" >"$bin/Vaultcmd.ini"
data="$root/var/lib/Morvane Holdwerks/Qvr Keepline 5"
mkdir -p "$data/Jobs"
host=$(hostname)
password=$(printf 'keepline-bench-password-1' | base64)
cat >"$data/Jobs/51.bjf" <<XML
<?xml version="1.0" encoding="utf-8"?>
<job_def id="51" name="Bench" major_type="standard" minor_type="incremental_backup" state="1" span_size="0" compare="0" open_file="0" compression="1" password="$password" key_size="256">
<schedule category="now"/>
<source><host name="$host" ip="127.0.0.1"><filesystem><node path="E:\tree" hd_number="-1"/></filesystem></host></source>
<destination host="127.0.0.1" ip="127.0.0.1"><path value="C:\dest\Bench.QBS"/></destination>
<notification/>
</job_def>
XML
taskset -c "$cpus" "$bin/Vaultsvc" -install >/dev/null || fail "Vaultsvc -install failed"
taskset -c "$cpus" "$bin/Vaultsvc" -start >/dev/null || fail "Vaultsvc -start failed"

# The sshd of the run: its own host key, the run's key as the only
# authorized one, loopback only.
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host" || fail "cannot make the host key"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/user" || fail "cannot make the user key"
cp "$work/ssh/user.pub" "$work/ssh/authorized_keys"
chmod 600 "$work/ssh/authorized_keys"
sport=$(free_port)
cat >"$work/ssh/sshd_config" <<CONF
Port $sport
ListenAddress 127.0.0.1
HostKey $work/ssh/host
AuthorizedKeysFile $work/ssh/authorized_keys
PidFile $work/ssh/sshd.pid
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
CONF
mkdir -p /run/sshd 2>/dev/null || true
taskset -c "$cpus" /usr/sbin/sshd -D -e -f "$work/ssh/sshd_config" 2>"$work/ssh/sshd.log" &
sshd_pid=$!
ssh_command="ssh -p $sport -i $work/ssh/user -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=$work/ssh/known_hosts"
for _ in $(seq 1 100); do
  $ssh_command 127.0.0.1 true 2>/dev/null && break
  python3 -c 'import time; time.sleep(0.1)'
done
$ssh_command 127.0.0.1 true || fail "the sshd of the run does not answer ($(cat "$work/ssh/sshd.log"))"

now() { python3 -c 'import time; print(time.monotonic())'; }
elapsed() { python3 -c "print(f'{$2 - $1:.3f}')"; }
utf16_has() {
  python3 - "$1" "$2" <<'PY'
import sys, time
deadline = time.time() + 120
while time.time() < deadline:
    try:
        if sys.argv[2] in open(sys.argv[1], "rb").read().decode("utf-16", "replace"):
            sys.exit(0)
    except OSError:
        pass
    time.sleep(0.1)
sys.exit(1)
PY
}
log="$data/Logs/Vaultsvc.log"

ours() {  # one run of a job file; waits until the service ended that run
  local job=$1 ends=$2 start end
  start=$(now)
  taskset -c "$cpus" "$bin/Vaultcmd" "$data/Jobs/$job.bjf" >"$work/agent.$job.$ends" 2>&1 ||
    fail "Vaultcmd $job failed: $(cat "$work/agent.$job.$ends")"
  end=$(now)
  python3 - "$log" "$job" "$ends" <<'PY' || fail "the service did not end run $ends of job $job"
import sys, time
deadline = time.time() + 120
while time.time() < deadline:
    try:
        text = open(sys.argv[1], "rb").read().decode("utf-16", "replace")
    except OSError:
        text = ""
    if text.count("remote job end. Job id is: %s " % sys.argv[2]) >= int(sys.argv[3]):
        sys.exit(0)
    time.sleep(0.1)
sys.exit(1)
PY
  elapsed "$start" "$end"
}
theirs() {  # one rsync; its time
  local start end
  start=$(now)
  taskset -c "$cpus" rsync -a --delete -e "taskset -c $cpus $ssh_command" "$1" "$2" >"$work/rsync.out" 2>&1 ||
    fail "rsync failed: $(cat "$work/rsync.out")"
  end=$(now)
  elapsed "$start" "$end"
}

sync
ours_full=$(ours 51 1)
theirs_full=$(theirs "$tree/" "127.0.0.1:$work/rsync-copy/")
echo "full backup: ours $ours_full s, rsync $theirs_full s"

# One file in a hundred changes: a few bytes appended, its write time a
# minute later than the run before it.
python3 - "$tree" <<'PY'
import os, sys
files = sorted(os.path.join(d, f) for d, _, fs in os.walk(sys.argv[1]) for f in fs)
changed = files[::100]
for path in changed:
    with open(path, "ab") as f:
        f.write(b"changed for the incremental run\n")
    st = os.stat(path)
    os.utime(path, (st.st_atime + 60, st.st_mtime + 60))
print(f"changed {len(changed)} of {len(files)} files")
PY
ours_inc=$(ours 51 2)
theirs_inc=$(theirs "$tree/" "127.0.0.1:$work/rsync-copy/")
echo "incremental: ours $ours_inc s, rsync $theirs_inc s"

cat >"$data/Jobs/52.bjf" <<XML
<?xml version="1.0" encoding="utf-8"?>
<job_def id="52" name="BenchBack" major_type="standard" minor_type="restore" state="1" replace="0" accumulative_restore="1">
<schedule category="now"/>
<source><host name="$host" ip="127.0.0.1"><filesystem><node path="E:\tree" hd_number="-1"/></filesystem></host></source>
<destination host="127.0.0.1" ip="127.0.0.1"><path value="C:\restored"/></destination>
<backup_file path="C:\dest\Bench.1.QBS" ip="127.0.0.1"/>
<notification/>
</job_def>
XML
ours_restore=$(ours 52 1)
theirs_restore=$(theirs "127.0.0.1:$work/rsync-copy/" "$work/rsync-back/")
echo "restore: ours $ours_restore s, rsync $theirs_restore s"
diff -r "$tree" "$root/c/restored/tree" >/dev/null || fail "our restore differs from the source"
diff -r "$tree" "$work/rsync-back" >/dev/null || fail "rsync's copy back differs from the source"

python3 - "$(du -sb "$tree" | cut -f1)" "$ours_full" "$theirs_full" "$ours_inc" "$theirs_inc" "$ours_restore" "$theirs_restore" <<'PY'
import sys
tree = int(sys.argv[1])
rows = [("full backup", float(sys.argv[2]), float(sys.argv[3]), 1.0),
        ("incremental", float(sys.argv[4]), float(sys.argv[5]), 1.5),
        ("restore", float(sys.argv[6]), float(sys.argv[7]), 1.0)]
print(f"tree: {tree} bytes; ours LZ + AES-256 to Vaultsvc, rsync -a over ssh")
for name, ours, theirs, target in rows:
    ratio = ours / theirs if theirs > 0 else float("inf")
    mark = "" if ratio <= target else "  MISSED"
    print(f"{name:12s} ours {ours:8.3f} s  rsync {theirs:8.3f} s  ours/rsync {ratio:5.2f} (target <= {target:.1f}){mark}")
PY
echo "load: $(uptime)"
