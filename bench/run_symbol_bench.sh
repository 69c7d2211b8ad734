#!/usr/bin/env bash
# Benchmark: the symbol manager on Debian's unstripped AArch64 libstdc++ (see
# bench/common/lib.sh) beside llvm-nm --demangle. Bound: at most three times llvm-nm.
#   bench/run_symbol_bench.sh [BUILD_DIR]     (default build/release; RUNS runs, default 5)
# Each run times both in turn; the medians and the median of the per-run ratios are printed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common/lib.sh
. "$here/bench/common/lib.sh"
build=$(bench_build_dir "${1:-}")
bench_programs "$build" symbol-bench
elf=$(libstdcxx_elf "$build")
echo "ELF: ${elf#"$build"/bench-inputs/}"
"$build/bench/symbol-bench" "$elf" >/dev/null || [ $? -eq 1 ]  # untimed: brings the file into the page cache

work=$(mktemp -d "${TMPDIR:-/tmp}/corvalent-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
for _ in $(seq "${RUNS:-5}"); do
  "$build/bench/symbol-bench" "$elf" >"$work/run" || { rc=$?; status=$((rc > status ? rc : status)); }
  [ "$status" -le 1 ] || { cat "$work/run"; exit "$status"; }
  cat "$work/run" >>"$work/all"
done
head -n 1 "$work/run"
ours=$(awk '/^symbol manager:/ {print $3}' "$work/all" | median)
nm=$(awk '/^llvm-nm --demangle:/ {print $3}' "$work/all" | median)
ratio=$(awk '/^ratio:/ {print $2}' "$work/all" | median)
printf 'runs: %d, medians\nsymbol manager: %.3f s\nllvm-nm --demangle: %.3f s\nratio: %.2f\n' "${RUNS:-5}" "$ours" "$nm" "$ratio"
bench_result "symbols libstdc++" "$ours" "$nm" "llvm-nm --demangle" "$ratio" 3
