#!/usr/bin/env bash
# Checks the CFG engine's road on real AArch64 ELFs: Debian's libstdc++ as its debug
# package ships it (unstripped), a stripped copy of it (functions named by generated
# symbols), and a stripped program from Debian's arm64 packages (sed). Each is sliced with
# every output on. The check passes when every slice completes and writes every output,
# and the call graph of the unstripped library holds every direct call (`bl`) that
# llvm-objdump -d shows from one of its functions to the start of another (a call through
# a PLT stub reaches the stub, named NAME@plt). The same figure is reported for the
# stripped copy, matching functions by start address.
#   scripts/check-engine-road.sh [BUILD_DIR]     (default build/release)
# The inputs are fetched once into BUILD_DIR/bench-inputs (see bench/common/lib.sh).
# CORVALENT names a program to use instead of building BUILD_DIR's; ROAD (default
# --use-angr) picks the road, and --no-use-angr tries the checks on the capstone road.
# Exits 0 when everything holds, 1 when something does not, 2 when it could not run.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common/lib.sh
. "$here/bench/common/lib.sh"
build=$(mkdir -p "${1:-build/release}" && cd "${1:-build/release}" && pwd)
if [ -z "${CORVALENT:-}" ]; then bench_programs "$build" corvalent || exit 2; fi
corvalent=${CORVALENT:-$build/apps/corvalent}
road=${ROAD:---use-angr}
library=$(libstdcxx_elf "$build") || exit 2
program=$(stripped_program_elf "$build") || exit 2
work=$(mktemp -d "${TMPDIR:-/tmp}/corvalent-engine-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/stripped"
stripped_library="$work/stripped/$(basename "$library")"
llvm-strip-16 --strip-all "$library" -o "$stripped_library" || exit 2

# A stripped ELF is refused unless the command line lets it through.
stripped_flags=()
if "$corvalent" --help 2>&1 | grep -q -- '--allow-stripped'; then stripped_flags=(--allow-stripped); fi

status=0
outputs=(elfinfo.csv symmap.csv dot segments.csv blocks.csv asm vars.csv)
# slice NAME ELF [FLAGS...]: every output of one ELF into $work/NAME/.
slice() {
  local name="$1" elf="$2" out="$work/$1" t0 t1 rc
  shift 2
  mkdir -p "$out/cfg"
  t0=$(date +%s.%N)
  "$corvalent" -e "$elf" -l info "$road" --cfg-dir "$out/cfg" "$@" \
    --elfinfo "$out/o.elfinfo.csv" --dump-sym-map "$out/o.symmap.csv" --plot "$out/o.dot" \
    --slice "$out/o.segments.csv" --blocks "$out/o.blocks.csv" --dump-asm "$out/o.asm" \
    --dump-vars "$out/o.vars.csv" >"$out/log" 2>&1
  rc=$?
  t1=$(date +%s.%N)
  if [ "$rc" -ne 0 ]; then
    echo "FAIL $name: corvalent exited with $rc:"
    tail -n 3 "$out/log" | sed 's/^/    /'
    status=1
    return 1
  fi
  local missing=()
  for o in "${outputs[@]}"; do
    [ -s "$out/o.$o" ] || missing+=("o.$o")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "FAIL $name: no output ${missing[*]}"
    status=1
    return 1
  fi
  printf 'ok   %s: every output in %.1f s, %d functions in the symbol map\n' "$name" "$(echo "$t1 - $t0" | bc -l)" \
    "$(($(wc -l <"$out/o.symmap.csv") - 1))"
}

slice library "$library"
slice stripped-library "$stripped_library" "${stripped_flags[@]}"
slice stripped-program "$program" "${stripped_flags[@]}"

# Direct calls between the library's functions, as llvm-objdump sees them in the
# unstripped library, against the call graph of a slice; functions are matched by start
# address through the run's symbol map.
cat >"$work/calls.py" <<'EOF'
import csv, re, sys

objdump, symmap, dot = sys.argv[1:4]
binding = len(sys.argv) < 5  # a fifth argument: report only
names = {}  # start address -> the unique names of the functions there
with open(symmap, newline="", encoding="utf-8") as f:
    for row in csv.DictReader(f):
        addr = int(row["start_address"])
        if addr:
            names.setdefault(addr, set()).add(row["long_name"])

edges = set()
quoted = r'"((?:[^"\\]|\\.)*)"'
unescape = lambda s: re.sub(r'\\(.)', lambda m: {"n": "\n", "r": "\r"}.get(m.group(1), m.group(1)), s)
with open(dot, encoding="utf-8") as f:
    for line in f:
        m = re.match(quoted + " -> " + quoted + ";$", line.rstrip("\n"))
        if m:
            edges.add((unescape(m.group(1)), unescape(m.group(2))))

header = re.compile(r"^([0-9a-f]+) <(.+)>:$")
call = re.compile(r"^\s*[0-9a-f]+:\s+bl\s+0x([0-9a-f]+) <([^>]+)>")
calls, missing, caller = set(), [], None
with open(objdump, encoding="utf-8", errors="replace") as f:
    for line in f:
        m = header.match(line)
        if m:
            caller = int(m.group(1), 16)
            continue
        m = call.match(line)
        if not m or caller not in names or "+0x" in m.group(2):
            continue
        callee = int(m.group(1), 16)
        if callee in names:
            calls.add((caller, callee))
for caller, callee in sorted(calls):
    if not any((a, b) in edges for a in names[caller] for b in names[callee]):
        missing.append((caller, callee))
print(f"{'ok  ' if not missing else 'FAIL' if binding else 'info'} call graph: {len(calls) - len(missing)} of {len(calls)} direct calls "
      f"between functions are edges")
for caller, callee in missing[:20]:
    print(f"    missing {min(names[caller])} -> {min(names[callee])} (0x{caller:x} -> 0x{callee:x})")
sys.exit(1 if missing and binding else 0)
EOF
llvm-objdump-16 -d --no-show-raw-insn "$library" >"$work/objdump.txt" || exit 2
# The stripped copy's functions are the engine's own finds, whose bounds may differ: its
# figure is reported, not held to.
for name in library stripped-library; do
  [ -s "$work/$name/o.dot" ] || continue
  printf '%s: ' "$name"
  extra=()
  [ "$name" = library ] || extra=(report-only)
  python3 "$work/calls.py" "$work/objdump.txt" "$work/$name/o.symmap.csv" "$work/$name/o.dot" "${extra[@]}" || status=1
done
exit "$status"
