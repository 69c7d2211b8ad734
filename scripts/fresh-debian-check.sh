#!/usr/bin/env bash
# Follows the README's "Try it" on a machine that has nothing installed: builds a Debian 12
# root with mmdebstrap (its "apt" variant: apt, bash and the essential packages; no make,
# no compiler), clones this repository's committed HEAD into it, and runs in a chroot, as
# root, the README's two commands:
#   bash scripts/install-deps.sh && make demo
#   make test
# It prints each step's time and the disk the root then takes, the demo's summary, the test
# summary with the number of tests skipped, and what the commands left in the clone
# outside build/.
#   scripts/fresh-debian-check.sh [FOLDER]
# Run by hand, as root, with network access; needs mmdebstrap (apt-get install mmdebstrap)
# and about 15 GB. The root is made in FOLDER (a new folder under /var/tmp unless given)
# and removed at the end unless KEEP_ROOT=1. JOBS (default: the number of processors) is
# handed to make; MIRROR (default http://deb.debian.org/debian) to mmdebstrap.
# Exits 0 when both commands pass and no test was skipped, 1 otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
mirror=${MIRROR:-http://deb.debian.org/debian}

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-debian-check: run as root (mmdebstrap and chroot need it)" >&2
  exit 1
fi
if ! command -v mmdebstrap >/dev/null; then
  echo "fresh-debian-check: mmdebstrap is not installed (apt-get install mmdebstrap)" >&2
  exit 1
fi
root=${1:-$(mktemp -d "${TMPDIR:-/var/tmp}/fresh-debian.XXXXXX")}
mkdir -p "$root"
if [ -n "$(ls -A "$root")" ]; then
  echo "fresh-debian-check: $root is not empty" >&2
  exit 1
fi
log=$root.log
: >"$log"
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
  if [ "${KEEP_ROOT:-0}" != 1 ]; then rm -rf --one-file-system "$root"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

disk() { du -sxh "$root" 2>/dev/null | cut -f1; }
# step NAME COMMAND...: runs it with its output in the log; prints its time and the disk after.
step() {
  local name=$1 start status=0
  shift
  start=$(date +%s)
  echo "== $name" >>"$log"
  "$@" >>"$log" 2>&1 || status=$?
  printf '%-44s %6ss  root %s  %s\n' "$name" "$(($(date +%s) - start))" "$(disk)" \
    "$([ $status -eq 0 ] && echo ok || echo "FAILED ($status)")"
  return $status
}
in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM=dumb bash -c "cd /root/corvalent && $1"
}
mount_root() {
  mount -t proc proc "$root/proc" && mounted+=("$root/proc")
  mount -t sysfs sys "$root/sys" && mounted+=("$root/sys")
  mount --rbind /dev "$root/dev" && mounted+=("$root/dev")
}

echo "fresh Debian 12 root in $root, HEAD $(git -C "$here" rev-parse --short HEAD), $jobs jobs; log: $log"
status=0
step "mmdebstrap --variant=apt bookworm" mmdebstrap --variant=apt bookworm "$root" "$mirror" || exit 1
step "clone the repository" git clone --quiet --no-local "$here" "$root/root/corvalent" || exit 1
mount_root
if in_root "command -v make || command -v cc" >>"$log" 2>&1; then
  echo "the new root already has make or a compiler: not a bare Debian 12" >&2
  status=1
fi
step "bash scripts/install-deps.sh && make demo" \
  in_root "bash scripts/install-deps.sh && make demo JOBS=$jobs" || status=1
sed -n '/^Firmware /,/^    Diff against/p' "$root/root/corvalent/build/demo-out/summary.txt" 2>/dev/null | head -8
step "make test" in_root "make test JOBS=$jobs" || status=1
summary=$(grep -E "tests passed|tests failed out of" "$log" | tail -1)
skipped=$(grep -c -E "\*\*\*Skipped|\[  SKIPPED \]" "$log" || true)
echo "tests: ${summary:-no summary}; skipped: $skipped"
[ "$skipped" -eq 0 ] || status=1
echo "disk: build/demo $(du -sh "$root/root/corvalent/build/demo" 2>/dev/null | cut -f1)," \
  "build/demo-out $(du -sh "$root/root/corvalent/build/demo-out" 2>/dev/null | cut -f1)," \
  "build/asan $(du -sh "$root/root/corvalent/build/asan" 2>/dev/null | cut -f1)"
left=$(git -C "$root/root/corvalent" status --short --ignored | grep -v '^!! build/$' || true)
if [ -n "$left" ]; then
  echo "left in the clone outside build/:"
  echo "$left"
  status=1
else
  echo "left in the clone outside build/: nothing"
fi
exit $status
