#!/usr/bin/env bash
# Runs every benchmark under bench/ (each bench/*.sh, in name order) on a Release build and
# prints one table of their result lines: benchmark, our time, the reference's time, the
# ratio, the bound and whether it holds. A benchmark joins by adding its script; see
# bench/common/lib.sh for the result line. Exits 1 when a bound does not hold or a
# benchmark could not run.
#   scripts/run-benchmarks.sh [BUILD_DIR]     (default build/release)
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/release}
work=$(mktemp -d "${TMPDIR:-/tmp}/corvalent-benchmarks.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo 'benchmark|ours|reference|ratio|bound|holds' >"$work/table"
status=0
for script in "$here"/bench/*.sh; do
  name=$(basename "$script" .sh)
  echo "== $name" >&2
  bash "$script" "$build" 2>&1 | tee "$work/out" | grep -v '^BENCH|' >&2
  rc=${PIPESTATUS[0]}
  grep '^BENCH|' "$work/out" | cut -d'|' -f2- >>"$work/table"
  # Exit status 1 is a bound that does not hold, already in the table; anything else
  # means the benchmark stopped before all its figures.
  if [ "$rc" -gt 1 ] || { [ "$rc" -ne 0 ] && ! grep -q '^BENCH|' "$work/out"; }; then
    echo "$name|-|-|-|-|could not run (exit $rc)" >>"$work/table"
  fi
  [ "$rc" -eq 0 ] || status=1
done
echo
column -t -s '|' "$work/table"
exit "$status"
