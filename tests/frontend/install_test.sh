#!/usr/bin/env bash
# Installs the build into a temporary root and builds the .deb, unpacks it
# into another, and runs the installed programs from both: --help of each
# verb, the installed units and entries, and (with --demo) the short demo.
#   install_test.sh BUILD_DIR SOURCE_DIR [--demo]
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d /tmp/nimbal-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")

fail() { echo "install test: $*" >&2; exit 1; }

DESTDIR=$work/root cmake --install "$build" > "$work/install.log"
for f in bin/nimbal bin/NimbalEClient bin/nimbal-server bin/nimbal-debuglog \
         lib/systemd/user/nimbal-server.service lib/systemd/user/nimbal-backup.service \
         lib/systemd/user/nimbal-backup.timer share/man/man1/nimbal.1; do
  [ -e "$work/root$prefix/$f" ] || fail "$prefix/$f is not installed"
done
# The engine loads its windows from here, relative to its own folder.
module_dir=$(sed -n 's/^NIMBAL_WINDOW_MODULE_INSTALL_DIR:STRING=//p' "$build/CMakeCache.txt")
module=$prefix/$module_dir/libnimbal_progress_windows.so
grep -q "ExecStart=$prefix/bin/nimbal backup --scheduled" \
  "$work/root$prefix/lib/systemd/user/nimbal-backup.service" || fail "backup unit names no nimbal"

(cd "$build" && cpack -G DEB -B "$work/pkg" > "$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/pkg/nimbal_*.deb)
[ "$(dpkg-deb --field "$deb" Package)" = nimbal ] || fail "the package has no name"
case "$(dpkg-deb --field "$deb" Depends)" in
  *libssl3*) ;;
  *) fail "the package depends on no TLS library" ;;
esac
dpkg-deb -x "$deb" "$work/deb"

for root in "$work/root" "$work/deb"; do
  [ -f "$root$module" ] || fail "$module is not installed in $root"
  nm -D --defined-only "$root$module" | grep -qw nimbal_progress_windows \
    || fail "$root$module has no entry"
  bin=$root$prefix/bin
  help=$("$bin/nimbal" --help) || fail "$bin/nimbal --help"
  case "$help" in *restore*) ;; *) fail "$bin/nimbal --help names no restore" ;; esac
  for verb in init login check backup ls versions restore rm quota schedule log; do
    "$bin/nimbal" "$verb" --help > /dev/null || fail "$bin/nimbal $verb --help"
  done
done

if [ "${3:-}" = "--demo" ]; then
  NIMBAL_DEMO_BIN=$work/deb$prefix/bin bash "$source/scripts/demo.sh" --short
fi
echo "install test: OK"
