#!/usr/bin/env bash
# Runs what the built programs can show on the bundled sample firmware.
set -euo pipefail
build=${1:-build/release}
sample=$build/tests/fixtures/cm4_app.elf
echo "== sample: $sample"
if [ -x "$build/tools/elf-facts" ]; then
  "$build/tools/elf-facts" "$sample"
fi
