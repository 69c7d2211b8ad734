#!/usr/bin/env bash
# Benchmark: symbol tables and section tables that grow. Generated Cortex-M (Thumb) ELFs
# with N one-instruction functions in one .text (a "bx lr" each, a global STT_FUNC symbol
# of size 2 each) are read by `corvalent --dump-sym-map` and `brenna-cli wexley`, beside
# llvm-nm-16 on the same file; and a relocatable object with one .text.fN section per
# function (more sections than the 16-bit section count holds, so SHN_XINDEX and
# SHT_SYMTAB_SHNDX are in use) is sliced with `corvalent --blocks`. Work per symbol and
# per section stays near-constant, so the bound is on the largest input: 1,000,000
# functions within 10x llvm-nm's time and within 1 GB of peak memory for each program.
#   bench/symbol_scale.sh [BUILD_DIR]     (default build/release)
# FUNCTIONS (default "100000 300000 1000000") sets the ladder, SECTIONS (default 140000) the
# section count; the inputs are made once into BUILD/bench-inputs/symbol-scale with
# arm-none-eabi-as and arm-none-eabi-ld. Each figure is one run: "seconds peak_MB".
set -euo pipefail
shopt -s inherit_errexit
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common/lib.sh
. "$here/bench/common/lib.sh"
build=$(bench_build_dir "${1:-}")
ladder=${FUNCTIONS:-100000 300000 1000000}
sections=${SECTIONS:-140000}
for tool in arm-none-eabi-as arm-none-eabi-ld llvm-nm-16; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
done
bench_programs "$build" corvalent brenna-cli || exit 2
corvalent=$build/apps/corvalent
brenna=$build/apps/brenna-cli
inputs=$build/bench-inputs/symbol-scale
mkdir -p "$inputs"
work=$(mktemp -d "${TMPDIR:-/tmp}/corvalent-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "load: $(uptime | sed 's/.*load average: //')"

# sections_obj N: the relocatable object of N functions, each in a section of its own.
sections_obj() {
  local obj=$inputs/sections-$1.o
  if [ ! -f "$obj" ]; then
    gen_asm "$1" sections >"$work/s.s"
    arm-none-eabi-as -mcpu=cortex-m4 -o "$obj.tmp" "$work/s.s"
    mv "$obj.tmp" "$obj"
    rm -f "$work/s.s"
  fi
  echo "$obj"
}

# measure CMD...: "seconds peak_MB" of one run of CMD, its output thrown away. Called as
# m=$(measure ...), so that a failing run stops the benchmark (set -e).
measure() {
  if ! /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/stderr"; then
    echo "failed: $*" >&2
    tail -n 5 "$work/stderr" >&2
    exit 2
  fi
  awk '{ printf "%.2f %.0f\n", $1, $2 / 1024 }' "$work/time"
}

# The programs, each a command /usr/bin/time can run; corvalent with a fresh output folder
# and an empty cache each time.
fresh() { rm -rf "$work/out" "$work/cache" && mkdir "$work/out" "$work/cache"; }
corvalent_cmd=(env "CORVALENT_CACHE_DIR=$work/cache" "$corvalent" -l warning)

status=0
largest=$(tr ' ' '\n' <<<"$ladder" | sort -n | tail -n 1)
printf '%-10s %-16s %-16s %-16s\n' functions "llvm-nm s MB" "sym-map s MB" "wexley s MB"
for n in $ladder; do
  elf=$(functions_elf "$build" "$n")
  llvm-nm-16 "$elf" >/dev/null  # untimed: brings the file into the page cache
  m=$(measure llvm-nm-16 "$elf")
  read -r nm_s nm_mb <<<"$m"
  fresh
  m=$(measure "${corvalent_cmd[@]}" -e "$elf" --dump-sym-map "$work/out/symmap.csv")
  read -r sm_s sm_mb <<<"$m"
  m=$(measure "$brenna" wexley --elf-path "$elf")
  read -r wx_s wx_mb <<<"$m"
  printf '%-10s %-16s %-16s %-16s\n' "$n" "$nm_s $nm_mb" "$sm_s $sm_mb" "$wx_s $wx_mb"
  if [ "$n" = "$largest" ]; then
    for prog in "corvalent --dump-sym-map:$sm_s:$sm_mb" "brenna-cli wexley:$wx_s:$wx_mb"; do
      IFS=: read -r name s mb <<<"$prog"
      ratio=$(echo "$s / ($nm_s + 0.01)" | bc -l)
      bench_result "$name, $n functions" "$s" "$nm_s" "llvm-nm-16" "$ratio" 10 || status=1
      within=$([ "$mb" -le 1024 ] && echo yes || echo no)
      echo "BENCH|$name, $n functions, peak memory|$mb MB|||<= 1024 MB|$within"
      [ "$within" = yes ] || status=1
    done
  fi
done

obj=$(sections_obj "$sections")
llvm-nm-16 "$obj" >/dev/null
m=$(measure llvm-nm-16 "$obj")
read -r nm_s nm_mb <<<"$m"
fresh
m=$(measure "${corvalent_cmd[@]}" -e "$obj" --blocks "$work/out/blocks.csv")
read -r bl_s bl_mb <<<"$m"
printf '\n%-10s %-16s %-16s\n' sections "llvm-nm s MB" "blocks s MB"
printf '%-10s %-16s %-16s\n' "$sections" "$nm_s $nm_mb" "$bl_s $bl_mb"
ratio=$(echo "$bl_s / ($nm_s + 0.01)" | bc -l)
bench_result "corvalent --blocks, $sections sections" "$bl_s" "$nm_s" "llvm-nm-16" "$ratio" 10 || status=1
exit "$status"
