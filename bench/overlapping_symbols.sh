#!/usr/bin/env bash
# Benchmark: symbols whose claims overlap cost no more than the code they cover. The
# Cortex-M4 firmware (newlib) is sliced on its default road (the disassembly) with the
# blocks table and the symbol map, beside the same firmware with 2,000 more function
# symbols that each run from a point in .text to its end (a 20-byte symbol each, easy to
# make by accident or on purpose). Each byte is decoded once whatever the symbols claim, so
# the second slice stays within 2x the time and the peak memory of the first.
#   bench/overlapping_symbols.sh [BUILD_DIR]     (default build/release)
# RUNS (default 5) pairs alternate the two slices after one untimed warm-up of each; the
# figures are the medians of the per-pair ratios. SYMBOLS (default 2000) sets the count.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common/lib.sh
. "$here/bench/common/lib.sh"
build=$(bench_build_dir "${1:-}")
runs=${RUNS:-5}
symbols=${SYMBOLS:-2000}
bench_programs "$build" corvalent || exit 2
corvalent=$build/apps/corvalent
newlib=$(newlib_elf "$build") || exit 2
work=$(mktemp -d "${TMPDIR:-/tmp}/corvalent-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "load: $(uptime | sed 's/.*load average: //')"

# The firmware with N more STT_FUNC symbols: the i-th starts 64 * i bytes into .text
# (wrapping) and is sized to run to the end of .text. The symbol and string tables are
# appended to the file and their section headers pointed at the new copies.
python3 - "$newlib" "$symbols" "$work/overlapping.elf" <<'EOF'
import struct, sys
src, n, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
d = bytearray(open(src, 'rb').read())
assert d[4] == 1 and d[5] == 1, 'a 32-bit little-endian ELF'
shoff, = struct.unpack_from('<I', d, 32)
shentsize, shnum, shstrndx = struct.unpack_from('<HHH', d, 46)
secs = [struct.unpack_from('<10I', d, shoff + i * shentsize) for i in range(shnum)]
def name(s):
    at = secs[shstrndx][4] + s[0]
    return d[at:d.index(b'\0', at)].decode()
symtab = next(i for i, s in enumerate(secs) if s[1] == 2)
strtab = secs[symtab][6]
text = next(i for i, s in enumerate(secs) if name(s) == '.text')
t_addr, t_size = secs[text][3], secs[text][5]
syms = bytearray(d[secs[symtab][4]:secs[symtab][4] + secs[symtab][5]])
strs = bytearray(d[secs[strtab][4]:secs[strtab][4] + secs[strtab][5]])
for i in range(n):
    off = (i * 64) % (t_size - 64)
    at = len(strs)
    strs += b'overlap_%d\0' % i
    syms += struct.pack('<IIIBBH', at, (t_addr + off) | 1, t_size - off, 0x12, 0, text)
o_sym = len(d); d += syms
o_str = len(d); d += strs
struct.pack_into('<II', d, shoff + symtab * shentsize + 16, o_sym, len(syms))
struct.pack_into('<II', d, shoff + strtab * shentsize + 16, o_str, len(strs))
open(out, 'wb').write(d)
EOF

# slice ELF: the blocks table and the symbol map into a fresh folder, peak memory to $work/mem.
slice() {
  rm -rf "$work/out" "$work/cache" && mkdir "$work/out" "$work/cache"
  CORVALENT_CACHE_DIR=$work/cache /usr/bin/time -f %M -o "$work/mem" "$corvalent" -e "$1" -l warning \
    --blocks "$work/out/o.blocks.csv" --dump-sym-map "$work/out/o.symmap.csv" >/dev/null 2>"$work/stderr" || {
    echo "failed: corvalent -e $1" >&2
    tail -n 5 "$work/stderr" >&2
    exit 2
  }
}
# measure ELF FILE: appends "seconds peak_kb" of one slice of ELF to FILE.
measure() {
  local t0 t1
  t0=$(date +%s.%N)
  slice "$1"
  t1=$(date +%s.%N)
  echo "$(echo "$t1 - $t0" | bc -l) $(tail -n 1 "$work/mem")" >>"$2"
}

slice "$newlib" && slice "$work/overlapping.elf"  # warm-up
: >"$work/plain" && : >"$work/overlapping"
for _ in $(seq "$runs"); do
  measure "$newlib" "$work/plain"
  measure "$work/overlapping.elf" "$work/overlapping"
done
paste -d' ' "$work/plain" "$work/overlapping" >"$work/pairs"
tr=$(awk '{ print $3 / $1 }' "$work/pairs" | median)
mr=$(awk '{ print $4 / $2 }' "$work/pairs" | median)
pt=$(cut -d' ' -f1 "$work/pairs" | median)
pm=$(cut -d' ' -f2 "$work/pairs" | median)
ot=$(cut -d' ' -f3 "$work/pairs" | median)
om=$(cut -d' ' -f4 "$work/pairs" | median)
printf 'newlib with %d overlapping symbols: %.2f s, %d MB vs %.2f s, %d MB without; ratios %.2f time, %.2f memory\n' \
  "$symbols" "$ot" $((om / 1024)) "$pt" $((pm / 1024)) "$tr" "$mr"
status=0
bench_result "overlapping symbols time" "$ot" "$pt" "without them" "$tr" 2 || status=1
mholds=$(echo "$mr <= 2" | bc -l | sed 's/1/yes/; s/0/no/')
printf 'BENCH|overlapping symbols memory|%d MB|%d MB without them|%.2f|ratio <= 2|%s\n' $((om / 1024)) $((pm / 1024)) \
  "$mr" "$mholds"
[ "$mholds" = yes ] || status=1
exit "$status"
