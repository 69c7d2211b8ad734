#!/usr/bin/env bash
# make demo's script on the built programs: the firmware builds, the summary's figures are
# sane, nothing is left outside the output folder, and a failing step fails the demo.
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/demo-test.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The demo's own temporary files (the compiler's among them) go to a private folder that
# must be empty afterwards.
mkdir "$work/tmp"
TMPDIR=$work/tmp bash "$src/scripts/demo.sh" "$build" "$work/out" >"$work/summary" 2>"$work/err"
rc=$?
[ "$rc" -eq 0 ] || { fail "demo exited $rc"; cat "$work/err"; }
[ -z "$(ls -A "$work/tmp")" ] || fail "left in the temporary folder: $(ls -A "$work/tmp")"
cmp -s "$work/summary" "$work/out/summary.txt" || fail "the printed summary is not summary.txt"

# Each count says what it counts: functions once per start address, beside the symbol
# table's function symbols (aliases of one function among them).
functions=$(sed -n 's/^  functions \([0-9]*\) (one per start address), variables [0-9]*$/\1/p' "$work/summary")
symbols=$(sed -n 's/^  function symbols \([0-9]*\) (aliases included), [0-9]* of them in the symbol map .*/\1/p' "$work/summary")
[ "${functions:-0}" -ge 100 ] || fail "functions: '${functions}', expected at least 100"
[ "${symbols:-0}" -ge "${functions:-1}" ] || fail "function symbols: '${symbols}', fewer than the functions"
[ "$(grep -c '^[0-9a-f]* <.*>:$' "$work/out/slice/demo.asm")" -eq "${functions:-0}" ] ||
  fail "the listing does not hold one header per function"
# The listing opens with its first function and goes by address.
head -n 1 "$work/out/slice/demo.asm" | grep -Eq '^[0-9a-f]{8} <' || fail "the listing does not open with a function"
sed -n 's/^\([0-9a-f]\{8\}\) <.*>:$/\1/p' "$work/out/slice/demo.asm" | LC_ALL=C sort -c ||
  fail "the listing's functions are not in address order"
blocks=$(sed -n 's/.*basic blocks \([0-9]*\),.*/\1/p' "$work/summary")
[ "${blocks:-0}" -gt "${functions:-0}" ] || fail "basic blocks: '${blocks}'"
grep -Eq '^  Reset_Handler +[0-9]+ B  (PASS|FAIL|UNBOUNDED)' "$work/summary" ||
  fail "no stack verdict for Reset_Handler"
grep -Eq '^  ROM [0-9,]+ B: code [0-9,]+' "$work/summary" || fail "no ROM line"
grep -Eq '^  0x[0-9a-f]{8}  demo/firmware/fsm\.c:[0-9]+:[0-9]+ +link_step$' "$work/summary" ||
  fail "no source line of link_step"
grep -Eq '^  modified +checksum ' "$work/summary" || fail "the diff does not name checksum"

# A step that fails (here the slice) stops the demo with a non-zero status and says which.
mkdir -p "$work/broken/apps"
ln -s "$(cd "$build/apps" && pwd)/brenna-cli" "$work/broken/apps/brenna-cli"
ln -s "$(cd "$build/apps" && pwd)/tonsel" "$work/broken/apps/tonsel"
printf '#!/bin/sh\necho "cannot open the ELF" >&2\nexit 3\n' >"$work/broken/apps/corvalent"
chmod +x "$work/broken/apps/corvalent"
TMPDIR=$work/tmp bash "$src/scripts/demo.sh" "$work/broken" "$work/out2" >/dev/null 2>"$work/err2"
rc=$?
[ "$rc" -ne 0 ] || fail "a failing slice left the demo's status 0"
grep -q "slice demo.elf failed (exit status 3)" "$work/err2" || fail "the failing step is not named: $(cat "$work/err2")"
[ ! -e "$work/out2/summary.txt" ] || fail "a failed demo wrote a summary"

# A build folder without the programs is refused before anything is built.
TMPDIR=$work/tmp bash "$src/scripts/demo.sh" "$work/nothing" "$work/out3" >/dev/null 2>"$work/err3"
rc=$?
[ "$rc" -eq 2 ] || fail "missing programs: exit $rc, expected 2"
[ ! -e "$work/out3" ] || fail "missing programs: the output folder was made"

[ "$failures" -eq 0 ] || exit 1
echo "demo: all checks passed"
