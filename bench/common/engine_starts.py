#!/usr/bin/env python3
"""Functions in the symbol map of a stripped ELF against the truth of its build.

Usage:
  engine_starts.py CORVALENT MANIFEST

Each line of MANIFEST is "SET<TAB>TRUTH<TAB>SOURCE<TAB>STRIPPED": the stripped ELF is
sliced with the CFG engine (`--dump-sym-map` and `--dump-asm`, stripped input allowed) and
the functions of its symbol map are compared with the truth's:
  symbols  the function symbols (FUNC, IFUNC) of SOURCE, the unstripped build, with their
           sizes; data is what its "$d" mapping symbols mark inside executable sections;
  fde      the FDE ranges of SOURCE's `.eh_frame` (llvm-dwarfdump), and `.init` and `.fini`
           (code without FDEs that starts at its section), for programs whose unstripped
           build is not at hand; nothing marks their data.
Only addresses inside the executable sections count, the stubs of .plt and .iplt left out
on both sides (no symbol names them; the map names them after their imports). Per set:
  recall     the share of the truth's starts that the map holds;
  precision  the share of the map's starts that the truth holds;
  sizes      the share of the starts in both whose map size is the truth's size (truths of
             size 0 left out);
  in data    the map's starts inside data;
  shared     the instruction addresses that the listing holds more than once (in two
             functions, or twice in one);
  fini       the inputs with a `.fini` section whose map has no function starting exactly at
             its start.

Prints a line per ELF and per set, and for each set a result line
"SET|<truth>|<map>|<both>|<recall>|<precision>|<size pairs>|<sizes equal>|<sizes>|<in data>|<shared>|<fini>"
(<in data> is "-" for a set without data marks); exits 2 when an ELF could not be read or
sliced, else 0: the bounds are the caller's.
"""
import bisect
import csv
import os
import re
import subprocess
import sys
import tempfile

SECTION = re.compile(r"\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S+)")
SYMBOL = re.compile(r"^\s*\d+:\s+([0-9a-f]+)\s+(\d+)\s+(FUNC|IFUNC)\s")
MAPPING = re.compile(r"^\s*\d+:\s+([0-9a-f]+)\s+\d+\s+NOTYPE\s+LOCAL\s+\S+\s+(\d+)\s+\$([adtx])(\.\S*)?$")
FDE = re.compile(r" FDE .*pc=([0-9a-f]+)\.\.\.([0-9a-f]+)")
HEADER = re.compile(r"^([0-9a-fA-F]+)\s+<(.+)>:\s*$")
INSN = re.compile(r"^\s*([0-9a-fA-F]+):\s+(.+)$")


def run(argv):
    return subprocess.run(argv, capture_output=True, text=True, check=True).stdout


def is_arm(elf):
    return "Machine:                           ARM" in run(["llvm-readelf-16", "-h", elf])


def sections(elf):
    """(name, start, end, flags) of every section with an address."""
    out = []
    for line in run(["llvm-readelf-16", "-SW", elf]).splitlines():
        m = SECTION.search(line)
        if m:
            start = int(m.group(2), 16)
            out.append((m.group(1), start, start + int(m.group(3), 16), m.group(4)))
    return out


def code_ranges(secs):
    return [(lo, hi) for name, lo, hi, flags in secs if "X" in flags and name not in (".plt", ".iplt")]


def symbol_truth(elf, thumb):
    """Start → size of the function symbols (the largest size of those at one start)."""
    truth = {}
    for line in run(["llvm-readelf-16", "-sW", elf]).splitlines():
        m = SYMBOL.search(line)
        if m:
            start = int(m.group(1), 16) & (~1 if thumb else ~0)
            truth[start] = max(truth.get(start, 0), int(m.group(2)))
    return truth


def data_regions(elf, secs):
    """The stretches of executable sections that "$d" mapping symbols mark, as (start, end)."""
    by_section = {}
    exec_ranges = [(lo, hi) for _, lo, hi, flags in secs if "X" in flags]
    for line in run(["llvm-readelf-16", "-sW", elf]).splitlines():
        m = MAPPING.search(line)
        if not m:
            continue
        addr = int(m.group(1), 16)
        for lo, hi in exec_ranges:
            if lo <= addr < hi:
                by_section.setdefault((lo, hi), []).append((addr, m.group(3)))
    out = []
    for (lo, hi), marks in by_section.items():
        marks.sort()
        for i, (addr, kind) in enumerate(marks):
            if kind != "d":
                continue
            end = next((a for a, k in marks[i + 1:] if k != "d" and a > addr), hi)
            out.append((addr, end))
    return sorted(out)


def fde_truth(elf, secs):
    truth = {}
    for m in map(FDE.search, run(["llvm-dwarfdump-16", "--eh-frame", elf]).splitlines()):
        if m:
            start, end = int(m.group(1), 16), int(m.group(2), 16)
            truth[start] = max(truth.get(start, 0), end - start)
    for name, lo, hi, _ in secs:
        if name in (".init", ".fini"):
            truth.setdefault(lo, hi - lo)
    return truth


def slice_map(corvalent, elf, thumb):
    """The map's start → size, and the number of instruction addresses listed twice."""
    with tempfile.TemporaryDirectory() as work:
        argv = [corvalent, "-e", elf, "-l", "error", "--allow-stripped", "--cfg-dir", work,
                "--dump-sym-map", os.path.join(work, "map.csv"), "--dump-asm", os.path.join(work, "listing.asm")]
        if thumb:
            argv.append("--use-angr")
        r = subprocess.run(argv, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"{elf}: corvalent exited with {r.returncode}: {r.stderr.strip()[-300:]}")
        found = {}
        with open(os.path.join(work, "map.csv"), newline="", encoding="utf-8") as f:
            for row in csv.DictReader(f):
                found.setdefault(int(row["start_address"]), int(row["size"]))
        seen, shared = set(), set()
        with open(os.path.join(work, "listing.asm"), encoding="utf-8") as f:
            for line in f:
                m = None if HEADER.match(line) else INSN.match(line)
                if m:
                    a = int(m.group(1), 16)
                    (shared if a in seen else seen).add(a)
        return found, len(shared)


def inside(ranges, a):
    i = bisect.bisect_right(ranges, (a, float("inf"))) - 1
    return i >= 0 and ranges[i][0] <= a < ranges[i][1]


def main():
    corvalent, manifest = sys.argv[1:3]
    sets = {}
    for line in open(manifest, encoding="utf-8"):
        if not line.strip():
            continue
        name, truth_kind, source, stripped = line.rstrip("\n").split("\t")
        try:
            thumb = is_arm(stripped)
            secs = sections(stripped)
            code = sorted(code_ranges(secs))
            if truth_kind == "symbols":
                truth, data = symbol_truth(source, thumb), data_regions(source, sections(source))
            else:
                truth, data = fde_truth(source, secs), None
            truth = {a: s for a, s in truth.items() if inside(code, a)}
            found, shared = slice_map(corvalent, stripped, thumb)
            found = {a: s for a, s in found.items() if inside(code, a)}
        except (subprocess.CalledProcessError, RuntimeError, OSError) as e:
            print(f"cannot measure {stripped}: {e}", file=sys.stderr)
            return 2
        both = truth.keys() & found.keys()
        sized = [a for a in both if truth[a] > 0]
        equal = sum(1 for a in sized if found[a] == truth[a])
        in_data = None if data is None else sum(1 for a in found if inside(data, a))
        fini = [lo for n, lo, _, _ in secs if n == ".fini"]
        fini_wrong = sum(1 for lo in fini if lo not in found)
        print(f"  {name:<12} {os.path.basename(stripped):<24} truth {len(truth):6d}  map {len(found):6d}  "
              f"recall {len(both) / max(len(truth), 1):.4f}  precision {len(both) / max(len(found), 1):.4f}  "
              f"sizes {equal / max(len(sized), 1):.4f}  in data {'-' if in_data is None else in_data}  "
              f"shared {shared}" + (f"  .fini {'exact' if not fini_wrong else 'wrong'}" if fini else ""))
        s = sets.setdefault(name, {"truth": 0, "found": 0, "both": 0, "sized": 0, "equal": 0, "data": None,
                                   "shared": 0, "fini": 0})
        for key, value in (("truth", len(truth)), ("found", len(found)), ("both", len(both)), ("sized", len(sized)),
                           ("equal", equal), ("shared", shared), ("fini", fini_wrong)):
            s[key] += value
        if in_data is not None:
            s["data"] = (s["data"] or 0) + in_data
    for name, s in sets.items():
        print(f"{name}|{s['truth']}|{s['found']}|{s['both']}|{s['both'] / max(s['truth'], 1):.4f}|"
              f"{s['both'] / max(s['found'], 1):.4f}|{s['sized']}|{s['equal']}|{s['equal'] / max(s['sized'], 1):.4f}|"
              f"{'-' if s['data'] is None else s['data']}|{s['shared']}|{s['fini']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
