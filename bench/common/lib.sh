# What the benchmark scripts share, sourced by bench/*.sh: the large real ELFs they read,
# fetched or built once into a cache folder of the build (BUILD/bench-inputs, never part of
# the repository) and reused by every benchmark; the Release programs; medians.
#
# A benchmark is any bench/*.sh taking the build folder as its argument. Besides what it
# reports for people, it prints one result line per figure for `make bench`'s table:
#   BENCH|<benchmark>|<ours>|<reference>|<ratio>|<bound>|<holds: yes or no>
# and exits 0 when every bound holds, 1 when one does not, 2 when it could not run.

# The build folder a benchmark was given (default build/release), made if missing, as an
# absolute path: the benchmark changes folders, the programs stay where they are.
bench_build_dir() {
  mkdir -p "${1:-build/release}" && cd "${1:-build/release}" && pwd
}

# Unpacks Debian's arm64 package $2 into $1/root, once: fetched with apt-get download and
# unpacked with dpkg-deb. apt must know the arm64 architecture; this says how to add it
# rather than changing the machine's package configuration itself.
arm64_package() {
  local cache="$1" package="$2"
  [ -d "$cache/root" ] && return 0
  require_arm64_apt || return 2
  rm -rf "$cache" && mkdir -p "$cache/deb"
  chmod 777 "$cache/deb"  # apt fetches as its own user
  (cd "$cache/deb" && apt-get download -q "$package:arm64" >/dev/null) || return 2
  dpkg-deb -x "$cache"/deb/"${package}"_*_arm64.deb "$cache/root.tmp" || return 2
  mv "$cache/root.tmp" "$cache/root"
  rm -rf "$cache/deb"
}

# Fails, saying how to add it, when apt does not know the arm64 architecture; the machine's
# package configuration is left as it is.
require_arm64_apt() {
  dpkg --print-foreign-architectures | grep -qx arm64 && return 0
  echo "apt does not know arm64 packages; as root: dpkg --add-architecture arm64 && apt-get update" >&2
  return 2
}

# arm64_packages CACHE PACKAGE...: Debian's arm64 PACKAGEs unpacked together into
# CACHE/root, once for a given list (fetched again when the list changes), with an
# /etc/ld.so.conf including the library folders of libc6's ld.so.conf.d entry (the top file
# belongs to libc-bin, which holds no library).
arm64_packages() {
  local cache="$1" p deb
  shift
  [ -f "$cache/done" ] && [ "$(cat "$cache/done")" = "$*" ] && return 0
  require_arm64_apt || return 2
  rm -rf "$cache" && mkdir -p "$cache/deb" "$cache/root/etc"
  chmod 777 "$cache/deb"  # apt fetches as its own user
  for p in "$@"; do
    (cd "$cache/deb" && apt-get download -q "$p:arm64" >/dev/null) || { echo "apt-get download $p:arm64 failed" >&2; return 2; }
  done
  for deb in "$cache"/deb/*.deb; do dpkg-deb -x "$deb" "$cache/root" || return 2; done
  echo 'include /etc/ld.so.conf.d/*.conf' >"$cache/root/etc/ld.so.conf"
  rm -rf "$cache/deb"
  echo "$*" >"$cache/done"
}

# deb_library BUILD PACKAGE GLOB: the file of Debian's arm64 PACKAGE (unpacked once into
# BUILD/bench-inputs/PACKAGE-arm64) whose path matches GLOB.
deb_library() {
  local cache="$1/bench-inputs/$2-arm64" elf
  arm64_package "$cache" "$2" || return 2
  elf=$(find "$cache/root" -path "$3" -type f | sort | head -n 1)
  if [ -z "$elf" ]; then
    echo "no $3 in the package $2" >&2
    return 2
  fi
  echo "$elf"
}

# The python3 that runs lddtree (pax-utils), a Python program that needs pyelftools: the
# python3 on the PATH, or Debian's own when python3-pyelftools is installed. Fails, saying
# what to install, when lddtree or pyelftools is missing.
lddtree_python() {
  local python
  if ! command -v lddtree >/dev/null; then
    echo "lddtree is missing (Debian package pax-utils)" >&2
    return 2
  fi
  for python in python3 /usr/bin/python3; do
    if "$python" -c 'import elftools' 2>/dev/null; then
      echo "$python"
      return 0
    fi
  done
  echo "lddtree needs pyelftools (Debian package python3-pyelftools)" >&2
  return 2
}

# The deb-src entries of this machine's own Debian release, in deb822 form: the entries of
# the apt sources (deb822 or one-line) for the release's code name, turned from deb into
# deb-src.
own_release_deb_src() {
  local codename
  # shellcheck disable=SC1091
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  if [ -z "$codename" ]; then
    echo "no VERSION_CODENAME in /etc/os-release" >&2
    return 2
  fi
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v rel="$codename" 'BEGIN { RS = ""; ORS = "\n\n" }
      /(^|\n)Types:[^\n]*deb/ && $0 ~ ("(^|\n)Suites:([^\n]* )?" rel "( |\n|$)") {
        sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v rel="$codename" '$1 == "deb" {
        i = 2
        if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) != rel) next
        comps = ""; for (j = i + 2; j <= NF; j++) comps = comps " " $j
        printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:%s\n\n", $i, rel, comps }' "$f"
  done
}

# Unpacks the source of Debian package $2 into $1/src, once, and prints the unpacked folder
# (apt-get source: the upstream source with Debian's patches applied). apt reads the
# deb-src entries of this machine's own release (own_release_deb_src) from a private
# configuration inside $1; the machine's package configuration is left as it is.
debian_source() {
  local cache="$1" package="$2" dir
  dir=$(find "$cache/src" -mindepth 1 -maxdepth 1 -type d -name "$package-*" 2>/dev/null | sort | head -n 1)
  if [ -z "$dir" ]; then
    if ! command -v dpkg-source >/dev/null; then
      echo "dpkg-source is missing (Debian package dpkg-dev)" >&2
      return 2
    fi
    rm -rf "$cache" && mkdir -p "$cache/apt/sources.list.d" "$cache/apt/lists/partial" \
      "$cache/apt/cache/archives/partial" "$cache/src.tmp"
    own_release_deb_src >"$cache/apt/sources.list.d/own-release-src.sources" || return 2
    if [ ! -s "$cache/apt/sources.list.d/own-release-src.sources" ]; then
      echo "no Debian source entry for this machine's release in /etc/apt" >&2
      return 2
    fi
    local apt=(apt-get -q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$cache/apt/sources.list.d"
      -o Dir::State::Lists="$cache/apt/lists" -o Dir::Cache="$cache/apt/cache")
    "${apt[@]}" update >"$cache/apt.log" 2>&1 || { tail -n 5 "$cache/apt.log" >&2; return 2; }
    chmod 777 "$cache/src.tmp"  # apt fetches as its own user
    (cd "$cache/src.tmp" && "${apt[@]}" source "$package") >>"$cache/apt.log" 2>&1 ||
      { tail -n 5 "$cache/apt.log" >&2; return 2; }
    mv "$cache/src.tmp" "$cache/src"
    dir=$(find "$cache/src" -mindepth 1 -maxdepth 1 -type d -name "$package-*" | sort | head -n 1)
    if [ -z "$dir" ]; then
      echo "apt-get source $package unpacked no $package-* folder" >&2
      return 2
    fi
  fi
  echo "$dir"
}

# Debian's unstripped AArch64 libstdc++ (package libstdc++6-12-dbg:arm64: about 22k
# symbol-table entries with C++ names, versions, a PLT and DWARF).
libstdcxx_elf() {
  local cache="$1/bench-inputs/libstdc++6-12-dbg" elf
  arm64_package "$cache" libstdc++6-12-dbg || return 2
  elf=$(find "$cache/root" -name 'libstdc++.so.6.0.[0-9]*' -type f ! -name '*.py' | sort | head -n 1)
  if [ -z "$elf" ]; then
    echo "no libstdc++.so.6.0.* in the package" >&2
    return 2
  fi
  echo "$elf"
}

# A stripped AArch64 program as Debian ships it: sed (package sed:arm64), a
# position-independent executable that calls glibc through its PLT and has no symbol
# table, only dynamic symbols.
stripped_program_elf() { deb_library "$1" sed '*bin/sed'; }

# A large Cortex-M4 ELF: the whole of newlib's libc.a (arm-none-eabi-gcc's multilib for
# hard-float Cortex-M4) linked into one image with -g.
newlib_elf() {
  local cache="$1/bench-inputs/newlib-cm4"
  local flags="-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16"
  if [ ! -f "$cache/newlib.elf" ]; then
    mkdir -p "$cache"
    local libc
    # shellcheck disable=SC2086
    libc=$(arm-none-eabi-gcc $flags -print-file-name=libc.a)
    echo 'int main(void) { return 0; }' >"$cache/main.c"
    # shellcheck disable=SC2086
    arm-none-eabi-gcc $flags -g -O2 --specs=nosys.specs "$cache/main.c" \
      -Wl,--whole-archive "$libc" -Wl,--no-whole-archive -Wl,--allow-multiple-definition \
      -Wl,--unresolved-symbols=ignore-all -o "$cache/newlib.elf.tmp" >&2 || return 2
    mv "$cache/newlib.elf.tmp" "$cache/newlib.elf"
  fi
  echo "$cache/newlib.elf"
}

# gen_asm N MODE: the Thumb assembly of N functions f0 .. f(N-1), each a global STT_FUNC
# symbol of size 2 holding one "bx lr"; MODE "text" puts them all in .text, "sections" gives
# each its own .text.fN section.
gen_asm() {
  awk -v n="$1" -v mode="$2" 'BEGIN {
    print "\t.syntax unified\n\t.thumb"
    if (mode == "text") print "\t.text"
    for (i = 0; i < n; i++) {
      if (mode != "text") printf "\t.section .text.f%d,\"ax\",%%progbits\n", i
      printf "\t.globl f%d\n\t.type f%d, %%function\n\t.thumb_func\nf%d:\tbx lr\n\t.size f%d, .-f%d\n", i, i, i, i, i
    }
  }'
}

# functions_elf BUILD N: the Cortex-M ELF of N one-instruction functions in one .text
# (gen_asm), made once into BUILD/bench-inputs/symbol-scale with arm-none-eabi-as and
# arm-none-eabi-ld.
functions_elf() {
  local elf=$1/bench-inputs/symbol-scale/functions-$2.elf
  if [ ! -f "$elf" ]; then
    mkdir -p "$(dirname "$elf")"
    if ! { gen_asm "$2" text >"$elf.s" && arm-none-eabi-as -mcpu=cortex-m4 -o "$elf.o" "$elf.s" &&
      arm-none-eabi-ld -nostdlib -Ttext=0x08000000 -e f0 -o "$elf.tmp" "$elf.o"; }; then
      rm -f "$elf.s" "$elf.o"
      return 2
    fi
    mv "$elf.tmp" "$elf"
    rm -f "$elf.s" "$elf.o"
  fi
  echo "$elf"
}

# slice_output_options DIR: sets the array slice_outputs to corvalent's options that write
# every output of the slice into DIR, each file named o.<kind>.
slice_output_options() {
  # shellcheck disable=SC2034  # read by the benchmark that calls it
  slice_outputs=(--elfinfo "$1/o.elfinfo.csv" --dump-sym-map "$1/o.symmap.csv" --plot "$1/o.dot"
    --slice "$1/o.segments.csv" --blocks "$1/o.blocks.csv" --dump-asm "$1/o.asm" --dump-vars "$1/o.vars.csv")
}

# The benchmark programs of a Release build, brought up to date. A build folder of another
# kind is refused rather than reconfigured: the figures of a sanitized build mean nothing.
bench_programs() {
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  if [ -f "$1/CMakeCache.txt" ] && ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$1/CMakeCache.txt"; then
    echo "$1 is not a Release build; benchmarks need one (cmake -DCMAKE_BUILD_TYPE=Release)" >&2
    return 2
  fi
  cmake -S "$here" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVALENT_TESTS=ON >/dev/null
  cmake --build "$1" -j "${JOBS:-4}" --target "${@:2}" >/dev/null
}

# run_measured FILE CMD...: appends "seconds peak_kb" of one run of CMD to FILE; its
# standard output goes to $work/stdout. CMD is a function of the benchmark that runs its
# program under /usr/bin/time -f %M -o "$work/mem" (bash functions cannot be timed by
# /usr/bin/time themselves). A failing command stops the benchmark.
run_measured() {
  local file=$1 t0 t1
  shift
  t0=$(date +%s.%N)
  if ! "$@" >"$work/stdout" 2>"$work/stderr"; then
    echo "failed: $*" >&2
    tail -n 5 "$work/stderr" >&2
    exit 2
  fi
  t1=$(date +%s.%N)
  echo "$(echo "$t1 - $t0" | bc -l) $(tail -n 1 "$work/mem")" >>"$file"
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# pair_medians REF OURS: two files of run_measured lines, a run of each per pair, reduced to
# the medians of the time ratio, the memory ratio, REF's seconds and KB and OURS's seconds
# and KB, on one line in that order.
pair_medians() {
  local pairs out="" i
  pairs=$(paste -d' ' "$1" "$2" | awk '{ print $3 / $1, $4 / $2, $1, $2, $3, $4 }')
  for i in 1 2 3 4 5 6; do out="$out $(cut -d' ' -f"$i" <<<"$pairs" | median)"; done
  echo "${out# }"
}

# pair_spread REF OURS: the smallest and the largest of the per-pair time ratios (OURS over
# REF) of two files of run_measured lines, as "min-max".
pair_spread() {
  paste -d' ' "$1" "$2" | awk '{ r = $3 / $1; if (NR == 1 || r < lo) lo = r; if (NR == 1 || r > hi) hi = r }
    END { printf "%.2f-%.2f\n", lo, hi }'
}

# Seconds a command takes, as a decimal.
seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

# time_pairs RUNS FILE [REFERENCE OURS PREPARE]: RUNS rounds that alternate the reference
# (REFERENCE, default objdump_run) and ours (PREPARE, default fresh_out, then OURS, default
# slice_run), each round a line "reference ours ratio" in FILE. The benchmark defines the
# three functions.
time_pairs() {
  local runs="$1" file="$2" reference="${3:-objdump_run}" ours="${4:-slice_run}" prepare="${5:-fresh_out}" o s
  : >"$file"
  for _ in $(seq "$runs"); do
    o=$(seconds "$reference")
    "$prepare"
    s=$(seconds "$ours")
    echo "$o $s $(echo "$s / $o" | bc -l)" >>"$file"
  done
}

# Runs a benchmark program of BUILD/bench on libstdc++ and on newlib, RUNS pairs each, with
# their result lines; returns the worst exit status of the two runs.
#   run_on_both_elfs BUILD PROGRAM
run_on_both_elfs() {
  local build=$1 program=$2 libstdcxx newlib label elf rc status=0
  libstdcxx=$(libstdcxx_elf "$build")
  newlib=$(newlib_elf "$build")
  for label in libstdc++ newlib; do
    if [ "$label" = libstdc++ ]; then elf=$libstdcxx; else elf=$newlib; fi
    "$build/bench/$program" --runs "${RUNS:-5}" --label "$label" "$elf" || { rc=$?; status=$((rc > status ? rc : status)); }
  done
  return "$status"
}

# Prints the result line of one figure bounded by a ratio and fails when the bound does not
# hold:  bench_result BENCHMARK OURS_S REFERENCE_S REFERENCE_NAME RATIO BOUND
bench_result() {
  local holds
  holds=$(echo "$5 <= $6" | bc -l | sed 's/1/yes/; s/0/no/')
  printf 'BENCH|%s|%.3f s|%.3f s %s|%.2f|ratio <= %s|%s\n' "$1" "$2" "$3" "$4" "$5" "$6" "$holds"
  [ "$holds" = yes ]
}

# Fails, saying what to install, when glibc for static AArch64 links is missing.
require_static_a64_libc() {
  [ -f /usr/aarch64-linux-gnu/lib/libc.a ] && return 0
  echo "static glibc for AArch64 is missing (Debian package libc6-dev-arm64-cross)" >&2
  return 2
}

# Static AArch64 programs made from Debian's sources and packages, each built once into
# $1/bench-inputs/static-a64 by aarch64-linux-gnu-gcc -O2 -static against glibc:
#   lua          Lua 5.4 (apt-get source lua5.4) with -g, so that lines exist (~2 MB file,
#                ~0.65 MB code);
#   sqlite       the whole of Debian's libsqlite3.a (package libsqlite3-dev:arm64) behind a
#                small main (~1.4 MB code, no lines);
#   lua-sqlite   both in one program (~3.5 MB file, ~1.7 MB code);
# and a stripped copy of each (NAME.stripped). Prints the path of the one named $2.
static_a64_elf() {
  local build="$1" name="$2" out="$1/bench-inputs/static-a64"
  if [ ! -f "$out/done" ]; then
    require_static_a64_libc || return 2
    local lua_src sqlite f ls=()
    lua_src=$(debian_source "$build/bench-inputs/lua5.4-source" lua5.4) || return 2
    arm64_package "$build/bench-inputs/libsqlite3-dev-arm64" libsqlite3-dev || return 2
    sqlite=$(find "$build/bench-inputs/libsqlite3-dev-arm64/root" -name libsqlite3.a | head -n 1)
    for f in lapi lcode lctype ldebug ldo ldump lfunc lgc llex lmem lobject lopcodes lparser lstate lstring \
      ltable ltm lundump lvm lzio lauxlib lbaselib lcorolib ldblib liolib lmathlib loadlib loslib lstrlib \
      ltablib lutf8lib linit; do ls+=("$lua_src/src/$f.c"); done
    rm -rf "$out" && mkdir -p "$out/include"
    echo '#define DEB_HOST_MULTIARCH "aarch64-linux-gnu"' >"$out/include/lua5.4-deb-multiarch.h"
    printf '%s\n' 'int sqlite3_open(const char *, void **);' \
      'int main(int argc, char **argv) { void *db; return sqlite3_open(argc > 1 ? argv[1] : ":memory:", &db); }' \
      >"$out/sqlite-main.c"
    local cc=(aarch64-linux-gnu-gcc -O2 -static -w -std=gnu99 -I"$out/include" -I"$lua_src/src")
    local whole=(-Wl,--whole-archive "$sqlite" -Wl,--no-whole-archive)
    { "${cc[@]}" -g "${ls[@]}" "$lua_src/src/lua.c" -lm -o "$out/lua" &&
      "${cc[@]}" "$out/sqlite-main.c" "${whole[@]}" -lm -o "$out/sqlite" &&
      "${cc[@]}" -g "${ls[@]}" "$lua_src/src/lua.c" "${whole[@]}" -lm -o "$out/lua-sqlite"; } \
      2>"$out/build.log" || { tail -n 10 "$out/build.log" >&2; return 2; }
    for f in lua sqlite lua-sqlite; do aarch64-linux-gnu-strip --strip-all "$out/$f" -o "$out/$f.stripped"; done
    touch "$out/done"
  fi
  echo "$out/$name"
}

# Bytes of code of an ELF: the sum of its executable sections' sizes.
code_bytes() {
  local total=0 size flags
  while read -r size flags; do
    case $flags in *X*) total=$((total + 0x$size)) ;; esac
  done < <(llvm-readelf-16 -S -W "$1" | sed -n 's/^ *\[ *[0-9]*\] //p' | awk '{ print $5, $7 }')
  echo "$total"
}
