#!/usr/bin/env bash
# Benchmark: the trace outputs. A decoder CSV of a million records (ROWS) entering the
# functions of a generated program is converted into the full trace CSV (short names and
# the assembly of every record) and the lite one, beside a plain CSV read and write of the
# same rows; and a whole trace run of as many records with the stand-in decoder, timed less
# the decoder's own time. Bounds: the conversion takes at most 3 times the plain read and
# write; the run's own part converts at least 300,000 records a second.
#   bench/trace_convert.sh [BUILD_DIR]     (default build/release; RUNS, default 3)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common/lib.sh
. "$here/bench/common/lib.sh"
build=$(bench_build_dir "${1:-}")
bench_programs "$build" trace-convert-bench stand-in-kestrum
inputs="$build/bench-inputs/trace-convert"
mkdir -p "$inputs"
if [ ! -f "$inputs/traced.elf" ]; then
  # 2000 small functions, an AArch64 program linked without a C library.
  awk 'BEGIN { print "volatile int sink;";
    for (i = 0; i < 2000; i++) {
      printf "__attribute__((noinline)) int f%d(int x) { sink += x * %d; if (x & 1) sink ^= x >> 3; return x + %d; }\n", i, i + 3, i;
    }
    print "int _start(void) { int v = 0;";
    for (i = 0; i < 2000; i++) printf "v = f%d(v);\n", i;
    print "return v; }" }' >"$inputs/traced.c"
  clang-16 --target=aarch64-linux-gnu -O1 -ffreestanding -nostdlib -fuse-ld=lld -static \
    -o "$inputs/traced.elf.tmp" "$inputs/traced.c"
  mv "$inputs/traced.elf.tmp" "$inputs/traced.elf"
fi
"$build/bench/trace-convert-bench" --rows "${ROWS:-1000000}" --runs "${RUNS:-3}" \
  --kestrum "$build/tools/stand-ins/kestrum" "$inputs/traced.elf"
