#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# cpack -G DEB: the package holds what an administrator needs, its dependencies come from the binaries, and
# the quadrel-cli inside it runs.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "deb_test: $*" >&2; exit 1; }
(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1) ||
  { cat "$tmp/cpack.log"; fail "cpack failed"; }
deb=$(ls "$tmp"/out/*.deb)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ $(dpkg-deb -f "$deb" Package) == quadrel ]] || fail "package name"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libpng16* && $depends == *libtiff* && $depends == *libc6* ]] || fail "dependencies: '$depends'"
# Loaded when a document is first read or written, so named by hand rather than found in the binaries.
[[ $depends == *libgsf-1-* ]] || fail "no libgsf in the dependencies: '$depends'"
dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$tmp/contents"
expect=(/usr/bin/quadrel-cli /usr/share/man/man1/quadrel-cli.1 /usr/share/bash-completion/completions/quadrel-cli
        /usr/include/quadrel/document/quadrel_doc.h /usr/lib/cmake/Quadrel/QuadrelConfig.cmake
        /usr/lib/pkgconfig/quadrel.pc /usr/lib/libquadrel_core.a)
if grep -q '^QUADREL_BUILD_GUI:BOOL=ON' "$build/CMakeCache.txt"; then
  expect+=(/usr/bin/quadrel /usr/share/man/man1/quadrel.1 /usr/share/applications/quadrel.desktop
           /usr/share/icons/hicolor/256x256/apps/quadrel.png /usr/share/icons/hicolor/48x48/apps/quadrel.png
           /usr/share/mime/packages/quadrel-ddm.xml /usr/share/dbus-1/services/Quadrel.Document.service)
  [[ $depends == *libqt6widgets6* ]] || fail "no Qt in the dependencies: '$depends'"
fi
if grep -q '^QUADREL_BUILD_PYTHON:BOOL=ON' "$build/CMakeCache.txt"; then
  expect+=(/usr/lib/python3/dist-packages/quadrel/__init__.py /usr/lib/python3/dist-packages/quadrel/batch.py)
fi
for f in "${expect[@]}"; do grep -qx "$f" "$tmp/contents" || fail "the package lacks $f"; done
dpkg-deb -x "$deb" "$tmp/root"
"$tmp/root/usr/bin/quadrel-cli" --version | grep -qx "quadrel-cli $version" || fail "the packaged quadrel-cli --version"
if [[ -e $tmp/root/usr/bin/quadrel ]]; then
  env -u DISPLAY -u WAYLAND_DISPLAY "$tmp/root/usr/bin/quadrel" --version | grep -qx "Quadrel $version" ||
    fail "the packaged quadrel --version"
fi
if [[ -e $tmp/root/usr/share/dbus-1/services/Quadrel.Document.service ]]; then
  grep -qx "Exec=/usr/bin/quadrel" "$tmp/root/usr/share/dbus-1/services/Quadrel.Document.service" ||
    fail "the packaged D-Bus service does not start /usr/bin/quadrel"
fi
echo "deb_test: ok ($(basename "$deb"))"
