#!/usr/bin/env bash
# Vaultdesk as a person uses it, over the real services, on a desktop of its
# own (Xvfb 1024 x 768, openbox, a session bus), read through its test hook:
#
#   bench/desktop_road.sh BUILD_DIR [ROUNDS] [FILES]   (a Release build; as root)
#
# On a private machine root with the scheduler and the backup service
# installed and started, a throw-away console user runs Vaultdesk; each
# round starts it afresh and times
#   start-up:     the start until its main frame has been painted (target
#                 under 1000 ms);
#   page switch:  the jobs page, then the backup page, asked for until the
#                 frame has painted it (target under 100 ms);
#   Start Now:    the click on the backup wizard's start page (a file backup
#                 of a tree of FILES files of 8 KiB, 100000 by default,
#                 defined on the wizard's pages) until the engine has made
#                 the job's report (target under 1000 ms);
#   following:    Vaultdesk's CPU time, per second, while its jobs page is on
#                 show and the job runs to its end line (target under 5% of
#                 one core).
# The rounds' figures and their median are printed. Everything goes at the
# end: Vaultdesk and the display's programs by their pids, the services,
# the user and the machine root.
set -euo pipefail
build=${1:?usage: bench/desktop_road.sh BUILD_DIR [ROUNDS] [FILES]}
rounds=${2:-10}
files=${3:-100000}
[ "$(id -u)" = 0 ] || { echo "desktop_road: run as root (it installs the services and makes a user)" >&2; exit 1; }
cmake --build "$build" --target KeeplineDemo -j3 >/dev/null
work=$(mktemp -d /tmp/keepline-desktop-bench.XXXXXX)
chmod 755 "$work"
mkdir -p "$work/machine"
user="klbench$$"
useradd -M -d /nonexistent -s /usr/sbin/nologin "$user"
cleanup() {
  userdel "$user" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
KEEPLINE_ROOT="$work/machine" "$build/bin/KeeplineDemo" --desktop-bench "$rounds" "$files" --console-user "$user"
