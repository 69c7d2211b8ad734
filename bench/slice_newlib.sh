#!/usr/bin/env bash
# Benchmark: slice a large real Cortex-M4 ELF (all of newlib's libc linked in) with every
# output on, and time it beside llvm-objdump -d on the same ELF.
#   bench/slice_newlib.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
build=${1:-build/release}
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

now() { date +%s.%N; }
t0=$(now)
llvm-objdump-16 -d "$work/newlib.elf" >"$work/objdump.txt"
t1=$(now)
"$build/apps/corvalent" -e "$work/newlib.elf" -l warning \
  --elfinfo "$work/o.elfinfo.csv" --dump-sym-map "$work/o.symmap.csv" --plot "$work/o.dot" \
  --slice "$work/o.segments.csv" --blocks "$work/o.blocks.csv" --dump-asm "$work/o.asm"
t2=$(now)
objdump_s=$(echo "$t1 - $t0" | bc)
slice_s=$(echo "$t2 - $t1" | bc)
printf 'llvm-objdump -d: %.2f s\ncorvalent (every output): %.2f s\nratio: %.2f\n' \
  "$objdump_s" "$slice_s" "$(echo "$slice_s / $objdump_s" | bc -l)"
