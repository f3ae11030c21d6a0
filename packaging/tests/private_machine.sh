#!/usr/bin/env bash
# Runs a command as root on a private copy of this machine, so that a test
# may install, start, remove and purge the package, add users and groups
# and write under /etc, /var and /run without touching the machine, and
# sees neither what the machine has installed nor the services it runs.
# The copy is an overlay whose lower layer is the machine's root and whose
# changes live in memory; it has its own mounts, processes, network
# (loopback only) and System V IPC, and fresh /run and /dev/shm. The
# mounts and the changes go when the command ends; its exit status is the
# command's.
#   private_machine.sh COMMAND [ARG...]
set -euo pipefail

fail() {
  echo "private_machine: $*" >&2
  exit 1
}

if [ "${1:-}" = --inside ]; then
  shift
  # The overlay's own layers, in memory, on a /tmp of this namespace: the
  # lower layer still shows the machine's /tmp, and nothing is left on it.
  layer=/tmp
  root="$layer/root"
  mount -t tmpfs -o mode=0700 keepline-machine "$layer"
  mkdir "$layer/upper" "$layer/work" "$root"
  mount -t overlay keepline-machine -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$root" ||
    fail "cannot lay an overlay over / (the kernel needs overlayfs)"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777,nosuid,nodev keepline-shm "$root/dev/shm"
  mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount -t tmpfs -o mode=0755,nosuid,nodev keepline-run "$root/run"
  mkdir -m 1777 "$root/run/lock"
  ip link set lo up
  # The command runs from the copy of the folder it was started in.
  exec chroot "$root" /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$PWD" "$@"
fi

[ "$#" -gt 0 ] || fail "usage: private_machine.sh COMMAND [ARG...]"
[ "$(id -u)" = 0 ] || fail "runs as root only: it mounts an overlay of / in a namespace of its own"
for tool in unshare chroot ip; do
  command -v "$tool" >/dev/null || fail "$tool is missing (packages util-linux, coreutils, iproute2)"
done
# The command is the first process of its own process namespace, so all
# it started ends with it, and that namespace's first process ends with
# this one (a test runner's timeout kills this one).
exec unshare --mount --propagation private --pid --kill-child --net --ipc \
  bash "${BASH_SOURCE[0]}" --inside "$@"
