#!/usr/bin/env bash
# Shows what the built programs tell about the bundled sample firmware (a Cortex-M4 ELF
# built from tests/fixtures/core/cm4_app.c at build time), then slices it into a
# temporary folder and says where the outputs are.
set -euo pipefail
build=${1:-build/release}
sample=$build/tests/fixtures/cm4_app.elf
echo "== sample firmware: $sample"
"$build/tools/elf-facts" "$sample"

out=$(mktemp -d "${TMPDIR:-/tmp}/corvalent-demo.XXXXXX")
echo
echo "== slicing the sample firmware"
"$build/apps/corvalent" -e "$sample" -l warning \
  --elfinfo "$out/cm4_app.elfinfo.csv" \
  --dump-sym-map "$out/cm4_app.symmap.csv" \
  --plot "$out/cm4_app.dot" \
  --slice "$out/cm4_app.segments.csv" \
  --blocks "$out/cm4_app.blocks.csv" \
  --dump-asm "$out/cm4_app.asm"
echo "outputs in $out:"
for f in "$out"/*; do
  printf '  %-24s %s\n' "$(basename "$f")" "$(wc -l <"$f" | tr -d ' ') lines"
done
echo
echo "== call graph ($out/cm4_app.dot)"
cat "$out/cm4_app.dot"
echo
