#!/usr/bin/env python3
"""Function starts in the symbol map of a stripped ELF against the truth of its build.

Usage:
  engine_starts.py CORVALENT MANIFEST

Each line of MANIFEST is "SET<TAB>TRUTH<TAB>SOURCE<TAB>STRIPPED": the stripped ELF is
sliced with the CFG engine (`--dump-sym-map`, stripped input allowed) and the starts of its
symbol map are compared with the truth's starts:
  symbols  the function symbols (FUNC, IFUNC) of SOURCE, the unstripped build;
  fde      the FDE starts of SOURCE's `.eh_frame` (llvm-dwarfdump), for programs whose
           unstripped build is not at hand.
Only addresses inside the executable sections count, the stubs of .plt and .iplt left out
on both sides (no symbol names them; the map names them after their imports). Recall is
the share of the truth's starts that the map holds, precision the share of the map's
starts that the truth holds, both over all starts of a set.

Prints a line per ELF and per set, and for each set a result line
"SET|<truth starts>|<map starts>|<both>|<recall>|<precision>"; exits 1 when a set's recall
is below 0.98 or its precision below 0.95, 2 when an ELF could not be read or sliced.
"""
import csv
import os
import re
import subprocess
import sys
import tempfile

RECALL, PRECISION = 0.98, 0.95
SECTION = re.compile(r"\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S+)")
SYMBOL = re.compile(r"^\s*\d+:\s+([0-9a-f]+)\s+\d+\s+(FUNC|IFUNC)\s")
FDE = re.compile(r" FDE .*pc=([0-9a-f]+)\.\.\.")


def run(argv):
    return subprocess.run(argv, capture_output=True, text=True, check=True).stdout


def is_arm(elf):
    return "Machine:                           ARM" in run(["llvm-readelf-16", "-h", elf])


def code_ranges(elf):
    out = []
    for line in run(["llvm-readelf-16", "-SW", elf]).splitlines():
        m = SECTION.search(line)
        if m and "X" in m.group(4) and m.group(1) not in (".plt", ".iplt"):
            start = int(m.group(2), 16)
            out.append((start, start + int(m.group(3), 16)))
    return out


def symbol_starts(elf, thumb):
    starts = set()
    for line in run(["llvm-readelf-16", "-sW", elf]).splitlines():
        m = SYMBOL.search(line)
        if m:
            starts.add(int(m.group(1), 16) & (~1 if thumb else ~0))
    return starts


def fde_starts(elf):
    return {int(m.group(1), 16) for m in map(FDE.search, run(["llvm-dwarfdump-16", "--eh-frame", elf]).splitlines()) if m}


def map_starts(corvalent, elf, thumb):
    with tempfile.TemporaryDirectory() as work:
        argv = [corvalent, "-e", elf, "-l", "error", "--allow-stripped", "--cfg-dir", work,
                "--dump-sym-map", os.path.join(work, "map.csv")]
        if thumb:
            argv.append("--use-angr")
        r = subprocess.run(argv, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"{elf}: corvalent exited with {r.returncode}: {r.stderr.strip()[-300:]}")
        with open(os.path.join(work, "map.csv"), newline="", encoding="utf-8") as f:
            return {int(row["start_address"]) for row in csv.DictReader(f)}


def main():
    corvalent, manifest = sys.argv[1:3]
    sets = {}
    for line in open(manifest, encoding="utf-8"):
        if not line.strip():
            continue
        name, truth_kind, source, stripped = line.rstrip("\n").split("\t")
        try:
            thumb = is_arm(stripped)
            ranges = code_ranges(stripped)
            inside = lambda a: any(lo <= a < hi for lo, hi in ranges)
            truth = symbol_starts(source, thumb) if truth_kind == "symbols" else fde_starts(source)
            truth = {a for a in truth if inside(a)}
            found = {a for a in map_starts(corvalent, stripped, thumb) if inside(a)}
        except (subprocess.CalledProcessError, RuntimeError, OSError) as e:
            print(f"cannot measure {stripped}: {e}", file=sys.stderr)
            return 2
        both = len(truth & found)
        print(f"  {name:<16} {os.path.basename(stripped):<22} truth {len(truth):6d}  map {len(found):6d}  "
              f"recall {both / max(len(truth), 1):.4f}  precision {both / max(len(found), 1):.4f}")
        s = sets.setdefault(name, [0, 0, 0])
        s[0] += len(truth)
        s[1] += len(found)
        s[2] += both
    status = 0
    for name, (truth, found, both) in sets.items():
        recall, precision = both / max(truth, 1), both / max(found, 1)
        print(f"{name}|{truth}|{found}|{both}|{recall:.4f}|{precision:.4f}")
        if recall < RECALL or precision < PRECISION:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
