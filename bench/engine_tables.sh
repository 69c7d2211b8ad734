#!/usr/bin/env bash
# Switch tables and calls that never return, as the CFG engine's blocks table shows them
# on real programs (bench/common/engine_tables.py):
#   - every `br` that dispatches through a table of cases, found in `llvm-objdump -d`'s
#     listing, with its cases read from the table up to the bound the listing shows: how
#     many have every case as a successor of the block that ends in the `br`; each one the
#     listing gives no bound for is named with why;
#   - calls to functions that never return (the C library's, and in the builds with
#     DWARF the functions it marks noreturn) whose block lists the next address as a
#     successor, and blocks of padding after such a call.
# Sets:
#   debian-a64   liblzma, libpcre2-8, libcurl, libxml2, libzstd, ssh, bash and git as
#                Debian's arm64 packages ship them (stripped);
#   static-a64   xz, zstd and pcre2grep from Debian's sources (apt-get source), built by
#                aarch64-linux-gnu-gcc -O2 -g -static, and stripped copies.
# Bound per set: every dispatch with a bound in the listing has all its cases; no call
# that never returns falls through, and no padding after one is a block.
#   bench/engine_tables.sh [BUILD_DIR]     (default build/release)
# Packages, sources and builds are cached in BUILD_DIR/bench-inputs, built again when this
# script's build recipe changes. Exits 0 when every set holds its bounds, 1 when one does
# not, 2 when it could not run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common/lib.sh
. "$here/bench/common/lib.sh"
build=$(bench_build_dir "${1:-}")
packages=(liblzma5:lib/aarch64-linux-gnu/liblzma.so.5.4.1 libpcre2-8-0:usr/lib/aarch64-linux-gnu/libpcre2-8.so.0.11.2
  libcurl4:usr/lib/aarch64-linux-gnu/libcurl.so.4.8.0 libxml2:usr/lib/aarch64-linux-gnu/libxml2.so.2.9.14
  libzstd1:usr/lib/aarch64-linux-gnu/libzstd.so.1.5.4 openssh-client:usr/bin/ssh bash:bin/bash
  git:usr/bin/git)
cross=(CC=aarch64-linux-gnu-gcc "CFLAGS=-O2 -g")

require_static_a64_libc || exit 2
bench_programs "$build" corvalent || exit 2
corvalent=$build/apps/corvalent

# build_autotools SOURCE OUT PRODUCT [MAKE_TARGET]: a static build of one program of an
# autotools package (libtool links it fully static with -all-static), copied to OUT.
build_autotools() {
  local src=$1 out=$2 product=$3 dir
  dir=$out/build-$(basename "$product")
  rm -rf "$dir" && mkdir -p "$dir"
  (cd "$dir" && "$src/configure" --host=aarch64-linux-gnu "${cross[@]}" --disable-shared --enable-static \
    --disable-nls >>"$out/build.log" 2>&1 &&
    make -j "${JOBS:-3}" LDFLAGS=-all-static ${4:+"$4"} >>"$out/build.log" 2>&1) ||
    { tail -n 10 "$out/build.log" >&2; return 2; }
  cp "$dir/$product" "$out/$(basename "$product")"
  rm -rf "$dir"
}

# build_static OUT: xz, zstd and pcre2grep, and stripped copies.
build_static() {
  local out=$1 p
  build_autotools "$xz_src" "$out" src/xz/xz || return 2
  build_autotools "$pcre2_src" "$out" pcre2grep pcre2grep || return 2
  rm -rf "$out/zstd-src" && cp -r "$zstd_src" "$out/zstd-src"
  make -C "$out/zstd-src/programs" -j "${JOBS:-3}" "${cross[@]}" LDFLAGS=-static HAVE_ZLIB=0 HAVE_LZMA=0 \
    HAVE_LZ4=0 HAVE_THREAD=1 zstd >>"$out/build.log" 2>&1 || { tail -n 10 "$out/build.log" >&2; return 2; }
  cp "$out/zstd-src/programs/zstd" "$out/zstd"
  rm -rf "$out/zstd-src"
  for p in xz zstd pcre2grep; do aarch64-linux-gnu-strip --strip-all "$out/$p" -o "$out/$p.stripped"; done
}

xz_src=$(debian_source "$build/bench-inputs/xz-utils-source" xz-utils) || exit 2
zstd_src=$(debian_source "$build/bench-inputs/libzstd-source" libzstd) || exit 2
pcre2_src=$(debian_source "$build/bench-inputs/pcre2-source" pcre2) || exit 2
inputs=$build/bench-inputs/engine-tables
recipe=$({
  basename "$xz_src"
  basename "$zstd_src"
  basename "$pcre2_src"
  echo "${cross[*]}"
  declare -f build_autotools build_static
} | sha256sum | cut -d' ' -f1)
if [ "$(cat "$inputs/recipe" 2>/dev/null)" != "$recipe" ]; then
  rm -rf "$inputs" && mkdir -p "$inputs"
  build_static "$inputs" || exit 2
  echo "$recipe" >"$inputs/recipe"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/corvalent-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
{
  for entry in "${packages[@]}"; do
    package=${entry%%:*}
    arm64_package "$build/bench-inputs/$package-arm64" "$package" || exit 2
    elf=$build/bench-inputs/$package-arm64/root/${entry#*:}
    printf 'debian-a64\t%s\t%s\n' "$elf" "$elf"
  done
  for p in xz zstd pcre2grep; do
    printf 'static-a64\t%s\t%s\n' "$inputs/$p" "$inputs/$p"
    printf 'static-a64\t%s\t%s\n' "$inputs/$p.stripped" "$inputs/$p"
  done
} >"$work/manifest"

rc=0
python3 "$here/bench/common/engine_tables.py" "$corvalent" "$work/manifest" >"$work/figures" || rc=$?
grep -v '|' "$work/figures" || true
[ "$rc" -le 1 ] || exit 2
status=0
while IFS='|' read -r set dispatches whole unread noreturn falls padding; do
  tables=no calls=no
  [ $((whole + unread)) -eq "$dispatches" ] && tables=yes
  [ "$falls" = 0 ] && [ "$padding" = 0 ] && calls=yes
  [ "$tables" = yes ] && [ "$calls" = yes ] || status=1
  printf 'BENCH|engine tables %s|%s of %s dispatches whole, %s without a bound in the listing|-|-|all with a bound whole|%s\n' \
    "$set" "$whole" "$dispatches" "$unread" "$tables"
  printf 'BENCH|engine noreturn %s|%s of %s calls fall through, %s padding blocks|-|-|0 and 0|%s\n' \
    "$set" "$falls" "$noreturn" "$padding" "$calls"
done < <(grep '|' "$work/figures")
exit "$status"
