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
build=$(bench_build_dir "${1:-}")
bench_programs "$build" lines-bench
run_on_both_elfs "$build" lines-bench
