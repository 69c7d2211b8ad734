#!/usr/bin/env bash
# Benchmark: how the slice's time and memory grow with the size of the program, on Debian's
# stripped arm64 libraries from a tenth of a MB of code to libLLVM-16 (45 MB), each sliced
# with every output at -l warning (--allow-stripped) beside llvm-objdump -d -l writing its
# listing to a file. Prints one table: MB of code, time and ratio, peak memory (resident
# set, /usr/bin/time -f %M) and ratio, MB of memory per MB of code, MB of output.
#   library              code     bounds
#   libz                 0.07 MB  -
#   libpcre2-8           0.37 MB  time 1.5, memory 2.5
#   libcurl              0.43 MB  time 1.5, memory 2.5
#   libsqlite3           0.93 MB  time 1.5, memory 2.5
#   libxml2              1.1 MB   time 1.5, memory 2.5
#   git                  2.5 MB   time 1.5, memory 2.5
#   libLLVM-16           45 MB    time 3.0, peak memory 1024 MB
# and the spread of memory per MB of code from the smallest library to the largest, above
# what the slice holds before it reads a program (its peak on an empty input): at most 1.5.
#   bench/slice_scale.sh [BUILD_DIR]     (default build/release)
# RUNS (default 3) alternating pairs per library, RUNS_LARGE (default 1) for libLLVM-16; the
# figures are medians. ONLY=<substring> runs the libraries whose name holds it.
# BASELINE=<a corvalent program> slices each library once more with that program and
# compares every output with ours (SHA-256), as a check that a change keeps the outputs.
# libLLVM-16's outputs take about 14 GB of the temporary folder while they are checked.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common/lib.sh
. "$here/bench/common/lib.sh"
build=$(bench_build_dir "${1:-}")
runs=${RUNS:-3}
runs_large=${RUNS_LARGE:-1}
bench_programs "$build" corvalent || exit 2
corvalent=$build/apps/corvalent
work=$(mktemp -d "${TMPDIR:-/tmp}/corvalent-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "load: $(uptime | sed 's/.*load average: //')"

timed=(/usr/bin/time -f %M -o "$work/mem")
objdump_lines() { "${timed[@]}" llvm-objdump-16 -d -l "$1" >"$work/objdump.txt"; }
# Every output of the slice into a fresh folder, recovering afresh with an empty cache
# folder, as on a CI machine's first run. The program is $slicer (ours unless a baseline).
# The folders are emptied before the clock starts: deleting the last run's outputs (2 GB
# for libpcre2-8) is not the slice's work, as deleting the last listing is not objdump's.
slicer=$corvalent
slice_output_options "$work/out"
fresh_folders() {
  rm -rf "$work/out" "$work/cfg" "$work/cache" "$work/objdump.txt" && mkdir "$work/out" "$work/cfg" "$work/cache"
}
slice() {
  local elf=$1
  CORVALENT_CACHE_DIR=$work/cache "${timed[@]}" "$slicer" -e "$elf" -l warning --cfg-dir "$work/cfg" \
    --allow-stripped "${slice_outputs[@]}"
}

# What the slice holds before it reads a program: its peak on an ELF with no code.
printf '.data\n.word 1\n' | llvm-mc-16 -triple=aarch64-linux-gnu -filetype=obj -o "$work/empty.o"
ld.lld-16 -shared "$work/empty.o" -o "$work/empty.so"
: >"$work/base"
fresh_folders
run_measured "$work/base" slice "$work/empty.so"
base_kb=$(cut -d' ' -f2 "$work/base")
echo "the slice's own footprint (an ELF without code): $((base_kb / 1024)) MB"

status=0
printf '%-12s %8s %9s %9s %6s %8s %8s %6s %8s %8s %9s\n' library "code MB" "slice s" "objdump s" ratio \
  "slice MB" "objd MB" ratio "MB/MB" "+MB/MB" "output MB"
: >"$work/per_mb"
row() {
  local name=$1 tbound=$2 mbound=$3 abound=$4 elf=$5 n=$runs
  case $name in *"${ONLY:-}"*) ;; *) return 0 ;; esac
  [ "$name" = libLLVM-16 ] && n=$runs_large
  local code_mb
  code_mb=$(echo "$(code_bytes "$elf") / 1048576" | bc -l)
  : >"$work/ref" && : >"$work/ours"
  for _ in $(seq "$n"); do
    fresh_folders
    run_measured "$work/ref" objdump_lines "$elf"
    fresh_folders
    run_measured "$work/ours" slice "$elf"
  done
  local out_mb
  out_mb=$(($(du -sk "$work/out" | cut -f1) / 1024))
  if [ -n "${BASELINE:-}" ]; then
    (cd "$work/out" && sha256sum o.*) >"$work/ours.sha"
    slicer=$BASELINE
    fresh_folders
    slice "$elf" >/dev/null 2>&1 || { echo "the baseline failed on $name" >&2; status=1; }
    slicer=$corvalent
    (cd "$work/out" && sha256sum o.*) >"$work/base.sha"
    if diff "$work/base.sha" "$work/ours.sha" >"$work/sha.diff"; then
      echo "  $name: every output ($(wc -l <"$work/ours.sha") files) identical to the baseline's"
    else
      echo "  $name: outputs differ from the baseline's:" && cat "$work/sha.diff"
      status=1
    fi
  fi
  rm -rf "$work/out" "$work/objdump.txt"
  local tr mr rt rm ot om
  read -r tr mr rt rm ot om <<<"$(pair_medians "$work/ref" "$work/ours")"
  local per_mb above
  per_mb=$(echo "$om / 1024 / $code_mb" | bc -l)
  above=$(echo "($om - $base_kb) / 1024 / $code_mb" | bc -l)
  echo "$above" >>"$work/per_mb"
  printf '%-12s %8.2f %9.2f %9.2f %6.2f %8d %8d %6.2f %8.1f %8.1f %9d\n' "$name" "$code_mb" "$ot" "$rt" "$tr" \
    $((om / 1024)) $((rm / 1024)) "$mr" "$per_mb" "$above" "$out_mb"
  bench_result "slice scale $name time" "$ot" "$rt" llvm-objdump "$tr" "$tbound" >>"$work/results" || status=1
  if [ "$mbound" != - ]; then
    local holds
    holds=$(echo "$mr <= $mbound" | bc -l | sed 's/1/yes/; s/0/no/')
    printf 'BENCH|slice scale %s memory|%d MB|%d MB llvm-objdump|%.2f|ratio <= %s|%s\n' "$name" $((om / 1024)) \
      $((rm / 1024)) "$mr" "$mbound" "$holds" >>"$work/results"
    [ "$holds" = yes ] || status=1
  fi
  if [ "$abound" != - ]; then
    local holds
    holds=$([ $((om / 1024)) -le "$abound" ] && echo yes || echo no)
    printf 'BENCH|slice scale %s peak memory|%d MB|-|-|<= %d MB|%s\n' "$name" $((om / 1024)) "$abound" "$holds" \
      >>"$work/results"
    [ "$holds" = yes ] || status=1
  fi
}

: >"$work/results"
row libz 5 - - "$(deb_library "$build" zlib1g '*/libz.so.1.*')"
row libpcre2-8 1.5 2.5 - "$(deb_library "$build" libpcre2-8-0 '*/libpcre2-8.so.0.*')"
row libcurl 1.5 2.5 - "$(deb_library "$build" libcurl4 '*/libcurl.so.4.*')"
row libsqlite3 1.5 2.5 - "$(deb_library "$build" libsqlite3-0 '*/libsqlite3.so.0.*')"
row libxml2 1.5 2.5 - "$(deb_library "$build" libxml2 '*/libxml2.so.2.*')"
row git 1.5 2.5 - "$(deb_library "$build" git '*/bin/git')"
row libLLVM-16 3.0 - 1024 "$(deb_library "$build" libllvm16 '*/libLLVM-16.so.1')"

# Memory per MB of code, above the slice's own footprint: flat from the smallest library
# to the largest (libz's code is too small for its figure to mean anything).
if [ "$(wc -l <"$work/per_mb")" -ge 2 ]; then
  spread=$(sort -g "$work/per_mb" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print (lo > 0) ? hi / lo : 0 }')
  echo "memory per MB of code above the footprint: $(sort -g "$work/per_mb" | head -n 1 | cut -c1-6) to $(sort -g "$work/per_mb" | tail -n 1 | cut -c1-6) MB/MB, spread $spread"
fi
cat "$work/results"
exit "$status"
