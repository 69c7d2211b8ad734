#!/usr/bin/env bash
# Benchmark: slice a large real Cortex-M4 ELF (all of newlib's libc linked in, see
# bench/common/lib.sh) with every output on, and time it beside llvm-objdump -d on the
# same ELF. Bound: at most twice the time of llvm-objdump -d.
#   bench/slice_newlib.sh [BUILD_DIR]     (default build/release)
# RUNS (default 5) pairs of runs alternate the two commands, after one untimed warm-up of
# each; the medians and the median of the per-pair ratios are printed, since a shared
# machine's speed drifts between runs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common/lib.sh
. "$here/bench/common/lib.sh"
build=$(bench_build_dir "${1:-}")
runs=${RUNS:-5}
bound=2
bench_programs "$build" corvalent
elf=$(newlib_elf "$build")
work=$(mktemp -d "${TMPDIR:-/tmp}/corvalent-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "ELF: $(stat -c %s "$elf") bytes, $(llvm-readelf-16 -s "$elf" | grep -c ' FUNC ') function symbols"

objdump_run() { llvm-objdump-16 -d "$elf" >"$work/objdump.txt"; }
fresh_out() { rm -rf "$work/out" && mkdir "$work/out"; }
slice_run() {
  "$build/apps/corvalent" -e "$elf" -l warning \
    --elfinfo "$work/out/o.elfinfo.csv" --dump-sym-map "$work/out/o.symmap.csv" --plot "$work/out/o.dot" \
    --slice "$work/out/o.segments.csv" --blocks "$work/out/o.blocks.csv" --dump-asm "$work/out/o.asm"
}

objdump_run
fresh_out
slice_run
time_pairs "$runs" "$work/times"
objdump=$(cut -d' ' -f1 "$work/times" | median)
slice=$(cut -d' ' -f2 "$work/times" | median)
ratio=$(cut -d' ' -f3 "$work/times" | median)
printf 'runs: %d pairs, medians\nllvm-objdump -d: %.2f s\ncorvalent (every output): %.2f s\nratio: %.2f\n' "$runs" \
  "$objdump" "$slice" "$ratio"
echo "outputs: $(du -sh "$work/out" | cut -f1) in $(ls "$work/out" | wc -l) files"
bench_result "slice newlib" "$slice" "$objdump" "llvm-objdump -d" "$ratio" "$bound"
