#!/usr/bin/env bash
# Benchmark: CFG recovery (complete scan on) of Debian's unstripped AArch64 libstdc++ (see
# bench/common/lib.sh), beside llvm-objdump -d on the same file and beside a plain capstone
# sweep of its code. Bound: recovery takes at most 1.5 times llvm-objdump -d.
#   bench/cfg.sh [BUILD_DIR]     (default build/release; RUNS pairs, default 5)
# The pairs alternate the two programs after one untimed warm-up of each; the medians and
# the median of the per-pair ratios are printed, since a shared machine's speed drifts.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common/lib.sh
. "$here/bench/common/lib.sh"
build=$(mkdir -p "${1:-build/release}" && cd "${1:-build/release}" && pwd)
runs=${RUNS:-5}
bound=1.5
bench_programs "$build" cfg-bench
elf=$(libstdcxx_elf "$build")
work=$(mktemp -d "${TMPDIR:-/tmp}/corvalent-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "ELF: libstdc++ ($(stat -c %s "$elf") bytes)"

seconds() {  # seconds a command takes, its output discarded
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

"$build/bench/cfg-bench" "$elf" >/dev/null 2>&1
llvm-objdump-16 -d "$elf" >/dev/null
: >"$work/times"
for _ in $(seq "$runs"); do
  o=$(seconds llvm-objdump-16 -d "$elf")
  out=$("$build/bench/cfg-bench" "$elf" 2>/dev/null)
  r=$(echo "$out" | sed -n 's/^cfg recovery: \([0-9.]*\) s.*/\1/p')
  s=$(echo "$out" | sed -n 's/^capstone sweep: \([0-9.]*\) s.*/\1/p')
  echo "$o $r $s $(echo "$r / $o" | bc -l)" >>"$work/times"
done
"$build/bench/cfg-bench" "$elf" 2>/dev/null | sed 's/^/last run: /'
objdump=$(cut -d' ' -f1 "$work/times" | median)
recovery=$(cut -d' ' -f2 "$work/times" | median)
sweep=$(cut -d' ' -f3 "$work/times" | median)
ratio=$(cut -d' ' -f4 "$work/times" | median)
printf 'runs: %d pairs, medians\nllvm-objdump -d: %.3f s\ncapstone sweep: %.3f s\ncfg recovery: %.3f s\nratio: %.2f\n' \
  "$runs" "$objdump" "$sweep" "$recovery" "$ratio"
holds=$(echo "$ratio <= $bound" | bc -l | sed 's/1/yes/; s/0/no/')
printf 'BENCH|cfg libstdc++|%.3f s|%.3f s llvm-objdump -d|%.2f|ratio <= %s|%s\n' "$recovery" "$objdump" "$ratio" "$bound" "$holds"
printf 'BENCH|cfg libstdc++ sweep|%.3f s|%.3f s capstone sweep|%.2f|-|-\n' "$recovery" "$sweep" "$(echo "$recovery / $sweep" | bc -l)"
[ "$holds" = yes ]
