#!/bin/sh
# Times CFG recovery (complete scan on) of a large real AArch64 ELF beside llvm-objdump -d
# and beside a plain capstone sweep of its code.
#
# The ELF is Debian's unstripped AArch64 libstdc++ (package libstdc++6-12-dbg:arm64),
# fetched into a temporary folder with apt-get download and unpacked with dpkg-deb; nothing
# fetched is kept. apt must know the arm64 architecture; the script says how to add it
# rather than changing the machine's package configuration itself. A shared machine's
# speed drifts, so RUNS (default 5) pairs of runs alternate the two programs and the
# medians and the median of the per-pair ratios are printed.
#
# usage: bench/run_cfg_bench.sh [BUILD_DIR]   (default: build/rel, a Release build)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/rel}
runs=${RUNS:-5}
bench=$build/tools/cfg-bench
if [ ! -x "$bench" ]; then
  echo "building cfg-bench in $build" >&2
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVALENT_TESTS=OFF >/dev/null
  cmake --build "$build" --target cfg-bench >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "apt does not know arm64 packages; as root: dpkg --add-architecture arm64 && apt-get update" >&2
  exit 2
fi
chmod 777 "$work"  # apt fetches as its own user
(cd "$work" && apt-get download -q libstdc++6-12-dbg:arm64 >/dev/null)
dpkg-deb -x "$work"/libstdc++6-12-dbg_*_arm64.deb "$work/root"
elf=$(find "$work/root" -name 'libstdc++.so.6.0.[0-9]*' -type f ! -name '*.py' | head -n 1)
if [ -z "$elf" ]; then
  echo "no libstdc++.so.6.0.* in the package" >&2
  exit 2
fi
echo "ELF: ${elf#$work/root} ($(stat -c %s "$elf") bytes)"

seconds() {  # seconds a command takes, its output discarded
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

"$bench" "$elf" >/dev/null 2>&1
llvm-objdump-16 -d "$elf" >/dev/null
: >"$work/objdump" ; : >"$work/recovery" ; : >"$work/sweep" ; : >"$work/ratio"
i=0
while [ "$i" -lt "$runs" ]; do
  o=$(seconds llvm-objdump-16 -d "$elf")
  out=$("$bench" "$elf" 2>/dev/null)
  r=$(echo "$out" | sed -n 's/^cfg recovery: \([0-9.]*\) s.*/\1/p')
  s=$(echo "$out" | sed -n 's/^capstone sweep: \([0-9.]*\) s.*/\1/p')
  echo "$o" >>"$work/objdump"
  echo "$r" >>"$work/recovery"
  echo "$s" >>"$work/sweep"
  echo "$r / $o" | bc -l >>"$work/ratio"
  i=$((i + 1))
done
"$bench" "$elf" 2>/dev/null | sed 's/^/last run: /'
printf 'llvm-objdump -d: %.3f s (median of %d)\n' "$(median <"$work/objdump")" "$runs"
printf 'capstone sweep: %.3f s (median)\n' "$(median <"$work/sweep")"
printf 'cfg recovery:   %.3f s (median)\n' "$(median <"$work/recovery")"
printf 'recovery / objdump: %.2f (median of the per-pair ratios; the target is at most 1.5)\n' "$(median <"$work/ratio")"
