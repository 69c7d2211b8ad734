#!/usr/bin/env bash
# Cache entries that are not files of ours: every entry a clean run leaves (the trace
# tools' analysis files and digests, stored CFGs, subprogram maps, listings), in
# $CORVALENT_CACHE_DIR, in a `.cache/` beside the ELFs and beside the ELF itself (a stored
# CFG), replaced in turn by a link to /dev/zero, a link to a 2 GB sparse file, a pipe, and a
# 2 GB sparse file itself. Programs: brenna on a folder with a `.cache/` and on one
# without, tonsel, corvalent (a Cortex-M4 firmware and an AArch64 program, built from C).
# Sound: each run ends with 0 within 60 s, at a peak of less than 500 MB, with its
# temporary folder (TMPDIR) empty afterwards, and writes the outputs of a clean run byte
# for byte; the sparse file is left as it was.
#   bash planted-cache-entries.sh [BUILD_DIR]     (default build/release)
# Prints one line per kind of entry and program; exits 0 when every one is sound, 1 when
# not, 2 when it could not run. Needs arm-none-eabi-gcc and aarch64-linux-gnu-gcc.
set -u
build=$(cd "${1:-build/release}" && pwd) || exit 2
apps=$build/apps
kestrum=$build/tools/stand-ins/kestrum
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
cd "$d" || exit 2
mkdir cache tmp e e/.cache p ref
export CORVALENT_CACHE_DIR=$d/cache TMPDIR=$d/tmp

cat >fw.c <<'EOF'
volatile unsigned sink;
static unsigned table_op(unsigned op, unsigned x) {
  switch (op) {
    case 0: return x + 1;
    case 1: return x * 3;
    case 2: return x ^ 0x55;
    case 3: return x >> 2;
    default: return 0;
  }
}
unsigned __attribute__((noinline)) run(unsigned n) {
  unsigned acc = 0;
  for (unsigned i = 0; i < n; i++) acc += table_op(i % 6, acc + sink);
  return acc;
}
unsigned __attribute__((noinline)) extra(unsigned n) { return n ? run(n - 1) : sink; }
int __attribute__((noinline)) main(void) { return (int)(run(sink) + extra(sink)); }
void Reset_Handler(void) { sink = (unsigned)main(); for (;;) {} }
EOF
cat >a64.c <<'EOF'
volatile int s;
int __attribute__((noinline)) pick(int a) {
  switch (a) {
    case 0: return 3;
    case 1: return s;
    case 2: return 9;
    case 3: return a * s;
    default: return 0;
  }
}
void _start(void) { for (;;) s = pick(s); }
EOF
arm-none-eabi-gcc -g -mcpu=cortex-m4 -mthumb -O1 -nostartfiles -Wl,-e,Reset_Handler -o fw.elf fw.c || exit 2
aarch64-linux-gnu-gcc -g -O1 -nostdlib -static -o a64.elf a64.c || exit 2
for f in e p; do
  cp fw.elf a64.elf $f/
  printf 'kestrum: %s\nbaremetal_trace: true\ntrasko:\n  elf_dirs: [%s]\n' "$kestrum" "$d/$f" >$f.yml
done
printf 'CALL fw.elf Reset_Handler\nCALL fw.elf main\nCALL fw.elf run\nCALL fw.elf extra\n' >run.ad
fw_addrs=$(arm-none-eabi-nm fw.elf | awk '$2 ~ /^[Tt]$/ {print "0x" $1}')
a64_addrs=$(aarch64-linux-gnu-nm a64.elf | awk '$2 ~ /^[Tt]$/ {print "0x" $1}')

# Program, then its command line (OUT is its output folder; standard output goes to
# OUT/stdout).
programs=("brenna, .cache/ beside the ELFs" "$apps/brenna -f e.yml -x run.ad --out-full OUT/full --out-lite OUT/lite -l error"
  "brenna, \$CORVALENT_CACHE_DIR" "$apps/brenna -f p.yml -x run.ad --out-full OUT/full --out-lite OUT/lite -l error"
  "tonsel" "$apps/tonsel p/fw.elf $(echo $fw_addrs)"
  "tonsel (AArch64)" "$apps/tonsel p/a64.elf $(echo $a64_addrs)"
  "corvalent (AArch64, stored CFG)" "$apps/corvalent -l error -e p/a64.elf --blocks OUT/blocks.csv --plot OUT/cg.dot"
  "corvalent (Cortex-M4)" "$apps/corvalent -l error -e p/fw.elf --blocks OUT/blocks.csv --dump-sym-map OUT/sym.csv")
# run_program I OUT: program I into OUT; its status, peak (KB) and seconds in OUT.stats.
run_program() {
  local cmd
  mkdir -p "$2"
  read -r -a cmd <<<"${programs[$1 + 1]//OUT/$2}"
  /usr/bin/time -f '%M %e' -o "$2.stats" timeout 60 "${cmd[@]}" >"$2/stdout" 2>"$2.err"
  echo "$? $(tail -1 "$2.stats")" >"$2.stats"
}
for ((i = 0; i < ${#programs[@]}; i += 2)); do
  run_program $i ref/$i
  read -r status _ <ref/$i.stats
  [ "$status" = 0 ] || { echo "${programs[i]}: the clean run failed: $(head -3 ref/$i.err)"; exit 2; }
  [ -n "$(find ref/$i -type f -size +0)" ] || { echo "${programs[i]}: the clean run wrote nothing"; exit 2; }
done
"$apps/corvalent" -l error -e p/a64.elf --dump-cfg >/dev/null 2>&1 || { echo "storing a CFG failed"; exit 2; }
entries=$(find cache e/.cache p -type f ! -name '*.elf' | sort)
for where in cache/slicer cache/dwarf cache/asm cache/cfg e/.cache/slicer e/.cache/cfg p/; do
  grep -q "^$where" <<<"$entries" || { echo "a clean run left no entry in $where"; exit 2; }
done
truncate -s 2G big
big_before=$(stat -c '%s %b' big)

# plant KIND PATH: PATH made into an entry of that kind.
plant() {
  rm -rf "$2"
  case $1 in
    zero) ln -s /dev/zero "$2" ;;
    big-link) ln -s "$d/big" "$2" ;;
    fifo) mkfifo "$2" ;;
    big) truncate -s 2G "$2" ;;
  esac
}
kinds=(zero "a link to /dev/zero" big-link "a link to a 2 GB sparse file" fifo "a pipe" big "a 2 GB sparse file")
bad=0
for ((k = 0; k < ${#kinds[@]}; k += 2)); do
  for ((i = 0; i < ${#programs[@]}; i += 2)); do
    while read -r entry; do plant "${kinds[k]}" "$entry"; done <<<"$entries"
    out=run-$k-$i
    run_program $i $out
    read -r status peak seconds <$out.stats
    left=$(find tmp -mindepth 1 | head -3)
    same="not those"
    diff -r ref/$i $out >/dev/null 2>&1 && same=those
    line="${kinds[k + 1]} / ${programs[i]}: exit $status, ${seconds} s, $((peak / 1024)) MB, the outputs $same of a clean run"
    why=()
    [ "$status" = 0 ] || why+=("exit $status")
    [ "$peak" -lt 512000 ] || why+=("a peak of $((peak / 1024)) MB")
    [ -z "$left" ] || why+=("left in TMPDIR: $(echo $left)")
    [ "$same" = those ] || why+=("other outputs")
    big_after=$(stat -c '%s %b' big)
    [ "$big_after" = "$big_before" ] || why+=("the sparse file written through the link (size, blocks: $big_before -> $big_after)")
    if [ ${#why[@]} -eq 0 ]; then
      echo "$line, TMPDIR empty: sound"
    else
      bad=1
      echo "$line: UNSOUND: $(IFS=';'; echo "${why[*]}")"
      diff -r ref/$i $out 2>&1 | head -3
      grep -v ' | I | ' $out.err | head -3
      # The next trial starts from the file as it was.
      rm -f big && truncate -s 2G big
    fi
    rm -rf tmp/* tmp/.[!.]* 2>/dev/null
  done
done
exit $bad
