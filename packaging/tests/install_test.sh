#!/usr/bin/env bash
# The install rules: a DESTDIR install of the build lists exactly the
# expected files, every program and library finds its libraries in the
# private folder, and the services run from there on a machine root of
# their own, as from the build.
#   install_test.sh BUILD_DIR EXPECTED_LIST
set -euo pipefail
build="$1"
expected="$2"
work="$(mktemp -d /tmp/keepline-install.XXXXXX)"
trap 'KEEPLINE_ROOT="$work/root" "$work/dest/usr/lib/keepline/Vaultsvc" -remove >/dev/null 2>&1 || true
      KEEPLINE_ROOT="$work/root" "$work/dest/usr/lib/keepline/QvrAgendasvc" -remove >/dev/null 2>&1 || true
      rm -rf "$work"' EXIT

DESTDIR="$work/dest" cmake --install "$build" --prefix /usr >"$work/install.log"
(cd "$work/dest" && find . -mindepth 1 | sort | while read -r f; do
   if [ -L "$f" ]; then echo "${f#.} -> $(readlink "$f")"
   elif [ -d "$f" ]; then echo "${f#.}/"
   else echo "${f#.}"; fi
 done) >"$work/files.txt"
if ! diff -u "$expected" "$work/files.txt"; then
  echo "install_test: the installed files differ from $expected" >&2
  exit 1
fi

# The skin lies where the installed libSkinForm.so looks for it: the folder
# beside the programs ("../share/keepline/skin" from /usr/lib/keepline) is
# none, so the library finds it under the prefix it was built for.
built_prefix="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")"
if [ "$built_prefix" != /usr ]; then
  echo "install_test: $build was configured for $built_prefix, so its libSkinForm.so looks for the skin in $built_prefix/share/keepline/skin, not in /usr/share/keepline/skin where it is installed; configure it with -DCMAKE_INSTALL_PREFIX=/usr" >&2
  exit 1
fi
for f in "$build"/share/keepline/skin/*; do
  cmp "$f" "$work/dest/usr/share/keepline/skin/$(basename "$f")" ||
    { echo "install_test: the installed skin file $(basename "$f") is not the built one" >&2; exit 1; }
done

lib="$work/dest/usr/lib/keepline"
for f in "$lib"/*; do
  [ -L "$f" ] && continue
  head -c 4 "$f" | grep -q ELF || continue
  if ldd "$f" | grep "not found"; then
    echo "install_test: $(basename "$f") misses a library" >&2
    exit 1
  fi
done

# The desktop's folder compare loads libDirdiff.so from the program's own
# folder: the installed one lists the differences of two folders. (A
# sanitizer build's library needs its runtime loaded first.)
mkdir -p "$work/compare/first" "$work/compare/second"
echo same >"$work/compare/first/same.txt"
echo same >"$work/compare/second/same.txt"
echo one >"$work/compare/first/changed.txt"
echo two >"$work/compare/second/changed.txt"
echo gone >"$work/compare/first/gone.txt"
runtime="$(ldd "$lib/libDirdiff.so" | awk '/libclang_rt\.asan|libasan/ { print $3 }')"
listed="$(ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$runtime" python3 - "$lib/libDirdiff.so" "$work/compare" <<'PY'
import ctypes, os, sys
library, folder = sys.argv[1], sys.argv[2]
compare = ctypes.CDLL(library).CompareFunc
compare.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
result = os.path.join(folder, "result")
fd = os.open(result, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
answer = compare((folder + "/first").encode(), (folder + "/second").encode(), fd)
os.close(fd)
print(answer)
print(open(result, "rb").read().decode("utf-16-le").replace("\r\n", "\n"), end="")
PY
)" || { echo "install_test: the installed libDirdiff.so cannot be loaded" >&2; exit 1; }
expected_compare="1
Files $work/compare/first/changed.txt and $work/compare/second/changed.txt differ
Only in $work/compare/first: gone.txt"
if [ "$listed" != "$expected_compare" ]; then
  printf 'install_test: the installed folder compare lists\n%s\ninstead of\n%s\n' "$listed" "$expected_compare" >&2
  exit 1
fi

# The services, installed, started and removed from the installed folder
# on a private machine root; the backup service loads libAuxcore.so from
# beside itself when it starts.
export KEEPLINE_ROOT="$work/root"
mkdir -p "$KEEPLINE_ROOT"
for service in QvrAgendasvc Vaultsvc; do
  "$lib/$service" -install >/dev/null
  "$lib/$service" -start >/dev/null
done
for key in qvragendasvc qvrvaultsvc; do
  pid="$(od -An -tu4 -j 8 -N 4 "$KEEPLINE_ROOT/run/keepline/services/$key.status" | tr -d ' ')"
  exe="$(readlink "/proc/$pid/exe")"
  if [ "$(dirname "$exe")" != "$lib" ]; then
    echo "install_test: $key runs $exe, not the installed program" >&2
    exit 1
  fi
done
grep -q . "$KEEPLINE_ROOT/var/lib/Morvane Holdwerks/Qvr Keepline 5/Logs/Vaultsvc.log"
for service in Vaultsvc QvrAgendasvc; do
  "$lib/$service" -remove >/dev/null
done

# The bus files the package carries are those Twinsvc registers.
"$lib/Twinsvc" -RegServer >/dev/null
cmp "$work/dest/usr/share/dbus-1/system.d/Keepline.Twinsvc.conf" "$KEEPLINE_ROOT/etc/dbus-1/system.d/Keepline.Twinsvc.conf" ||
  { echo "install_test: the installed bus policy is not the one Twinsvc writes" >&2; exit 1; }
cmp "$work/dest/usr/share/dbus-1/interfaces/Keepline.Twinsvc.xml" "$KEEPLINE_ROOT/usr/share/dbus-1/interfaces/Keepline.Twinsvc.xml" ||
  { echo "install_test: the installed interface is not the one Twinsvc writes" >&2; exit 1; }
"$lib/Twinsvc" -UnregServer >/dev/null
echo "install_test: 1 passed, 0 failed"
