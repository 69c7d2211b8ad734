#!/usr/bin/env bash
# Benchmark: the source resolver (tonsel) on the start of every function symbol and every
# instruction of a sample of functions of two large real ELFs, beside llvm-symbolizer given
# the same addresses on standard input. Bounds: no slower than llvm-symbolizer with the
# resolver's cache cold and warm, and the same file and line at every address that has a
# line row.
#   bench/lines.sh [BUILD_DIR]     (default build/release; RUNS pairs, default 5)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common/lib.sh
. "$here/bench/common/lib.sh"
build=$(mkdir -p "${1:-build/release}" && cd "${1:-build/release}" && pwd)
bench_programs "$build" lines-bench

status=0
run() { "$build/bench/lines-bench" --runs "${RUNS:-5}" --label "$1" "$2" || { rc=$?; status=$((rc > status ? rc : status)); }; }
libstdcxx=$(libstdcxx_elf "$build")
newlib=$(newlib_elf "$build")
run libstdc++ "$libstdcxx"
run newlib "$newlib"
exit "$status"
