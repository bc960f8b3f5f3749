#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Side by side in one run: quadrel-cli and the OpenCV reference pipeline on the same 4096 x 4096 synthetic
# picture (about 3 700 cells), both from this repository (bench/make_big.py, bench/opencv_pipeline.py).
# Every run times, one after the other on the same picture:
#   - the OpenCV pipeline (its phases: decode, threshold, labelling with statistics, contours and shapes),
#   - quadrel-cli measure --features all with QUADREL_THREADS=1 and with QUADREL_THREADS=2 (its stages:
#     decode, labelling, features),
#   - quadrel-cli save of the same picture (2 threads) and its writing stage,
# with the peak resident memory of each process, and prints the ratios.
# Usage: bench/compare_opencv.sh [RUNS] [SIZE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
size=${2:-4096}
build=${QUADREL_BUILD_DIR:-$root/build}
bash "$root/scripts/deps.sh"
missing=""
for p in python3-opencv python3-numpy python3-pil time; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [[ -n "$missing" ]]; then
  ${SUDO:-$( [[ $(id -u) -eq 0 ]] || echo sudo )} apt-get install -y -qq $missing >/dev/null
fi
[[ -f "$build/build.ninja" || -f "$build/Makefile" ]] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target quadrel-cli >/dev/null
cli="$build/cli/quadrel-cli"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$root/bench/make_big.py" "$size" "$work/big.png"
pixels=$((size * size))

# field NAME FILE: the number after NAME= on the file's first line that has it.
field() { grep -o "[ :]$1=[0-9.]*" "$2" | head -n 1 | sed 's/.*=//'; }

for i in $(seq "$runs"); do
  /usr/bin/time -f "%M %e" -o "$work/cv.time" /usr/bin/python3 "$root/bench/opencv_pipeline.py" "$work/big.png" > "$work/cv.out"
  for t in 1 2; do
    QUADREL_THREADS=$t /usr/bin/time -f "%M %e" -o "$work/q$t.time" "$cli" measure --features all --timings \
      "$work/big.png" > "$work/q$t.csv" 2> "$work/q$t.out"
  done
  cmp -s "$work/q1.csv" "$work/q2.csv" || { echo "the tables of 1 and 2 threads differ" >&2; exit 1; }
  QUADREL_THREADS=2 /usr/bin/time -f "%M %e" -o "$work/s.time" "$cli" save --timings "$work/big.png" "$work/big.ddm" \
    2> "$work/s.out"
  read -r cv_rss cv_wall < "$work/cv.time"
  read -r q1_rss q1_wall < "$work/q1.time"
  read -r q2_rss q2_wall < "$work/q2.time"
  read -r s_rss s_wall < "$work/s.time"
  echo "run $i"
  echo "  opencv:     $(cat "$work/cv.out") peak=${cv_rss}kB wall=${cv_wall}s"
  for t in 1 2; do
    echo "  quadrel $t:  $(sed 's/^[^:]*: //' "$work/q$t.out") peak=$(cut -d' ' -f1 "$work/q$t.time")kB wall=$(cut -d' ' -f2 "$work/q$t.time")s"
  done
  echo "  save:       $(grep -o 'save=[0-9.]*s' "$work/s.out") peak=${s_rss}kB wall=${s_wall}s ($(stat -c %s "$work/big.ddm") bytes)"
  awk -v cvt="$(field total "$work/cv.out")" -v cvd="$(field decode "$work/cv.out")" \
      -v cvl="$(field label+stats "$work/cv.out")" -v cvc="$(field contours+shape "$work/cv.out")" \
      -v cvth="$(field threshold "$work/cv.out")" \
      -v q2t="$(field total "$work/q2.out")" -v q2d="$(field decode "$work/q2.out")" \
      -v q1a="$(field analysis "$work/q1.out")" -v q2a="$(field analysis "$work/q2.out")" \
      -v q2w="$q2_wall" -v cvw="$cv_wall" -v sw="$s_wall" -v q2m="$q2_rss" -v cvm="$cv_rss" -v px="$pixels" -v run="$i" \
    'BEGIN {
       printf "  ratios: end to end (quadrel, 2 threads / opencv) %.2f as processes, %.2f as timed inside; decode %.2f; analysis after decoding / opencv threshold+labelling+contours %.2f\n", q2w / cvw, q2t / cvt, q2d / cvd, q2a / (cvth + cvl + cvc)
       printf "          analysis 2 threads / 1 thread %.2f; save / measure (process, 2 threads) %.2f; peak memory %.2f (%.2f bytes per pixel)\n", q2a / q1a, sw / q2w, q2m / cvm, q2m * 1024 / px
     }'
done
