#!/usr/bin/env bash
# Two figures of the location trees, in one run on the same cores:
#  1. An FTP folder of BENCH_FTP_ENTRIES (10,000) files on pyftpdlib on
#     127.0.0.1 (the project's FTP test server), listed into entries by the
#     shared FTP client (MLSD), side by side with `curl` listing it, rounds
#     alternating, the best of each. Target: ours at most 1.5 x curl's time.
#  2. A drive folder of BENCH_SUBFOLDERS (20,000) sub-folders opened in the
#     local destination tree (listed, and each asked for its expand button,
#     as the view asks). Target: under 500 ms.
# A missed target prints MISSED and still exits 0; a failed run exits 1.
#
# Settings (environment): BENCH_FTP_ENTRIES, BENCH_SUBFOLDERS, BENCH_ROUNDS
# (5), BENCH_CPUS (6,7), BENCH_WORK, BENCH_KEEP=1, KEEPLINE_BENCH_BUILD
# (default build/bench), BENCH_NO_BUILD=1.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
bench_name=locations
# shellcheck source=common.sh
. "$here/common.sh"

entries=${BENCH_FTP_ENTRIES:-10000}
subfolders=${BENCH_SUBFOLDERS:-20000}
rounds=${BENCH_ROUNDS:-5}
cpus=${BENCH_CPUS:-6,7}
build=${KEEPLINE_BENCH_BUILD:-$repo/build/bench}

need_tools curl taskset python3
build_targets "cannot build the benchmark" locations_bench
client=$build/bin/locations_bench
[ -x "$client" ] || fail "no $client"

server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
}
work=${BENCH_WORK:-$(mktemp -d /tmp/locations-bench-XXXXXX)}
trap 'stop_server; [ "${BENCH_KEEP:-0}" = 1 ] || rm -rf "$work"' EXIT
mkdir -p "$work/served/big" "$work/machine/etc/keepline" "$work/c"
if [ "$(find "$work/served/big" -maxdepth 1 -type f | wc -l)" != "$entries" ]; then
  python3 - "$work/served/big" "$entries" <<'PY'
import os, sys
folder, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    open(os.path.join(folder, "volume-%06d.QBF" % i), "wb").close()
PY
fi
if [ "$(find "$work/c" -mindepth 1 -maxdepth 1 -type d | wc -l)" != "$subfolders" ]; then
  python3 - "$work/c" "$subfolders" <<'PY'
import os, sys
folder, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    os.makedirs(os.path.join(folder, "folder %05d" % i), exist_ok=True)
PY
fi
printf '[drives]\nC=%s\n' "$work/c" >"$work/machine/etc/keepline/platform.ini"

user=bench
password=bench-pw
rm -f "$work/port"
taskset -c "$cpus" /usr/bin/python3 "$repo/testing/FtpTestServer.py" --root "$work/served" --user "$user" \
  --password "$password" --port-file "$work/port" --log "$work/commands" --connections "$work/connections" \
  >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 1 250); do [ -f "$work/port" ] && break; sleep 0.02; done
[ -f "$work/port" ] || fail "the FTP server did not start"
port=$(cat "$work/port")

ours_best=
curl_best=
for _ in $(seq 1 "$rounds"); do
  out=$(BENCH_FTP_USER=$user BENCH_FTP_PASSWORD=$password taskset -c "$cpus" "$client" ftp "$port" /big 1) ||
    fail "our listing failed"
  set -- $out
  [ "$3" = "$entries" ] || fail "our listing gave $3 entries, not $entries"
  ours=$2
  start=$(date +%s%N)
  count=$(taskset -c "$cpus" curl -s --ftp-pasv "ftp://$user:$password@127.0.0.1:$port/big/" | wc -l)
  end=$(date +%s%N)
  [ "$count" = "$entries" ] || fail "curl listed $count entries, not $entries"
  theirs=$(awk "BEGIN{print ($end-$start)/1e6}")
  ours_best=$(awk -v a="$ours" -v b="${ours_best:-1e30}" 'BEGIN{print (a<b)?a:b}')
  curl_best=$(awk -v a="$theirs" -v b="${curl_best:-1e30}" 'BEGIN{print (a<b)?a:b}')
done
ratio=$(awk -v a="$ours_best" -v b="$curl_best" 'BEGIN{printf "%.2f", a/b}')
verdict=$(awk -v r="$ratio" 'BEGIN{print (r<=1.5)?"met":"MISSED"}')
echo "ftp listing of $entries entries: ours ${ours_best} ms, curl ${curl_best} ms, ratio $ratio (target 1.5): $verdict"

out=$(KEEPLINE_ROOT=$work/machine taskset -c "$cpus" "$client" expand "$rounds") || fail "the tree could not open the folder"
set -- $out
[ "$3" = "$subfolders" ] || fail "the tree listed $3 folders, not $subfolders"
verdict=$(awk -v t="$2" 'BEGIN{print (t<500)?"met":"MISSED"}')
echo "destination tree, $subfolders sub-folders opened: $2 ms (target 500 ms): $verdict"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
