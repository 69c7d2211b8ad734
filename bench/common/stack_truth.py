#!/usr/bin/env python3
"""What GCC recorded of a build against the stack depth report of its ELF.

Usage:
  stack_truth.py entries OBJDIR ELF                  print the functions to report on
  stack_truth.py compare OBJDIR ELF REPORT.json LABEL

GCC's -fstack-usage (.su: "file:line:col:name<TAB>bytes<TAB>kind") gives each function's
frame, -fcallgraph-info=su (.ci, VCG) its direct calls and whether it calls through a
pointer. A name GCC compiled more than once (static functions of several files) is left
out: the report keys such functions apart, the compiler's files by name only. The .su
files name a clone without its number ("f.isra" for the symbol "f.isra.0"); such a name
is read as the one ELF function symbol it stands for.

Frames: every function whose frame GCC calls static must have that frame in the report.
Depth: an entry is comparable when every function its direct calls can reach was compiled
here with a static frame, none of them calls through a pointer and no call path meets a
cycle; its worst-case depth is the sum of frames along its deepest path. Where the report
names no hazard for a comparable entry, its depth must be that sum.

`compare` prints the figures and a line "<LABEL>|frames <equal>/<static>|depth
<equal>/<compared>|<percent of frames equal>", and exits 1 when fewer than 98% of the static
frames are equal or a compared depth differs.
"""
import glob
import json
import os
import re
import subprocess
import sys

EDGE = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')


def short(where):
    return where.rsplit(":", 1)[-1]


def elf_functions(elf):
    out = subprocess.run(["llvm-nm-16", "--defined-only", elf], capture_output=True, text=True, check=True).stdout
    return {parts[2] for parts in (line.split() for line in out.splitlines()) if len(parts) == 3 and parts[1] in "tTwW"}


def symbol_for(name, functions):
    if name in functions:
        return name
    clones = [f for f in functions if re.fullmatch(re.escape(name) + r"\.[0-9]+", f)]
    return clones[0] if len(clones) == 1 else name


def read_gcc(objdir, functions):
    frames, kinds, seen = {}, {}, {}
    for su in sorted(glob.glob(os.path.join(objdir, "*.su"))):
        for line in open(su, errors="replace"):
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 3:
                continue
            name = symbol_for(short(parts[0]), functions)
            seen[name] = seen.get(name, 0) + 1
            frames[name] = int(parts[1])
            kinds[name] = parts[2]
    twice = {n for n, c in seen.items() if c > 1}
    edges, indirect = {}, set()
    for ci in sorted(glob.glob(os.path.join(objdir, "*.ci"))):
        for a, b in EDGE.findall(open(ci, errors="replace").read()):
            a, b = symbol_for(short(a), functions), symbol_for(short(b), functions)
            if b == "__indirect_call":
                indirect.add(a)
            else:
                edges.setdefault(a, set()).add(b)
    return frames, kinds, twice, edges, indirect


def depths(frames, kinds, twice, edges, indirect):
    """Worst-case depth of every comparable function (None where not comparable)."""
    memo, state = {}, {}

    def visit(root):
        # Iterative depth-first walk: 1 on the path, 2 done.
        stack = [(root, iter(sorted(edges.get(root, ()))))]
        state[root] = 1
        while stack:
            f, it = stack[-1]
            g = next(it, None)
            if g is None:
                stack.pop()
                state[f] = 2
                ok = f in frames and f not in twice and kinds.get(f) == "static" and f not in indirect
                best = 0
                for c in edges.get(f, ()):
                    if memo.get(c) is None:
                        ok = False
                        break
                    best = max(best, memo[c])
                if memo.get(f, 0) is not None:
                    memo[f] = frames[f] + best if ok else None
                continue
            if state.get(g) == 1:
                # a cycle: nothing on it is comparable
                for h, _ in stack:
                    memo[h] = None
            elif state.get(g) is None:
                state[g] = 1
                stack.append((g, iter(sorted(edges.get(g, ())))))

    for f in sorted(frames):
        if f not in state:
            visit(f)
    return memo


def main(argv):
    if len(argv) < 4 or argv[1] not in ("entries", "compare"):
        sys.exit(__doc__)
    frames, kinds, twice, edges, indirect = read_gcc(argv[2], elf_functions(argv[3]))
    if not frames:
        sys.exit(f"{argv[2]}: no .su files")
    if argv[1] == "entries":
        for name in sorted(frames):
            if name not in twice:
                print(name)
        return 0
    report = json.load(open(argv[4]))["stack_analysis"]
    label = argv[5]
    static = [n for n in sorted(frames) if n not in twice and kinds[n] == "static"]
    frame_diff = [(n, frames[n], report.get(n, {}).get("frame_size")) for n in static
                  if report.get(n, {}).get("frame_size") != frames[n]]
    memo = depths(frames, kinds, twice, edges, indirect)
    compared, hazard_where_gcc_sees_none, depth_diff = 0, [], []
    for n in sorted(frames):
        if n in twice or memo.get(n) is None:
            continue
        entry = report.get(n)
        if entry is None:
            depth_diff.append((n, memo[n], "missing"))
            continue
        if entry["has_recursion"] or entry["has_indirect_calls"] or entry["has_unknown_callees"]:
            hazard_where_gcc_sees_none.append(n)
            continue
        compared += 1
        if entry["worst_case_depth"] != memo[n]:
            depth_diff.append((n, memo[n], entry["worst_case_depth"]))
    equal = len(static) - len(frame_diff)
    pct = 100.0 * equal / len(static) if static else 0.0
    print(f"{label}: {len(frames)} functions in GCC's files ({len(twice)} names compiled twice, left out), "
          f"{len(static)} static frames")
    print(f"  frames equal to GCC's: {equal}/{len(static)} ({pct:.1f}%)")
    for n, gcc, ours in frame_diff[:15]:
        print(f"    {n}: GCC {gcc}, report {ours}")
    comparable = sum(1 for n in frames if n not in twice and memo.get(n) is not None)
    print(f"  entries whose direct calls stay in GCC's static frames: {comparable}; the report names a hazard "
          f"for {len(hazard_where_gcc_sees_none)}; depths compared: {compared}, equal: {compared - len(depth_diff)}")
    for n in hazard_where_gcc_sees_none[:10]:
        print(f"    hazard named for {n}: {report[n]['warnings'][:2]}")
    for n, gcc, ours in depth_diff[:15]:
        print(f"    {n}: GCC {gcc}, report {ours}")
    print(f"{label}|frames {equal}/{len(static)}|depth {compared - len(depth_diff)}/{compared}|{pct:.1f}")
    return 0 if pct >= 98.0 and not depth_diff else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
