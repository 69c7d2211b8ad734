#!/usr/bin/env bash
# Time of the stack report from a listing alone (brenna-cli hollenby --asm-path) on a chain of
# functions that each call the next: the work must grow with the listing, not with its
# square. N (default 100000) Cortex-M functions, each a push, a call of the next and a pop;
# RUNS (default 3) runs, median. Bound: 2 s for the chain, and the chain of N costs at most
# 15 times the chain of N/10 (a square would make it 100).
#   bench/stack_chain.sh [BUILD_DIR]     (default build/release)
# Exits 0 when the bounds hold, 1 when not, 2 when it could not run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common/lib.sh
. "$here/bench/common/lib.sh"
build=$(bench_build_dir "${1:-}")
runs=${RUNS:-3}
n=${N:-100000}
bench_programs "$build" brenna-cli || exit 2
cli=$build/apps/brenna-cli

work=$(mktemp -d "${TMPDIR:-/tmp}/corvalent-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# chain COUNT FILE: the listing of COUNT functions f0 .. f<COUNT-1>, f<i> calling f<i+1>.
chain() {
  awk -v n="$1" 'BEGIN {
    for (i = 0; i < n; i++) {
      a = 32768 + i * 8
      printf "%08x <f%d>:\n    %x:\tpush {r7, lr}\n", a, i, a
      if (i + 1 < n) printf "    %x:\tbl 0x%x <f%d>\n", a + 2, a + 8, i + 1
      printf "    %x:\tpop {r7, pc}\n", a + 6
    }
  }' >"$2"
}

# median_seconds FILE: the median time of RUNS reports of the listing FILE.
report_once() { "$cli" -l error hollenby --asm-path "$1" --architecture cortexm --entry-functions f0 >/dev/null; }
median_seconds() {
  local i
  for i in $(seq "$runs"); do seconds report_once "$1"; done | median
}

chain "$n" "$work/chain.asm"
chain $((n / 10)) "$work/tenth.asm"
# The report itself: the whole chain is the worst case of f0.
depth=$("$cli" -l error hollenby --asm-path "$work/chain.asm" --architecture cortexm --entry-functions f0 |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["stack_analysis"]["f0"]["worst_case_depth"])')
if [ "$depth" != $((8 * n)) ]; then
  echo "the chain of $n functions gave a depth of $depth bytes, not $((8 * n))" >&2
  exit 2
fi
full=$(median_seconds "$work/chain.asm")
tenth=$(median_seconds "$work/tenth.asm")
ratio=$(echo "$full / $tenth" | bc -l)
printf 'chain of %d functions (%d bytes of listing): %.3f s; of %d: %.3f s; ratio %.1f\n' "$n" \
  "$(stat -c %s "$work/chain.asm")" "$full" $((n / 10)) "$tenth" "$ratio"
status=0
holds=$(echo "$full <= 2.0" | bc -l | sed 's/1/yes/; s/0/no/')
printf 'BENCH|stack chain %d|%.3f s|2 s bound|-|<= 2 s|%s\n' "$n" "$full" "$holds"
[ "$holds" = yes ] || status=1
bench_result "stack chain growth" "$full" "$tenth" "for N/10" "$ratio" 15 || status=1
exit "$status"
