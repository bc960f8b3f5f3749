#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds every libFuzzer target with clang (AddressSanitizer, UndefinedBehaviorSanitizer) and runs each for
# SECONDS (default 600) on a copy of its seeds. Findings land in $QUADREL_FUZZ_DIR/TARGET/ (crash-* files);
# the exit status is non-zero when any target found something. Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
build=${QUADREL_FUZZ_BUILD_DIR:-$root/build-fuzz}
work=${QUADREL_FUZZ_DIR:-$root/fuzz-runs}
bash "$root/scripts/deps.sh"
dpkg-query -W -f='${Status}' clang 2>/dev/null | grep -q "install ok installed" ||
  ${SUDO:-$( [[ $(id -u) -eq 0 ]] || echo sudo )} apt-get install -y -qq clang >/dev/null
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DQUADREL_FUZZ=ON -DQUADREL_BUILD_GUI=OFF \
    -DQUADREL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  mapfile -t targets < <(sed -n 's/^quadrel_add_fuzzer(\([a-z_]*\) .*/\1/p' "$root"/tests/fuzz/*.cmake)
fi
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]/%/_fuzzer}" >/dev/null
export LSAN_OPTIONS="suppressions=$root/tests/fuzz/lsan.supp:print_suppressions=0"
status=0
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus"
  cp -n "$root/tests/fuzz/seeds/$t/"* "$work/$t/corpus/" 2>/dev/null || true
  echo "== $t: $seconds s"
  # libgsf and GLib are built without frame pointers: the fast unwinder stops in g_malloc and the
  # suppressions of libgsf's own leaks (lsan.supp) would never see the libgsf frames they name.
  asan_options=""
  [[ $t == compound_file ]] && asan_options="fast_unwind_on_malloc=0"
  if ! (cd "$work/$t" && ASAN_OPTIONS="$asan_options" "$build/tests/fuzz/${t}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 corpus > run.log 2>&1); then
    echo "   found something: see $work/$t/run.log"
    status=1
  fi
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$work/$t/run.log" | sed 's/^/   /'
done
exit $status
