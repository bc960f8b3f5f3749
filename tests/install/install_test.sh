#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# cmake --install into a temporary prefix: the files are there, the installed tool runs, and a project of
# someone else's builds against the library through find_package(Quadrel) and through pkg-config.
set -euo pipefail
build=$1 source=$2 generator=${3:-Ninja}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"

fail() { echo "install_test: $*" >&2; exit 1; }
# A sanitizer build installs an instrumented library: whoever builds against it, and Python loading it, needs
# the sanitizers' runtimes too.
sanitize=() preload=()
if grep -q '^QUADREL_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  sanitize=(-fsanitize=address,undefined)
  preload=(env "LD_PRELOAD=$(c++ -print-file-name=libasan.so):$(c++ -print-file-name=libubsan.so)" ASAN_OPTIONS=detect_leaks=0)
fi
expect=(
  bin/quadrel-cli
  share/man/man1/quadrel-cli.1.gz
  share/bash-completion/completions/quadrel-cli
  include/quadrel/document/quadrel_doc.h
  include/quadrel/core/features.h
  include/quadrel/persistence/table_writer.h
  include/quadrel/resources/sample_image.h
  lib/cmake/Quadrel/QuadrelConfig.cmake
  lib/cmake/Quadrel/QuadrelConfigVersion.cmake
  lib/cmake/Quadrel/QuadrelTargets.cmake
  lib/pkgconfig/quadrel.pc
)
if grep -q '^QUADREL_BUILD_GUI:BOOL=ON' "$build/CMakeCache.txt"; then
  expect+=(bin/quadrel share/man/man1/quadrel.1.gz share/applications/quadrel.desktop share/icons/hicolor/256x256/apps/quadrel.png
           share/mime/packages/quadrel-ddm.xml share/dbus-1/services/Quadrel.Document.service)
fi
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
for f in "${expect[@]}"; do
  f=${f/#lib\//$libdir/}
  [[ -e $prefix/$f ]] || fail "missing $f"
done
[[ -e $prefix/$libdir/libquadrel_core.a ]] || fail "missing libquadrel_core.a"
# The library is Qt-free: no installed header may pull Qt in.
if grep -rlE '#include <Q[A-Za-z]+>|Q_OBJECT' "$prefix/include/quadrel"; then fail "a Qt header is installed"; fi
# The headers sit under include/quadrel/ alone and include each other as <quadrel/...>: a consumer has no
# folder with a generic name (core/, platform/) on its path.
[[ $(ls "$prefix/include") == quadrel ]] || fail "include/ holds more than quadrel/: $(ls "$prefix/include" | tr '\n' ' ')"
if grep -rnE '#[[:space:]]*include[[:space:]]*"' "$prefix/include/quadrel"; then fail "an installed header includes by a quoted path"; fi
# Internal headers stay out: the dialogs, the undo stack, the codecs' insides.
for internal in dialogs/setup_dialogs.h document/undo_stack.h platform/codec_tiff_detail.h core/parallel.h; do
  [[ ! -e $prefix/include/quadrel/$internal ]] || fail "the internal header $internal is installed"
done
# Every installed header compiles on its own, with only the include path the package gives.
deps_cflags=$(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --cflags quadrel)
headers=0
while IFS= read -r header; do
  echo "#include <${header#"$prefix/include/"}>" >"$tmp/alone.cpp"
  c++ -std=c++20 -fsyntax-only -Wall -Wextra $deps_cflags "$tmp/alone.cpp" 2>"$tmp/alone.log" ||
    { cat "$tmp/alone.log"; fail "${header#"$prefix/include/"} does not compile on its own"; }
  headers=$((headers + 1))
done < <(find "$prefix/include/quadrel" -name '*.h' | sort)
[[ $headers -gt 0 ]] || fail "no header installed"
if [[ -e $prefix/share/dbus-1/services/Quadrel.Document.service ]]; then
  grep -qx "Exec=$prefix/bin/quadrel" "$prefix/share/dbus-1/services/Quadrel.Document.service" ||
    fail "the D-Bus service does not start the installed program"
fi
"$prefix/bin/quadrel-cli" --version | grep -qx "quadrel-cli $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")" ||
  fail "the installed quadrel-cli --version"
zcat "$prefix/share/man/man1/quadrel-cli.1.gz" | sed -n 1p | grep -q "^.TH QUADREL\\\\-CLI 1" || fail "the man page of quadrel-cli"
# The Python package, where Debian's Python looks under a prefix other than its own (as /usr/local)
if grep -q '^QUADREL_BUILD_PYTHON:BOOL=ON' "$build/CMakeCache.txt"; then
  site=$prefix/$(/usr/bin/python3 -c 'import sys; print("lib/python%d.%d/dist-packages" % sys.version_info[:2])')
  [[ -e $site/quadrel/__init__.py && -e $site/quadrel/py.typed ]] || fail "missing the Python package in $site"
  PYTHONPATH=$site "${preload[@]}" /usr/bin/python3 -c \
    'import quadrel, numpy as np; a = np.full((32, 32), 200, np.uint8); a[8:20, 8:20] = 10; assert quadrel.analyse(a).cell_count == 1' ||
    fail "the installed Python package does not analyse"
fi

# find_package(Quadrel) from a prefix of its own
cmake -S "$source/tests/install/consumer" -B "$tmp/consumer" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="${sanitize[*]}" -DCMAKE_EXE_LINKER_FLAGS="${sanitize[*]}" \
  >"$tmp/consumer.log" 2>&1 || { cat "$tmp/consumer.log"; fail "configuring the consumer"; }
cmake --build "$tmp/consumer" >>"$tmp/consumer.log" 2>&1 || { cat "$tmp/consumer.log"; fail "building the consumer"; }
out=$("$tmp/consumer/consumer")
[[ $out =~ ^cells\ [1-9][0-9]*$ ]] || fail "the consumer printed '$out'"

# libgsf, loaded at run time to read and write documents, is named by both: a soname the loader finds.
gsf=$(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --variable=gsf_library quadrel)
[[ $gsf == libgsf-1.so.* ]] || fail "quadrel.pc names no libgsf: '$gsf'"
/sbin/ldconfig -p | grep -q "^[[:space:]]*$gsf " || fail "$gsf, named by quadrel.pc, is not where the loader looks"
grep -q "set(Quadrel_GSF_LIBRARY \"$gsf\")" "$prefix/$libdir/cmake/Quadrel/QuadrelConfig.cmake" ||
  fail "QuadrelConfig.cmake does not name $gsf"

# pkg-config: the same program with the compiler alone
flags=$(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --cflags --libs quadrel)
c++ -std=c++20 -O1 "${sanitize[@]}" -o "$tmp/consumer-pc" "$source/tests/install/consumer/main.cpp" $flags ||
  fail "building with pkg-config"
[[ $("$tmp/consumer-pc") == "$out" ]] || fail "the pkg-config build counts differently"
echo "install_test: ok ($out; $headers headers, each compiling alone)"
