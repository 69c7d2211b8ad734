#!/usr/bin/env bash
# Benchmark: slice Debian's unstripped AArch64 libstdc++ (see bench/common/lib.sh) on the
# CFG engine's road with every output on, and time it beside llvm-objdump -d -l (the
# disassembly with source lines) on the same file. Bound: at most twice the time of
# llvm-objdump -d -l.
#   bench/engine_slice.sh [BUILD_DIR]     (default build/release)
# RUNS (default 5) pairs of runs alternate the two commands, after one untimed warm-up of
# each; the medians and the median of the per-pair ratios are printed, since a shared
# machine's speed drifts between runs. Every timed slice recovers the CFG afresh: its CFG
# folder is empty. One more slice, reading the CFG cache a previous run stored, is timed
# for information.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common/lib.sh
. "$here/bench/common/lib.sh"
build=$(mkdir -p "${1:-build/release}" && cd "${1:-build/release}" && pwd)
runs=${RUNS:-5}
bound=2
bench_programs "$build" corvalent || exit 2
elf=$(libstdcxx_elf "$build") || exit 2
work=$(mktemp -d "${TMPDIR:-/tmp}/corvalent-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "ELF: libstdc++ ($(stat -c %s "$elf") bytes, $(llvm-readelf-16 -s "$elf" | grep -c ' FUNC ') function symbols)"

objdump_run() { llvm-objdump-16 -d -l "$elf" >"$work/objdump.txt"; }
fresh_out() { rm -rf "$work/out" "$work/cfg" && mkdir "$work/out" "$work/cfg"; }
# Every output of the main analysis, on the CFG engine's road. Extra arguments follow.
slice_run() {
  "$build/apps/corvalent" -e "$elf" -l warning --use-angr --cfg-dir "$work/cfg" \
    --elfinfo "$work/out/o.elfinfo.csv" --dump-sym-map "$work/out/o.symmap.csv" --plot "$work/out/o.dot" \
    --slice "$work/out/o.segments.csv" --blocks "$work/out/o.blocks.csv" --dump-asm "$work/out/o.asm" \
    --dump-vars "$work/out/o.vars.csv" "$@" 2>"$work/slice.err"
}

objdump_run
fresh_out
if ! slice_run; then
  echo "the slice failed:" >&2
  tail -n 5 "$work/slice.err" >&2
  exit 2
fi
time_pairs "$runs" "$work/times"
outputs="$(du -sh "$work/out" | cut -f1) in $(find "$work/out" -type f | wc -l) files"
# The CFG cache: stored by one run, read by the next.
fresh_out
slice_run --dump-cfg
cached=$(seconds slice_run)
objdump=$(cut -d' ' -f1 "$work/times" | median)
slice=$(cut -d' ' -f2 "$work/times" | median)
ratio=$(cut -d' ' -f3 "$work/times" | median)
printf 'runs: %d pairs, medians\nllvm-objdump -d -l: %.2f s\ncorvalent (every output): %.2f s\nratio: %.2f\n' \
  "$runs" "$objdump" "$slice" "$ratio"
printf 'corvalent with the CFG cache: %.2f s\n' "$cached"
echo "outputs: $outputs"
holds=$(echo "$ratio <= $bound" | bc -l | sed 's/1/yes/; s/0/no/')
printf 'BENCH|engine slice libstdc++|%.3f s|%.3f s llvm-objdump -d -l|%.2f|ratio <= %s|%s\n' "$slice" "$objdump" \
  "$ratio" "$bound" "$holds"
printf 'BENCH|engine slice libstdc++ cached|%.3f s|%.3f s llvm-objdump -d -l|%.2f|-|-\n' "$cached" "$objdump" \
  "$(echo "$cached / $objdump" | bc -l)"
[ "$holds" = yes ]
