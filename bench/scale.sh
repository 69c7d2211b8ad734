#!/usr/bin/env bash
# Benchmark: each program beside the tool a user would run instead, on Debian's arm64
# packages (apt-get download, cached in BUILD_DIR/bench-inputs), in one table. The rows:
#   slice, slice -coc  corvalent with every output (--allow-stripped; -coc gzips the CSV
#                      tables) on stripped libraries from libz (0.06 MB of code) to libLLVM-16
#                      (45 MB), beside llvm-objdump-16 -d -l writing its listing to a file and
#                      cat of the slice's own outputs into a file (the writing of as many bytes).
#                      Bounds: time 1.5x; peak memory at most twice objdump's + 64 MB up to
#                      libcrypto's size, 1 GB above it.
#   wexley, varnock    brenna-cli wexley, and varnock restoring the symbol table of a stripped
#                      copy from the ELF itself (-d), on generated Cortex-M ELFs of 10k, 100k
#                      and 1M functions (functions_elf) and on Debian's unstripped libstdc++
#                      (12k symbols), beside llvm-nm-16. Bound: time 3x.
#   hollenby           brenna-cli hollenby, every root of the call graph an entry, beside
#                      llvm-objdump-16 -d. The report measures functions by their symbols and
#                      refuses a stripped library, so each library is read with the symbol
#                      table varnock restores from the slice's symbol map (exported names and
#                      generated ones), made once. Bounds: time 2x; 1 GB on libLLVM-16.
#   mirrendel, deps    mirrendel and brenna-cli deps on one folder holding the packages of
#                      libavformat59's dependency closure (its Depends, recursively: 132
#                      libraries in libavformat's own closure), beside one lddtree -l run on
#                      every ELF of the folder. Bounds: time 3x, 200 MB.
#   diff               brenna-cli diff of libLLVM-15 and libLLVM-16 (two LLVM majors as Debian
#                      12 ships them; symbols restored as for hollenby, so only the exported
#                      names are shared by the two) beside llvm-objdump-16 -d of libLLVM-16.
#                      Bound: 1 GB.
# Each row: RUNS (default 3) alternating pairs, ours then the reference, RUNS_LARGE (default
# 1) for inputs of more than 10 MB of code; medians of the times (seconds) and of the peak
# resident sets (/usr/bin/time -f %M; the reference's is its largest process), the median of
# the per-pair time ratios with their smallest and largest, the memory ratio, the bound and
# "ok" or "over". A program that refuses an input has the reason in its row.
#   bench/scale.sh [BUILD_DIR]     (default build/release)
# ONLY=<substring> runs the rows whose "what input" holds it (ONLY=libLLVM, ONLY=hollenby,
# ONLY="slice -coc"). APPS names a folder of built programs to use instead of building
# BUILD_DIR's. The restored libraries are kept in BUILD_DIR/bench-inputs/scale; delete it to
# restore them again with the programs of the day. libLLVM-16's slice writes about 7 GB of
# outputs into the temporary folder, copied once more by cat. Exits 0 when every bound
# holds, 1 when one does not or a program refused an input, 2 when it could not run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common/lib.sh
. "$here/bench/common/lib.sh"
build=$(bench_build_dir "${1:-}")
runs=${RUNS:-3}
for tool in llvm-objdump-16 llvm-nm-16 llvm-readelf-16 llvm-strip-16 arm-none-eabi-as arm-none-eabi-ld bc /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
done
if [ -z "${APPS:-}" ]; then bench_programs "$build" corvalent brenna-cli mirrendel varnock || exit 2; fi
apps=$(cd "${APPS:-$build/apps}" && pwd)
inputs=$build/bench-inputs/scale
mkdir -p "$inputs"
work=$(mktemp -d "${TMPDIR:-/tmp}/corvalent-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"  # a program that leaves files in its working folder leaves them here
echo "load: $(uptime | sed 's/.*load average: //')"

timed=(/usr/bin/time -f %M -o "$work/mem")
status=0
: >"$work/results" && : >"$work/notes"

# selected WHAT INPUT: whether ONLY picks the row.
selected() { case "$1 $2" in *"${ONLY:-}"*) return 0 ;; esac; return 1; }

# The last line a failing program wrote, without the folders of this machine.
reason() {
  grep -v '^[[:space:]]*$' "$1" | tail -n 1 | sed -e "s|$work/||g; s|$build/|BUILD/|g; s|$here/||g" | tr '|' '/' | cut -c1-160
}

# Megabytes of code of an ELF, two decimals.
code_mb() { printf '%.2f MB' "$(echo "$(code_bytes "$1") / 1048576" | bc -l)"; }

columns='%-10s %-19s %-15s %-18s %8s %7s %8s %7s %-18s %6s %-20s %s\n'
# shellcheck disable=SC2059  # the format is the table's
printf "$columns" what input size reference "ours s" "ours MB" "ref s" "ref MB" "time ratio (spread)" "mem x" \
  bound verdict

# refused WHAT INPUT SIZE REFERENCE BOUND REASON: the row of an input a program refused.
refused() {
  # shellcheck disable=SC2059
  printf "$columns" "$1" "$2" "$3" "$4" - - - - - - "$5" "$6"
  echo "BENCH|scale $1 $2|-|-|-|$5|no ($6)" >>"$work/results"
  status=1
}

# row WHAT INPUT SIZE REFERENCE N TIME_BOUND MEMORY_BOUND OURS THEIRS [PREPARE]
# N alternating pairs of OURS then THEIRS, functions that run their program under
# "${timed[@]}", with PREPARE (default: nothing) before each pair. TIME_BOUND is a ratio or
# -; MEMORY_BOUND is - (none), a number of MB for our peak, or "2x+64" (our peak at most
# twice the reference's and 64 MB).
row() {
  local what=$1 input=$2 size=$3 reference=$4 n=$5 tbound=$6 mbound=$7 ours=$8 theirs=$9 prepare=${10:-true}
  local bound="" tr mr rt rm ot om spread verdict=ok
  [ "$tbound" = - ] || bound="t<=${tbound}x"
  case $mbound in
    -) ;;
    2x+64) bound="$bound m<=2x+64MB" ;;
    *) bound="$bound m<=${mbound}MB" ;;
  esac
  bound=${bound# }
  : >"$work/ours" && : >"$work/theirs"
  for _ in $(seq "$n"); do
    "$prepare"
    if ! (run_measured "$work/ours" "$ours") 2>/dev/null; then
      refused "$what" "$input" "$size" "$reference" "$bound" "refused: $(reason "$work/stderr")"
      return 0
    fi
    if ! (run_measured "$work/theirs" "$theirs") 2>/dev/null; then
      refused "$what" "$input" "$size" "$reference" "$bound" "$reference failed: $(reason "$work/stderr")"
      return 0
    fi
  done
  read -r tr mr rt rm ot om <<<"$(pair_medians "$work/theirs" "$work/ours")"
  spread=$(pair_spread "$work/theirs" "$work/ours")
  local ours_mb=$((${om%.*} / 1024)) their_mb=$((${rm%.*} / 1024))
  if [ "$tbound" != - ] && [ "$(echo "$tr <= $tbound" | bc -l)" != 1 ]; then verdict=over; fi
  case $mbound in
    -) ;;
    2x+64) [ "$ours_mb" -le $((2 * their_mb + 64)) ] || verdict=over ;;
    *) [ "$ours_mb" -le "$mbound" ] || verdict=over ;;
  esac
  # shellcheck disable=SC2059
  printf "$columns" "$what" "$input" "$size" "$reference" "$(printf %.2f "$ot")" "$ours_mb" "$(printf %.2f "$rt")" \
    "$their_mb" "$(printf '%.2f (%s)' "$tr" "$spread")" "$(printf %.2f "$mr")" "$bound" "$verdict"
  printf 'BENCH|scale %s %s|%.2f s %d MB|%.2f s %d MB %s|%.2f (%s), memory %.2f|%s|%s\n' "$what" "$input" "$ot" \
    "$ours_mb" "$rt" "$their_mb" "$reference" "$tr" "$spread" "$mr" "$bound" \
    "$([ "$verdict" = ok ] && echo yes || echo no)" >>"$work/results"
  [ "$verdict" = ok ] || status=1
}

# RUNS, or RUNS_LARGE for an ELF of more than 10 MB of code.
runs_large=${RUNS_LARGE:-1}
runs_for() { if [ "$(code_bytes "$1")" -gt $((10 * 1048576)) ]; then echo "$runs_large"; else echo "$runs"; fi; }

# The programs and their references. $elf (and $stripped, $old, $root) name the input.
slice_output_options "$work/out"
fresh() {
  rm -rf "$work/out" "$work/cfg" "$work/cache" "$work/ref" "$work/stdout" &&
    mkdir "$work/out" "$work/cfg" "$work/cache" "$work/ref"
}
compress=()
# shellcheck disable=SC2317  # called through row
slice_all() {
  CORVALENT_CACHE_DIR=$work/cache "${timed[@]}" "$apps/corvalent" -e "$elf" -l warning --cfg-dir "$work/cfg" \
    --allow-stripped "${slice_outputs[@]}" "${compress[@]}"
}
# shellcheck disable=SC2317,SC2016  # the inner shell expands its arguments
objdump_and_cat() {
  "${timed[@]}" sh -c 'llvm-objdump-16 -d -l "$1" >"$2/objdump.txt" && cat "$3"/* >"$2/outputs"' sh "$elf" \
    "$work/ref" "$work/out"
}
# shellcheck disable=SC2317
wexley_run() { "${timed[@]}" "$apps/brenna-cli" wexley --elf-path "$elf"; }
# shellcheck disable=SC2317
varnock_run() { "${timed[@]}" "$apps/varnock" -e "$stripped" -d "$elf" -o "$work/restored.elf" -l warning; }
# shellcheck disable=SC2317
nm_run() { "${timed[@]}" llvm-nm-16 "$elf"; }
# shellcheck disable=SC2317
hollenby_run() { "${timed[@]}" "$apps/brenna-cli" -l warning hollenby "$elf"; }
# shellcheck disable=SC2317
objdump_run() { "${timed[@]}" llvm-objdump-16 -d "$elf"; }
# shellcheck disable=SC2317
mirrendel_run() { MIRRENDEL_STUB_BUCKET='' "${timed[@]}" "$apps/mirrendel" "$root"; }
# shellcheck disable=SC2317
deps_run() {
  MIRRENDEL_STUB_BUCKET='' "${timed[@]}" "$apps/brenna-cli" deps --input "$root" --output "$work/ref"
}
# shellcheck disable=SC2317
lddtree_run() { "${timed[@]}" "$lddtree_python" "$(command -v lddtree)" -R "$root" -l "${root_elfs[@]}"; }
# shellcheck disable=SC2317
diff_run() { "${timed[@]}" "$apps/brenna-cli" -l warning diff "$old" "$elf" "$work/ref"; }

# with_symbols NAME ELF: the stripped ELF with a symbol table, restored by varnock from the
# symbol map of a slice with --allow-stripped (the one the slice rows left, when they ran),
# made once into $inputs. Fails with the reason in $work/stderr.
with_symbols() {
  local out=$inputs/$1.symbols.elf map=$inputs/$1.symmap.csv
  if [ ! -f "$out" ]; then
    if [ ! -f "$map" ]; then
      fresh
      CORVALENT_CACHE_DIR=$work/cache "$apps/corvalent" -e "$2" -l error --cfg-dir "$work/cfg" --allow-stripped \
        --dump-sym-map "$map.tmp" >/dev/null 2>"$work/stderr" || return 2
      mv "$map.tmp" "$map"
    fi
    "$apps/varnock" -e "$2" -c "$map" -o "$out.tmp" -l error >/dev/null 2>"$work/stderr" || return 2
    mv "$out.tmp" "$out"
  fi
  echo "$out"
}

# The libraries: name, package, path glob, in the order of their code.
ladder=(
  "libz zlib1g */libz.so.1.*"
  "libcurl libcurl4 */libcurl.so.4.*"
  "libsqlite3 libsqlite3-0 */libsqlite3.so.0.*"
  "libxml2 libxml2 */libxml2.so.2.*"
  "libcrypto libssl3 */libcrypto.so.3"
  "libQt5Widgets libqt5widgets5 */libQt5Widgets.so.5.*"
  "libavcodec libavcodec59 */libavcodec.so.59.*"
  "libgccjit libgccjit0 */libgccjit.so.0.*"
  "libclang-cpp16 libclang-cpp16 */libclang-cpp.so.16"
  "libLLVM-16 libllvm16 */libLLVM-16.so.1"
)
# library NAME: the path of the ladder's library NAME (downloaded once).
library() {
  local entry name package glob
  for entry in "${ladder[@]}"; do
    read -r name package glob <<<"$entry"
    if [ "$name" = "$1" ]; then
      deb_library "$build" "$package" "$glob"
      return
    fi
  done
  echo "no library $1 in the ladder" >&2
  return 2
}

# The libraries the hollenby and diff rows read with their symbols restored.
restored=(libcurl libcrypto libLLVM-16 libLLVM-15)
echo "hollenby and diff read ${restored[*]} with the symbol table varnock restores from the slice's symbol map" \
  "(exported names, generated ones elsewhere)" >>"$work/notes"

# 1. The slice, with every output and with -coc.
mbound=2x+64
for entry in "${ladder[@]}"; do
  read -r name _ <<<"$entry"
  [ "$name" = libQt5Widgets ] && mbound=1024  # above libcrypto's size
  selected slice "$name" || selected "slice -coc" "$name" || continue
  elf=$(library "$name") || exit 2
  size=$(code_mb "$elf")
  n=$(runs_for "$elf")
  for compress_flag in "" -coc; do
    compress=()
    [ -z "$compress_flag" ] || compress=("$compress_flag")
    what=$(echo "slice $compress_flag" | sed 's/ $//')
    selected "$what" "$name" || continue
    row "$what" "$name" "$size" "objdump -d -l+cat" "$n" 1.5 "$mbound" slice_all objdump_and_cat fresh
    # The symbol map for the hollenby and diff rows, when they read the library and it is missing.
    if [ -z "$compress_flag" ] && [[ " ${restored[*]} " == *" $name "* ]] && [ -f "$work/out/o.symmap.csv" ] &&
      [ ! -f "$inputs/$name.symmap.csv" ]; then
      cp "$work/out/o.symmap.csv" "$inputs/$name.symmap.csv"
    fi
    fresh
  done
done

# 2. Symbol tables: wexley and varnock beside llvm-nm.
symbol_inputs=(10000 100000 1000000 libstdc++)
for input in "${symbol_inputs[@]}"; do
  label=$input
  [ "$input" = libstdc++ ] || label=functions-$input
  selected wexley "$label" || selected varnock "$label" || continue
  if [ "$input" = libstdc++ ]; then elf=$(libstdcxx_elf "$build") || exit 2; else elf=$(functions_elf "$build" "$input"); fi
  stripped=$inputs/$label.stripped
  [ -f "$stripped" ] || llvm-strip-16 --strip-all -o "$stripped" "$elf"
  size="$(llvm-nm-16 "$elf" | wc -l) sym"
  for what in wexley varnock; do
    selected "$what" "$label" || continue
    row "$what" "$label" "$size" llvm-nm-16 "$runs" 3 - "${what}_run" nm_run
  done
done

# 3. The stack report on libraries with their symbols restored.
for name in "${restored[@]}"; do
  [ "$name" != libLLVM-15 ] || continue  # the diff's older build
  selected hollenby "$name" || continue
  mb=-
  [ "$name" = libLLVM-16 ] && mb=1024
  stripped=$(library "$name") || exit 2
  if ! elf=$(with_symbols "$name" "$stripped"); then
    refused hollenby "$name" "$(code_mb "$stripped")" "objdump -d" "t<=2x" "no symbols restored: $(reason "$work/stderr")"
    continue
  fi
  row hollenby "$name" "$(code_mb "$elf")" "objdump -d" "$(runs_for "$elf")" 2 "$mb" hollenby_run objdump_run fresh
done

# 4. The dependency resolvers on a closure of libraries.
closure=(libacl1 libaom3 libaribb24-0 libatomic1 libavcodec59 libavformat59 libavutil57 libblkid1 libbluray2
  libbrotli1 libbsd0 libbz2-1.0 libc6 libcairo-gobject2 libcairo2 libcap2 libchromaprint1 libcjson1 libcodec2-1.0
  libcom-err2 libdatrie1 libdav1d6 libdeflate0 libdrm2 libexpat1 libffi8 libfontconfig1 libfontenc1 libfreetype6
  libfribidi0 libgcc-s1 libgcrypt20 libgdk-pixbuf-2.0-0 libglib2.0-0 libgme0 libgmp10 libgnutls30 libgomp1
  libgpg-error0 libgraphite2-3 libgsm1 libgssapi-krb5-2 libharfbuzz0b libhogweed6 libhwy1 libicu72 libidn2-0
  libjbig0 libjpeg62-turbo libjxl0.7 libk5crypto3 libkeyutils1 libkrb5-3 libkrb5support0 liblcms2-2 liblerc4
  liblzma5 libmbedcrypto7 libmd0 libmount1 libmp3lame0 libmpg123-0 libnettle8 libnorm1 libnuma1 libogg0
  libopenjp2-7 libopenmpt0 libopus0 libp11-kit0 libpango-1.0-0 libpangocairo-1.0-0 libpangoft2-1.0-0 libpcre2-8-0
  libpgm-5.3-0 libpixman-1-0 libpng16-16 librabbitmq4 librav1e0 libreadline8 librist4 librsvg2-2 libselinux1
  libshine3 libsnappy1v5 libsodium23 libsoxr0 libspeex1 libsrt1.5-gnutls libssh-gcrypt-4 libssl3 libstdc++6
  libsvtav1enc1 libswresample4 libtasn1-6 libthai0 libtheora0 libtiff6 libtinfo6 libtwolame0 libudev1 libudfread0
  libunistring2 libva-drm2 libva-x11-2 libva2 libvdpau1 libvorbis0a libvorbisenc2 libvorbisfile3 libvpx7 libwebp7
  libwebpmux3 libx11-6 libx11-xcb1 libx264-164 libx265-199 libxau6 libxcb-dri3-0 libxcb-render0 libxcb-shm0
  libxcb1 libxdmcp6 libxext6 libxfixes3 libxml2 libxrender1 libxvidcore4 libzmq5 libzstd1 libzvbi0 zlib1g)
if selected mirrendel libavformat-closure || selected deps libavformat-closure; then
  lddtree_python=$(lddtree_python) || exit 2
  arm64_packages "$build/bench-inputs/scale-closure-arm64" "${closure[@]}" || exit 2
  root=$build/bench-inputs/scale-closure-arm64/root
  # glibc's character set converters are modules it loads itself, nobody's dependency.
  rm -rf "$root/usr/lib/aarch64-linux-gnu/gconv"
  # The ELFs of the folder (by their first four bytes), as lddtree names them inside the root.
  # shellcheck disable=SC2016  # perl's variables
  mapfile -t root_elfs < <(find "$root" -type f -print0 | sort -z | xargs -0 perl -e 'my $root = shift;
    for (@ARGV) { open(my $f, "<", $_) or next; read($f, my $m, 4); print substr($_, length $root), "\n" if $m eq "\x7fELF" }' \
    "$root")
  libraries=$("$lddtree_python" "$(command -v lddtree)" -R "$root" -l /usr/lib/aarch64-linux-gnu/libavformat.so.59 |
    tail -n +2 | wc -l)
  echo "libavformat-closure: ${#root_elfs[@]} ELFs, $libraries libraries in libavformat's own closure" >>"$work/notes"
  for what in mirrendel deps; do
    selected "$what" libavformat-closure || continue
    row "$what" libavformat-closure "${#root_elfs[@]} ELFs" "lddtree -l" "$runs" 3 200 "${what}_run" lddtree_run fresh
  done
fi

# 5. The diff of two builds of libLLVM.
if selected diff libLLVM-15~16; then
  new=$(library libLLVM-16) || exit 2
  old=$(deb_library "$build" libllvm15 '*/libLLVM-15.so.1') || exit 2
  size="$(code_mb "$old" | cut -d' ' -f1)+$(code_mb "$new")"
  if ! old=$(with_symbols libLLVM-15 "$old") || ! elf=$(with_symbols libLLVM-16 "$new"); then
    refused diff libLLVM-15~16 "$size" "objdump -d" "m<=1024MB" "no symbols restored: $(reason "$work/stderr")"
  else
    row diff libLLVM-15~16 "$size" "objdump -d" "$runs_large" - 1024 diff_run objdump_run fresh
  fi
fi

echo "load at the end: $(uptime | sed 's/.*load average: //')" >>"$work/notes"
cat "$work/notes" "$work/results"
exit "$status"
