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
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "apt does not know arm64 packages; as root: dpkg --add-architecture arm64 && apt-get update" >&2
    return 2
  fi
  rm -rf "$cache" && mkdir -p "$cache/deb"
  chmod 777 "$cache/deb"  # apt fetches as its own user
  (cd "$cache/deb" && apt-get download -q "$package:arm64" >/dev/null) || return 2
  dpkg-deb -x "$cache"/deb/"${package}"_*_arm64.deb "$cache/root.tmp" || return 2
  mv "$cache/root.tmp" "$cache/root"
  rm -rf "$cache/deb"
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
stripped_program_elf() {
  local cache="$1/bench-inputs/sed-arm64" elf
  arm64_package "$cache" sed || return 2
  elf=$(find "$cache/root" -path '*bin/sed' -type f | sort | head -n 1)
  if [ -z "$elf" ]; then
    echo "no bin/sed in the package" >&2
    return 2
  fi
  echo "$elf"
}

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

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Seconds a command takes, as a decimal.
seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

# time_pairs RUNS FILE: RUNS rounds that alternate the reference (objdump_run) and ours
# (fresh_out, then slice_run), each round a line "reference ours ratio" in FILE. The
# benchmark defines the three functions.
time_pairs() {
  local runs="$1" file="$2" o s
  : >"$file"
  for _ in $(seq "$runs"); do
    o=$(seconds objdump_run)
    fresh_out
    s=$(seconds slice_run)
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
