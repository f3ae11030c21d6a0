#!/usr/bin/env bash
# The Debian package, made from this build and installed onto a private copy
# of this machine (private_machine.sh: the services then run from
# /usr/lib/keepline on the copy's root /, and nothing reaches the machine):
# its contents, lintian, an install that refuses to follow a planted link,
# the services running after install with their units written and only the
# capabilities their jobs need, a removal that stops them and keeps the
# data folder, a purge that keeps it too (and the group keepline while the
# jobs' reports are its), a second install that finds what the first left,
# and a purge that takes the group once no file is its. A package installed
# on the machine, and the data it keeps, are purged from the copy first.
#   package_test.sh BUILD_DIR EXPECTED_LIST ROAD_PROGRAM
set -euo pipefail
if [ "${1:-}" != --on-private-machine ]; then
  exec bash "$(dirname "${BASH_SOURCE[0]}")/private_machine.sh" bash "${BASH_SOURCE[0]}" --on-private-machine "$@"
fi
shift
build="$1"
expected="$2"
road="$3"
parent="/var/lib/Morvane Holdwerks"
data="$parent/Qvr Keepline 5"
marker="$parent/.package-test"

fail() {
  echo "package_test: $*" >&2
  exit 1
}

# The copy starts as a machine without the product: a package keepline of
# the machine's is purged from it, and the data folder and settings that
# such a package keeps are taken away.
if dpkg-query -W -f '${Status}' keepline 2>/dev/null | grep -qv 'not-installed$'; then
  purged="$(dpkg --purge keepline 2>&1)" || { echo "$purged"; fail "the copy of this machine cannot purge its package keepline"; }
fi
rm -rf "$parent" /etc/keepline /run/keepline
# The copy's manual page index is not rebuilt at each install and removal
# (man-db's trigger reads every page of the machine each time; `man` finds
# the package's pages without it).
rm -f /var/lib/man-db/auto-update

work="$(mktemp -d /tmp/keepline-package.XXXXXX)"
chmod 755 "$work"
bus_pid=
user="klpkg$$"
# A group keepline of the machine's before the test (another install's, or
# what an earlier purge left) is the machine's again afterwards, with its
# number, whatever the purges did with it.
group_before="$(getent group keepline || true)"
cleanup() {
  dpkg --purge keepline >/dev/null 2>&1 || true
  if [ -n "$group_before" ] && [ -z "$(getent group keepline)" ]; then
    groupadd --system -g "$(echo "$group_before" | cut -d: -f3)" keepline || true
  fi
  userdel "$user" >/dev/null 2>&1 || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  if [ -f "$marker" ] || [ -L "$parent" ]; then rm -rf "$parent"; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The package and its contents.
cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb="$(ls "$work"/package/keepline_*_amd64.deb)"
dpkg-deb --contents "$deb" | awk '{ $1=$2=$3=$4=$5=""; sub(/^ +/, ""); print }' |
  sed -e 's|^\./|/|' -e '/^\/$/d' | sort >"$work/contents.txt"
diff -u "$expected" "$work/contents.txt" || fail "the package's contents differ from $expected"
lintian --no-tag-display-limit "$deb" >"$work/lintian.txt" 2>&1 || true
if grep -E '^E: ' "$work/lintian.txt"; then fail "lintian reports errors"; fi

# The continuous protection service serves on the system bus: a private one
# for this test, reading the package's policy from /usr/share.
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/system_bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
</busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile --nosyslog </dev/null >/dev/null 2>&1 &
bus_pid=$!
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system_bus"
for _ in $(seq 100); do [ -S "$work/system_bus" ] && break; sleep 0.1; done

# A link where the data folder belongs is not followed, and what it points
# to keeps its owner and mode.
mkdir -m 0700 "$work/elsewhere"
chown nobody "$work/elsewhere"
ln -s "$work/elsewhere" "$parent"
if dpkg -i "$deb" >"$work/install-link.log" 2>&1; then
  fail "the package configured over a link at $parent"
fi
grep -q "is a symbolic link" "$work/install-link.log" || { cat "$work/install-link.log"; fail "no word on the link"; }
[ "$(stat -c '%U %a' "$work/elsewhere")" = "nobody 700" ] || fail "the link's target was changed"
[ -z "$(ls -A "$work/elsewhere")" ] || fail "something was written through the link"
rm "$parent"
# Nor is another user's folder there taken over.
mkdir -m 0700 "$parent"
chown nobody "$parent"
dpkg --configure -a >"$work/install-foreign.log" 2>&1 && fail "the package configured over another user's $parent"
grep -q "belongs to user nobody" "$work/install-foreign.log" || { cat "$work/install-foreign.log"; fail "no word on the owner"; }
[ "$(stat -c '%U %a' "$parent")" = "nobody 700" ] && [ -z "$(ls -A "$parent")" ] || fail "another user's $parent was changed"
rmdir "$parent"

running() {
  # Each service's status record names a live process of the installed folder.
  local key pid
  for key in qvragendasvc qvrvaultsvc twinsvc; do
    [ -f "/run/keepline/services/$key.status" ] || return 1
    pid="$(od -An -tu4 -j 8 -N 4 "/run/keepline/services/$key.status" | tr -d ' ')"
    [ "$pid" != 0 ] && [ "$(dirname "$(readlink "/proc/$pid/exe" 2>/dev/null)")" = /usr/lib/keepline ] || return 1
  done
}
wait_running() {
  for _ in $(seq 200); do running && return 0; sleep 0.1; done
  ls -la /run/keepline/services >&2 || true
  cat /run/keepline/services/*.log >&2 || true
  fail "the services do not all run after $1"
}
none_running() {
  ! pgrep -f '^/usr/lib/keepline/' >/dev/null
}

# What each service's threads hold (CapPrm, CapEff, CapBnd of every task of
# the process): without systemd nothing else narrows a service running as
# root, so it keeps only what its jobs need, and its bounding set keeps a
# program it starts from taking more (the scheduler's holds the backup
# service's, which a job starts, and CAP_SETPCAP, with which that service
# narrows its own).
capabilities_of() {
  # $1 the service's key, $2 the set's line name; one capability a line.
  local pid task
  pid="$(od -An -tu4 -j 8 -N 4 "/run/keepline/services/$1.status" | tr -d ' ')"
  for task in /proc/"$pid"/task/*; do
    capsh --decode="$(awk -v key="$2:" '$1 == key { print $2 }' "$task/status")" | sed 's/^[^=]*=//' | tr ',' '\n'
  done | sort -u | sed '/^$/d'
}
backup_caps="cap_chown cap_dac_override cap_dac_read_search cap_fowner cap_fsetid cap_ipc_lock cap_kill
  cap_mknod cap_net_bind_service cap_setgid cap_setuid cap_sys_admin cap_sys_ptrace"
scheduler_caps="cap_chown cap_dac_override cap_dac_read_search cap_fowner cap_kill cap_setgid cap_setuid
  cap_sys_nice cap_sys_ptrace"
check_capabilities() {
  local key set want
  for key in qvrvaultsvc qvragendasvc; do
    for set in CapPrm CapEff CapBnd; do
      if [ "$key" = qvrvaultsvc ]; then want="$backup_caps"; else want="$scheduler_caps"; fi
      [ "$key$set" = qvragendasvcCapBnd ] && want="$scheduler_caps $backup_caps cap_setpcap"
      want="$(echo $want | tr ' ' '\n' | sort -u)"
      [ "$(capabilities_of "$key" "$set")" = "$want" ] ||
        fail "$key holds in $set: $(capabilities_of "$key" "$set" | tr '\n' ' '); wanted: $(echo $want)"
    done
  done
}
units="/etc/systemd/system/qvragendasvc.service /etc/systemd/system/qvrvaultsvc.service /etc/systemd/system/twinsvc.service"

dpkg --configure -a >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure after the link went failed"; }
touch "$marker"
wait_running "the install"
# The install says of each service that it runs.
for unit in qvragendasvc qvrvaultsvc twinsvc; do
  grep -qx "keepline: $unit runs" "$work/configure.log" || { cat "$work/configure.log"; fail "the install does not say that $unit runs"; }
done
# Where systemd's folder is, each service leaves its unit there for the next
# boot, though systemd does not run now.
if [ -d /etc/systemd/system ]; then
  for unit in $units; do [ -f "$unit" ] || fail "-install wrote no $unit (there: $(ls /etc/systemd/system | tr '\n' ' '))"; done
fi
check_capabilities
[ "$(stat -c '%U %a' "$data")" = "root 755" ] || fail "the data folder is $(stat -c '%U %a' "$data")"
getent group keepline >/dev/null || fail "no group keepline"
grep -qx 'OperatorGroup=keepline' /etc/keepline/Vaultsvc.ini ||
  fail "the backup service does not let the scheduler's group follow its jobs (OperatorGroup in /etc/keepline/Vaultsvc.ini)"
busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" --acquired list | grep -q '^Keepline\.Twinsvc ' ||
  fail "Twinsvc does not own its name on the system bus"

# A backup and its restore through the installed services, for an ordinary
# user: with nobody at the console the jobs act for the machine's default
# job user.
useradd -M -d /nonexistent -s /usr/sbin/nologin "$user"
printf '[job_user]\ndefault=%s\n' "$user" >/etc/keepline/jobusers.ini
mkdir -p "$work/tree/sub" "$work/sets" "$work/restored"
echo one >"$work/tree/a.txt"
head -c 100000 /dev/urandom >"$work/tree/sub/b.bin"
chown -R "$user:" "$work/tree" "$work/sets" "$work/restored"
"$road" "$work/tree" "$work/sets" "$work/restored" || fail "the road through the installed services failed"
[ "$(stat -c %U "$work/sets/PackageRoad.QBS")" = "$user" ] || fail "the set is not the job user's"
job_table() {
  tr -d '\r' <"$data/Logs/Jobs.log"
}
# The scheduler records each job's end in its job table at its next tick.
for _ in $(seq 100); do [ "$(job_table | grep -c 'nStatus\[2\]')" = 2 ] && break; sleep 0.1; done
[ "$(job_table | grep -c 'nStatus\[2\]')" = 2 ] || fail "the job table does not record both jobs as ended: $(job_table)"

# What a user's jobs leave in the data folder, and a set elsewhere.
mkdir -p "$data/Reports/Backup/Standard/Kept_7_report" "$work/sets"
echo report >"$data/Reports/Backup/Standard/Kept_7_report/host_group_Report.txt"
echo job >"$data/Jobs/7.bjf"
echo set >"$work/sets/Kept.QBS"
snapshot() {
  # Every file but the services' logs, which their stops and starts append to.
  (cd "$data" && find . -type f ! -name '*.log' -print0 | sort -z | xargs -0 md5sum)
  md5sum "$work/sets/Kept.QBS"
}
logs_kept() {
  # Each log the services wrote before still begins with what it held.
  local log
  while IFS= read -r -d '' log; do
    cmp -n "$(stat -c %s "$work/logs-before/$log")" "$work/logs-before/$log" "$data/$log" >/dev/null ||
      fail "$1 changed what $log held"
  done < <(cd "$work/logs-before" && find . -type f -print0)
}
snapshot >"$work/before.txt"
mkdir "$work/logs-before"
(cd "$data" && find . -type f -name '*.log' -print0 | xargs -0 cp --parents -t "$work/logs-before")

dpkg -r keepline >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "removal failed"; }
none_running || fail "a service still runs after the removal"
for unit in $units; do [ ! -e "$unit" ] || fail "the removal left $unit"; done
[ ! -e /usr/lib/keepline/Vaultsvc ] || fail "the programs are still there after the removal"
snapshot | diff -u "$work/before.txt" - || fail "the removal changed the data folder"
logs_kept "the removal"

dpkg --purge keepline >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "purge failed"; }
grep -q "are kept" "$work/purge.log" || fail "the purge does not say that the data stays"
[ ! -e /etc/keepline ] || fail "/etc/keepline is still there after the purge"
# The jobs' reports in the data folder are the group's, so the group stays
# with them (a later group that took its number would own them), and the
# purge says so.
getent group keepline >/dev/null || fail "the purge removed the group keepline, which the kept reports belong to"
grep -q "the group keepline is kept: $data/" "$work/purge.log" || { cat "$work/purge.log"; fail "the purge does not say why the group keepline stays"; }
snapshot | diff -u "$work/before.txt" - || fail "the purge changed the data folder"

# Installed again, twice: the second install over the first changes nothing.
# The first of them finds no system bus: the continuous protection service
# cannot serve, and the install says so with the service's own words while
# the other two run; started by hand once the bus is there, it runs.
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no_bus" dpkg -i "$deb" >"$work/install2.log" 2>&1 ||
  { cat "$work/install2.log"; fail "the second install failed"; }
grep -q "keepline: twinsvc does not run: .*Unable to serve on the system bus" "$work/install2.log" ||
  { cat "$work/install2.log"; fail "the install without a system bus does not say why twinsvc does not run"; }
for unit in qvragendasvc qvrvaultsvc; do
  grep -qx "keepline: $unit runs" "$work/install2.log" || { cat "$work/install2.log"; fail "the install does not say that $unit runs"; }
done
! grep -q "keepline: twinsvc runs" "$work/install2.log" || fail "the install says twinsvc runs without a system bus"
/usr/lib/keepline/Svcwarden -s Twinsvc || fail "Svcwarden cannot start Twinsvc"
wait_running "the second install"
check_capabilities
dpkg -i "$deb" >"$work/install3.log" 2>&1 || { cat "$work/install3.log"; fail "an install over the installed package failed"; }
wait_running "an install over the installed package"
snapshot | diff -u "$work/before.txt" - || fail "installing again changed the data folder"
logs_kept "installing again"
job_table | grep -q 'job id\[9001\]  job name\[PackageRoad\]' || fail "the scheduler lost its jobs: $(job_table)"

# Once no file is the group's (given to root here, as the purge's words
# say), a purge takes the group keepline away with the package.
dpkg -r keepline >"$work/remove2.log" 2>&1 || { cat "$work/remove2.log"; fail "the second removal failed"; }
find "$data" -group keepline -exec chgrp -h root {} +
dpkg --purge keepline >"$work/purge2.log" 2>&1 || { cat "$work/purge2.log"; fail "the second purge failed"; }
[ -z "$(getent group keepline)" ] || { cat "$work/purge2.log"; fail "the group keepline is still there after the purge: $(getent group keepline)"; }

echo "package_test: 1 passed, 0 failed"
