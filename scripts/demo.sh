#!/usr/bin/env bash
# Shows what the built programs tell about the bundled sample firmware (a Cortex-M4 ELF
# built from tests/fixtures/core/cm4_app.c at build time).
set -euo pipefail
build=${1:-build/release}
sample=$build/tests/fixtures/cm4_app.elf
echo "== sample firmware: $sample"
"$build/tools/elf-facts" "$sample"
