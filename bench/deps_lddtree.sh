#!/usr/bin/env bash
# Agreement of the dependency resolver with lddtree (pax-utils) on real AArch64 programs
# and libraries: Debian's arm64 packages of coreutils, sed, grep, tar, gzip, openssl and the
# libraries they need (apt-get download, unpacked with dpkg-deb into one root folder).
# `mirrendel` reads the whole folder; for every ELF it reports, the closure of its needed
# libraries (by name, the ELF itself left out) must be the set lddtree lists for the same
# file inside that root. Prints the counts and each disagreement.
#   bench/deps_lddtree.sh [BUILD_DIR]     (default build/release)
# The packages are cached in BUILD_DIR/bench-inputs/deps-arm64. Needs lddtree (Debian
# package pax-utils) and pyelftools for the python3 that runs it (python3-pyelftools), and
# apt's arm64 architecture. Exits 0 when every closure agrees, 1 when not, 2 when it could
# not run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common/lib.sh
. "$here/bench/common/lib.sh"
build=$(bench_build_dir "${1:-}")
packages=(coreutils sed grep tar gzip openssl libc6 libacl1 libattr1 libselinux1 libpcre2-8-0 libgmp10 libssl3
  libzstd1 liblzma5 libstdc++6 libgcc-s1 zlib1g libbz2-1.0 libcap2 libcrypt1 libmd0)

lddtree_python=$(lddtree_python) || exit 2
bench_programs "$build" mirrendel || exit 2

cache=$build/bench-inputs/deps-arm64
arm64_packages "$cache" "${packages[@]}" || exit 2
root=$(cd "$cache/root" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/corvalent-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
t0=$(date +%s.%N)
MIRRENDEL_STUB_BUCKET='' "$build/apps/mirrendel" "$root" >"$work/report.txt" 2>"$work/run.err" || {
  tail -n 5 "$work/run.err" >&2
  exit 2
}
seconds=$(echo "$(date +%s.%N) - $t0" | bc -l)
rc=0
python3 - "$work/report.txt" "$root" "$lddtree_python" "$seconds" <<'PY' || rc=$?
import os, subprocess, sys

report, root, python, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
needed, name, in_needed = {}, None, False
for line in open(report):
    line = line.rstrip("\n")
    if line.startswith("=== "):
        name, in_needed = line[4:], False
        needed[name] = set()
    elif line.startswith("- "):
        in_needed = line.startswith("- needed:")
    elif in_needed and line.startswith("  "):
        # A library the folder lacks is still needed; lddtree lists what it finds.
        needed[name].add(line.strip().removesuffix(" [not found]"))
paths = {}
for folder, _, files in os.walk(root):
    for f in files:
        p = os.path.join(folder, f)
        if not os.path.islink(p):
            paths.setdefault(f, []).append(p)
agree, differ, skipped = 0, [], 0
for elf, libs in sorted(needed.items()):
    found = paths.get(elf, [])
    if len(found) != 1:
        skipped += 1
        continue
    inside = "/" + os.path.relpath(found[0], root)
    out = subprocess.run([python, "/usr/bin/lddtree", "-R", root, "-l", inside], capture_output=True, text=True)
    if out.returncode != 0:
        skipped += 1
        continue
    theirs = {os.path.basename(l) for l in out.stdout.split()[1:]}
    ours = libs - {elf}
    if ours == theirs:
        agree += 1
    else:
        differ.append((elf, sorted(ours - theirs), sorted(theirs - ours)))
print(f"ELFs reported: {len(needed)} ({skipped} without one unique file or refused by lddtree); "
      f"closures equal to lddtree's: {agree}, different: {len(differ)}; resolver run {seconds:.2f} s")
for elf, only_ours, only_theirs in differ[:20]:
    print(f"  {elf}: only ours {only_ours}, only lddtree {only_theirs}")
holds = "yes" if not differ and agree else "no"
print(f"BENCH|deps closure arm64|{agree}/{agree + len(differ)} equal|lddtree|-|all equal|{holds}")
sys.exit(0 if holds == "yes" else 1)
PY
exit "$rc"
