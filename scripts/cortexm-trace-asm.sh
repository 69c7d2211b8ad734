#!/usr/bin/env bash
# Checks the assembly of trace records on a real Cortex-M4 firmware: a generated program
# of 140 functions (constants in literal pools, switch tables, floats) linked with newlib by
# arm-none-eabi-gcc, traced by the stand-in decoder with one CALL per global function of
# the symbol map, converted by `brenna`; each record's "r.asm" is compared with
# llvm-objdump-16 over the record's range (mnemonics in order, a run of data lines as one).
# Prints the share of records that agree; nothing is kept.
#   scripts/cortexm-trace-asm.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/release}" && pwd)
work=$(mktemp -d)
[ -n "${KEEP:-}" ] && echo "work folder: $work" || trap 'rm -rf "$work"' EXIT
cd "$work"
python3 - <<'PY'
import random
random.seed(7)
out = ['#include <string.h>', '#include <stdio.h>', '#include <math.h>', '#include <stdint.h>',
       'volatile uint32_t sink;', 'char buf[256];']
N = 140
for i in range(N):
    k = random.randrange(6)
    c1, c2, c3 = (random.randrange(1 << 31) | 0x10000 for _ in range(3))
    if k == 0:
        out.append(f'uint32_t fw_{i}(uint32_t x) {{ sink = {c1}u; if (x > {c2 % 1000}) return x * {c2}u + {c3}u; return x ^ {c1}u; }}')
    elif k == 1:
        cases = "".join(f"case {j}: return {random.randrange(1 << 30) | 0x100000}u + x;" for j in range(9))
        out.append(f'uint32_t fw_{i}(uint32_t x) {{ switch (x & 15) {{ {cases} default: return {c1}u; }} }}')
    elif k == 2:
        out.append(f'int fw_{i}(const char* s) {{ snprintf(buf, sizeof buf, "v%d-%s", {c1 % 9999}, s); return (int)strlen(buf) + {c2}; }}')
    elif k == 3:
        out.append(f'float fw_{i}(float x) {{ return sinf(x) * {c1 % 1000}.25f + sqrtf(x + {c2 % 100}.5f); }}')
    elif k == 4:
        out.append(f'void fw_{i}(uint32_t* p, int n) {{ for (int j = 0; j < n; ++j) p[j] = p[j] * {c1}u + {c2}u; memcpy(buf, p, n & 63); }}')
    else:
        out.append(f'uint32_t fw_{i}(uint32_t a, uint32_t b) {{ uint64_t v = (uint64_t)a * {c1}u; v /= (b | 1); return (uint32_t)v + {c3}u; }}')
out.append('int main(void) {')
out += [f'  sink += (uint32_t)(uintptr_t)&fw_{i};' for i in range(N)]
out.append('  return 0; }')
open('fw.c', 'w').write('\n'.join(out) + '\n')
PY
mkdir -p bins
arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 -O2 -ffunction-sections \
  --specs=nosys.specs -Wl,--gc-sections fw.c -lm -o bins/fw.elf
printf 'kestrum: %s\narchitecture: %s\nbaremetal_trace: true\ntrasko:\n  elf_dirs: [%s]\n' \
  "$build/tools/stand-ins/kestrum" "${ARCH:-armcortexm}" "$work/bins" >cfg.yml
export CORVALENT_CACHE_DIR="$work/cache"
# A first run makes the symbol map; the trace then calls every global function in it.
echo "CALL fw.elf main" >first.ad
"$build/apps/brenna" -f cfg.yml -x first.ad --temp-dir "$work/tmp" -m --out-full "$work/full" >/dev/null 2>&1
arm-none-eabi-nm --defined-only bins/fw.elf | awk '$2 == "T" { print $3 }' | sort -u >globals.txt
python3 - "$work/tmp/elfs/fw.elf.symmap.csv" globals.txt >trace.ad <<'PY'
import csv, sys
globals_ = set(open(sys.argv[2]).read().split())
for row in csv.DictReader(open(sys.argv[1], newline='')):
    if row['name'] in globals_ and int(row['size']) > 0:
        print('CALL fw.elf ' + row['long_name'])
PY
"$build/apps/brenna" -f cfg.yml -x trace.ad --temp-dir "$work/tmp2" --out-full "$work/full" >/dev/null 2>&1
python3 - bins/fw.elf "$work/full/trace32_full_trace.csv" <<'PY'
import csv, re, subprocess, sys
elf, full = sys.argv[1], sys.argv[2]
def collapse(tokens):
    out = []
    for t in tokens:
        if not (t == 'data' and out and out[-1] == 'data'): out.append(t)
    return out
def objdump(start, stop):
    text = subprocess.run(['llvm-objdump-16', '-d', '--no-show-raw-insn', '--triple=thumbv7em-none-eabi',
                           '--mcpu=cortex-m4', f'--start-address={start}', f'--stop-address={stop + 1}', elf],
                          capture_output=True, text=True, check=True).stdout
    tokens = []
    for line in text.splitlines():
        m = re.match(r'\s*[0-9a-f]+:\s+(.*)', line)
        if not m: continue
        # Data lines keep their bytes before the directive; instructions start with the mnemonic.
        tokens.append('data' if re.search(r'(^|\s)\.(word|short|byte|long)\b', m.group(1)) else m.group(1).split()[0])
    return collapse(tokens)
def ours(asm):
    return collapse(['data' if l.split(' ')[0].startswith('.') else l.split(' ')[0] for l in asm.split('\n') if l])
rows = list(csv.DictReader(open(full, newline='')))
same, shown = 0, 0
for r in rows:
    a, b = int(r['r.from_addr'], 16), int(r['r.to_addr'], 16)
    x, y = ours(r['r.asm']), objdump(a, b)
    if x == y: same += 1
    elif shown < 5:
        shown += 1
        i = next((k for k in range(min(len(x), len(y))) if x[k] != y[k]), min(len(x), len(y)))
        print(f"differs: {r['s1.name']} at {hex(a)}: ours {x[max(0, i - 2):i + 3]} llvm-objdump {y[max(0, i - 2):i + 3]}")
print(f"records: {len(rows)}; same instructions as llvm-objdump-16: {same} ({100.0 * same / max(1, len(rows)):.1f}%)")
PY
