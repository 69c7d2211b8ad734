#!/usr/bin/env bash
# Agreement and time of the stack depth report on real C code nobody here wrote: zlib and
# Lua 5.4 as Debian ships their sources (apt-get source, see bench/common/lib.sh),
# cross-built for Cortex-M4 (arm-none-eabi-gcc, on newlib) and for AArch64
# (aarch64-linux-gnu-gcc, on glibc) with GCC's -fstack-usage and -fcallgraph-info=su, one
# whole-program ELF per source and target.
#
# Agreement (bench/common/stack_truth.py): the report of every function GCC compiled; at
# least 98% of the frames GCC calls static must equal GCC's figure, and every entry whose
# direct calls stay within such frames, without a cycle or a call through a pointer, must
# have the depth summed from GCC's frames along GCC's call graph wherever the report names
# no hazard.
# Time: the report as a user asks for it (every root of the call graph an entry; the main
# analysis hands over the listing and call graph in memory, then the depth walk runs)
# beside a plain slice of the same ELF, RUNS (default 3) alternating pairs, medians. Bound: the report costs at
# most 2 times the slice on zlib. Lua's calls form one large cycle component (the
# interpreter, its calls and its error and collector paths), whose walks run into the work
# cap; its figures are printed beside the slice's without a bound.
#   bench/stack_real.sh [BUILD_DIR]     (default build/release)
# Verdicts (bench/common/stack_verdict_truth.py): a Cortex-M4 firmware built here
# (bench/stack_fw/firmware.c on newlib-nano, with zlib and cJSON as Debian ships their
# sources: a command table called through a tail call, a variable-length array, recursion,
# interrupt handlers) judged against a 4096-byte budget, and Lua 5.4 linked statically for
# AArch64 against a 16384-byte one, every function GCC compiled an entry. No PASS may be
# false: GCC's .ci and .su, with "dynamic" frames, calls through pointers and cycles taken
# as having no bound (and the report's own figures for library code GCC did not compile
# here), must be within the threshold. Every frame the .su gives must be the report's. The
# UNBOUNDED count is printed with and without the call targets the CFG engine proved.
# Sources and builds are cached in BUILD_DIR/bench-inputs, built again when this script's
# build recipe changes. Exits 0 when everything agrees and the bounds hold, 1 when not, 2
# when it could not run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common/lib.sh
. "$here/bench/common/lib.sh"
build=$(bench_build_dir "${1:-}")
runs=${RUNS:-3}
bound=2.0
truth=(python3 "$here/bench/common/stack_truth.py")
verdicts=(python3 "$here/bench/common/stack_verdict_truth.py")
gcc_flags=(-O2 -fstack-usage -fcallgraph-info=su)
lua_files=(lapi lcode lctype ldebug ldo ldump lfunc lgc llex lmem lobject lopcodes lparser lstate lstring ltable
  ltm lundump lvm lzio lauxlib lbaselib lcorolib ldblib liolib lmathlib loadlib loslib lstrlib ltablib lutf8lib
  linit lua)
zlib_files=(adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees
  uncompr zutil)
fw_zlib_files=(adler32 compress crc32 deflate inffast inflate inftrees trees uncompr zutil)

bench_programs "$build" corvalent stack-bench || exit 2
corvalent=$build/apps/corvalent

# target_cc TARGET / target_flags TARGET / target_link TARGET (a64s: AArch64, static)
target_cc() { if [ "$1" = cm4 ]; then echo arm-none-eabi-gcc; else echo aarch64-linux-gnu-gcc; fi; }
target_flags() {
  if [ "$1" = cm4 ]; then echo "-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16"; else echo "-fno-pie"; fi
}
target_link() {
  case $1 in cm4) echo "--specs=nosys.specs" ;; a64s) echo "-static" ;; *) echo "-no-pie" ;; esac
}

# build_fw SOURCE_DIR ZLIB_DIR CJSON_DIR OUT: the firmware on newlib-nano, each object with
# GCC's .su and .ci, linked into OUT/fw.elf.
build_fw() {
  local src=$1 zlib=$2 cjson=$3 out=$4 rc=0 f
  local cc=(arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 --specs=nano.specs)
  rm -rf "$out" && mkdir -p "$out/obj"
  "${cc[@]}" "${gcc_flags[@]}" -I"$zlib" -I"$cjson" -c "$src/firmware.c" -o "$out/obj/firmware.o" \
    2>>"$out/build.log" || rc=$?
  "${cc[@]}" "${gcc_flags[@]}" -I"$cjson" -c "$cjson/cJSON.c" -o "$out/obj/cJSON.o" 2>>"$out/build.log" || rc=$?
  for f in "${fw_zlib_files[@]}"; do
    "${cc[@]}" "${gcc_flags[@]}" -I"$zlib" -c "$zlib/$f.c" -o "$out/obj/$f.o" 2>>"$out/build.log" || rc=$?
  done
  if [ "$rc" -eq 0 ]; then
    "${cc[@]}" --specs=nosys.specs -Wl,-e,Reset_Handler "$out"/obj/*.o -lm -o "$out/fw.elf" \
      2>>"$out/build.log" || rc=$?
  fi
  if [ "$rc" -ne 0 ]; then
    echo "building $out/fw.elf failed:" >&2
    tail -n 10 "$out/build.log" >&2
    return 2
  fi
}

# build_one PROGRAM TARGET SOURCE_DIR OUT FILES...: the files compiled into OUT/obj (with
# GCC's .su and .ci beside each object) and linked into OUT/PROGRAM.elf.
build_one() {
  local program=$1 target=$2 src=$3 out=$4 rc=0 cc flags link
  shift 4
  cc=$(target_cc "$target")
  read -r -a flags <<<"$(target_flags "$target")"
  read -r -a link <<<"$(target_link "$target")"
  rm -rf "$out" && mkdir -p "$out/obj" "$out/include"
  echo "#define DEB_HOST_MULTIARCH \"$target\"" >"$out/include/lua5.4-deb-multiarch.h"
  printf '%s\n' "$@" | xargs -P "${JOBS:-4}" -I{} "$cc" "${flags[@]}" "${gcc_flags[@]}" -I"$out/include" \
    -I"$src" -c "$src/{}.c" -o "$out/obj/{}.o" 2>>"$out/build.log" || rc=$?
  if [ "$rc" -eq 0 ] && [ "$program" = zlib ]; then
    # zlib is a library: a program that keeps all of it (nothing is collected without
    # --gc-sections) and calls into it.
    printf '#include "zlib.h"\nint main(void) { return (int)zlibVersion()[0]; }\n' >"$out/main.c"
    "$cc" "${flags[@]}" "${gcc_flags[@]}" -I"$src" -c "$out/main.c" -o "$out/obj/main.o" 2>>"$out/build.log" || rc=$?
  fi
  if [ "$rc" -eq 0 ]; then
    "$cc" "${flags[@]}" "${link[@]}" "$out"/obj/*.o -lm -o "$out/$program.elf" 2>>"$out/build.log" || rc=$?
  fi
  if [ "$rc" -ne 0 ]; then
    echo "building $out/$program.elf failed:" >&2
    tail -n 10 "$out/build.log" >&2
    return 2
  fi
  # GCC names the .ci files after the object; keep them beside the .su files.
}

lua_src=$(debian_source "$build/bench-inputs/lua5.4-source" lua5.4) || exit 2
zlib_src=$(debian_source "$build/bench-inputs/zlib-source" zlib) || exit 2
cjson_src=$(debian_source "$build/bench-inputs/cjson-source" cjson) || exit 2
inputs=$build/bench-inputs/stack-real
recipe=$({
  basename "$lua_src"
  basename "$zlib_src"
  basename "$cjson_src"
  sha256sum "$here/bench/stack_fw/firmware.c"
  echo "${gcc_flags[*]} ${lua_files[*]} ${zlib_files[*]} ${fw_zlib_files[*]}"
  declare -f target_cc target_flags target_link build_one build_fw
} | sha256sum | cut -d' ' -f1)
if [ "$(cat "$inputs/recipe" 2>/dev/null)" != "$recipe" ]; then
  rm -rf "$inputs" && mkdir -p "$inputs"
  for target in cm4 a64; do
    build_one lua "$target" "$lua_src/src" "$inputs/lua-$target" "${lua_files[@]}" || exit 2
    build_one zlib "$target" "$zlib_src" "$inputs/zlib-$target" "${zlib_files[@]}" || exit 2
  done
  build_one lua a64s "$lua_src/src" "$inputs/lua-a64s" "${lua_files[@]}" || exit 2
  build_fw "$here/bench/stack_fw" "$zlib_src" "$cjson_src" "$inputs/fw-cm4" || exit 2
  echo "$recipe" >"$inputs/recipe"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/corvalent-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
for program in zlib lua; do
  for target in cm4 a64; do
    dir=$inputs/$program-$target
    elf=$dir/$program.elf
    arch=cortexm
    [ "$target" = a64 ] && arch=aarch64
    label="stack $program $target"
    echo "ELF: $program for $target, $(stat -c %s "$elf") bytes, $(llvm-readelf-16 -s "$elf" | grep -c ' FUNC ') function symbols"
    "${truth[@]}" entries "$dir/obj" "$elf" >"$work/entries" || exit 2
    if ! "$build/bench/stack-bench" "$elf" "$arch" "$work/entries" "$work/report.json" >/dev/null 2>"$work/err"; then
      echo "the report of $elf failed:" >&2
      tail -n 5 "$work/err" >&2
      exit 2
    fi
    rc=0
    "${truth[@]}" compare "$dir/obj" "$elf" "$work/report.json" "$label" >"$work/agree" || rc=$?
    grep -v "^$label|" "$work/agree"
    [ "$rc" -le 1 ] || exit 2
    IFS='|' read -r _ frames depth pct < <(grep "^$label|" "$work/agree")
    if [ "$rc" -eq 0 ]; then holds=yes; else holds=no; status=1; fi
    printf 'BENCH|%s agreement|%s, %s|GCC .su/.ci|%s%%|frames >= 98%%, depths equal|%s\n' \
      "$label" "$frames" "$depth" "$pct" "$holds"

    # shellcheck disable=SC2317  # called through time_pairs
    slice_once() { "$corvalent" -e "$elf" -l error --slice "$work/slice.csv" 2>>"$work/run.err"; }
    # shellcheck disable=SC2317
    report_once() { "$build/bench/stack-bench" "$elf" "$arch" /dev/null "$work/roots.json" >/dev/null 2>>"$work/run.err"; }
    # shellcheck disable=SC2317
    nothing() { :; }
    time_pairs "$runs" "$work/times" slice_once report_once nothing
    slice=$(cut -d' ' -f1 "$work/times" | median)
    report=$(cut -d' ' -f2 "$work/times" | median)
    ratio=$(cut -d' ' -f3 "$work/times" | median)
    printf '  time, %d pairs, medians: report %.2f s, slice %.2f s, ratio %.2f\n' "$runs" "$report" "$slice" "$ratio"
    if [ "$program" = zlib ]; then
      bench_result "$label report" "$report" "$slice" "slice" "$ratio" "$bound" || status=1
    else
      printf 'BENCH|%s report|%.3f s|%.3f s slice|%.2f|none (work cap)|-\n' "$label" "$report" "$slice" "$ratio"
    fi
  done
done

# Verdicts: no false PASS, frames equal to GCC's, UNBOUNDED with and without the engine's
# proved call targets.
for case in "fw cm4 cortexm 4096 fw.elf" "lua a64s aarch64 16384 lua.elf"; do
  read -r program target arch budget file <<<"$case"
  dir=$inputs/$program-$target
  label="stack verdicts $program $target"
  "${verdicts[@]}" entries "$dir/obj" "$dir/$file" >"$work/entries" || exit 2
  for mode in with without; do
    extra=()
    [ "$mode" = without ] && extra=(--no-engine-targets)
    if ! "$build/bench/stack-bench" "$dir/$file" "$arch" "$work/entries" "$work/verdicts-$mode.json" "$budget" \
      "${extra[@]}" >/dev/null 2>"$work/err"; then
      echo "the report of $dir/$file failed:" >&2
      tail -n 5 "$work/err" >&2
      exit 2
    fi
  done
  rc=0
  "${verdicts[@]}" "$dir/obj" "$dir/$file" "$work/verdicts-with.json" "$label" "$work/verdicts-without.json" \
    >"$work/verdicts" || rc=$?
  grep -v "^$label|" "$work/verdicts"
  [ "$rc" -le 1 ] || exit 2
  line=$(grep "^$label|" "$work/verdicts")
  if [ "$rc" -eq 0 ]; then holds=yes; else holds=no; status=1; fi
  printf 'BENCH|%s|%s|GCC .su/.ci|-|false pass 0, frames equal|%s\n' "$label" \
    "$(echo "$line" | cut -d'|' -f2- | tr '|' ',')" "$holds"
done
exit "$status"
