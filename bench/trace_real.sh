#!/usr/bin/env bash
# The trace validator on a real execution: Lua 5.4 as Debian ships its source, built
# statically for AArch64 (bench/common/lib.sh static_a64_elf), runs a Lua script under
# qemu-aarch64, which logs every instruction it runs (-singlestep -d exec,nochain). The run
# becomes a stand-in decoder trace (bench/common/qemu_trace.py: one record per visit to a
# function, its ranges the instructions run; cut into contexts of 40 visits, so that
# contexts begin anywhere in the run, as a captured trace's do), the trace processor
# (`brenna`, with the stand-in decoder) writes the bundle, and `lorrim -b BUNDLE -e` must
# accept it: the run is correct by construction, so every refusal is the validator's error.
# Printed: what the run did that the validator must follow (calls, calls through
# registers, tail calls, returns, returns after a callee handed over by tail calls), the
# contexts, records and instructions of the bundle, and lorrim's verdict and time.
#   bench/trace_real.sh [BUILD_DIR]     (default build/release)
# Needs qemu-aarch64 (Debian package qemu-user). Exits 0 when lorrim accepts the bundle,
# 1 when not, 2 when it could not run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common/lib.sh
. "$here/bench/common/lib.sh"
build=$(bench_build_dir "${1:-}")

if ! command -v qemu-aarch64 >/dev/null; then
  echo "qemu-aarch64 is missing (Debian package qemu-user; as root: apt-get install qemu-user)" >&2
  exit 2
fi
bench_programs "$build" brenna lorrim stand-in-kestrum || exit 2
lua=$(static_a64_elf "$build" lua) || exit 2

work=$(mktemp -d "${TMPDIR:-/tmp}/trace_real.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bins"
cp "$lua" "$work/bins/lua.elf"
cat >"$work/run.lua" <<'LUA'
local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end
local t = {}
for i = 1, 200 do t[i] = string.format("%d:%s", i, tostring(i * 3)) end
table.sort(t)
local co = coroutine.wrap(function(a) for i = 1, 3 do a = coroutine.yield(a + i) end return a end)
local acc = co(1) + co(2) + co(3)
local ok, err = pcall(function() error("boom") end)
local s = ("abc"):rep(20):gsub("b", "x"):upper()
print(fib(15), #t, acc, ok, err ~= nil, #s, math.floor(2.5 + 0.5), select("#", 1, 2, 3))
LUA
printf 'kestrum: %s\nbaremetal_trace: true\ntrasko:\n  elf_dirs: [%s]\n' \
  "$build/tools/stand-ins/kestrum" "$work/bins" >"$work/cfg.yml"
brenna() { "$build/apps/brenna" -f "$work/cfg.yml" -x "$1" --out-full "$work/full" --temp-dir "$work/tmp" -l error; }

# The symbol map the trace processor makes names the functions of the trace.
printf 'MARK lua.elf ->\n' >"$work/first.ad"
brenna "$work/first.ad" || { echo "the trace processor failed on the program" >&2; exit 2; }
cp "$work/full/symbols/lua.elf.symmap.csv" "$work/lua.symmap.csv"
rm -rf "$work/full" "$work/tmp"

qemu-aarch64 -singlestep -d exec,nochain -D "$work/exec.log" "$work/bins/lua.elf" "$work/run.lua" >"$work/lua.out" ||
  { echo "the program failed under qemu-aarch64" >&2; exit 2; }
llvm-objdump-16 -d --no-show-raw-insn "$work/bins/lua.elf" >"$work/lua.asm"
python3 "$here/bench/common/qemu_trace.py" "$work/exec.log" "$work/lua.symmap.csv" "$work/lua.asm" lua.elf 40 \
  "$work/run.ad" >"$work/counts" || exit 2
rm -f "$work/exec.log"
echo "Lua 5.4 (static, AArch64) under qemu-aarch64: $(cat "$work/lua.out")"
sed 's/^/  /' "$work/counts"

brenna "$work/run.ad" || { echo "the trace processor failed on the trace" >&2; exit 2; }
records=$(python3 -c 'import csv, sys; print(sum(1 for _ in csv.DictReader(open(sys.argv[1], newline=""))))' \
  "$work/full/trace32_full_run.csv")
t0=$(date +%s.%N)
rc=0
"$build/apps/lorrim" -b "$work/full" -e >"$work/lorrim.out" 2>&1 || rc=$?
t1=$(date +%s.%N)
echo "  bundle records $records"
printf '  lorrim -b -e: exit %d in %.2f s\n' "$rc" "$(echo "$t1 - $t0" | bc -l)"
grep -E '\| (E|W) \|' "$work/lorrim.out" | head -n 5 | sed 's/^/  /' || true
holds=$([ "$rc" -eq 0 ] && echo yes || echo no)
echo "BENCH|trace_real lorrim|exit $rc|$(grep '^contexts' "$work/counts" | cut -d' ' -f2) contexts of a real run|-|all accepted|$holds"
[ "$rc" -eq 0 ]
