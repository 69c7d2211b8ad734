#!/usr/bin/env bash
# Function starts that the CFG engine finds in stripped programs, against the truth of
# their builds (bench/common/engine_starts.py): the share of the true starts that the
# symbol map holds (recall) and the share of its starts that are true (precision), per set:
#   static-a64   zlib's example and minigzip and Lua 5.4 (Debian's sources, apt-get source),
#                linked against glibc with -static -O2 by aarch64-linux-gnu-gcc and by
#                clang-16 with lld; truth: the unstripped builds' function symbols;
#   debian-a64   bash, grep, tar, gzip, find and xargs as Debian's arm64 packages ship them
#                (stripped; no -dbgsym at hand); truth: their .eh_frame FDE starts;
#   cortex-m     a Cortex-M4 firmware (tests/fixtures/cfg/firmware.c: formatted output, the
#                heap, string routines, a table of self-tests, a switch) built by
#                arm-none-eabi-gcc at -O2 on newlib and at -Os on newlib-nano; truth: the
#                unstripped builds' symbols.
# Stripped copies are made with the GNU strip of the target. Bound per set: recall >= 0.98
# and precision >= 0.95.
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
lua_files=(lapi lcode lctype ldebug ldo ldump lfunc lgc llex lmem lobject lopcodes lparser lstate lstring ltable
  ltm lundump lvm lzio lauxlib lbaselib lcorolib ldblib liolib lmathlib loadlib loslib lstrlib ltablib lutf8lib
  linit lua)
packages=(bash:bin/bash grep:bin/grep tar:bin/tar gzip:bin/gzip findutils:usr/bin/find findutils:usr/bin/xargs)
firmware_src=$here/tests/fixtures/cfg/firmware.c
firmware_flags=(-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 --specs=nosys.specs)

if [ ! -f /usr/aarch64-linux-gnu/lib/libc.a ]; then
  echo "static glibc for AArch64 is missing (Debian package libc6-dev-arm64-cross)" >&2
  exit 2
fi
bench_programs "$build" corvalent || exit 2
corvalent=$build/apps/corvalent

# build_static CC_NAME OUT: zlib's test programs and lua, -O2 -static, and stripped copies.
build_static() {
  local name=$1 out=$2 cc zs=() ls=() f
  if [ "$name" = gcc ]; then cc=(aarch64-linux-gnu-gcc); else cc=(clang-16 --target=aarch64-linux-gnu -fuse-ld=lld); fi
  for f in "${zlib_files[@]}"; do zs+=("$zlib_src/$f.c"); done
  for f in "${lua_files[@]}"; do ls+=("$lua_src/src/$f.c"); done
  mkdir -p "$out/include"
  echo '#define DEB_HOST_MULTIARCH "aarch64-linux-gnu"' >"$out/include/lua5.4-deb-multiarch.h"
  "${cc[@]}" -O2 -static -w -D_LARGEFILE64_SOURCE=1 -I"$zlib_src" "${zs[@]}" "$zlib_src/test/example.c" \
    -o "$out/example" 2>>"$out/build.log" &&
    "${cc[@]}" -O2 -static -w -D_LARGEFILE64_SOURCE=1 -I"$zlib_src" "${zs[@]}" "$zlib_src/test/minigzip.c" \
      -o "$out/minigzip" 2>>"$out/build.log" &&
    "${cc[@]}" -O2 -static -w -std=gnu99 -I"$out/include" -I"$lua_src/src" "${ls[@]}" -lm -o "$out/lua" \
      2>>"$out/build.log" || { tail -n 10 "$out/build.log" >&2; return 2; }
  for f in example minigzip lua; do aarch64-linux-gnu-strip --strip-all "$out/$f" -o "$out/$f.stripped"; done
}

# build_firmware LEVEL OUT: the firmware at -LEVEL (on newlib-nano at -Os) and its stripped copy.
build_firmware() {
  local specs=()
  [ "$1" = Os ] && specs=(--specs=nano.specs)
  arm-none-eabi-gcc "${firmware_flags[@]}" "${specs[@]}" "-$1" "$firmware_src" -o "$2/firmware-$1.elf" \
    2>>"$2/build.log" || { tail -n 10 "$2/build.log" >&2; return 2; }
  arm-none-eabi-strip --strip-all "$2/firmware-$1.elf" -o "$2/firmware-$1.stripped"
}

zlib_src=$(debian_source "$build/bench-inputs/zlib-source" zlib) || exit 2
lua_src=$(debian_source "$build/bench-inputs/lua5.4-source" lua5.4) || exit 2
inputs=$build/bench-inputs/engine-starts
recipe=$({
  basename "$zlib_src"
  basename "$lua_src"
  sha256sum "$firmware_src"
  echo "${zlib_files[*]} ${lua_files[*]} ${firmware_flags[*]}"
  declare -f build_static build_firmware
} | sha256sum | cut -d' ' -f1)
if [ "$(cat "$inputs/recipe" 2>/dev/null)" != "$recipe" ]; then
  rm -rf "$inputs" && mkdir -p "$inputs/gcc" "$inputs/clang" "$inputs/cortex-m"
  build_static gcc "$inputs/gcc" || exit 2
  build_static clang "$inputs/clang" || exit 2
  for level in O2 Os; do build_firmware "$level" "$inputs/cortex-m" || exit 2; done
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
  for entry in "${packages[@]}"; do
    package=${entry%%:*}
    arm64_package "$build/bench-inputs/$package-arm64" "$package" || exit 2
    elf=$build/bench-inputs/$package-arm64/root/${entry#*:}
    printf 'debian-a64\tfde\t%s\t%s\n' "$elf" "$elf"
  done
  for level in O2 Os; do
    printf 'cortex-m\tsymbols\t%s\t%s\n' "$inputs/cortex-m/firmware-$level.elf" "$inputs/cortex-m/firmware-$level.stripped"
  done
} >"$work/manifest"

rc=0
python3 "$here/bench/common/engine_starts.py" "$corvalent" "$work/manifest" >"$work/figures" || rc=$?
grep -v '|' "$work/figures" || true
[ "$rc" -le 1 ] || exit 2
status=0
while IFS='|' read -r set truth found both recall precision; do
  holds=$(echo "$recall >= 0.98 && $precision >= 0.95" | bc -l | sed 's/1/yes/; s/0/no/')
  [ "$holds" = yes ] || status=1
  printf 'BENCH|engine starts %s|recall %s, precision %s (%s of %s starts)|%s true starts|-|recall >= 0.98, precision >= 0.95|%s\n' \
    "$set" "$recall" "$precision" "$both" "$found" "$truth" "$holds"
done < <(grep '|' "$work/figures")
exit "$status"
