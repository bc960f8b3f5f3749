#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The cost of native depth: quadrel-cli measure --features all on an 8192 x 8192 synthetic cell picture
# stored as a 12-bit camera frame in a 16-bit TIFF and as the same picture in an 8-bit TIFF, run side by
# side. Prints each run, the time ratio 16-bit / 8-bit and the peak memory in bytes per pixel.
# Usage: bench/deep_vs_8bit.sh [RUNS] [SIZE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
size=${2:-8192}
build=${QUADREL_BUILD_DIR:-$root/build}
bash "$root/scripts/deps.sh"
dpkg-query -W -f='${Status}' time 2>/dev/null | grep -q "install ok installed" ||
  ${SUDO:-$( [[ $(id -u) -eq 0 ]] || echo sudo )} apt-get install -y -qq time >/dev/null
cmake --build "$build" --target quadrel-cli make_deep_tiff >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tools/make_deep_tiff" "$size" "$work/deep16.tif" "$work/plain8.tif"
pixels=$((size * size))
for i in $(seq "$runs"); do
  for kind in plain8 deep16; do
    /usr/bin/time -f "%M %e" -o "$work/$kind.time" "$build/cli/quadrel-cli" measure --features all --timings \
      "$work/$kind.tif" > "$work/$kind.csv" 2> "$work/$kind.out"
  done
  read -r rss8 wall8 < "$work/plain8.time"
  read -r rss16 wall16 < "$work/deep16.time"
  echo "run $i: 8-bit  $(cat "$work/plain8.out") rss=${rss8}kB wall=${wall8}s"
  echo "run $i: 16-bit $(cat "$work/deep16.out") rss=${rss16}kB wall=${wall16}s"
  awk -v a="$wall16" -v b="$wall8" -v m16="$rss16" -v m8="$rss8" -v n="$pixels" \
    'BEGIN { printf "run %d: time 16-bit / 8-bit %.2f, peak memory %.2f (16-bit) and %.2f (8-bit) bytes per pixel\n", '"$i"', a / b, m16 * 1024 / n, m8 * 1024 / n }'
done
