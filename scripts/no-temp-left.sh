#!/usr/bin/env bash
# Runs a command (the test suite) with the temporary location pointing at a fresh folder
# (TMPDIR, and TEST_TMPDIR that GoogleTest reads), then lists what the command left there.
# Anything left fails the run even when the command passed; a failing command keeps its
# own exit status. The folder is removed afterwards either way.
#   scripts/no-temp-left.sh COMMAND [ARG...]
set -uo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi
temp=$(mktemp -d "${TMPDIR:-/tmp}/corvalent-tests.XXXXXX") || exit 2
# A leftover folder without write or search permission must not stop its own removal.
trap 'chmod -R u+rwx "$temp" 2>/dev/null; rm -rf "$temp"' EXIT
TMPDIR=$temp TEST_TMPDIR=$temp "$@"
status=$?
left=$(find "$temp" -mindepth 1 -maxdepth 1 \( -type d -printf '  %P/\n' \) -o -printf '  %P\n' | LC_ALL=C sort)
if [ -n "$left" ]; then
  echo "The tests left these in the temporary folder:"
  echo "$left"
  if [ "$status" -eq 0 ]; then status=1; fi
else
  echo "The tests left nothing in the temporary folder."
fi
exit "$status"
