#!/usr/bin/env bash
# Writes every output of the main programs for every ELF fixture of a build (and for any
# further ELFs named after the build folder) into one folder, so that two trees can be
# compared byte for byte: run it on the tree before a change and after, then
#   diff -r BEFORE AFTER
# Each ELF is sliced on both roads (the CFG engine and the disassembly) with every output
# on, plus its symbol listing, memory report and stack report; what a program prints on
# failure is kept too (exit status and messages), so a changed error also shows.
#   scripts/snapshot-outputs.sh BUILD_DIR OUT_DIR [ELF ...]
set -uo pipefail
build=$(cd "${1:?build folder}" && pwd)
out=${2:?output folder}
shift 2
mkdir -p "$out"
out=$(cd "$out" && pwd)
apps=$build/apps
jobs=${SNAPSHOT_JOBS:-$(nproc)}

inputs=()
while IFS= read -r f; do inputs+=("$f"); done < <(find "$build/tests/fixtures" -type f \( -name '*.elf' -o -name '*.o' -o -name '*.so' \) | sort)
inputs+=("$@")

# Runs a program with its outputs in $work/o, then moves them into $1 with its status and
# messages (paths of this run replaced by placeholders, so that two trees compare).
run() {
  local work=$WORK dest=$1
  shift
  rm -rf "$work/o" && mkdir -p "$work/o"
  (cd "$work/o" && timeout 300 "$@" >"$work/stdout" 2>"$work/stderr")
  local rc=$?
  mkdir -p "$dest"
  cp -r "$work/o/." "$dest/"
  {
    echo "exit $rc"
    echo "--- stdout"
    cat "$work/stdout"
    echo "--- stderr"
    cat "$work/stderr"
  } | sed -e "s#$work#WORK#g" -e "s#$build#BUILD#g" \
      -e 's/[0-9][0-9]:[0-9][0-9]:[0-9][0-9][.,][0-9]*/TIME/g' \
      -e 's/[0-9]*\.[0-9]* *s\b/N s/g' -e 's/took [0-9.]*/took N/g' >"$dest/run.txt"
}

# All outputs of one input, in a scratch folder of its own.
one() {
  local elf=$1 rel dest road flag work
  case "$elf" in "$build"/*) rel=${elf#"$build"/} ;; *) rel=extra/$(basename "$elf") ;; esac
  dest=$out/$rel
  work=$(mktemp -d "${TMPDIR:-/tmp}/snapshot.XXXXXX")
  WORK=$work
  cp "$elf" "$work/in.elf"
  for road in engine disasm; do
    flag=--use-angr
    [ "$road" = disasm ] && flag=--no-use-angr
    run "$dest/$road" "$apps/corvalent" -e "$work/in.elf" -l critical $flag --allow-stripped \
      --elfinfo i.csv --dump-sym-map m.csv --plot g.dot --slice s.csv --blocks b.csv \
      --dump-asm a.asm --dump-vars v.csv
  done
  run "$dest/garrow" "$apps/garrow" "$work/in.elf" --symmap .
  run "$dest/wexley" "$apps/brenna-cli" wexley --elf-path "$work/in.elf"
  run "$dest/hollenby" "$apps/brenna-cli" hollenby "$work/in.elf" --stack-budget 4096
  run "$dest/deps" "$apps/brenna-cli" deps --input "$work/in.elf"
  rm -rf "$work"
}
export -f one run
export build out apps MIRRENDEL_STUB_BUCKET=
printf '%s\0' "${inputs[@]}" | xargs -0 -n 1 -P "$jobs" bash -c 'one "$1"' _
echo "snapshot of ${#inputs[@]} inputs in $out"
