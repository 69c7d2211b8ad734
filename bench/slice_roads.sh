#!/usr/bin/env bash
# Benchmark: the slice as a user runs it in CI, beside the listing tool already at hand:
# each slice with every output on at -l warning against llvm-objdump -d -l writing its
# listing to a file, time and peak memory (resident set, /usr/bin/time -f %M) side by side.
#   input                                     road                    bounds (time, memory)
#   Cortex-M4 firmware (newlib, lines)        default (disassembly)   1.0, 2
#   static AArch64 program (lua, -g, 2 MB)    engine                  1.2, 2
#   the same                                  disassembly             1.2, 2
#   Debian's libstdc++ (debug build)          engine                  1.2, 2
#   stripped static program (sqlite, 1.4 MB)  engine, --allow-stripped  2, 3
#   CFG recovery alone (cfg-probe), libstdc++ vs llvm-objdump -d      1.0, -
# then a growth table: seconds of the engine slice per MB of code for three static
# programs of growing size (lua, sqlite, both), beside the MB of output per MB of code
# (sqlite's interpreter loop alone makes ~1.4 GB of segment rows).
#   bench/slice_roads.sh [BUILD_DIR]     (default build/release)
# RUNS (default 5) pairs alternate the two commands after one untimed warm-up of each; the
# figure is the median of the per-pair ratios, fair on a shared machine whose speed drifts.
# Every timed slice starts cold (empty CFG and cache folders). ONLY=<substring> runs the rows
# whose name holds it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common/lib.sh
. "$here/bench/common/lib.sh"
build=$(bench_build_dir "${1:-}")
runs=${RUNS:-5}
bench_programs "$build" corvalent cfg-probe || exit 2
corvalent=$build/apps/corvalent
probe=$build/tools/cfg-probe
newlib=$(newlib_elf "$build") || exit 2
libstdcxx=$(libstdcxx_elf "$build") || exit 2
static=$(static_a64_elf "$build" lua) || exit 2
stripped=$(static_a64_elf "$build" sqlite.stripped) || exit 2
work=$(mktemp -d "${TMPDIR:-/tmp}/corvalent-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "load: $(uptime | sed 's/.*load average: //')"

timed=(/usr/bin/time -f %M -o "$work/mem")
objdump_lines() { "${timed[@]}" llvm-objdump-16 -d -l "$1"; }
objdump_plain() { "${timed[@]}" llvm-objdump-16 -d "$1"; }
# Every output of the slice into a fresh folder, recovering afresh and with an empty cache
# folder, as on a CI machine's first run (a warm DWARF cache hides part of the work);
# extra arguments follow.
slice() {
  local elf=$1
  shift
  rm -rf "$work/out" "$work/cfg" "$work/cache" && mkdir "$work/out" "$work/cfg" "$work/cache"
  CORVALENT_CACHE_DIR=$work/cache "${timed[@]}" "$corvalent" -e "$elf" -l warning --cfg-dir "$work/cfg" \
    --elfinfo "$work/out/o.elfinfo.csv" --dump-sym-map "$work/out/o.symmap.csv" --plot "$work/out/o.dot" \
    --slice "$work/out/o.segments.csv" --blocks "$work/out/o.blocks.csv" --dump-asm "$work/out/o.asm" \
    --dump-vars "$work/out/o.vars.csv" "$@"
}
# Recovery alone: the summary, not the printed model.
probe() { "${timed[@]}" "$probe" --summary "$1"; }

# row NAME TIME_BOUND MEMORY_BOUND REFERENCE ELF -- OURS...: RUNS alternating pairs; prints
# the figures and two result lines (time, memory); a bound "-" is not checked.
status=0
row() {
  local name=$1 tbound=$2 mbound=$3 reference=$4 elf=$5
  shift 6
  case $name in *"${ONLY:-}"*) ;; *) return 0 ;; esac
  : >"$work/ref" && : >"$work/ours"
  "$reference" "$elf" >"$work/stdout" && "$@" >/dev/null 2>&1 || true  # warm-up
  for _ in $(seq "$runs"); do
    run_measured "$work/ref" "$reference" "$elf"
    run_measured "$work/ours" "$@"
  done
  local tr mr rt rm ot om
  read -r tr mr rt rm ot om <<<"$(pair_medians "$work/ref" "$work/ours")"
  printf '%s: %.2f s, %d MB vs %.2f s, %d MB (%s); ratios %.2f time, %.2f memory\n' "$name" "$ot" $((om / 1024)) \
    "$rt" $((rm / 1024)) "$reference" "$tr" "$mr"
  bench_result "$name time" "$ot" "$rt" "$reference" "$tr" "$tbound" || status=1
  if [ "$mbound" = - ]; then
    printf 'BENCH|%s memory|%d MB|%d MB %s|%.2f|-|-\n' "$name" $((om / 1024)) $((rm / 1024)) "$reference" "$mr"
  else
    printf 'BENCH|%s memory|%d MB|%d MB %s|%.2f|ratio <= %s|%s\n' "$name" $((om / 1024)) $((rm / 1024)) \
      "$reference" "$mr" "$mbound" "$(echo "$mr <= $mbound" | bc -l | sed 's/1/yes/; s/0/no/')"
    [ "$(echo "$mr <= $mbound" | bc -l)" = 1 ] || status=1
  fi
}

row "slice cortex-m default" 1.0 2 objdump_lines "$newlib" -- slice "$newlib"
row "slice static engine" 1.2 2 objdump_lines "$static" -- slice "$static" --use-angr
row "slice static disassembly" 1.2 2 objdump_lines "$static" -- slice "$static" --no-use-angr
row "slice libstdc++ engine" 1.2 2 objdump_lines "$libstdcxx" -- slice "$libstdcxx" --use-angr
row "slice stripped engine" 2 3 objdump_lines "$stripped" -- slice "$stripped" --allow-stripped
row "cfg-probe libstdc++" 1.0 - objdump_plain "$libstdcxx" -- probe "$libstdcxx"

# Growth: seconds per MB of code, the median of RUNS runs each.
case "growth" in *"${ONLY:-}"*)
  echo "growth (engine slice, every output): program, MB of code, s, s per MB, MB of output"
  for name in lua sqlite lua-sqlite; do
    elf=$(static_a64_elf "$build" "$name")
    mb=$(echo "$(code_bytes "$elf") / 1048576" | bc -l)
    : >"$work/g"
    for _ in $(seq "$runs"); do run_measured "$work/g" slice "$elf" --use-angr; done
    s=$(cut -d' ' -f1 "$work/g" | median)
    out_mb=$(( $(du -sk "$work/out" | cut -f1) / 1024 ))
    printf '  %-10s %.2f MB  %.2f s  %.2f s/MB  %d MB\n' "$name" "$mb" "$s" "$(echo "$s / $mb" | bc -l)" "$out_mb"
    printf 'BENCH|growth %s|%.2f s/MB|%.2f MB of code|-|-|-\n' "$name" "$(echo "$s / $mb" | bc -l)" "$mb"
  done ;;
esac
exit "$status"
