#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The decoders' fast paths against the readers they replace (build/bench/decode_bench, paired runs, medians):
# the 4096 x 4096 benchmark picture of make_big.py as PNG, as JPEG (quality 90) and as an 8-bit RGB Deflate
# TIFF, and the 16-bit 8192 x 8192 pictures of make_deep_tiffs.py (tiled Deflate, Deflate strips with the
# predictor, LZW strips), each on 1 and 2 threads; then quadrel-cli measure --features all --timings on the
# tiled Deflate picture with QUADREL_THREADS=1 and 2 (decode stage, analysis, peak memory). The decoders are
# timed twice: wall time, and the processor time of the decoding thread (steadier on a busy machine).
# Usage: bench/decode.sh [RUNS] [SIZE] [DEEP_SIZE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-10}
size=${2:-4096}
deep=${3:-8192}
build=${QUADREL_BUILD_DIR:-$root/build}
bash "$root/scripts/deps.sh"
missing=""
for p in python3-numpy python3-pil python3-tifffile time; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [[ -n "$missing" ]]; then
  ${SUDO:-$( [[ $(id -u) -eq 0 ]] || echo sudo )} apt-get install -y -qq $missing >/dev/null
fi
[[ -f "$build/build.ninja" || -f "$build/Makefile" ]] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target decode_bench quadrel-cli >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$root/bench/make_big.py" "$size" "$work/big.png"
/usr/bin/python3 - "$work" <<'PY'
import sys
import numpy as np
import tifffile
from PIL import Image
work = sys.argv[1]
picture = Image.open(f"{work}/big.png")
picture.save(f"{work}/big.jpg", quality=90)
tifffile.imwrite(f"{work}/big_rgb_deflate.tif", np.asarray(picture), compression="zlib", rowsperstrip=16,
                 photometric="rgb")
PY
/usr/bin/python3 "$root/bench/make_deep_tiffs.py" "$deep" "$work/deep"
files=("$work/big.png" "$work/big.jpg" "$work/big_rgb_deflate.tif" "$work/deep_tiled_deflate.tif"
  "$work/deep_strips_deflate.tif" "$work/deep_strips_lzw.tif")
"$build/bench/decode_bench" --runs "$runs" --threads 1,2 "${files[@]}"
echo
"$build/bench/decode_bench" --runs "$runs" --threads 1,2 --cpu "${files[@]}"
echo
pixels=$((deep * deep))
for i in $(seq "$runs"); do
  for t in 1 2; do
    QUADREL_THREADS=$t /usr/bin/time -f "%M %e" -o "$work/t$t.time" "$build/cli/quadrel-cli" measure --features all \
      --timings "$work/deep_tiled_deflate.tif" > "$work/t$t.csv" 2> "$work/t$t.out"
  done
  cmp -s "$work/t1.csv" "$work/t2.csv" || { echo "the tables of 1 and 2 threads differ"; exit 1; }
  read -r rss1 wall1 < "$work/t1.time"
  read -r rss2 wall2 < "$work/t2.time"
  echo "run $i: 1 thread  $(cat "$work/t1.out") rss=${rss1}kB wall=${wall1}s"
  echo "run $i: 2 threads $(cat "$work/t2.out") rss=${rss2}kB wall=${wall2}s"
  awk -v a="$wall1" -v b="$wall2" -v m="$rss2" -v n="$pixels" \
    'BEGIN { printf "run %d: 1 thread / 2 threads %.2f, peak memory %.2f bytes per pixel\n", '"$i"', a / b, m * 1024 / n }'
done
