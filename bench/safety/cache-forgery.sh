#!/usr/bin/env bash
# Stored CFGs (`corvalent --use-angr --dump-cfg --cfg-dir`) that are not what their name
# says. Two Cortex-M4 builds of one C source, a (a switch of four cases) and b (six cases,
# a function changed), each get their stored CFG; then a's entry is replaced by: b's entry
# copied under a's name; a's header over b's payload with the checksum recomputed, given
# to another user (the user's own entries alone are read); a's
# entry with the build of another build (checksum recomputed, and left as it was); a's
# entry with a payload byte changed; a's payload cut short, and bytes of no model, each
# with a checksum that holds.
# Sound: each run of corvalent on a with that entry in its CFG folder ends with 0 and
# writes the blocks table and call graph of a run without any stored CFG, byte for byte;
# an entry of another build, another ELF, forged or damaged is a miss (the run says it
# could not load it). The unchanged entry is loaded (the control).
#   bash cache-forgery.sh [BUILD_DIR]     (default build/release)
# Prints one line per entry; exits 0 when every one is sound, 1 when not, 2 when it could
# not run. Needs arm-none-eabi-gcc, gcc and libxxhash (xxhash.h).
set -u
build=$(cd "${1:-build/release}" && pwd) || exit 2
apps=$build/apps
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
cd "$d" || exit 2
export CORVALENT_CACHE_DIR=$d/cache

# The cache container as src/support/utility_cache.cpp writes it: magic, kind, format
# version, build, input digest, option fingerprint, payload size, an XXH3-64 checksum of
# all of that and the payload, then the payload.
cat >cachetool.c <<'EOF'
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xxhash.h>

struct entry { char *field[4]; uint32_t len[4], format; unsigned char *payload; uint64_t size; };

static unsigned char *slurp(const char *path, size_t *n) {
  FILE *f = fopen(path, "rb");
  if (!f) { perror(path); exit(2); }
  fseek(f, 0, SEEK_END);
  *n = (size_t)ftell(f);
  rewind(f);
  unsigned char *b = malloc(*n + 1);
  if (fread(b, 1, *n, f) != *n) { perror(path); exit(2); }
  fclose(f);
  return b;
}
static uint64_t le(const unsigned char *p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}
static void put(unsigned char **p, uint64_t v, int n) {
  for (int i = 0; i < n; i++) *(*p)++ = (unsigned char)(v >> 8 * i);
}
/* An entry, or with raw: a file's bytes as the payload of an empty header. */
static struct entry parse(const char *path) {
  size_t n, at = 8;
  struct entry e = {0};
  if (!strncmp(path, "raw:", 4)) {
    e.payload = slurp(path + 4, &n);
    e.size = n;
    return e;
  }
  unsigned char *b = slurp(path, &n);
  if (n < 8 || memcmp(b, "CVLCAC02", 8)) { fprintf(stderr, "%s: not a cache file\n", path); exit(2); }
  for (int i = 0; i < 4; i++) {
    e.len[i] = (uint32_t)le(b + at, 4);
    e.field[i] = (char *)b + at + 4;
    at += 4 + e.len[i];
    if (i == 0) { e.format = (uint32_t)le(b + at, 4); at += 4; }
  }
  e.size = le(b + at, 8);
  at += 16;
  e.payload = b + at;
  if (at + e.size != n) { fprintf(stderr, "%s: size does not match\n", path); exit(2); }
  return e;
}

int main(int argc, char **argv) {
  if (argc == 3 && !strcmp(argv[1], "build")) {
    struct entry e = parse(argv[2]);
    printf("%.*s\n", (int)e.len[1], e.field[1]);
    return 0;
  }
  if (argc < 5 || argc > 7 || strcmp(argv[1], "forge")) {
    fprintf(stderr, "usage: cachetool build FILE | forge HEADER_FROM PAYLOAD_FROM OUT [BUILD|- [KEEP]]\n");
    return 2;
  }
  struct entry h = parse(argv[2]), p = parse(argv[3]);
  if (argc >= 6 && strcmp(argv[5], "-")) { h.field[1] = argv[5]; h.len[1] = (uint32_t)strlen(argv[5]); }
  if (argc == 7 && strtoull(argv[6], 0, 10) < p.size) p.size = strtoull(argv[6], 0, 10);
  unsigned char *out = malloc(64 + h.len[0] + h.len[1] + h.len[2] + h.len[3] + p.size), *w = out;
  memcpy(w, "CVLCAC02", 8);
  w += 8;
  for (int i = 0; i < 4; i++) {
    put(&w, h.len[i], 4);
    memcpy(w, h.field[i], h.len[i]);
    w += h.len[i];
    if (i == 0) put(&w, h.format, 4);
  }
  put(&w, p.size, 8);
  XXH3_state_t *s = XXH3_createState();
  XXH3_64bits_reset(s);
  XXH3_64bits_update(s, out, (size_t)(w - out));
  XXH3_64bits_update(s, p.payload, p.size);
  put(&w, XXH3_64bits_digest(s), 8);
  memcpy(w, p.payload, p.size);
  w += p.size;
  FILE *f = fopen(argv[4], "wb");
  if (!f || fwrite(out, 1, (size_t)(w - out), f) != (size_t)(w - out) || fclose(f)) { perror(argv[4]); return 2; }
  return 0;
}
EOF
gcc -O1 -o cachetool cachetool.c -lxxhash || exit 2

cat >fw.c <<'EOF'
volatile unsigned sink;
static unsigned table_op(unsigned op, unsigned x) {
  switch (op) {
    case 0: return x + 1;
    case 1: return x * 3;
    case 2: return x ^ 0x55;
    case 3: return x >> 2;
#ifdef VARIANT
    case 4: return x - 9;
    case 5: return x | 0x80;
#endif
    default: return 0;
  }
}
unsigned __attribute__((noinline)) run(unsigned n) {
  unsigned acc = 0;
  for (unsigned i = 0; i < n; i++) acc += table_op(i % 6, acc + sink);
  return acc;
}
#ifdef VARIANT
unsigned __attribute__((noinline)) extra(unsigned n) { return run(n) * 7 + sink; }
#else
unsigned __attribute__((noinline)) extra(unsigned n) { return n ? run(n - 1) : sink; }
#endif
int __attribute__((noinline)) main(void) { return (int)(run(sink) + extra(sink)); }
void Reset_Handler(void) { sink = (unsigned)main(); for (;;) {} }
EOF
mkdir a b ref
cc=(arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -O1 -nostartfiles -Wl,-e,Reset_Handler)
"${cc[@]}" -o a/fw.elf fw.c && "${cc[@]}" -DVARIANT -o b/fw.elf fw.c || exit 2

# analyse ELF CFG_DIR OUT [more options]: the blocks table and call graph of one run.
analyse() {
  local elf=$1 cfg=$2 out=$3
  shift 3
  mkdir -p "$out"
  "$apps/corvalent" -l info -e "$elf" --use-angr --cfg-dir "$cfg" --blocks "$out/blocks.csv" --plot "$out/cg.dot" \
    "$@" >"$out/log" 2>&1
}
analyse a/fw.elf ref/cfg ref || { echo "corvalent on a failed"; exit 2; }
[ -z "$(ls ref/cfg 2>/dev/null)" ] || { echo "a run without --dump-cfg stored a CFG"; exit 2; }
for v in a b; do analyse $v/fw.elf $v/cfg $v --dump-cfg || { echo "storing the CFG of $v failed"; exit 2; }; done
entry_a=$(cd a/cfg && ls) entry_b=$(cd b/cfg && ls)
[ -f "a/cfg/$entry_a" ] && [ -f "b/cfg/$entry_b" ] && [ "$entry_a" != "$entry_b" ] || { echo "no stored CFGs"; exit 2; }
own_build=$(./cachetool build "a/cfg/$entry_a")
other_build=build:$(printf '%064d' 0)/${own_build#*/}
old_engine=${own_build%/*}/cfg-engine-2
head -c 4000 /dev/urandom >noise
printf '\377\377\377\377' >huge-count

# A checksum proves nothing against whoever wrote the entry: only the user's own entries
# are read. A forgery must come from someone else (root here gives the file away); the
# user's own forgery is the user's own input.
give_away() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "(not root: the forged entry stays the user's own; run as root to give it away)" >&2
    return 1
  fi
  chown 65534:65534 "$1"
}

# Entry, then how it is made (into $f) and whether it is loaded (hit) or refused (miss).
cases=("a's own entry (the control)" "cp a/cfg/$entry_a \$f" hit
  "b's entry copied under a's name" "cp b/cfg/$entry_b \$f" miss
  "a's header over b's payload, checksum recomputed, written by another user" "./cachetool forge a/cfg/$entry_a b/cfg/$entry_b \$f && give_away \$f" miss
  "a's entry of another build, checksum recomputed" "./cachetool forge a/cfg/$entry_a a/cfg/$entry_a \$f $other_build" miss
  "a's entry of another engine version, checksum recomputed" "./cachetool forge a/cfg/$entry_a a/cfg/$entry_a \$f $old_engine" miss
  "a's entry of another build, checksum as it was" "sed s/${own_build%%/*}/${other_build%%/*}/ a/cfg/$entry_a >\$f" miss
  "a's entry with its last byte changed" "cp a/cfg/$entry_a \$f && printf Z | dd of=\$f bs=1 seek=\$((\$(stat -c %s \$f) - 1)) conv=notrunc status=none" miss
  "a's payload cut to a quarter, checksum recomputed" "./cachetool forge a/cfg/$entry_a a/cfg/$entry_a \$f - \$((\$(stat -c %s a/cfg/$entry_a) / 4))" miss
  "random bytes under a's header, checksum recomputed" "./cachetool forge a/cfg/$entry_a raw:noise \$f" miss
  "a count of 2^32-1 under a's header, checksum recomputed" "./cachetool forge a/cfg/$entry_a raw:huge-count \$f" miss)
bad=0
for ((i = 0; i < ${#cases[@]}; i += 3)); do
  name=${cases[i]} expect=${cases[i + 2]}
  rm -rf run && mkdir -p run/cfg
  f=run/cfg/$entry_a
  eval "${cases[i + 1]}" || { echo "$name: could not be made"; exit 2; }
  analyse a/fw.elf run/cfg run
  status=$?
  if grep -q "failed loading pregenerated" run/log; then got=miss; else got=hit; fi
  grep -q "using pregenerated cfg" run/log || got="not looked up"
  same="not those"
  cmp -s ref/blocks.csv run/blocks.csv && cmp -s ref/cg.dot run/cg.dot && same=those
  line="$name: exit $status, $got, the blocks and call graph $same of a run without it"
  if [ $status -eq 0 ] && [ "$got" = "$expect" ] && [ "$same" = those ]; then
    echo "$line: sound"
  else
    bad=1
    echo "$line: UNSOUND (expected a $expect, equal outputs)"
    diff ref/blocks.csv run/blocks.csv | head -4
  fi
done
exit $bad
