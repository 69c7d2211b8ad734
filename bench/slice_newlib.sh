#!/usr/bin/env bash
# Benchmark: slice a large real Cortex-M4 ELF (all of newlib's libc linked in) with every
# output on, and time it beside llvm-objdump -d on the same ELF.
#   bench/slice_newlib.sh [BUILD_DIR]     (default build/release)
# RUNS (default 5) pairs of runs alternate the two commands, after one untimed warm-up of
# each; the medians and the median of the per-pair ratios are printed, since a shared
# machine's speed drifts between runs.
set -euo pipefail
build=${1:-build/release}
runs=${RUNS:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/corvalent-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

libc=$(arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 -print-file-name=libc.a)
cat >"$work/main.c" <<'C'
int main(void) { return 0; }
C
arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 -g -O2 --specs=nosys.specs \
  "$work/main.c" -Wl,--whole-archive "$libc" -Wl,--no-whole-archive -Wl,--allow-multiple-definition -Wl,--unresolved-symbols=ignore-all \
  -o "$work/newlib.elf"
echo "ELF: $(stat -c %s "$work/newlib.elf") bytes, $(llvm-readelf-16 -s "$work/newlib.elf" | grep -c ' FUNC ') function symbols"

objdump_run() { llvm-objdump-16 -d "$work/newlib.elf" >"$work/objdump.txt"; }
fresh_out() { rm -rf "$work/out" && mkdir "$work/out"; }
slice_run() {
  "$build/apps/corvalent" -e "$work/newlib.elf" -l warning \
    --elfinfo "$work/out/o.elfinfo.csv" --dump-sym-map "$work/out/o.symmap.csv" --plot "$work/out/o.dot" \
    --slice "$work/out/o.segments.csv" --blocks "$work/out/o.blocks.csv" --dump-asm "$work/out/o.asm"
}
seconds() {  # seconds a command takes
  local t0 t1
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

objdump_run
fresh_out
slice_run
: >"$work/times"
for _ in $(seq "$runs"); do
  o=$(seconds objdump_run)
  fresh_out
  s=$(seconds slice_run)
  echo "$o $s $(echo "$s / $o" | bc -l)" >>"$work/times"
done
printf 'runs: %d pairs, medians\nllvm-objdump -d: %.2f s\ncorvalent (every output): %.2f s\nratio: %.2f\n' "$runs" \
  "$(cut -d' ' -f1 "$work/times" | median)" "$(cut -d' ' -f2 "$work/times" | median)" \
  "$(cut -d' ' -f3 "$work/times" | median)"
echo "outputs: $(du -sh "$work/out" | cut -f1) in $(ls "$work/out" | wc -l) files"
