#!/usr/bin/env bash
# The shape matrix: one program (bench/shapes/main.c) over Lua 5.4, zlib, bzip2, lz4, cJSON
# and TinyXML-2 (C++) as Debian ships their sources (apt-get source), with newlib's
# hand-written Arm string and setjmp routines on Cortex-M (bare metal, the start-up and
# link script of bench/shapes/) and libffi's AArch64 calls (its sysv.S) on AArch64 (Linux),
# built in the configurations users build with: GCC and clang-16; Cortex-M0+, M3, M4F,
# M7, M33 (a secure image with -mcmse) and AArch64 (static and PIE); -O0 to -O3, -Os, -Oz,
# LTO; newlib, newlib-nano, picolibc and glibc; GNU ld and ld.lld; LLVM's machine outliner
# and branch protection (PAC/BTI); no unwind tables. The table below names each.
#
# Each configuration is checked against its own build (bench/shapes/check.py): (a) the
# symbol map's functions against the function symbols, unstripped (exact) and stripped
# (recall, precision >= 0.99, sizes >= 0.98); (b) every direct call an edge of the call
# graph; (c) every instruction of a function in one block, reached from its entry where
# its own flow reaches it, or declared by the run's log; (d) no fall-through after a call
# that never returns, one after a call that returns; (e) on GCC's builds, no budget PASS
# where GCC's .su and .ci leave the depth without a bound. One table row per
# configuration, then every miss (the first ones of each check, and their count).
#   bench/shapes.sh [BUILD_DIR]     (default build/release)
# SHAPES=name,name... runs only those configurations. Sources and builds are cached in
# BUILD_DIR/bench-inputs (or BENCH_INPUTS), each configuration's in shapes/NAME, built again
# when its recipe changes. A BUILD_DIR configured from another checkout is measured as it
# stands.
# Exits 0 when every bound holds, 1 when one does not, 2 when it could not run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common/lib.sh
. "$here/bench/common/lib.sh"
# shellcheck source=bench/shapes/build.sh
. "$here/bench/shapes/build.sh"
build=$(bench_build_dir "${1:-}")
t0=$(date +%s)

configs=(
  # name                         compiler cpu level libc     linker extras
  "gcc-m0p-O0-nano               gcc      m0p O0    nano     bfd"
  "gcc-m0p-Os-lto-nano           gcc      m0p Os    nano     bfd    lto"
  "gcc-m3-O2-newlib              gcc      m3  O2    newlib   bfd"
  "gcc-m3-O3-pico-gc             gcc      m3  O3    picolibc bfd    gc"
  "gcc-m4f-O2-newlib             gcc      m4f O2    newlib   bfd"
  "gcc-m4f-Os-nano-gc            gcc      m4f Os    nano     bfd    gc"
  "gcc-m4f-O2-lto-pico           gcc      m4f O2    picolibc bfd    lto"
  "gcc-m4f-O2-nano-lld           gcc      m4f O2    nano     lld"
  "gcc-m7-O3-newlib              gcc      m7  O3    newlib   bfd"
  "gcc-m33-Os-cmse-nano          gcc      m33 Os    nano     bfd    cmse"
  "gcc-m33-O2-pico-lld           gcc      m33 O2    picolibc lld"
  "clang-m0p-Oz-pico-lld         clang    m0p Oz    picolibc lld"
  "clang-m3-O0-nano              clang    m3  O0    nano     bfd"
  "clang-m4f-O2-nano-lld         clang    m4f O2    nano     lld"
  "clang-m4f-Oz-nano-lld         clang    m4f Oz    nano     lld"
  "clang-m4f-Os-newlib           clang    m4f Os    newlib   bfd"
  "clang-m7-O3-lto-nano-lld      clang    m7  O3    nano     lld    lto"
  "clang-m33-O2-cmse-pico        clang    m33 O2    picolibc bfd    cmse"
  "gcc-a64-O0-static             gcc      a64 O0    glibc    bfd    static"
  "gcc-a64-O2-static             gcc      a64 O2    glibc    bfd    static"
  "gcc-a64-O2-pie                gcc      a64 O2    glibc    bfd    pie"
  "gcc-a64-Os-pie-lto            gcc      a64 Os    glibc    bfd    pie lto"
  "gcc-a64-O3-static-noeh        gcc      a64 O3    glibc    bfd    static noeh"
  "gcc-a64-O2-pie-lld            gcc      a64 O2    glibc    lld    pie"
  "clang-a64-O2-pie-outliner-pac clang    a64 O2    glibc    lld    pie outliner pac"
  "clang-a64-O2-pie-pac          clang    a64 O2    glibc    lld    pie pac"
  "clang-a64-Oz-static-outliner  clang    a64 Oz    glibc    lld    static outliner"
  "clang-a64-O3-static-lto       clang    a64 O3    glibc    lld    static lto"
  "clang-a64-O2-pie              clang    a64 O2    glibc    bfd    pie"
)
# The stack budget of (e): large enough that most entries pass, so that a false PASS shows.
budget=65536

require_static_a64_libc || exit 2
if [ ! -f "$build/CMakeCache.txt" ] || grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$here" "$build/CMakeCache.txt"; then
  bench_programs "$build" corvalent brenna-cli cfg-probe || exit 2
else
  # the build of another checkout: measured as it stands, never configured from this one
  for p in apps/corvalent apps/brenna-cli tools/cfg-probe; do
    [ -x "$build/$p" ] || { echo "$build/$p is missing" >&2; exit 2; }
  done
  echo "measuring the programs of $build as they stand" >&2
fi

# BENCH_INPUTS puts the sources and builds elsewhere (a build folder of another checkout
# is left as it is)
inputs=${BENCH_INPUTS:-$build/bench-inputs}
roots=""
for entry in lua=lua5.4 zlib=zlib bzip2=bzip2 lz4=lz4 cjson=cjson tinyxml2=tinyxml2 newlib=newlib libffi=libffi; do
  dir=$(debian_source "$inputs/${entry#*=}-source" "${entry#*=}") || exit 2
  roots+=" ${entry%%=*}=$dir"
done

# What every configuration's build depends on besides its own line: the sources and link
# scripts here, the build functions (without their comments), the Debian sources' versions
# and the compilers'.
common_recipe=$({
  sha256sum "$here"/bench/shapes/{main.c,xml_glue.cpp,cortexm_startup.c,cortexm.ld,cortexm-data.ld} \
    "$here"/bench/shapes/{cortexm-data-tls.ld,fficonfig.h} | cut -d' ' -f1
  declare -f shapes_cpu_flags shapes_specs shapes_gcc_includes shapes_build shapes_compile_one shapes_ffi_headers
  declare -p shapes_lua_files shapes_zlib_files shapes_bzip2_files shapes_lz4_files shapes_cjson_files \
    shapes_arm_asm_files shapes_ffi_files
  for kv in $roots; do basename "${kv#*=}"; done
  for tool in arm-none-eabi-gcc aarch64-linux-gnu-gcc clang-16 ld.lld-16; do "$tool" --version | head -n 1; done
} | sha256sum | cut -d' ' -f1)

selected=()
for line in "${configs[@]}"; do
  read -r name _ <<<"$line"
  if [ -n "${SHAPES:-}" ] && [[ ",$SHAPES," != *",$name,"* ]]; then continue; fi
  selected+=("$line")
done
[ ${#selected[@]} -gt 0 ] || { echo "no configuration named in SHAPES=$SHAPES" >&2; exit 2; }

built=0
for line in "${selected[@]}"; do
  read -r -a words <<<"$line"
  name=${words[0]}
  out=$inputs/shapes/$name
  recipe=$(echo "$common_recipe ${words[*]}" | sha256sum | cut -d' ' -f1)
  [ "$(cat "$out/recipe" 2>/dev/null)" = "$recipe" ] && continue
  echo "building $name" >&2
  shapes_build "$roots" "$out" "${words[@]}" || exit 2
  echo "$recipe" >"$out/recipe"
  built=$((built + 1))
done
t1=$(date +%s)

work=$(mktemp -d "${TMPDIR:-/tmp}/corvalent-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/results"
rc=0
for line in "${selected[@]}"; do
  read -r name _ <<<"$line"
  echo "$name"
done | xargs -P "${JOBS:-4}" -I{} python3 "$here/bench/shapes/check.py" run {} "$inputs/shapes/{}" "$build" \
  "$work/results/{}.json" "$budget" || rc=$?
if [ "$rc" -ne 0 ]; then
  echo "a configuration could not be checked" >&2
  exit 2
fi
files=()
for line in "${selected[@]}"; do
  read -r name _ <<<"$line"
  files+=("$work/results/$name.json")
done
status=0
python3 "$here/bench/shapes/check.py" table "${files[@]}" || status=$?
t2=$(date +%s)
echo "${#selected[@]} configurations: $built built ($((t1 - t0)) s with the sources), checked in $((t2 - t1)) s"
exit "$status"
