#!/usr/bin/env bash
# Symbol names with a line break, a double quote or a backslash in them. A Cortex-M4
# firmware of 13 functions (one with a 3,600-byte local array, so that a 4096-byte budget
# FAILs from Reset_Handler) is built from C, then copied with seven of its functions
# renamed: `leaf<LF>add` and `leaf\nadd` (a backslash and an n) side by side, `new<LF>line`,
# `a"b` beside `a\"b`, `c\d` beside `c\\d`. Pairs that differ only in how an escape would
# be read are there so that a writer or reader that escapes loosely merges two functions
# (`leaf\nadd` calls `leaf<LF>add`: merged, that is a recursion).
# Sound: `brenna-cli hollenby` (on the ELF, on its listing, on its listing with its call
# graph) gives the renamed firmware the report of the plain one, name for name (verdicts,
# depths, paths, frames, no recursion, the same exit status 1), and the symbol map that
# `corvalent --dump-sym-map` writes reads back with Python's csv module to the same rows.
#   bash names-round-trip.sh [BUILD_DIR]     (default build/release)
# Prints one line per run form; exits 0 when every one is sound, 1 when not, 2 when it
# could not run. Needs arm-none-eabi-gcc and python3.
set -u
build=$(cd "${1:-build/release}" && pwd) || exit 2
apps=$build/apps
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
cd "$d" || exit 2
export CORVALENT_CACHE_DIR=$d/cache
cat >fw.c <<'EOF'
volatile unsigned sink;
unsigned __attribute__((noinline)) leafadd(unsigned a, unsigned b) { return a + b + sink; }
unsigned __attribute__((noinline)) newline(unsigned a) { return leafadd(a, 3) ^ sink; }
unsigned __attribute__((noinline)) quoted(unsigned a) { return newline(a) + 7; }
unsigned __attribute__((noinline)) backslash(unsigned a) { return quoted(a) * 3; }
unsigned __attribute__((noinline)) bigbuf(unsigned n) {
  volatile unsigned char buf[3600];
  for (unsigned i = 0; i < sizeof buf; i++) buf[i] = (unsigned char)(i ^ n);
  return buf[n % sizeof buf] + backslash(n);
}
unsigned __attribute__((noinline)) step1(unsigned a) { return leafadd(a, 1); }
unsigned __attribute__((noinline)) step2(unsigned a) { return step1(a) + newline(a); }
unsigned __attribute__((noinline)) step3(unsigned a) { return step2(a) + bigbuf(a); }
unsigned __attribute__((noinline)) step4(unsigned a) { return step3(a) ^ quoted(a); }
int __attribute__((noinline)) main(void) { return (int)step4(sink); }
void __attribute__((noinline)) Default_Handler(void) { for (;;) sink++; }
void Reset_Handler(void) { sink = (unsigned)main(); for (;;) {} }
EOF
mkdir plain named
arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -O1 -nostartfiles -Wl,-e,Reset_Handler -o plain/fw.elf fw.c || exit 2
# Plain name, then the name it is given.
renames=(leafadd $'leaf\nadd' step1 'leaf\nadd' newline $'new\nline' quoted 'a"b' step2 'a\"b'
  backslash 'c\d' step3 'c\\d')
redefine=()
for ((i = 0; i < ${#renames[@]}; i += 2)); do redefine+=(--redefine-sym "${renames[i]}=${renames[i + 1]}"); done
arm-none-eabi-objcopy "${redefine[@]}" plain/fw.elf named/fw.elf || exit 2

# Entries: the FAILing reset path, the big frame's caller, and three that PASS.
entries_plain=Reset_Handler,step3,step1,step2,newline
entries_named="Reset_Handler,${renames[13]},${renames[3]},${renames[9]},${renames[5]}"
for v in plain named; do
  "$apps/corvalent" -l ERROR -e $v/fw.elf --dump-asm $v/fw.asm --plot $v/fw.dot --dump-sym-map $v/symmap.csv \
    2>$v/corvalent.err || { echo "corvalent on the $v firmware failed: $(head -3 $v/corvalent.err)"; exit 2; }
done

# check_reports FORM PLAIN.json NAMED.json: the named report, its names mapped back, is the
# plain one; it names none of the plain names it renamed.
check_reports() {
  python3 - "$@" "${renames[@]}" <<'EOF'
import json, sys
form, plain_path, named_path, pairs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
back = {pairs[i + 1]: pairs[i] for i in range(0, len(pairs), 2)}
renamed = set(back.values())
try:
    plain = json.load(open(plain_path))
    named = json.load(open(named_path))
except ValueError as e:
    print(f"{form}: a report is no JSON ({e})"); sys.exit(1)
seen = []
def unname(x):
    if isinstance(x, dict):
        return {unname(k): unname(v) for k, v in x.items()}
    if isinstance(x, list):
        return [unname(v) for v in x]
    if isinstance(x, str):
        seen.append(x)
        return back.get(x, x)
    return x
mapped = unname(named)
problems = []
if mapped != plain:
    for entry, r in plain.get("stack_analysis", {}).items():
        m = mapped.get("stack_analysis", {}).get(entry)
        if m != r:
            problems.append(f"{entry}: plain {json.dumps(r, sort_keys=True)[:300]} named {json.dumps(m, sort_keys=True)[:300]}")
    problems = problems or ["the reports differ outside stack_analysis"]
left = sorted(renamed & set(seen))
if left:
    problems.append(f"the renamed firmware's report names {left}")
sa = plain.get("stack_analysis", {})
reset = sa.get("Reset_Handler", {})
if reset.get("verdict") != "FAIL":
    problems.append(f"the plain firmware's Reset_Handler is {reset.get('verdict')}, not FAIL")
if any(r.get("has_recursion") for r in list(sa.values()) + list(named.get("stack_analysis", {}).values())):
    problems.append("a recursion is reported")
verdicts = " ".join(f"{e}={r.get('verdict')}/{r.get('worst_case_depth')}B" for e, r in sa.items())
if problems:
    print(f"{form}: UNSOUND: " + "; ".join(problems)); sys.exit(1)
print(f"{form}: the same report under the names as given ({verdicts})")
EOF
}

bad=0
# Form, then the arguments before the budget ({} is the firmware's folder).
forms=("elf" "{}/fw.elf"
  "listing" "--asm-path {}/fw.asm --architecture cortexm"
  "listing+callgraph" "--asm-path {}/fw.asm --callgraph-dot {}/fw.dot --architecture cortexm")
for ((i = 0; i < ${#forms[@]}; i += 2)); do
  form=${forms[i]}
  declare -A status=()
  for v in plain named; do
    read -r -a args <<<"${forms[i + 1]//\{\}/$v}"
    entries=$entries_plain
    [ $v = named ] && entries=$entries_named
    "$apps/brenna-cli" -l ERROR hollenby "${args[@]}" --stack-budget 4096 --entry-functions "$entries" \
      >"$v/$form.json" 2>"$v/$form.err"
    status[$v]=$?
  done
  if [ "${status[plain]}" != 1 ] || [ "${status[named]}" != 1 ]; then
    echo "hollenby $form: UNSOUND: exit statuses plain ${status[plain]}, named ${status[named]} (1 expected)"
    head -3 named/"$form".err
    bad=1
  fi
  check_reports "hollenby $form (exit ${status[plain]}/${status[named]})" "plain/$form.json" "named/$form.json" || bad=1
  unset status
done

python3 - plain/symmap.csv named/symmap.csv "${renames[@]}" <<'EOF' || bad=1
import csv, sys
plain_path, named_path, pairs = sys.argv[1], sys.argv[2], sys.argv[3:]
back = {pairs[i + 1]: pairs[i] for i in range(0, len(pairs), 2)}
def rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))
plain, named = rows(plain_path), rows(named_path)
names = {r["name"] for r in named}
missing = sorted(set(back) - names)
unname = lambda r: {k: back.get(v, v) if k in ("name", "long_name") else v for k, v in r.items()}
key = lambda r: sorted(r.items())
same = sorted(map(key, map(unname, named))) == sorted(map(key, plain))
if missing or not same:
    print(f"corvalent --dump-sym-map: UNSOUND: names not read back {missing!r}, rows {'equal' if same else 'differ'}")
    sys.exit(1)
print(f"corvalent --dump-sym-map: {len(named)} rows, every name read back as given ({len(back)} renamed)")
EOF
exit $bad
