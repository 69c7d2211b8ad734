#!/usr/bin/env bash
# The Python package as its users install it: a fresh virtual environment in a temporary
# folder, the source tree pip-installed into it (reusing the modules of BUILD), then the
# Python tests run against the installed package. The folder is removed at the end.
#   installed_package.sh PYTHON SOURCE BUILD PRELOAD TEST...
# PRELOAD ("" for none) is loaded into the test runs only: the sanitizer runtime that the
# modules of a sanitizer build need. A TEST is a script path, or "-m module" to run
# unittest on a module of the script folder.
set -euo pipefail
python=$1 source=$2 build=$3 preload=$4
shift 4
venv=$(mktemp -d "${TMPDIR:-/tmp}/corvalent-venv.XXXXXX")
trap 'rm -rf "$venv"' EXIT
"$python" -m venv --system-site-packages "$venv/v"
# What the install may not add to: the source tree's top, its build folder (where only
# BUILD may change) and the package sources, where setuptools would leave its work.
tree() { ls -A "$source" "$source/build" "$source/python/package" 2>/dev/null; }
tree >"$venv/before"
# The index is not used: the backend comes from the system's packages.
CORVALENT_BUILD_DIR=$build PIP_NO_CACHE_DIR=1 "$venv/v/bin/pip" install --quiet --no-index \
  --no-build-isolation "$source"
tree >"$venv/after"
if ! diff "$venv/before" "$venv/after" >&2; then
  echo "the install left files in the source tree (above)" >&2
  exit 1
fi
unset PYTHONPATH
run() {
  if [ -n "$preload" ]; then
    LD_PRELOAD=$preload ASAN_OPTIONS=detect_leaks=0 PYTHONDONTWRITEBYTECODE=1 "$venv/v/bin/python" "$@"
  else
    PYTHONDONTWRITEBYTECODE=1 "$venv/v/bin/python" "$@"
  fi
}
status=0
while [ $# -gt 0 ]; do
  if [ "$1" = -m ]; then
    (cd "$source/tests/python" && run -m unittest "$2") || status=1
    shift 2
  else
    run "$1" || status=1
    shift
  fi
done
exit $status
