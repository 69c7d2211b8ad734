#!/usr/bin/env bash
# Benchmark: the disassembler (as the slicer calls it: literal pools, data words, jump
# tables) on every function symbol of two large real ELFs, beside a plain capstone linear
# sweep of the same bytes with the same architecture and mode, details on. Bound: at most
# twice the sweep's time.
#   bench/disasm.sh [BUILD_DIR]     (default build/release; RUNS pairs, default 5)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common/lib.sh
. "$here/bench/common/lib.sh"
build=$(mkdir -p "${1:-build/release}" && cd "${1:-build/release}" && pwd)
bench_programs "$build" disasm-bench capstone-sweep

status=0
run() { "$build/bench/disasm-bench" --runs "${RUNS:-5}" --label "$1" "$2" || { rc=$?; status=$((rc > status ? rc : status)); }; }
libstdcxx=$(libstdcxx_elf "$build")
newlib=$(newlib_elf "$build")
run libstdc++ "$libstdcxx"
run newlib "$newlib"
exit "$status"
