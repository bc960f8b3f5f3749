#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# lintian on the packages deb_test.sh made: no error (warnings are printed). Skipped (77) without lintian.
set -euo pipefail
debs=$1
if ! command -v lintian >/dev/null; then
  echo "lintian_test: lintian is not installed (scripts/deps.sh installs it): the packages are not checked"
  exit 77
fi
shopt -s nullglob
packages=("$debs"/*.deb)
[[ ${#packages[@]} -gt 0 ]] || { echo "lintian_test: no packages in $debs" >&2; exit 1; }
# --no-cfg: the machine's lintian profile does not change the verdict; root is fine in a test.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
lintian --no-cfg --fail-on error "${packages[@]}" >"$log" 2>&1 || status=$?
grep -v 'running with root privileges' "$log" || true
if [[ $status -ne 0 ]]; then
  echo "lintian_test: lintian finds errors (status $status)" >&2
  exit 1
fi
echo "lintian_test: ok (${#packages[@]} packages, $(grep -c '^E:' "$log" || true) errors, $(grep -c '^W:' "$log" || true) warnings)"
