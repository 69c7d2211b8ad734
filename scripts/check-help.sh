#!/usr/bin/env bash
# Checks what every program tells its users about itself: its -h names the program itself
# (and each subcommand's -h too), and no help text or message, on success or on the usual
# mistakes (no arguments, a missing input, a folder where a file belongs, an unknown
# option), names what the program does not use: the libraries and mechanics of another
# language ("angr", "pickle", "Traceback", "[Errno N]", "python"), names it never had
# ("slicer", "ELF Generator", "TraceDataValidator", "TraceDataProcessor", "find_address"),
# or another program of the toolkit that it does not run. Option names stay as callers
# spell them (--use-angr), so words that start with "-" are not read.
#   scripts/check-help.sh BUILD_DIR      (the programs are BUILD_DIR/apps/<name>)
# Prints one line per finding and exits 1 when there is any, 2 on a usage error.
set -uo pipefail
# Texts reach grep as here-strings, not through a pipe: grep -q leaves at its first match
# and head after its first line, and with pipefail the writer's broken pipe would turn a
# match into a failure, on a loaded machine now and then.
if [ $# -ne 1 ] || [ ! -d "$1/apps" ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
apps=$(cd "$1/apps" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/check-help.XXXXXX") || exit 2
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/folder" "$scratch/work"
missing=$scratch/missing.elf
folder=$scratch/folder
out=$scratch/out
# Caches and outputs stay in the scratch folder; no store is asked about anything.
export CORVALENT_CACHE_DIR=$scratch/cache
unset MIRRENDEL_STUB_BUCKET

programs=(corvalent brenna-cli brenna brenna_scan brimwell fennick garrow lorrim mirrendel ondrell quenby tonsel
  varnock)
# The other programs a program may name because it runs them.
declare -A may_name=([brenna_scan]="brenna" [quenby]="brenna brenna_scan" [brenna-cli]="corvalent")
# Words no text of this toolkit has a use for (matched without regard to case).
foreign='\bangr\b|pickl|traceback|\[errno [0-9]+\]|\bpython\b|\bslicer\b|elf generator|tracedatavalidator|tracedataprocessor|find_address'

findings=0
finding() {
  echo "check-help: $*"
  findings=$((findings + 1))
}

# The text with every word that starts with "-" (an option's name) taken out.
without_options() { sed -E 's/(^|[^A-Za-z0-9_])--?[A-Za-z0-9][A-Za-z0-9_-]*/\1/g'; }

# check TEXT PROGRAM WHAT: the findings in one text of one program.
check() {
  local text=$1 program=$2 what=$3 words other allowed
  words=$(without_options <<<"$text")
  if grep -qiE "$foreign" <<<"$words"; then
    finding "$program $what names what it does not use: $(grep -oiE "$foreign" <<<"$words" | sort -u | tr '\n' ' ')"
  fi
  for other in "${programs[@]}"; do
    [ "$other" = "$program" ] && continue
    allowed=" ${may_name[$program]:-} "
    [[ $allowed == *" $other "* ]] && continue
    # The name as a word of its own: brenna is not brenna-cli, brenna_scan or a path's part.
    if grep -qE "(^|[^A-Za-z0-9_/.-])$other([^A-Za-z0-9_-]|$)" <<<"$words"; then
      finding "$program $what names another program: $other"
    fi
  done
}

# run PROGRAM ARGS...: standard output and error of one run, inside the scratch folder.
run() {
  local program=$1
  shift
  (cd "$scratch/work" && timeout 120 "$apps/$program" "$@" </dev/null 2>&1)
}

help_of() {
  local program=$1 text
  shift
  text=$(run "$program" "$@" -h)
  local status=$?
  [ $status -eq 0 ] || finding "$program ${*:+$* }-h exits $status"
  # The usage line names the program itself, and the help says what it does.
  local first=${text%%$'\n'*}
  if ! grep -qE "^usage: $program( |$)" <<<"$first"; then
    finding "$program ${*:+$* }-h does not start with \"usage: $program\": $first"
  fi
  [ "$(wc -l <<<"$text")" -ge 3 ] || finding "$program ${*:+$* }-h says nothing of what it does"
  check "$text" "$program" "${*:+$* }-h"
}

for program in "${programs[@]}"; do
  [ -x "$apps/$program" ] || { finding "$apps/$program is missing"; continue; }
  help_of "$program"
done
for sub in slice diff hollenby deps wexley; do help_of brenna-cli "$sub"; done
for sub in cache process; do help_of quenby "$sub"; done

# The usual mistakes, per program: "@M" a missing input, "@D" a folder, "@O" an output.
mistakes=(
  "corvalent|"
  "corvalent|-e @M --blocks @O"
  "corvalent|-e @D --blocks @O"
  "corvalent|-e @M --bogus"
  "brenna-cli|"
  "brenna-cli|slice @M @O"
  "brenna-cli|slice @D @O"
  "brenna-cli|diff @D @D @O"
  "brenna-cli|wexley --elf-path @M"
  "brenna-cli|wexley --elf-path @D"
  "brenna-cli|hollenby @M"
  "brenna-cli|deps --input @M"
  "brenna-cli|--bogus"
  "brenna|"
  "brenna|-f @M -x @M"
  "brenna|-f @D -x @D"
  "brenna_scan|"
  "brenna_scan|@M"
  "brenna_scan|@D --bogus"
  "brimwell|"
  "brimwell|--input-dir @M --output-dir @O"
  "brimwell|--input-dir @D --output-dir @O"
  "fennick|"
  "fennick|--input @M --output @O --symmap @M"
  "fennick|--input @D --output @O --symmap @D"
  "garrow|"
  "garrow|@M"
  "garrow|@D --bogus"
  "lorrim|"
  "lorrim|-b @M"
  "lorrim|-b @D"
  "mirrendel|"
  "mirrendel|@M"
  "mirrendel|@D"
  "ondrell|"
  "ondrell|@M"
  "ondrell|@D"
  "quenby|"
  "quenby|cache @M"
  "quenby|process -t @M -o @O"
  "tonsel|"
  "tonsel|@M 0x10"
  "tonsel|@D 0x10"
  "tonsel|--bogus @D"
  "tonsel|@D --bogus"
  "varnock|"
  "varnock|-e @M -d @M"
  "varnock|-e @D -c @D"
)
for mistake in "${mistakes[@]}"; do
  program=${mistake%%|*}
  read -r -a args <<<"${mistake#*|}"
  for i in "${!args[@]}"; do
    case ${args[$i]} in
      @M) args[$i]=$missing ;;
      @D) args[$i]=$folder ;;
      @O) args[$i]=$out ;;
    esac
  done
  text=$(run "$program" "${args[@]}")
  check "$text" "$program" "'${mistake#*|}'"
  rm -rf "$out"
done

if [ $findings -gt 0 ]; then
  echo "check-help: $findings findings"
  exit 1
fi
echo "check-help: the help and messages of ${#programs[@]} programs name only what they use"
