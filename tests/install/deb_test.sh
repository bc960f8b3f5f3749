#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# cpack -G DEB: the packages as Debian splits them. Each carries its copyright and changelog, a maintainer
# and a wrapped description; no two hold the same file; each is installed alone into an empty root (dpkg
# --root, its maintainer scripts run) and used there. Arguments: BUILD SOURCE OUT (where the packages are
# left for the lintian test).
set -euo pipefail
build=$1 source=$2 out=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "deb_test: $*" >&2; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

rm -rf "$out"
mkdir -p "$out"
(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/cpack" >"$tmp/cpack.log" 2>&1) ||
  { cat "$tmp/cpack.log"; fail "cpack failed"; }
mv "$tmp"/cpack/*.deb "$out"/
version="$(cache CMAKE_PROJECT_VERSION)-$(cache QUADREL_DEB_RELEASE)"
packages=(quadrel-cli libquadrel-dev)
[[ $(cache QUADREL_BUILD_GUI) == ON ]] && packages+=(quadrel)
[[ $(cache QUADREL_BUILD_PYTHON) == ON ]] && packages+=(python3-quadrel)
[[ $(ls "$out" | wc -l) -eq ${#packages[@]} ]] || fail "cpack made $(ls "$out" | tr '\n' ' '), not ${packages[*]}"

deb_of() { echo "$out/$1_${version}_$(dpkg --print-architecture).deb"; }
: >"$tmp/all-files"
for p in "${packages[@]}"; do
  deb=$(deb_of "$p")
  [[ -f $deb ]] || fail "no package $p ($deb)"
  [[ $(dpkg-deb -f "$deb" Package) == "$p" && $(dpkg-deb -f "$deb" Version) == "$version" ]] ||
    fail "$p: name or version"
  maintainer=$(dpkg-deb -f "$deb" Maintainer)
  [[ $maintainer =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\.[a-z]+\>$ && $maintainer != *localhost* ]] ||
    fail "$p: maintainer '$maintainer'"
  # A summary line, then the long description in lines a terminal shows whole.
  dpkg-deb -f "$deb" Description >"$tmp/description"
  [[ $(wc -l <"$tmp/description") -ge 3 ]] || fail "$p: no long description"
  if awk 'length > 80' "$tmp/description" | grep -q .; then fail "$p: description lines over 80 columns"; fi
  dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' >"$tmp/$p.files"
  for f in /usr/share/doc/$p/copyright /usr/share/doc/$p/changelog.Debian.gz; do
    grep -qx "$f" "$tmp/$p.files" || fail "$p lacks $f"
  done
  # Man pages gzipped, and no file of two packages.
  if grep '^/usr/share/man/' "$tmp/$p.files" | grep -qv '\.gz$'; then fail "$p: a man page is not gzipped"; fi
  sed "s|$| $p|" "$tmp/$p.files" >>"$tmp/all-files"
done
if awk '{print $1}' "$tmp/all-files" | sort | uniq -d | grep .; then fail "files in more than one package"; fi

# Installs one package alone into an empty root, running its maintainer scripts; prints the root.
install_alone() {
  local root=$tmp/root-$1
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
  touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
  # --force-depends: the libraries it depends on are this machine's, outside the root.
  dpkg --root="$root" --force-script-chrootless --force-depends -i "$(deb_of "$1")" >"$tmp/dpkg-$1.log" 2>&1 ||
    { cat "$tmp/dpkg-$1.log" >&2; fail "$1 does not install alone"; }
  dpkg --root="$root" -s "$1" | grep -qx 'Status: install ok installed' || fail "$1 is not installed in its root"
  echo "$root"
}

# quadrel-cli: runs from its root, without Qt in its dependencies or its binary.
root=$(install_alone quadrel-cli)
depends=$(dpkg-deb -f "$(deb_of quadrel-cli)" Depends)
[[ $depends == *libpng16* && $depends == *libtiff* && $depends == *libc6* ]] || fail "quadrel-cli depends: '$depends'"
# Loaded when a document is first read or written, so named by hand rather than found in the binary.
[[ $depends == *libgsf-1-* ]] || fail "quadrel-cli: no libgsf in the dependencies: '$depends'"
[[ $depends != *qt* && $depends != *Qt* ]] || fail "quadrel-cli pulls Qt: '$depends'"
if objdump -p "$root/usr/bin/quadrel-cli" | grep NEEDED | grep -qi qt; then fail "quadrel-cli links Qt"; fi
"$root/usr/bin/quadrel-cli" --version | grep -qx "quadrel-cli $(cache CMAKE_PROJECT_VERSION)" ||
  fail "the packaged quadrel-cli --version"
cells=$("$root/usr/bin/quadrel-cli" measure --sample -f Area | wc -l)
[[ $cells -gt 10 ]] || fail "the packaged quadrel-cli measures $cells lines on the sample"
zcat "$root/usr/share/man/man1/quadrel-cli.1.gz" | sed -n 1p | grep -q '^.TH QUADREL\\-CLI 1' || fail "quadrel-cli's man page"
[[ -s $root/usr/share/bash-completion/completions/quadrel-cli ]] || fail "quadrel-cli's completion"
zcat "$root/usr/share/doc/quadrel-cli/changelog.Debian.gz" | sed -n 1p | grep -q "^quadrel ($version) " ||
  fail "the changelog's top entry is not $version"

# libquadrel-dev: another project builds against it through find_package(Quadrel) and pkg-config.
root=$(install_alone libquadrel-dev)
depends=$(dpkg-deb -f "$(deb_of libquadrel-dev)" Depends)
[[ $depends == *libpng-dev* && $depends == *libtiff-dev* && $depends == *libgsf-1-* ]] ||
  fail "libquadrel-dev depends: '$depends'"
sanitize=()
[[ $(cache QUADREL_SANITIZE) == ON ]] && sanitize=(-fsanitize=address,undefined)
cmake -S "$source/tests/install/consumer" -B "$tmp/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="${sanitize[*]}" -DCMAKE_EXE_LINKER_FLAGS="${sanitize[*]}" \
  >"$tmp/consumer.log" 2>&1 || { cat "$tmp/consumer.log"; fail "configuring the consumer of libquadrel-dev"; }
cmake --build "$tmp/consumer" >>"$tmp/consumer.log" 2>&1 || { cat "$tmp/consumer.log"; fail "building the consumer"; }
counted=$("$tmp/consumer/consumer")
[[ $counted =~ ^cells\ [1-9][0-9]*$ ]] || fail "the consumer printed '$counted'"
flags=$(PKG_CONFIG_PATH=$root/usr/$(cache CMAKE_INSTALL_LIBDIR)/pkgconfig pkg-config --cflags --libs quadrel)
c++ -std=c++20 -O1 "${sanitize[@]}" -o "$tmp/consumer-pc" "$source/tests/install/consumer/main.cpp" $flags ||
  fail "building with libquadrel-dev's pkg-config file"
[[ $("$tmp/consumer-pc") == "$counted" ]] || fail "the pkg-config build counts differently"

if [[ " ${packages[*]} " == *" quadrel "* ]]; then
  root=$(install_alone quadrel)
  depends=$(dpkg-deb -f "$(deb_of quadrel)" Depends)
  [[ $depends == *libqt6widgets6* && $depends == *libgsf-1-* ]] || fail "quadrel depends: '$depends'"
  env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/quadrel" --version | grep -qx "Quadrel $(cache CMAKE_PROJECT_VERSION)" ||
    fail "the packaged quadrel --version"
  grep -qx "Exec=/usr/bin/quadrel" "$root/usr/share/dbus-1/services/Quadrel.Document.service" ||
    fail "the packaged D-Bus service does not start /usr/bin/quadrel"
  desktop=$root/usr/share/applications/quadrel.desktop
  for type in application/x-quadrel-document image/png image/jpeg image/tiff image/bmp; do
    grep -q "^MimeType=.*$type;" "$desktop" || fail "the desktop entry does not open $type"
  done
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$desktop" >"$tmp/desktop.log" 2>&1 || { cat "$tmp/desktop.log"; fail "desktop-file-validate"; }
    if grep -E 'error|warning' "$tmp/desktop.log"; then fail "desktop-file-validate complains"; fi
  fi
  # A comment a file manager can show: words, not an identifier.
  grep -q '<comment>[A-Z][a-z]* [a-z ]*document</comment>' "$root/usr/share/mime/packages/quadrel-ddm.xml" ||
    fail "the MIME type's comment is not readable"
  metainfo=$(ls "$root"/usr/share/metainfo/*.metainfo.xml)
  grep -q '<launchable type="desktop-id">quadrel.desktop</launchable>' "$metainfo" || fail "the metainfo's launchable"
  appstreamcli validate --no-net "$metainfo" >"$tmp/appstream.log" 2>&1 ||
    { cat "$tmp/appstream.log"; fail "appstreamcli validate refuses $metainfo"; }
fi

if [[ " ${packages[*]} " == *" python3-quadrel "* ]]; then
  depends=$(dpkg-deb -f "$(deb_of python3-quadrel)" Depends)
  dpkg-deb --contents "$(deb_of python3-quadrel)" | grep -q '\.pyc$' && fail "python3-quadrel ships .pyc files"
  module=$(grep '/_quadrel\..*so$' "$tmp/python3-quadrel.files")
  # The Python the module was built for: cpython-311 is 3.11, and nothing else.
  [[ $module =~ cpython-3([0-9]+)- ]] || fail "python3-quadrel: the module '$module' names no Python"
  minor=${BASH_REMATCH[1]}
  [[ $depends == *"python3 (>= 3.$minor~)"* && $depends == *"python3 (<< 3.$((minor + 1)))"* &&
     $depends == *python3-numpy* ]] || fail "python3-quadrel depends: '$depends'"
  root=$(install_alone python3-quadrel)
  site=$root/usr/lib/python3/dist-packages
  [[ -n $(find "$site/quadrel" -name '*.pyc') ]] || fail "python3-quadrel compiled nothing on install"
  preload=()
  if [[ $(cache QUADREL_SANITIZE) == ON ]]; then
    preload=(env "LD_PRELOAD=$(c++ -print-file-name=libasan.so):$(c++ -print-file-name=libubsan.so)" ASAN_OPTIONS=detect_leaks=0)
  fi
  (cd "$tmp" && PYTHONPATH=$site "${preload[@]}" "/usr/bin/python3.$minor" -c \
    'import quadrel, numpy as np; a = np.full((32, 32), 200, np.uint8); a[8:20, 8:20] = 10; assert quadrel.analyse(a).cell_count == 1') ||
    fail "the packaged Python package does not analyse"
  dpkg --root="$root" --force-script-chrootless --force-depends -P python3-quadrel >"$tmp/purge.log" 2>&1 ||
    { cat "$tmp/purge.log"; fail "python3-quadrel does not remove"; }
  [[ ! -e $site/quadrel ]] || fail "removing python3-quadrel left $(find "$site/quadrel" | tr '\n' ' ')"
fi
echo "deb_test: ok (${packages[*]} $version)"
