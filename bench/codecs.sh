#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The codec choices, measured: libpng against libspng decoding the 4096 x 4096 benchmark picture, and the
# Deflate level of a document's image and mask items (time and size against zlib's level 6, which libtiff
# used before). Installs libspng-dev for the comparison only; the program itself does not use it.
# Usage: bench/codecs.sh [RUNS] [SIZE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
size=${2:-4096}
build=${QUADREL_BUILD_DIR:-$root/build}
bash "$root/scripts/deps.sh"
missing=""
for p in libspng-dev python3-numpy python3-pil python3-olefile g++; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [[ -n "$missing" ]]; then
  ${SUDO:-$( [[ $(id -u) -eq 0 ]] || echo sudo )} apt-get install -y -qq $missing >/dev/null
fi
[[ -f "$build/build.ninja" || -f "$build/Makefile" ]] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target quadrel-cli >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -O2 -std=c++20 "$root/bench/codec_bench.cpp" -o "$work/codec_bench" -lpng -lspng -ltiff -ldeflate -lz
/usr/bin/python3 "$root/bench/make_big.py" "$size" "$work/big.png"
"$work/codec_bench" png "$work/big.png" "$runs"
echo
# The items as this build writes them; their strips are compressed again at every level.
"$build/cli/quadrel-cli" save "$work/big.png" "$work/big.ddm"
/usr/bin/python3 - "$work" <<'PY'
import sys, olefile
work = sys.argv[1]
doc = olefile.OleFileIO(f"{work}/big.ddm")
for item, name in (("__IMAGE__", "image.tif"), ("__MASK__", "mask.tif")):
    with open(f"{work}/{name}", "wb") as out:
        out.write(doc.openstream(item).read())
PY
"$work/codec_bench" deflate "$work/image.tif" "$work/mask.tif"
