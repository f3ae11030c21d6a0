#!/usr/bin/env bash
# The browse views' speed, each beside a peer in the same run:
#   live_folder_20000_s   a folder of 20,000 files selected in the file
#                         source page's folder tree until the file list's
#                         first frame is drawn (BrowseViewsGallery), beside
#   ls_l_20000_s          `ls -l` of the same folder (alternating rounds,
#                         the best of each).
# Run on a display: xvfb-run -a bench/browse_views.sh BUILD_DIR [ROUNDS]
# (a Release build). Prints one "<name> <seconds>" a line.
set -euo pipefail
build=${1:?usage: xvfb-run -a bench/browse_views.sh BUILD_DIR [ROUNDS]}
rounds=${2:-3}
[ -n "${DISPLAY:-}" ] || { echo "browse_views: no display; run it under xvfb-run -a" >&2; exit 1; }
cmake --build "$build" --target BrowseViewsGallery -j3 >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/machine/etc/keepline" "$work/c/big" "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
# The machine search stays on loopback.
printf '[drives]\nC=%s\n[agent]\nBroadcastAddress=127.255.255.255\n' "$work/c" \
  >"$work/machine/etc/keepline/platform.ini"
(cd "$work/c/big" && seq -f "file %05g.txt" 1 20000 | xargs -d '\n' touch)

best() { printf '%s\n' "$@" | sort -g | head -1; }
live=()
ls_times=()
for _ in $(seq "$rounds"); do
  line=$(env -u ASAN_OPTIONS HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" KEEPLINE_ROOT="$work/machine" \
    BROWSE_BENCH_SELECT='C:\big' "$build/bin/BrowseViewsGallery" 2>/dev/null | grep '^live_folder_s ')
  read -r _ seconds rows <<<"$line"
  [ "$rows" = 20000 ] || { echo "browse_views: the list showed $rows rows, not 20000" >&2; exit 1; }
  live+=("$seconds")
  start=$(date +%s.%N)
  ls -l "$work/c/big" >/dev/null
  end=$(date +%s.%N)
  ls_times+=("$(echo "$end - $start" | bc -l)")
done
printf 'live_folder_20000_s %.4f\n' "$(best "${live[@]}")"
printf 'ls_l_20000_s %.4f\n' "$(best "${ls_times[@]}")"

# The backup contents' lines, in the same run: catalog_100000_first_level_s,
# catalog_100000_expand_max_s and restic_ls_100000_s.
"$(dirname "${BASH_SOURCE[0]}")/browse_contents.sh" "$build"
