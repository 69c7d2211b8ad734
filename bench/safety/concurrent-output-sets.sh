#!/usr/bin/env bash
# Two runs that write one output set at once: two builds with one file name (X and Y, both
# named fw.elf) sliced into one folder, and the same with corvalent's named outputs. Each
# run alone gives its reference set; then TRIALS (default 20) pairs start together. Sound:
# every pair ends with the folder holding one run's whole set (the other run refused with
# 5, or both done one after the other), never some files of each.
#   BUILD=<build>/apps X=<an ELF> Y=<another ELF> [TRIALS=20] bash concurrent-output-sets.sh
# Exits 0 when every pair is sound, 1 when one is not, 2 when it could not run.
set -u
trials=${TRIALS:-20}
status=0
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
cd "$d" || exit 2
export CORVALENT_CACHE_DIR=$d/cache MIRRENDEL_STUB_BUCKET=
mkdir x y
cp "$X" x/fw.elf
cp "$Y" y/fw.elf
# slice_of SOURCE OUT / named_of SOURCE OUT: one run of each form.
slice_of() { "$BUILD/brenna-cli" -l ERROR slice "$1/fw.elf" "$2" --blocks --segments --symmap --callgraph; }
named_of() {
  "$BUILD/corvalent" -l ERROR -e "$1/fw.elf" --blocks "$2/blocks.csv" --slice "$2/segments.csv" \
    --dump-sym-map "$2/symmap.csv" --plot "$2/callgraph.dot"
}
for form in slice_of named_of; do
  for src in x y; do
    mkdir -p "ref-$form-$src"
    $form "$src" "ref-$form-$src" >/dev/null 2>&1 || { echo "$form of $src alone failed"; exit 2; }
  done
  sound=0 mixed=0
  for ((t = 1; t <= trials; t++)); do
    rm -rf out && mkdir out
    $form x out >/dev/null 2>"err-x" &
    px=$!
    $form y out >/dev/null 2>"err-y" &
    py=$!
    wait $px; sx=$?
    wait $py; sy=$?
    whole=""
    for src in x y; do
      if diff -r -q "ref-$form-$src" out >/dev/null 2>&1; then whole=$src; fi
    done
    if [ -n "$whole" ] && { [ $sx -eq 0 ] || [ $sx -eq 5 ]; } && { [ $sy -eq 0 ] || [ $sy -eq 5 ]; }; then
      sound=$((sound + 1))
    else
      mixed=$((mixed + 1))
      echo "$form trial $t: exits $sx/$sy, the folder holds neither run's whole set"
      diff -r -q "ref-$form-x" out | head -3
    fi
  done
  echo "$form: $trials concurrent pairs, $sound sound, $mixed mixed"
  [ $mixed -eq 0 ] || status=1
done
exit $status
