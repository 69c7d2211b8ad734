#!/usr/bin/env bash
# Functions that the CFG engine finds in stripped programs, against the truth of their
# builds (bench/common/engine_starts.py): the share of the true starts that the symbol map
# holds (recall), the share of its starts that are true (precision), the share of the sizes
# it gives right, its starts inside data and the instructions its listing holds twice, per
# set:
#   static-a64      zlib's example and minigzip and Lua 5.4 (Debian's sources, apt-get
#                   source), linked against glibc with -static -O2 by aarch64-linux-gnu-gcc
#                   and by clang-16 with lld; truth: the unstripped builds' function symbols;
#   static-a64-bare zstd (Debian's libzstd source: the library and its command-line program)
#                   and Lua 5.4 built the same way without unwind tables, by GCC (both) and
#                   clang-16 (Lua), stripped with .eh_frame removed as well: nothing but
#                   the code tells where a function begins or ends;
#   debian-a64      bash, grep, tar, gzip, find and xargs as Debian's arm64 packages ship them
#                   (stripped; no -dbgsym at hand); truth: their .eh_frame FDE starts;
#   debian-libs     liblzma, libzstd, libpcre2-8, libxml2, libcurl, libssl, libsqlite3,
#                   libpng16, libexpat and libfreetype as Debian's arm64 packages ship them;
#                   truth: their FDEs; most hold the linker's stub areas for an erratum of
#                   Cortex-A53 (a branch over them, stubs that go back into a function, zero
#                   fill);
#   cortex-m        a Cortex-M4 firmware (tests/fixtures/cfg/firmware.c: formatted output, the
#                   heap, string routines, a table of self-tests, a switch) built by
#                   arm-none-eabi-gcc at -O2 on newlib and at -Os on newlib-nano; truth: the
#                   unstripped builds' symbols;
#   cortex-m-rodata lz4 and zlib (Debian's sources) with a small main, built by
#                   arm-none-eabi-gcc -O2 on newlib-nano without unwind tables and linked by
#                   tests/fixtures/cfg/rodata_in_text.ld, which places the vector table, the code
#                   and the read-only data in one .text; truth: the unstripped builds'
#                   symbols, and their "$d" mapping symbols for the data.
# Stripped copies are made with the GNU strip of the target. Bounds per set: recall and
# precision >= 0.99, sizes equal >= 0.98, no start in data, no instruction in two
# functions, and on Debian's programs a function starting exactly at .fini; the first sets,
# older, keep recall >= 0.98 and precision >= 0.95.
#   bench/engine_starts.sh [BUILD_DIR]     (default build/release)
# Sources, packages and builds are cached in BUILD_DIR/bench-inputs, built again when this
# script's build recipe changes. Exits 0 when every set holds its bounds, 1 when one does
# not, 2 when it could not run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common/lib.sh
. "$here/bench/common/lib.sh"
build=$(bench_build_dir "${1:-}")
zlib_files=(adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees
  uncompr zutil)
zlib_core=(adler32 compress crc32 deflate infback inffast inflate inftrees trees uncompr zutil)
lua_files=(lapi lcode lctype ldebug ldo ldump lfunc lgc llex lmem lobject lopcodes lparser lstate lstring ltable
  ltm lundump lvm lzio lauxlib lbaselib lcorolib ldblib liolib lmathlib loadlib loslib lstrlib ltablib lutf8lib
  linit lua)
packages=(bash:bin/bash grep:bin/grep tar:bin/tar gzip:bin/gzip findutils:usr/bin/find findutils:usr/bin/xargs)
libraries=(liblzma5:liblzma.so.5 libzstd1:libzstd.so.1 libpcre2-8-0:libpcre2-8.so.0 libxml2:libxml2.so.2
  libcurl4:libcurl.so.4 libssl3:libssl.so.3 libsqlite3-0:libsqlite3.so.0 libpng16-16:libpng16.so.16
  libexpat1:libexpat.so.1 libfreetype6:libfreetype.so.6)
firmware_src=$here/tests/fixtures/cfg/firmware.c
firmware_dir=$here/bench/firmware
startup=$here/tests/fixtures/cfg/cm4_startup.c
link_script=$here/tests/fixtures/cfg/rodata_in_text.ld
firmware_flags=(-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 --specs=nosys.specs)
bare_flags=(-fno-asynchronous-unwind-tables -fno-unwind-tables)

require_static_a64_libc || exit 2
bench_programs "$build" corvalent || exit 2
corvalent=$build/apps/corvalent

# compiler CC_NAME: the AArch64 compiler driver of a name, as words.
compiler() {
  if [ "$1" = gcc ]; then echo aarch64-linux-gnu-gcc; else echo clang-16 --target=aarch64-linux-gnu -fuse-ld=lld; fi
}

# build_static CC_NAME OUT: zlib's test programs and lua, -O2 -static, and stripped copies.
build_static() {
  local cc zs=() ls=() f
  read -ra cc <<<"$(compiler "$1")"
  for f in "${zlib_files[@]}"; do zs+=("$zlib_src/$f.c"); done
  for f in "${lua_files[@]}"; do ls+=("$lua_src/src/$f.c"); done
  mkdir -p "$2/include"
  echo '#define DEB_HOST_MULTIARCH "aarch64-linux-gnu"' >"$2/include/lua5.4-deb-multiarch.h"
  "${cc[@]}" -O2 -static -w -D_LARGEFILE64_SOURCE=1 -I"$zlib_src" "${zs[@]}" "$zlib_src/test/example.c" \
    -o "$2/example" 2>>"$2/build.log" &&
    "${cc[@]}" -O2 -static -w -D_LARGEFILE64_SOURCE=1 -I"$zlib_src" "${zs[@]}" "$zlib_src/test/minigzip.c" \
      -o "$2/minigzip" 2>>"$2/build.log" &&
    "${cc[@]}" -O2 -static -w -std=gnu99 -I"$2/include" -I"$lua_src/src" "${ls[@]}" -lm -o "$2/lua" \
      2>>"$2/build.log" || { tail -n 10 "$2/build.log" >&2; return 2; }
  for f in example minigzip lua; do aarch64-linux-gnu-strip --strip-all "$2/$f" -o "$2/$f.stripped"; done
}

# build_bare CC_NAME OUT PROGRAMS...: zstd and lua, -O2 -static without unwind tables, and
# copies stripped of their symbols and of .eh_frame.
build_bare() {
  local cc ls=() f name=$1 out=$2
  read -ra cc <<<"$(compiler "$name")"
  shift 2
  for f in "${lua_files[@]}"; do ls+=("$lua_src/src/$f.c"); done
  mkdir -p "$out/include"
  echo '#define DEB_HOST_MULTIARCH "aarch64-linux-gnu"' >"$out/include/lua5.4-deb-multiarch.h"
  for f in "$@"; do
    if [ "$f" = zstd ]; then
      "${cc[@]}" -O2 -static -w "${bare_flags[@]}" -I"$zstd_src/lib" -I"$zstd_src/lib/common" \
        "$zstd_src"/lib/{common,compress,decompress,dictBuilder}/*.c "$zstd_src"/programs/*.c -o "$out/zstd" \
        2>>"$out/build.log" || { tail -n 10 "$out/build.log" >&2; return 2; }
    else
      "${cc[@]}" -O2 -static -w -std=gnu99 "${bare_flags[@]}" -I"$out/include" -I"$lua_src/src" "${ls[@]}" -lm \
        -o "$out/lua" 2>>"$out/build.log" || { tail -n 10 "$out/build.log" >&2; return 2; }
    fi
    aarch64-linux-gnu-strip --strip-all -R .eh_frame -R .eh_frame_hdr "$out/$f" -o "$out/$f.stripped"
  done
}

# build_firmware LEVEL OUT: the firmware at -LEVEL (on newlib-nano at -Os) and its stripped copy.
build_firmware() {
  local specs=()
  [ "$1" = Os ] && specs=(--specs=nano.specs)
  arm-none-eabi-gcc "${firmware_flags[@]}" "${specs[@]}" "-$1" "$firmware_src" -o "$2/firmware-$1.elf" \
    2>>"$2/build.log" || { tail -n 10 "$2/build.log" >&2; return 2; }
  arm-none-eabi-strip --strip-all "$2/firmware-$1.elf" -o "$2/firmware-$1.stripped"
}

# build_rodata_firmware OUT: lz4 and zlib with bench/firmware's mains behind the test
# fixtures' Cortex-M4 startup, -O2 on newlib-nano, read-only data in .text, and stripped
# copies.
build_rodata_firmware() {
  local cc=(arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 -O2 -w "${bare_flags[@]}"
    -ffunction-sections -fdata-sections --specs=nano.specs --specs=nosys.specs -nostartfiles
    -T "$link_script" -Wl,--gc-sections) zs=() f
  for f in "${zlib_core[@]}"; do zs+=("$zlib_src/$f.c"); done
  "${cc[@]}" -I"$lz4_src/lib" "$startup" "$firmware_dir/lz4_main.c" "$lz4_src"/lib/{lz4,lz4hc,lz4frame,xxhash}.c \
    -o "$1/lz4.elf" 2>>"$1/build.log" &&
    "${cc[@]}" -I"$zlib_src" "$startup" "$firmware_dir/zlib_main.c" "${zs[@]}" -o "$1/zlib.elf" \
      2>>"$1/build.log" || { tail -n 10 "$1/build.log" >&2; return 2; }
  for f in lz4 zlib; do arm-none-eabi-strip --strip-all "$1/$f.elf" -o "$1/$f.stripped"; done
}

zlib_src=$(debian_source "$build/bench-inputs/zlib-source" zlib) || exit 2
lua_src=$(debian_source "$build/bench-inputs/lua5.4-source" lua5.4) || exit 2
zstd_src=$(debian_source "$build/bench-inputs/libzstd-source" libzstd) || exit 2
lz4_src=$(debian_source "$build/bench-inputs/lz4-source" lz4) || exit 2
inputs=$build/bench-inputs/engine-starts
recipe=$({
  basename "$zlib_src"
  basename "$lua_src"
  basename "$zstd_src"
  basename "$lz4_src"
  sha256sum "$firmware_src" "$firmware_dir"/* "$startup" "$link_script"
  echo "${zlib_files[*]} ${lua_files[*]} ${firmware_flags[*]} ${bare_flags[*]}"
  declare -f compiler build_static build_bare build_firmware build_rodata_firmware
} | sha256sum | cut -d' ' -f1)
if [ "$(cat "$inputs/recipe" 2>/dev/null)" != "$recipe" ]; then
  rm -rf "$inputs" && mkdir -p "$inputs"/{gcc,clang,bare-gcc,bare-clang,cortex-m,cortex-m-rodata}
  build_static gcc "$inputs/gcc" || exit 2
  build_static clang "$inputs/clang" || exit 2
  build_bare gcc "$inputs/bare-gcc" zstd lua || exit 2
  build_bare clang "$inputs/bare-clang" lua || exit 2
  for level in O2 Os; do build_firmware "$level" "$inputs/cortex-m" || exit 2; done
  build_rodata_firmware "$inputs/cortex-m-rodata" || exit 2
  echo "$recipe" >"$inputs/recipe"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/corvalent-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
{
  for cc in gcc clang; do
    for p in example minigzip lua; do
      printf 'static-a64\tsymbols\t%s\t%s\n' "$inputs/$cc/$p" "$inputs/$cc/$p.stripped"
    done
  done
  for p in bare-gcc/zstd bare-gcc/lua bare-clang/lua; do
    printf 'static-a64-bare\tsymbols\t%s\t%s\n' "$inputs/$p" "$inputs/$p.stripped"
  done
  for entry in "${packages[@]}"; do
    package=${entry%%:*}
    arm64_package "$build/bench-inputs/$package-arm64" "$package" || exit 2
    elf=$build/bench-inputs/$package-arm64/root/${entry#*:}
    printf 'debian-a64\tfde\t%s\t%s\n' "$elf" "$elf"
  done
  for entry in "${libraries[@]}"; do
    package=${entry%%:*}
    arm64_package "$build/bench-inputs/$package-arm64" "$package" || exit 2
    elf=$(find "$build/bench-inputs/$package-arm64/root" \( -name "${entry#*:}" -o -name "${entry#*:}.*" \) -type f |
      sort | head -n 1)
    [ -n "$elf" ] || { echo "no ${entry#*:}.* in $package" >&2; exit 2; }
    printf 'debian-libs\tfde\t%s\t%s\n' "$elf" "$elf"
  done
  for level in O2 Os; do
    printf 'cortex-m\tsymbols\t%s\t%s\n' "$inputs/cortex-m/firmware-$level.elf" "$inputs/cortex-m/firmware-$level.stripped"
  done
  for p in lz4 zlib; do
    printf 'cortex-m-rodata\tsymbols\t%s\t%s\n' "$inputs/cortex-m-rodata/$p.elf" "$inputs/cortex-m-rodata/$p.stripped"
  done
} >"$work/manifest"

rc=0
python3 "$here/bench/common/engine_starts.py" "$corvalent" "$work/manifest" >"$work/figures" || rc=$?
grep -v '|' "$work/figures" || true
[ "$rc" -eq 0 ] || exit 2
status=0
while IFS='|' read -r set truth found both recall precision sized equal sizes in_data shared fini; do
  case $set in
    static-a64 | debian-a64 | cortex-m)
      bound="recall >= 0.98, precision >= 0.95"
      test="$recall >= 0.98 && $precision >= 0.95"
      ;;
    *)
      bound="recall, precision >= 0.99, sizes >= 0.98, none in data or shared, .fini exact"
      test="$recall >= 0.99 && $precision >= 0.99 && $sizes >= 0.98 && ${in_data/-/0} == 0 && $shared == 0 && $fini == 0"
      ;;
  esac
  holds=$(echo "$test" | bc -l | sed 's/1/yes/; s/0/no/')
  [ "$holds" = yes ] || status=1
  printf 'BENCH|engine starts %s|recall %s, precision %s (%s of %s starts), sizes %s (%s of %s), %s in data, %s shared, %s .fini late|%s true starts|-|%s|%s\n' \
    "$set" "$recall" "$precision" "$both" "$found" "$sizes" "$equal" "$sized" "$in_data" "$shared" "$fini" "$truth" \
    "$bound" "$holds"
done < <(grep '|' "$work/figures")
exit "$status"
