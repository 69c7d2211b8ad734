#!/usr/bin/env bash
# Runs the libFuzzer harnesses of a fuzz build (make build-fuzz), each for SECONDS.
#   scripts/fuzz.sh BUILD_DIR [SECONDS]
# Environment: FUZZ_HARNESSES (default: all), FUZZ_JOBS (harnesses run at once, default 1;
# each takes one core), FUZZ_ARGS (more libFuzzer options).
# The growing corpus stays in BUILD_DIR/fuzz/corpus/<harness>, so a later run goes on from
# it; crashes, leaks and hangs land in BUILD_DIR/fuzz/findings/ and fail the run.
set -u
build=${1:?usage: fuzz.sh BUILD_DIR [SECONDS]}
seconds=${2:-180}
harnesses=${FUZZ_HARNESSES:-elf disasm dwarf deps_info cfg maps qnx diff mtts config ini bundle decoder blocks listing symmap ldmap}
jobs=${FUZZ_JOBS:-1}
here=$(cd "$(dirname "$0")/.." && pwd)
out=$build/fuzz
mkdir -p "$out/findings" "$out/logs"

dict_of() {
  case $1 in
    deps_info) echo "$here/fuzz/json.dict" ;;
    bundle | decoder | blocks | symmap) echo "$here/fuzz/csv.dict" ;;
    listing | ldmap) echo "$here/fuzz/text.dict" ;;
    *) echo "$here/fuzz/elf.dict" ;;
  esac
}

# Options of one harness: a harness whose seeds are capped keeps its inputs as small as
# its seeds, also with a corpus grown by an earlier campaign.
args_of() {
  case $1 in
    cfg) echo "-max_len=4096" ;;
    disasm | diff) echo "-max_len=262144" ;;
  esac
}

run_one() {
  local h=$1
  mkdir -p "$out/corpus/$h"
  # A hang is an input that runs past 25 s; an allocation past 2 GB is a finding too.
  nice -n 10 "$out/fuzz_$h" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -malloc_limit_mb=2048 -dict="$(dict_of "$h")" -artifact_prefix="$out/findings/$h-" \
    -print_final_stats=1 $(args_of "$h") ${FUZZ_ARGS:-} "$out/corpus/$h" "$out/seeds/$h" >"$out/logs/$h.log" 2>&1
  local rc=$?
  local execs
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/logs/$h.log" | grep -o '[0-9]*$')
  # Fork mode prints no final statistics: its last status line counts the executions.
  [ -n "$execs" ] || execs=$(grep -o '^#[0-9]*' "$out/logs/$h.log" | tail -n 1 | tr -d '#')
  echo "$h: exit $rc, ${execs:-?} executions in ${seconds}s (log: $out/logs/$h.log)"
  return $rc
}

status=0
running=0
for h in $harnesses; do
  run_one "$h" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
# libFuzzer also saves a unit that ran past ten seconds. On a busy machine that can be the
# load alone: each is run once more on its own, and fails the run only if it is slow again.
for unit in "$out/findings"/*-slow-unit-*; do
  [ -e "$unit" ] || continue
  h=$(basename "$unit"); h=${h%%-slow-unit-*}
  ms=$("$out/fuzz_$h" -runs=1 "$unit" 2>&1 | grep -o 'in [0-9]* ms' | grep -o '[0-9]*')
  if [ -n "$ms" ] && [ "$ms" -lt 10000 ]; then
    echo "slow unit, ${ms} ms on its own: $unit"
    mv "$unit" "$out/logs/"
  fi
done
if ls "$out/findings"/* >/dev/null 2>&1; then
  echo "findings:"; ls -l "$out/findings"
  status=1
fi
exit $status
