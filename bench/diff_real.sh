#!/usr/bin/env bash
# Benchmark and agreement check of the binary diff on real C code nobody here wrote: Lua 5.4
# as Debian ships its source (apt-get source lua5.4, see bench/common/lib.sh), cross-built
# twice for Cortex-M4 with arm-none-eabi-gcc into a whole-program ELF (the interpreter and
# its whole library on newlib, every function kept), the second time from a copy of the
# source with four known edits: one function's constant changed, one function's stack
# buffer resized, one function dropped (its one caller does without it) and one added.
#
# Agreement: the expected result comes from the two builds' object files
# (bench/common/diff_truth.py): every function whose own section differs in its bytes or
# its relocations, and every function of one build only. The diff of the two ELFs must
# report exactly those, as added, removed or modified, and none of the functions that only
# moved. Printed: the expected list, the counts of agreeing, missed and extra functions and
# every disagreement. Before the diff runs, the symbol maps of two slices show that the
# program names those functions as the expected list does.
#
# Time: the diff beside two plain slices, one of each ELF (their times summed), RUNS
# (default 5) alternating pairs after one untimed run of each; the medians and the median of
# the per-pair ratios are printed. Bound: the diff costs at most 1.5 times the two slices.
#   bench/diff_real.sh [BUILD_DIR]     (default build/release)
# The source and both builds (objects kept) are cached in BUILD_DIR/bench-inputs, built
# again when this script's build recipe or edits change. DIFF_TIMEOUT (default 1800) bounds
# the first diff in seconds; CORVALENT names a program to use instead of building BUILD_DIR's. Exits 0 when everything agrees and the bound holds, 1 when not,
# 2 when it could not run (a program that refuses the diff included).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common/lib.sh
. "$here/bench/common/lib.sh"
build=$(bench_build_dir "${1:-}")
runs=${RUNS:-5}
bound=1.5
truth=(python3 "$here/bench/common/diff_truth.py")
flags=(-mcpu=cortex-m4 -mthumb -O2 -ffunction-sections -fdata-sections)
# The objects of Lua's own makefile: the core, the standard libraries and the interpreter.
lua_files=(lapi lcode lctype ldebug ldo ldump lfunc lgc llex lmem lobject lopcodes lparser lstate lstring ltable
  ltm lundump lvm lzio lauxlib lbaselib lcorolib ldblib liolib lmathlib loadlib loslib lstrlib ltablib lutf8lib
  linit lua)
base_name=lua-base.elf
edited_name=lua-edited.elf

if [ -z "${CORVALENT:-}" ]; then bench_programs "$build" corvalent || exit 2; fi
corvalent=${CORVALENT:-$build/apps/corvalent}

# edit FILE SED_SCRIPT: one known edit, which must change the file.
edit() {
  cp "$1" "$1.orig"
  sed -i -e "$2" "$1"
  if cmp -s "$1" "$1.orig"; then
    echo "the edit '$2' changes nothing in $1: has the source changed?" >&2
    return 2
  fi
  rm "$1.orig"
}

# The edits of the comparing build, made in the source folder $1.
apply_edits() {
  local s="$1/src"
  # A constant: the number of levels a traceback shows before it skips some (luaL_traceback).
  edit "$s/lauxlib.c" 's/^\(#define LEVELS1[[:space:]]*\)10\b/\112/' || return 2
  # A stack buffer: the line buffer of the debug prompt (db_debug), 250 bytes to 500.
  edit "$s/ldblib.c" 's/char buffer\[250\];/char buffer[500];/' || return 2
  # A function dropped: lua_setcstacklimit, which only answers a constant; its one caller,
  # debug.setcstacklimit (db_setcstacklimit), gives that constant itself.
  edit "$s/lstate.c" '/^LUA_API int lua_setcstacklimit /,/^}/d' || return 2
  edit "$s/ldblib.c" 's/lua_setcstacklimit(L, limit)/((void)limit, 200)/' || return 2
  # A function added: a new library function that nothing calls.
  # shellcheck disable=SC2016  # a sed script, not a shell expression
  edit "$s/lauxlib.c" '$a\
\
LUALIB_API lua_Integer luaL_diffbench_added (lua_Integer a, lua_Integer b) {\
  return a * 3 + b;\
}' || return 2
}

# build_lua SOURCE OUT ELF_NAME: every file of lua_files compiled into OUT/obj and linked
# with newlib (nosys: no operating system underneath) into OUT/ELF_NAME. Without
# --gc-sections every function stays, called or not.
build_lua() {
  local src="$1/src" out="$2" rc=0
  mkdir -p "$out/obj" "$out/include"
  # Debian's luaconf.h takes the multiarch triplet of its module paths from a generated header.
  echo '#define DEB_HOST_MULTIARCH "arm-none-eabi"' >"$out/include/lua5.4-deb-multiarch.h"
  printf '%s\n' "${lua_files[@]}" | xargs -P "${JOBS:-4}" -I{} arm-none-eabi-gcc "${flags[@]}" -std=gnu99 \
    -I"$out/include" -c "$src/{}.c" -o "$out/obj/{}.o" 2>>"$out/build.log" || rc=$?
  if [ "$rc" -eq 0 ]; then
    arm-none-eabi-gcc "${flags[@]}" --specs=nosys.specs "$out"/obj/*.o -lm -o "$out/$3" 2>>"$out/build.log" || rc=$?
  fi
  if [ "$rc" -ne 0 ]; then
    echo "building $out/$3 failed:" >&2
    tail -n 10 "$out/build.log" >&2
    return 2
  fi
}

fetched=cached
[ -d "$build/bench-inputs/lua5.4-source/src" ] || fetched=
t0=$(date +%s.%N)
src=$(debian_source "$build/bench-inputs/lua5.4-source" lua5.4) || exit 2
t1=$(date +%s.%N)
[ -n "$fetched" ] || fetched="$(printf '%.1f' "$(echo "$t1 - $t0" | bc -l)") s"
inputs=$build/bench-inputs/diff-lua
recipe=$({
  basename "$src"
  echo "${flags[*]} ${lua_files[*]}"
  declare -f edit apply_edits build_lua
} | sha256sum | cut -d' ' -f1)
if [ "$(cat "$inputs/recipe" 2>/dev/null)" != "$recipe" ]; then
  rm -rf "$inputs" && mkdir -p "$inputs"
  build_lua "$src" "$inputs/base" "$base_name" || exit 2
  cp -r "$src" "$inputs/edited-source"
  apply_edits "$inputs/edited-source" || exit 2
  build_lua "$inputs/edited-source" "$inputs/edited" "$edited_name" || exit 2
  echo "$recipe" >"$inputs/recipe"
  builds="$(printf '%.1f' "$(echo "$(date +%s.%N) - $t1" | bc -l)") s"
else
  builds=cached
fi
echo "source: $(basename "$src") (fetch: $fetched); two builds: $builds"
base_elf=$inputs/base/$base_name
edited_elf=$inputs/edited/$edited_name
for elf in "$base_elf" "$edited_elf"; do
  echo "ELF: $(basename "$elf"), $(stat -c %s "$elf") bytes, $(llvm-readelf-16 -s "$elf" | grep -c ' FUNC ') function symbols"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/corvalent-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0

# The expected result, from the objects.
"${truth[@]}" truth "$inputs/base/obj" "$inputs/edited/obj" >"$work/truth.tsv" 2>"$work/truth.err" || {
  cat "$work/truth.err" >&2
  exit 2
}
echo "expected: $(wc -l <"$work/truth.tsv") functions whose section differs or that one build lacks"
column -t -s $'\t' "$work/truth.tsv" | sed 's/^/  /'
sed 's/^/  /' "$work/truth.err"

# One untimed slice of each ELF, with the symbol map: the names the program gives.
mkdir -p "$work/slices"
for side in base edited; do
  if [ "$side" = base ]; then elf=$base_elf; else elf=$edited_elf; fi
  if ! "$corvalent" -e "$elf" -l warning --slice "$work/slices/$side.csv" \
    --dump-sym-map "$work/slices/$side.symmap.csv" 2>"$work/slice.err"; then
    echo "the slice of $(basename "$elf") failed:" >&2
    tail -n 5 "$work/slice.err" >&2
    exit 2
  fi
done
"${truth[@]}" check-names "$work/truth.tsv" "$work/slices/base.symmap.csv" "$work/slices/edited.symmap.csv" ||
  status=$(($? > 1 ? 2 : 1))
[ "$status" -lt 2 ] || exit 2

# shellcheck disable=SC2317  # called through time_pairs
slices_run() {
  "$corvalent" -e "$base_elf" -l warning --slice "$work/slices/base.csv" 2>>"$work/run.err" &&
    "$corvalent" -e "$edited_elf" -l warning --slice "$work/slices/edited.csv" 2>>"$work/run.err"
}
fresh_out() { rm -rf "$work/out" && mkdir "$work/out"; }
# shellcheck disable=SC2317  # called through time_pairs
diff_run() { "$corvalent" -e "$base_elf" -ce "$edited_elf" -co "$work/out" -l warning 2>>"$work/run.err"; }
csv="$work/out/$base_name~$edited_name.diff.csv"

# The first diff, untimed and bounded in time: a program that refuses the diff or writes no
# CSV stops the benchmark here.
fresh_out
rc=0
timeout "${DIFF_TIMEOUT:-1800}" "$corvalent" -e "$base_elf" -ce "$edited_elf" -co "$work/out" -l warning \
  2>"$work/diff.err" || rc=$?
if [ "$rc" -ne 0 ] || [ ! -f "$csv" ]; then
  if [ "$rc" -eq 124 ]; then
    echo "the diff did not finish within ${DIFF_TIMEOUT:-1800} s" >&2
  elif [ "$rc" -ne 0 ]; then
    echo "the diff failed (exit $rc):" >&2
    tail -n 5 "$work/diff.err" >&2
  else
    echo "the diff wrote no $(basename "$csv")" >&2
  fi
  exit 2
fi
"${truth[@]}" compare "$work/truth.tsv" "$base_elf" "$edited_elf" "$csv" "diff lua agreement" \
  "$inputs/moved-only.txt" || {
  rc=$?
  [ "$rc" -eq 1 ] || exit 2
  status=1
}

slices_run
time_pairs "$runs" "$work/times" slices_run diff_run fresh_out
slices=$(cut -d' ' -f1 "$work/times" | median)
diff=$(cut -d' ' -f2 "$work/times" | median)
ratio=$(cut -d' ' -f3 "$work/times" | median)
printf 'runs: %d pairs, medians\ntwo slices: %.2f s\ndiff: %.2f s\nratio: %.2f\n' "$runs" "$slices" "$diff" "$ratio"
bench_result "diff lua" "$diff" "$slices" "two slices" "$ratio" "$bound" || status=1
exit "$status"
