#!/bin/sh
# The desktop entry passes desktop-file-validate, and once the MIME package
# is in a private data folder, xdg-mime names our types for job and set files.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for tool in desktop-file-validate update-mime-database xdg-mime gio; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is missing (scripts/setup installs it)"; exit 77; }
done
desktop-file-validate "$here/vaultdesk.desktop"
mkdir -p "$work/share/mime/packages" "$work/files"
cp "$here/keepline-vaultdesk.xml" "$work/share/mime/packages/"
export XDG_DATA_HOME="$work/share" XDG_DATA_DIRS="$work/share:/usr/share" XDG_CURRENT_DESKTOP=GNOME
update-mime-database "$work/share/mime"
printf '<?xml version="1.0"?>\n<job_def id="3"/>\n' > "$work/files/12.bjf"
printf 'x' > "$work/files/Daily.QBS"
printf 'x' > "$work/files/Disk_001.QPF"
printf 'x' > "$work/files/a.qbf"
printf 'x' > "$work/files/a.qps"
fail=0
for pair in 12.bjf:application/x-keepline-job Daily.QBS:application/x-keepline-qbs \
            Disk_001.QPF:application/x-keepline-qpf a.qbf:application/x-keepline-qbf a.qps:application/x-keepline-qps; do
  file=${pair%%:*}
  want=${pair#*:}
  got=$(xdg-mime query filetype "$work/files/$file")
  if [ "$got" != "$want" ]; then
    echo "FAIL: $file is $got, not $want"
    fail=1
  fi
done
exit $fail
