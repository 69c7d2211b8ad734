#!/usr/bin/env bash
# Builds the demo firmware (demo/firmware: a Cortex-M4 serial console on newlib) twice, the
# second time with -DDEMO_CRC32 (a different frame checksum), runs the programs on it and
# prints one summary: what the slice found, ROM/RAM, worst-case stack, a few source lines
# and the difference between the two builds.
#   scripts/demo.sh [BUILD_DIR [OUT_DIR]]   (defaults build/demo, build/demo-out)
# BUILD_DIR holds the built programs corvalent, brenna-cli and tonsel. Every file the demo
# makes, the analysis caches included, goes to OUT_DIR, which is made afresh. Exits non-zero
# when any step fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/demo}
out=${2:-build/demo-out}
apps=$build/apps
for program in corvalent brenna-cli tonsel; do
  if [ ! -x "$apps/$program" ]; then
    echo "demo: $apps/$program is missing; build it first (make demo does)" >&2
    exit 2
  fi
done
for tool in arm-none-eabi-gcc python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "demo: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 2
  fi
done

shown=${out%/}
rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
log=$out/demo.log
: >"$log"
# Caches (the source resolver's subprogram map) stay with the outputs, not in ~/.cache.
export CORVALENT_CACHE_DIR=$out/cache

# step TEXT COMMAND...: runs a step with its output in the log; on failure shows the end of
# the log and stops the demo. step_to FILE TEXT COMMAND... keeps its standard output in
# FILE instead. OK_STATUS (default 0) is the highest exit status that is not a failure.
step() { step_to "$log" "$@"; }
step_to() {
  local file=$1 text=$2 rc=0
  shift 2
  echo "== $text" >>"$log"
  "$@" >>"$file" 2>>"$log" || rc=$?
  if [ "$rc" -gt "${OK_STATUS:-0}" ]; then
    echo "demo: $text failed (exit status $rc):" >&2
    tail -n 15 "$log" >&2
    exit 1
  fi
}

# firmware NAME [FLAGS...]: compiles demo/firmware into OUT/NAME and links demo.elf with its
# linker map.
src=$here/demo/firmware
# Source paths in the debug information are relative to the repository, so that tonsel
# answers demo/firmware/main.c wherever the clone lies.
cflags=(-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 -O2 -g -ffunction-sections
  -fdata-sections -ffile-prefix-map="$here"/= -Wall -Wextra -Werror)
firmware() {
  local name=$1 dir=$out/$1 source
  shift
  mkdir -p "$dir/obj"
  for source in "$src"/*.c; do
    step "compile $name/$(basename "$source")" arm-none-eabi-gcc "${cflags[@]}" "$@" -c "$source" \
      -o "$dir/obj/$(basename "$source" .c).o"
  done
  step "link $name/demo.elf" arm-none-eabi-gcc "${cflags[@]}" -nostartfiles -T "$src/cm4.ld" \
    -Wl,--gc-sections -Wl,-Map="$dir/demo.map" "$dir"/obj/*.o -lm -o "$dir/demo.elf"
}
firmware base
firmware crc32 -DDEMO_CRC32

base=$out/base
elf=$base/demo.elf
mkdir -p "$out/slice"
step "slice demo.elf" "$apps/corvalent" -e "$elf" -l warning -coc \
  --elfinfo "$out/slice/demo.elfinfo.csv" --dump-sym-map "$out/slice/demo.symmap.csv" \
  --plot "$out/slice/demo.callgraph.dot" --blocks "$out/slice/demo.blocks.csv" \
  --slice "$out/slice/demo.segments.csv" --dump-asm "$out/slice/demo.asm"

step_to "$out/memory.json" "memory report" "$apps/brenna-cli" -l WARNING wexley --elf-path "$elf" \
  --map-file "$base/demo.map" --top-n 3
step_to "$out/memory-delta.json" "memory delta" "$apps/brenna-cli" -l WARNING wexley \
  --elf-path "$elf" --comparing-elf-path "$out/crc32/demo.elf" --top-n 3

# The stack report exits 1 when a verdict is FAIL or UNBOUNDED; that is a finding to show,
# not a failed step.
stack_budget=4096
OK_STATUS=1 step_to "$out/stack.json" "stack depth" "$apps/brenna-cli" -l WARNING hollenby "$elf" \
  --stack-budget "$stack_budget" --entry-functions Reset_Handler,USART2_IRQHandler,SysTick_Handler

# Source lines: the start of a few of the firmware's own functions, and the call through
# the command table (the one blx in cli_execute).
read -r -a addresses <<<"$(python3 "$here/demo/summary.py" addresses "$out")"
step_to "$out/lines.txt" "source lines" "$apps/tonsel" "$elf" "${addresses[@]}"

mkdir -p "$out/diff"
step "binary diff" "$apps/corvalent" -e "$elf" -ce "$out/crc32/demo.elf" -co "$out/diff" -cv -l error

python3 "$here/demo/summary.py" summary "$out" "$stack_budget" "$shown" >"$out/summary.txt"
cat "$out/summary.txt"
