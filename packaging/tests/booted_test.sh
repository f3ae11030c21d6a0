#!/usr/bin/env bash
# The Debian package on a Debian 12 system that boots with systemd: a
# minimal root made by mmdebstrap from the machine's own apt sources (with
# systemd, dbus and the package's dependencies), booted under
# systemd-nspawn --boot with a network of its own (loopback only), the
# package made from this build installed there with dpkg. Checked: the
# install says that each service runs, the three units are active, Twinsvc
# owns its name on the system bus, a file backup job handed over by an
# ordinary user of the group keepline runs and its set restores equal, a
# continuous job copies a changed file, an image backup of a loop disk's
# FAT32 partition and its restore onto the unformatted partition of a second
# loop disk (both passed into the container) handed over by that user end
# with the same files, and a purge leaves no unit, no /etc/keepline, no group
# keepline and no process of the package. Where no loop device can be
# attached the image road is left out, and the test says so.
# The made root is kept in BUILD_DIR/booted-root for the next run (named by
# what went into it) and booted through an overlay, so it stays as made.
#   booted_test.sh BUILD_DIR ROAD_PROGRAM CONTINUOUS_PROGRAM
set -euo pipefail
build="$(cd "$1" && pwd)"
road="$2"
continuous="$3"
began=$SECONDS

fail() {
  echo "booted_test: $*" >&2
  exit 1
}

[ "$(id -u)" = 0 ] || fail "runs as root only: it makes and boots a Debian root"
for tool in mmdebstrap systemd-nspawn nsenter cpack dpkg-deb sha256sum losetup sfdisk mkfs.fat mcopy fsck.fat; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs mmdebstrap and systemd-container)"
done

work="$(mktemp -d /tmp/keepline-booted.XXXXXX)"
merged="$work/merged"
nspawn_pid=
leader=
loops=()
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # systemd-nspawn halts the booted system on SIGTERM.
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  # A container whose nspawn was killed may keep running: its first
  # process ends it all.
  if [ -n "$leader" ]; then kill -KILL "$leader" 2>/dev/null || true; fi
  mountpoint -q "$merged" && umount -l "$merged"
  for loop in "${loops[@]}"; do losetup --detach "$loop" 2>/dev/null || echo "booted_test: cannot detach $loop" >&2; done
  rm -rf "$work"
}
trap cleanup EXIT

# The package, as scripts/package makes it from this build.
cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb="$(ls "$work"/package/keepline_*_amd64.deb)"

# The root: systemd, dbus and what the package depends on and recommends
# (the first of each set of alternatives, without versions; apt installs
# what a package recommends, and the restore formats with dosfstools), so
# that it installs with no network. Made again when that list or the
# machine's sources change.
depends="$( (dpkg-deb -f "$deb" Depends; echo ,; dpkg-deb -f "$deb" Recommends) | tr ',' '\n' |
  sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g' | sed '/^$/d' | sort -u | paste -sd, -)"
include="systemd,systemd-sysv,dbus,$depends"
sources=()
[ -s /etc/apt/sources.list ] && grep -q '^[[:space:]]*deb' /etc/apt/sources.list && sources+=(/etc/apt/sources.list)
for file in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] && sources+=("$file")
done
[ "${#sources[@]}" -gt 0 ] || fail "this machine has no apt sources to make the root from"
key="$( (echo "$include"; cat "${sources[@]}") | sha256sum | cut -c1-16)"
cache="$build/booted-root"
root="$cache/$key"
if [ ! -d "$root" ]; then
  made=$SECONDS
  rm -rf "$cache"
  mkdir -p "$cache"
  mmdebstrap --variant=minbase --include="$include" bookworm "$root.new" "${sources[@]}" >"$work/mmdebstrap.log" 2>&1 ||
    { tail -n 40 "$work/mmdebstrap.log"; rm -rf "$root.new"; fail "mmdebstrap could not make the root"; }
  mv "$root.new" "$root"
  echo "booted_test: made the root in $((SECONDS - made)) s"
fi

# The booted system writes into an overlay of the kept root.
mkdir "$work/upper" "$work/overlay-work" "$merged"
mount -t overlay keepline-booted -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/overlay-work" "$merged" ||
  fail "cannot lay an overlay over the root (the kernel needs overlayfs)"
cp "$deb" "$merged/var/tmp/keepline.deb"
cp "$road" "$merged/var/tmp/keepline_package_road"
cp "$continuous" "$merged/var/tmp/keepline_package_continuous"

# Two loop disks of one 40 MiB partition each: FAT32 with files on the
# first, nothing on the second. Their devices and partitions are bound into
# the container, which sees them in the kernel's sysfs as the host does.
binds=()
if [ -e /dev/loop-control ]; then
  mkdir "$work/files"
  head -c 300000 /dev/urandom >"$work/files/NOISE.BIN"
  printf 'a note on a loop disk\n' >"$work/files/NOTE.TXT"
  for name in source target; do
    truncate -s 48M "$work/$name.img"
    printf 'label: dos\nstart=2048, size=81920, type=c\n' | sfdisk -q "$work/$name.img" >/dev/null
  done
  mkfs.fat -F 32 -s 1 -n LOOPFAT --offset 2048 "$work/source.img" 40960 >"$work/mkfs.log" 2>&1 ||
    { cat "$work/mkfs.log"; fail "mkfs.fat failed"; }
  for file in NOISE.BIN NOTE.TXT; do
    MTOOLS_SKIP_CHECK=1 mcopy -i "$work/source.img@@1048576" "$work/files/$file" "::/$file"
  done
  for name in source target; do
    loop="$(losetup --find --show --partscan "$work/$name.img" 2>/dev/null)" || break
    loops+=("$loop")
    # The scan at attach does not always find the table here; a second one does.
    for _ in $(seq 50); do
      [ -b "${loop}p1" ] && break
      partx --add "$loop" 2>/dev/null || true
      sleep 0.1
    done
    [ -b "${loop}p1" ] || fail "the kernel made no partition device for $loop"
    binds+=("--bind=$loop" "--bind=${loop}p1")
  done
fi
[ "${#loops[@]}" = 2 ] || { echo "booted_test: no loop device can be attached here: the image road is left out"; binds=(); }

# No machine manager here to register with: the container stays this
# process's child, found by its first process.
systemd-nspawn --quiet -D "$merged" --boot --private-network --register=no --keep-unit "${binds[@]}" \
  -M "keepline-booted-$$" --console=pipe </dev/null >"$work/boot.log" 2>&1 &
nspawn_pid=$!
for _ in $(seq 300); do
  for child in $(pgrep -P "$nspawn_pid" || true); do
    if [ "$(readlink "/proc/$child/ns/pid" 2>/dev/null)" != "$(readlink /proc/self/ns/pid)" ] &&
      [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ]; then
      leader="$child"
    fi
  done
  [ -n "$leader" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$leader" ] || { cat "$work/boot.log"; fail "systemd-nspawn --boot started no systemd"; }
inside() {
  # A command on the booted system, as its root, with a plain environment.
  nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root "$@"
}
# Until its manager answers at all, systemctl cannot reach it.
state=
for _ in $(seq 1200); do
  state="$(inside timeout 120 systemctl is-system-running --wait 2>/dev/null || true)"
  [ -n "$state" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
case "$state" in
  running) ;;
  degraded) inside systemctl --failed --no-pager >&2 || true ;;
  *) cat "$work/boot.log"; fail "the system did not finish booting: ${state:-no answer}" ;;
esac
echo "booted_test: booted ($state) after $((SECONDS - began)) s"

# mmdebstrap writes no /etc/hosts; the system's name resolves as on the
# machine the test runs on (the scheduler places a job by the addresses its
# host name resolves to).
# shellcheck disable=SC2016 # the booted system's shell expands it
inside sh -c 'printf "127.0.0.1 localhost %s\n::1 localhost ip6-localhost ip6-loopback\n" "$(hostname)" >/etc/hosts'

units="qvragendasvc qvrvaultsvc twinsvc"
inside dpkg -i /var/tmp/keepline.deb >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "the install failed"; }
for unit in $units; do
  grep -qx "keepline: $unit runs" "$work/install.log" || { cat "$work/install.log"; fail "the install does not say that $unit runs"; }
  [ "$(inside systemctl is-active "$unit.service" || true)" = active ] ||
    { inside systemctl status --no-pager "$unit.service" >&2 || true; fail "$unit is not active under systemd"; }
  [ "$(inside systemctl is-enabled "$unit.service" || true)" = enabled ] || fail "$unit does not start at boot"
done
inside busctl --system --acquired list --no-pager | grep -q '^Keepline\.Twinsvc ' ||
  fail "Twinsvc does not own its name on the system bus"

# A file backup and its restore handed over by an ordinary user of the
# group keepline; with nobody at the console the jobs act for the machine's
# default job user, this one.
user=klboot
inside useradd -m -s /bin/sh -G keepline "$user"
printf '[job_user]\ndefault=%s\n' "$user" >"$merged/etc/keepline/jobusers.ini"
as_user() {
  inside runuser -u "$user" -- "$@"
}
# shellcheck disable=SC2016 # the user's own shell expands $HOME
as_user sh -c 'mkdir -p "$HOME/tree/sub" "$HOME/sets" "$HOME/restored" "$HOME/watch" "$HOME/copies" &&
  echo one >"$HOME/tree/a.txt" && head -c 100000 /dev/urandom >"$HOME/tree/sub/b.bin" &&
  echo first >"$HOME/watch/file.txt"'
home="/home/$user"
as_user /var/tmp/keepline_package_road "$home/tree" "$home/sets" "$home/restored" ||
  { inside journalctl --no-pager -u qvragendasvc -u qvrvaultsvc -n 40 >&2 || true; fail "the file job through the booted system's services failed"; }
[ "$(stat -c %U "$merged$home/sets/PackageRoad.QBS")" = "$(stat -c %U "$merged$home")" ] || fail "the set is not the user's"

# A continuous job of the user's own folders, made on the system bus.
as_user /var/tmp/keepline_package_continuous 'C:\home\klboot\watch' 'C:\home\klboot\copies' \
  "$home/watch/file.txt" "$home/copies/watch/file.txt" ||
  { inside journalctl --no-pager -u twinsvc -n 40 >&2 || true; fail "the continuous job did not copy the changed file"; }

# The image road: the user hands over an image backup of the first loop
# disk's partition and its restore onto the second's, by the letters the
# machine gave them (root asks: an ordinary user may not read the disks).
if [ "${#binds[@]}" -gt 0 ]; then
  image_began=$SECONDS
  from="$(inside /var/tmp/keepline_package_road --letter "${loops[0]}p1")" || fail "the FAT32 partition has no letter"
  onto="$(inside /var/tmp/keepline_package_road --letter "${loops[1]}p1")" ||
    fail "the unformatted partition has no letter"
  as_user mkdir -p "$home/imagesets"
  as_user /var/tmp/keepline_package_road --image "$from" "$home/imagesets" "$onto" ||
    { inside journalctl --no-pager -u qvragendasvc -u qvrvaultsvc -n 40 >&2 || true; fail "the image road through the booted system's services failed"; }
  blockdev --flushbufs "${loops[1]}" "${loops[1]}p1"
  fsck.fat -n "${loops[1]}p1" >"$work/fsck.log" 2>&1 || { cat "$work/fsck.log"; fail "the restored partition is not clean"; }
  for file in NOISE.BIN NOTE.TXT; do
    # mtools asks a partition's device for a geometry it has none of.
    MTOOLS_SKIP_CHECK=1 mcopy -n -i "${loops[1]}p1" "::/$file" - 2>/dev/null | cmp -s - "$work/files/$file" ||
      fail "$file on the restored partition differs"
  done
  echo "booted_test: the image road ($from: onto $onto:) took $((SECONDS - image_began)) s"
fi

# Removed, then purged with apt. The jobs' reports in the data folder are
# the group's, and a purge keeps the group while a file is its (a later
# group that took its number would own them): given to root first, as the
# purge's words ask, the purge takes the group too.
inside apt-get remove -y keepline >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "apt-get remove failed"; }
inside find /var/lib/Morvane\ Holdwerks -group keepline -exec chgrp -h root {} +
inside apt-get purge -y keepline >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge failed"; }
inside systemctl daemon-reload
for unit in $units; do
  [ "$(inside systemctl show -p LoadState --value "$unit.service")" = not-found ] ||
    fail "systemd still knows $unit after the purge: $(inside systemctl status --no-pager "$unit.service" 2>&1 | head -n 3)"
done
left="$(inside find /etc/systemd /lib/systemd /usr/lib/systemd \( -name 'qvr*' -o -name 'twinsvc*' \) -print)"
[ -z "$left" ] || fail "the purge left: $left"
[ ! -e "$merged/etc/keepline" ] || fail "/etc/keepline is still there after the purge"
[ -z "$(inside getent group keepline || true)" ] || { cat "$work/purge.log"; fail "the group keepline is still there after the purge"; }
if inside pgrep -a -f '^/usr/lib/keepline/' >&2; then
  cat "$work/remove.log" "$work/purge.log" >&2
  inside journalctl --no-pager -n 30 >&2 || true
  fail "a process of the package still runs after the purge"
fi

inside systemctl poweroff --no-block >/dev/null 2>&1 || true
for _ in $(seq 300); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
echo "booted_test: 1 passed, 0 failed ($((SECONDS - began)) s)"
