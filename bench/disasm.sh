#!/usr/bin/env bash
# Benchmark: the disassembler (as the slicer calls it: literal pools, data words, jump
# tables) on every function symbol of two large real ELFs, beside a plain capstone linear
# sweep of the same bytes with the same architecture and mode, details on. Bound: at most
# twice the sweep's time.
#   bench/disasm.sh [BUILD_DIR]     (default build/release; RUNS rounds, default 5, in which
#   the two take turns pass by pass, each for at least a second)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common/lib.sh
. "$here/bench/common/lib.sh"
build=$(bench_build_dir "${1:-}")
bench_programs "$build" disasm-bench
run_on_both_elfs "$build" disasm-bench
