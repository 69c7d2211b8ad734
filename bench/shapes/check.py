#!/usr/bin/env python3
"""One configuration of the shape matrix against the truth of its build.

Usage:
  check.py run NAME DIR BUILD RESULT.json [BUDGET]
  check.py table RESULT.json...

`run` analyses DIR/prog.elf (and its copy without symbols, DIR/prog.stripped) with the
programs of BUILD (apps/corvalent, apps/brenna-cli, tools/cfg-probe) and writes the figures
and every miss into RESULT.json. The truth comes from the build (bench/shapes/truth.py:
symbols, instructions, DWARF's noreturn, exception tables, each function's own flow) and,
for GCC's configurations, from GCC's .su and .ci files beside the objects in DIR/obj.

Checks:
  (a) starts  the symbol map of prog.elf (CFG engine) holds exactly the function symbols'
              starts with their sizes; that of prog.stripped (--allow-stripped) finds them
              and the functions no symbol marks (unwind-table entries, called labels):
              recall, precision and sizes (bounds 0.99, 0.99, 0.98);
  (b) calls   every direct call (`bl`) inside a function symbol to another function is an
              edge of the call graph (--plot) from that function to its target's;
  (c) blocks  every instruction of a sized function symbol outside data lies in exactly one
              block of its function in the blocks table (--blocks) and in no block of a
              function whose symbol does not hold it, and cfg-probe reaches it from its
              function's entry wherever the function's own flow surely does. Not misses:
              code only a landing pad, another function's branch or the fall-through of a
              call not known to return reaches; code nothing reaches in a function whose
              every jump the truth follows (padding, what follows a call that never
              returns); and every instruction of a function the run's log names in an
              `unresolved indirect jump at 0x<addr> in <function>: <insn>` line (declared);
  (d) returns cfg-probe's call sites: a call to a function that never returns has no
              fall-through, a call to one that returns has one (a call that ends its
              caller's symbol is not judged: its compiler knew the callee does not return);
  (e) stack   no PASS of `brenna-cli hollenby` (every function symbol an entry, those GCC
              compiled judged) on an entry whose truth has no bound (a "dynamic" frame, a
              call through a pointer or a cycle in GCC's call graph) or is deeper than the
              threshold (bench/common/stack_verdict_truth.py).

`table` prints one row per configuration, the misses of each (the first ones of each
check, then their count), and the BENCH lines of bench/common/lib.sh; it exits 1 when a
bound does not hold.
"""
import bisect
import csv
import json
import os
import re
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "common"))
import truth as T  # noqa: E402
from stack_truth import elf_functions, read_gcc  # noqa: E402
from stack_verdict_truth import entry_truth, function_symbols  # noqa: E402

MISSES_SHOWN = 6
UNRESOLVED = re.compile(r"unresolved indirect jump at 0x([0-9a-fA-F]+) in (\S+?):")


def read_map(path):
    """start -> (name, long_name, size) of a symbol map; the first row of a start wins."""
    out = {}
    with open(path, newline="", encoding="utf-8") as f:
        for row in csv.DictReader(f):
            out.setdefault(int(row["start_address"]), (row["name"], row["long_name"], int(row["size"])))
    return out


def read_dot_edges(path):
    edge = re.compile(r'^\s*"((?:[^"\\]|\\.)*)"\s*->\s*"((?:[^"\\]|\\.)*)"')
    out = set()
    for line in open(path, encoding="utf-8"):
        m = edge.match(line)
        if m:
            out.add((m.group(1), m.group(2)))
    return out


def read_blocks(path):
    """The blocks table: function name -> its distinct (from, to) ranges."""
    out = {}
    with open(path, newline="", encoding="utf-8") as f:
        for row in csv.DictReader(f):
            out.setdefault(row["s1.name"], set()).add((int(row["r.from_addr"], 16), int(row["r.to_addr"], 16)))
    return out


def read_probe(path):
    """cfg-probe's functions: entry -> {"blocks": {addr: size}, "edges": {addr: [(dst, type)]},
    "calls": {block: (target or None, return or None)}}."""
    funcs, cur, block = {}, None, None
    for line in open(path, encoding="utf-8"):
        words = line.split()
        if not words:
            continue
        if words[0] == "function":
            cur = funcs.setdefault(int(words[1], 16), {"blocks": {}, "edges": {}, "calls": {}})
        elif words[0] == "block" and cur is not None:
            block = int(words[1], 16)
            cur["blocks"][block] = int(words[2])
        elif words[0] == "edge" and cur is not None:
            cur["edges"].setdefault(block, []).append((int(words[1], 16), words[2]))
        elif words[0] == "call" and cur is not None:
            target = None if words[2] == "-1" else int(words[2], 16)
            ret = None if words[3] == "none" else int(words[3], 16)
            cur["calls"][int(words[1], 16)] = (target, ret)
        else:
            cur = None
    return funcs


def probe_reached(func, entry):
    """The (start, end) of the blocks of a cfg-probe function its entry reaches along its
    own edges (transitions and the fall-throughs of calls)."""
    seen, todo = set(), [entry]
    while todo:
        b = todo.pop()
        if b in seen or b not in func["blocks"]:
            continue
        seen.add(b)
        todo.extend(dst for dst, kind in func["edges"].get(b, ()) if kind in ("transition", "fake_return"))
    return Intervals([(b, b + func["blocks"][b]) for b in seen])


class Intervals:
    """Sorted (start, end) intervals, asked which hold an address."""

    def __init__(self, ranges):
        self.ranges = sorted(ranges)
        self.starts = [a for a, _ in self.ranges]
        self.longest = max((b - a for a, b in self.ranges), default=0)

    def holding(self, addr):
        out = []
        i = bisect.bisect_right(self.starts, addr) - 1
        while i >= 0 and addr - self.starts[i] < self.longest + 1:
            lo, hi = self.ranges[i]
            if lo <= addr < hi:
                out.append((lo, hi))
            i -= 1
        return out


def corvalent_run(build, elf_path, thumb, stripped, work, tag):
    argv = [os.path.join(build, "apps", "corvalent"), "-e", elf_path, "-l", "info", "--cfg-dir", work,
            "--dump-sym-map", os.path.join(work, f"{tag}.map.csv")]
    if stripped:
        argv.append("--allow-stripped")
    else:
        argv += ["--plot", os.path.join(work, f"{tag}.dot"), "--blocks", os.path.join(work, f"{tag}.blocks.csv")]
    if thumb:
        argv.append("--use-angr")
    r = subprocess.run(argv, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"corvalent exited with {r.returncode} on {elf_path}: {r.stderr.strip()[-400:]}")
    return r.stderr


def starts_figures(elf, truth, found, label, optional=()):
    """Recall, precision and sizes of a map's starts against the truth's (start -> size; a
    size of 0 is not judged), and the misses; starts in `optional` are not judged at all."""
    found = {a: s for a, s in found.items() if T.inside(elf.code, a) and a not in optional}
    both = truth.keys() & found.keys()
    sized = [a for a in both if truth[a] > 0]
    equal = [a for a in sized if found[a] == truth[a]]
    misses = []
    for a in sorted(truth.keys() - found.keys()):
        misses.append(f"{label}: {elf.name(a)} 0x{a:x}: no function starts here")
    for a in sorted(found.keys() - truth.keys()):
        holder = elf.function_at(a) or next(((u, u + n) for u, n in elf.unnamed.items() if u <= a < u + n), None)
        where = f"inside {elf.name(holder[0])}" if holder else "outside every function"
        misses.append(f"{label}: 0x{a:x} ({where}): a function starts here, no symbol does")
    for a in sorted(set(sized) - set(equal)):
        misses.append(f"{label}: {elf.name(a)} 0x{a:x}: size {found[a]}, symbol {truth[a]}")
    return {"truth": len(truth), "found": len(found), "both": len(both), "sized": len(sized),
            "equal": len(equal), "recall": len(both) / max(len(truth), 1),
            "precision": len(both) / max(len(found), 1), "sizes": len(equal) / max(len(sized), 1),
            "misses": misses}


class Judge:
    """Which callees return, by the truth."""

    def __init__(self, elf, by_function):
        self.elf = elf
        self.has_return = {lo for (lo, _), fins in by_function.items() if any(T.is_return(i, elf.thumb) for i in fins)}
        self.memo = {}

    def noreturn_name(self, name, declared=True):
        """A name of a function that never returns: one of the libraries' that never return,
        or (for a global name or an import's, `declared`) a name DWARF declares so."""
        n = T.base_name(name)
        return ((declared and n in self.elf.noreturn_names) or n in T.LIBRARY_NORETURN
                or bool(T.LIBRARY_NORETURN_PATTERN.match(n)))

    def callee(self, target):
        """The function a call to target enters: a static program's PLT stub enters the
        resolver its IRELATIVE slot names (the function of that name)."""
        return self.elf.irelative.get(target, target)

    def returns(self, target, target_name=None):
        """True, False, or None (not judged) for a call's target."""
        if target in self.memo:
            return self.memo[target]
        elf = self.elf
        if target in elf.irelative:
            resolver = elf.irelative[target]
            r = not any(self.noreturn_name(n) for n in elf.globals.get(resolver, ()))
        elif T.inside(elf.plt, target):
            # a stub of the dynamic linker: the import it is named after
            name = (target_name or "").split("@plt")[0]
            r = (not self.noreturn_name(name)) if name else None
        elif (target in elf.noreturn_addrs or any(self.noreturn_name(n) for n in elf.globals.get(target, ()))
              or any(self.noreturn_name(n, declared=False) for n in elf.names.get(target, ()))):
            r = False
        elif target in elf.starts and target in self.has_return:
            r = True
        else:
            r = None
        self.memo[target] = r
        return r


def check(name, directory, build, budget):
    elf = T.Elf(os.path.join(directory, "prog.elf"))
    stripped = os.path.join(directory, "prog.stripped")
    gcc = any(f.endswith(".su") for f in os.listdir(os.path.join(directory, "obj")))
    result = {"name": name, "functions": len(elf.sized), "gcc": gcc}
    by_function, decoded = T.instructions(elf)
    with tempfile.TemporaryDirectory() as work:
        log = corvalent_run(build, elf.path, elf.thumb, False, work, "full")
        corvalent_run(build, stripped, elf.thumb, True, work, "stripped")
        probe_path = os.path.join(work, "probe.txt")
        with open(probe_path, "w") as out:
            subprocess.run([os.path.join(build, "tools", "cfg-probe"), elf.path], stdout=out,
                           stderr=subprocess.DEVNULL, check=True)
        ours = read_map(os.path.join(work, "full.map.csv"))
        ours_stripped = read_map(os.path.join(work, "stripped.map.csv"))
        dot = read_dot_edges(os.path.join(work, "full.dot"))
        table_blocks = read_blocks(os.path.join(work, "full.blocks.csv"))
        probe = read_probe(probe_path)
        result["e"] = hollenby(build, elf, by_function, directory, work, budget) if gcc else None

    # our functions' names to their starts: the long names (which the call graph and the
    # blocks table use) first, then the short ones where no long name is alike
    by_name = {}
    for a, (_, ln, _) in sorted(ours.items()):
        by_name.setdefault(ln, a)
    for a, (n, _, _) in sorted(ours.items()):
        by_name.setdefault(n, a)
    # a node of the call graph may take another of the function's names (a static
    # program's PLT stub names its callee after the IFUNC symbol, the map after the resolver)
    for a in sorted(ours):
        for n in elf.names.get(a, ()):
            by_name.setdefault(n, a)
    edges = {(by_name[s], by_name[t]) for s, t in dot if s in by_name and t in by_name}
    declared = {}
    for m in UNRESOLVED.finditer(log):
        if m.group(2) in by_name:
            declared[by_name[m.group(2)]] = int(m.group(1), 16)

    # a call target that no function symbol holds starts a function all the same, where
    # code is (a static link resolves a call to an undefined weak function to zero fill)
    elf.add_unnamed({i.target for fins in by_function.values() for i in fins
                     if i.mnemonic.split(".")[0] == "bl" and i.target in decoded and T.inside(elf.code, i.target)})
    judge = Judge(elf, by_function)
    # The symbol map of the whole ELF lists its function symbols: functions without one are
    # neither wanted nor wrong there. Without symbols every function is to be found, but a
    # table of identical stubs may be one function or one per stub.
    tables = elf.stub_tables()
    stripped_truth = {**elf.unnamed, **elf.starts, **{a: 0 for a in tables}}
    result["a"] = {"full": starts_figures(elf, elf.starts, {a: v[2] for a, v in ours.items()}, "symbol map",
                                          optional=elf.unnamed),
                   "stripped": starts_figures(elf, stripped_truth, {a: v[2] for a, v in ours_stripped.items()},
                                              "stripped symbol map",
                                              optional={a for stubs in tables.values() for a in stubs})}
    result["b"], result["d"] = calls(elf, by_function, decoded, judge, ours, edges, probe)
    result["c"] = blocks(elf, by_function, judge, by_name, table_blocks, probe, declared)
    return result


def calls(elf, by_function, decoded, judge, ours, edges, probe):
    """(b) direct calls as call graph edges, (d) their fall-throughs."""
    b = {"calls": 0, "missed": 0, "misses": []}
    d = {"calls": 0, "wrong": 0, "misses": []}
    ends = {}  # end of a cfg-probe block -> [(function, block)]
    for entry, func in probe.items():
        for blk, size in func["blocks"].items():
            ends.setdefault(blk + size, []).append((entry, blk))
    for (lo, hi), fins in sorted(by_function.items()):
        for insn in fins:
            base = insn.mnemonic.split(".")[0]
            if base != "bl" or insn.target is None:
                continue
            target = insn.target
            if lo <= target < hi and target != lo:
                continue  # a branch within the function made with bl (Thumb-1's far jump)
            if target not in decoded and not T.inside(elf.plt, target):
                continue  # no code there: a call to an undefined weak function, never made
            if any(n in T.THUMB1_CASE for n in elf.names.get(target, ())):
                continue  # a switch through libgcc's case helper: its table follows
            callee = judge.callee(target)
            plt = T.inside(elf.plt, target) and callee == target
            if not plt and callee not in elf.starts:
                holder = elf.function_at(callee)
                callee = holder[0] if holder else callee
            b["calls"] += 1
            if lo not in ours or callee not in ours or (lo, callee) not in edges:
                why = ("the caller is no function of the map" if lo not in ours else
                       "the callee is no function of the map" if callee not in ours else "no such call graph edge")
                b["misses"].append(f"{elf.name(lo)} 0x{insn.addr:x} `{insn}`: {why}")
            want = judge.returns(target, insn.target_name)
            if want is None or (want and insn.end >= hi):
                continue  # not judged, or the call ends its caller's code
            site = next((blk for entry, blk in ends.get(insn.end, ()) if entry == lo), None)
            if site is None:
                continue  # no block of the caller ends with the call: a miss of (c)
            d["calls"] += 1
            has = probe[lo]["calls"].get(site, (None, None))[1] is not None
            if has != want:
                callee_name = (insn.target_name or "").split("@plt")[0] if plt else elf.name(callee)
                d["misses"].append(f"{elf.name(lo)} 0x{insn.addr:x} `{insn}`: "
                                   + (f"falls through, {callee_name} never returns" if has else
                                      f"no fall-through, {callee_name} returns"))
    b["missed"], d["wrong"] = len(b["misses"]), len(d["misses"])
    return b, d


def blocks(elf, by_function, judge, by_name, table_blocks, probe, declared):
    """(c) every instruction in one block of its function, reached from the entry where the
    function's own flow surely reaches it."""
    owner_blocks = {}
    for fname, ranges in table_blocks.items():
        a = by_name.get(fname)
        if a is not None:
            owner_blocks.setdefault(a, set()).update(ranges)
    owners_of = {}
    for a, ranges in owner_blocks.items():
        for r in ranges:
            owners_of.setdefault(r, set()).add(a)
    every_block = Intervals(owners_of)

    flows = {f: T.Flow(elf, f[0], f[1], fins, judge.returns, T.THUMB1_CASE) for f, fins in by_function.items()}
    pads = T.landing_pads(elf)
    entered = {}  # function -> addresses other functions branch into (not its start)
    for f, flow in flows.items():
        for insn, t in flow.outside:
            holder = elf.function_at(t)
            if holder and t != holder[0]:
                entered.setdefault(holder, set()).add(t)

    c = {"instructions": 0, "uncovered": 0, "unreachable": 0, "declared": 0, "excused": 0, "pads": len(pads)}
    misses, declared_shown = [], {}
    for (lo, hi), fins in sorted(by_function.items()):
        flow = flows[(lo, hi)]
        sure = flow.reach([lo], False)
        maybe = flow.reach([lo] + [p for p in pads if lo <= p < hi] + sorted(entered.get((lo, hi), ())), True)
        func = probe.get(lo)
        reached = probe_reached(func, lo) if func else Intervals([])
        own = Intervals(owner_blocks.get(lo, ()))
        bad = []
        for insn in fins:
            a = insn.addr
            if insn.mnemonic == "<unknown>":
                c["excused"] += 1  # nothing the truth can judge: llvm-objdump does not decode it
                continue
            n = len(own.holding(a))
            others = sorted({o for r in every_block.holding(a) for o in owners_of[r]
                             if o != lo and not (o <= a < o + elf.starts.get(o, 0))})
            if n != 1 or others:
                why = ("in no block of its function" if n == 0 else f"in {n} blocks of its function" if n > 1 else
                       f"also in a block of {elf.name(others[0])}, whose symbol does not hold it")
                if a in sure or (a not in maybe and flow.undecided):
                    bad.append((insn, "uncovered", why))
                elif a in maybe and not T.is_padding(insn):
                    bad.append((insn, "uncovered", why))
                else:
                    c["excused"] += 1
            elif not reached.holding(a):
                if a in sure:
                    bad.append((insn, "unreachable", "unreachable from the entry, whose own flow reaches it"
                                if func else "cfg-probe has no function here"))
                elif a not in maybe and flow.undecided and not T.is_padding(insn):
                    bad.append((insn, "unreachable", "unreachable from the entry; reached, if at all, through "
                                f"`{flow.undecided[0]}` at 0x{flow.undecided[0].addr:x}, which the run does not declare"))
                else:
                    c["excused"] += 1
        c["instructions"] += len(fins)
        if not bad:
            continue
        if lo in declared:
            c["declared"] += len(bad)
            declared_shown[elf.name(lo)] = len(bad)
            continue
        for _, kind, _ in bad:
            c[kind] += 1
        insn, _, why = bad[0]
        more = f" (+{len(bad) - 1} more in it)" if len(bad) > 1 else ""
        misses.append(f"{elf.name(lo)} 0x{insn.addr:x} `{insn}`: {why}{more}")
    c["misses"] = misses
    c["functions_declared"] = len(declared)
    c["declared_functions"] = sorted(declared_shown.items(), key=lambda kv: (-kv[1], kv[0]))
    return c


def indirect_transfers(elf, by_function):
    """The names of the functions whose code calls or jumps through a register (a return
    through the link register, a Thumb table branch and a case helper's call aside)."""
    out = set()
    for (lo, _), fins in by_function.items():
        for i in fins:
            base = T.unconditional(i.mnemonic) if elf.thumb else i.mnemonic.split(".")[0]
            ops = i.operands
            if elf.thumb:
                hit = ((base in ("blx", "blxns") and i.target is None) or (base in ("bx", "bxns") and ops != "lr")
                       or (base in ("mov", "add") and ops.split(",")[0] == "pc")
                       or (base == "ldr" and ops.startswith("pc,") and not ops.startswith("pc, [sp]")))
            else:
                hit = base in ("blr", "blraa", "blrab", "blraaz", "blrabz", "br", "braa", "brab", "braaz", "brabz")
            if hit:
                out.update(elf.names.get(lo, ()))
                break
    return out


def hollenby(build, elf, by_function, directory, work, budget):
    """False PASS verdicts against GCC's records."""
    objdir = os.path.join(directory, "obj")
    functions = elf_functions(elf.path)
    frames, kinds, twice, gcc_edges, indirect = read_gcc(objdir, functions)
    # GCC's call graph names a builtin that becomes a library call (__builtin___clear_cache,
    # a direct bl __clear_cache) a call through a pointer: the code decides
    indirect &= indirect_transfers(elf, by_function)
    judged = sorted(n for n in frames if n not in twice and n in functions)
    # every function an entry, so that the report's own figures stand in for the library
    # code GCC did not compile here; the entries judged are those it did
    out = os.path.join(work, "stack.json")
    argv = [os.path.join(build, "apps", "brenna-cli"), "hollenby", elf.path, "--stack-budget", str(budget),
            "--entry-functions", ",".join(sorted(function_symbols(elf.path)))]
    with open(out, "w") as f:
        r = subprocess.run(argv, stdout=f, stderr=subprocess.PIPE, text=True)
    if r.returncode not in (0, 1):
        raise RuntimeError(f"brenna-cli hollenby exited with {r.returncode}: {r.stderr.strip()[-400:]}")
    report = json.load(open(out))["stack_analysis"]
    threshold = next(iter(report.values()), {}).get("threshold_bytes", budget // 2)
    truth = entry_truth(frames, kinds, twice, gcc_edges, indirect, report)
    passes, misses, bounded_entries, equal, unequal = 0, [], 0, 0, []
    for n in judged:
        section = report.get(n)
        if section is None:
            continue
        depth, bounded, known = truth(n)
        # every entry GCC's records bound (and whose every callee they or the report know):
        # its depth is the one they sum to
        if bounded and known and section.get("verdict") != "UNBOUNDED":
            bounded_entries += 1
            if section["worst_case_depth"] == depth:
                equal += 1
            else:
                unequal.append(f"{n}: {section['worst_case_depth']} B, GCC's records {depth} B")
        if section.get("verdict") != "PASS":
            continue
        passes += 1
        if not bounded or depth > threshold:
            why = "GCC's records have no bound" if not bounded else f"GCC's records give {depth} B"
            misses.append(f"{n}: PASS at {section['worst_case_depth']} B, {why} (threshold {threshold} B)")
    return {"entries": len(judged), "pass": passes, "false_pass": len(misses), "misses": misses,
            "bounded": bounded_entries, "equal": equal, "unequal": unequal}


BOUNDS = {
    "a-full": "recall, precision, sizes = 1",
    "a-stripped": "recall, precision >= 0.99, sizes >= 0.98",
    "b": "0 missed",
    "c": "0 uncovered or unreachable",
    "d": "0 wrong",
    "e": "0 false PASS",
}


def table(paths):
    results = [json.load(open(p)) for p in paths]
    head = ("configuration", "funcs", "(a) full r/p/s", "(a) stripped r/p/s", "(b) missed/bl",
            "(c) uncov/unreach/decl", "(d) wrong/calls", "(e) false/PASS", "(e) depth =/bounded")
    rows = []
    for r in results:
        af, ast, e = r["a"]["full"], r["a"]["stripped"], r["e"]
        rows.append((r["name"], str(r["functions"]),
                     f"{af['recall']:.4f}/{af['precision']:.4f}/{af['sizes']:.4f}",
                     f"{ast['recall']:.4f}/{ast['precision']:.4f}/{ast['sizes']:.4f}",
                     f"{r['b']['missed']}/{r['b']['calls']}",
                     f"{r['c']['uncovered']}/{r['c']['unreachable']}/{r['c']['declared']}",
                     f"{r['d']['wrong']}/{r['d']['calls']}",
                     f"{e['false_pass']}/{e['pass']}" if e else "-",
                     f"{e.get('equal', 0)}/{e.get('bounded', 0)}" if e else "-"))
    widths = [max(len(row[i]) for row in rows + [head]) for i in range(len(head))]
    for row in [head] + rows:
        print("  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip())
    print()
    for r in results:
        groups = [("(a)", r["a"]["full"]["misses"] + r["a"]["stripped"]["misses"]), ("(b)", r["b"]["misses"]),
                  ("(c)", r["c"]["misses"]), ("(d)", r["d"]["misses"]), ("(e)", r["e"]["misses"] if r["e"] else [])]
        total = sum(len(m) for _, m in groups)
        declared = r["c"]["declared_functions"]
        if not total and not declared:
            continue
        print(f"{r['name']}: {total} misses")
        if declared:
            print("  (c) declared, not judged: " + ", ".join(f"{n} ({k})" for n, k in declared[:MISSES_SHOWN])
                  + (f" and {len(declared) - MISSES_SHOWN} more functions" if len(declared) > MISSES_SHOWN else ""))
        for label, these in groups:
            for m in these[:MISSES_SHOWN]:
                print(f"  {label} {m}")
            if len(these) > MISSES_SHOWN:
                print(f"  {label} ... and {len(these) - MISSES_SHOWN} more")
    print()

    status = 0

    def bench(check, ours, reference, holds):
        nonlocal status
        if not holds:
            status = 1
        print(f"BENCH|shapes-{check}|{ours}|{reference}|-|{BOUNDS[check]}|{'yes' if holds else 'no'}")

    n = len(results)
    full_bad = [r for r in results if min(r["a"]["full"][k] for k in ("recall", "precision", "sizes")) < 1.0]
    bench("a-full", f"{n - len(full_bad)} of {n} exact", "function symbols", not full_bad)
    stripped_bad = [r for r in results if r["a"]["stripped"]["recall"] < 0.99 or r["a"]["stripped"]["precision"] < 0.99
                    or r["a"]["stripped"]["sizes"] < 0.98]
    bench("a-stripped", f"{n - len(stripped_bad)} of {n} within", "function symbols", not stripped_bad)
    missed = sum(r["b"]["missed"] for r in results)
    bench("b", f"{missed} missed", f"{sum(r['b']['calls'] for r in results)} bl", missed == 0)
    c_bad = sum(r["c"]["uncovered"] + r["c"]["unreachable"] for r in results)
    bench("c", f"{c_bad} instructions", f"{sum(r['c']['instructions'] for r in results)} instructions", c_bad == 0)
    wrong = sum(r["d"]["wrong"] for r in results)
    bench("d", f"{wrong} wrong", f"{sum(r['d']['calls'] for r in results)} calls judged", wrong == 0)
    gcc = [r for r in results if r["e"]]
    false_pass = sum(r["e"]["false_pass"] for r in gcc)
    bench("e", f"{false_pass} false PASS", f"{sum(r['e']['pass'] for r in gcc)} PASS", false_pass == 0)
    return status


def main(argv):
    if len(argv) >= 6 and argv[1] == "run":
        budget = int(argv[6]) if len(argv) > 6 else 65536
        try:
            result = check(argv[2], argv[3], argv[4], budget)
        except (subprocess.CalledProcessError, RuntimeError, OSError, ValueError) as e:
            print(f"{argv[2]}: cannot check: {e}", file=sys.stderr)
            return 2
        with open(argv[5] + ".tmp", "w") as f:
            json.dump(result, f, indent=1)
        os.replace(argv[5] + ".tmp", argv[5])
        return 0
    if len(argv) >= 3 and argv[1] == "table":
        return table(argv[2:])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
