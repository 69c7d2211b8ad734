#!/usr/bin/env python3
"""The budget verdicts of a stack depth report against what GCC recorded of the build.

Usage: stack_verdict_truth.py entries OBJDIR ELF    print the entries to report on: every
                                                   defined FUNC symbol of the ELF
       stack_verdict_truth.py OBJDIR ELF REPORT.json LABEL [REPORT_WITHOUT_ENGINE_TARGETS.json]

Truth for a function GCC compiled comes from its .su (frame; a "dynamic" frame has no
bound) and its .ci (direct calls; a call through a pointer has no bound); a cycle has no
bound either (the report bounds recursion only at a depth the user gives). Code GCC did not
compile here (the C library, libgcc) has no such record: there the report's own section for
that function stands in (its depth, and whether anything it reaches has no bound). A PASS is
false when the truth has no bound or is deeper than the threshold. The figures count the
entries GCC compiled here.

Prints the figures and a line "<LABEL>|entries <n>|pass <n>|fail <n>|unbounded <n>|false pass
<n>|frames <equal>/<covered>|unbounded before engine targets <n>" and exits 1 when a PASS is
false or a frame differs from GCC's.
"""
import json
import subprocess
import sys

sys.path.insert(0, __import__("os").path.dirname(__file__))
from stack_truth import elf_functions, read_gcc  # noqa: E402


def function_symbols(elf):
    """The names of the ELF's defined FUNC symbols: a label in code (glibc's __wrap_main) or
    a data symbol nm shows as weak (data_start) is no function to report on."""
    out = subprocess.run(["llvm-readelf-16", "-sW", elf], capture_output=True, text=True, check=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 8 and parts[3] == "FUNC" and parts[6] != "UND":
            names.add(parts[7])
    return names


def entry_truth(frames, kinds, twice, edges, indirect, report):
    """The truth of an entry, as a function of its name: (depth, bounded, known). A function
    GCC compiled here has its .su frame and its .ci calls; a cycle, a call through a pointer
    or a "dynamic" frame has no bound; code GCC did not compile here takes the report's own
    section (its depth, and whether it names anything without a bound)."""
    memo = {}

    def truth(root):
        """(depth, bounded, known) of `root`, iteratively; a cycle is unbounded."""
        if root in memo:
            return memo[root]
        stack = [(root, iter(sorted(edges.get(root, ()))))]
        on_path = {root}
        partial = {root: [0, True, True]}
        while stack:
            f, it = stack[-1]
            g = next(it, None)
            if g is not None:
                if g in on_path:
                    partial[f][1] = False  # recursion
                    continue
                if g in memo:
                    d, b, k = memo[g]
                    partial[f][0] = max(partial[f][0], d)
                    partial[f][1] &= b
                    partial[f][2] &= k
                    continue
                if g not in frames or g in twice:
                    # not compiled here: the report's own section stands in
                    section = report.get(g)
                    if section is None:
                        memo[g] = (0, True, False)
                    else:
                        memo[g] = (section["worst_case_depth"], "unbounded_by" not in section, True)
                    d, b, k = memo[g]
                    partial[f][0] = max(partial[f][0], d)
                    partial[f][1] &= b
                    partial[f][2] &= k
                    continue
                on_path.add(g)
                partial[g] = [0, True, True]
                stack.append((g, iter(sorted(edges.get(g, ())))))
                continue
            stack.pop()
            on_path.discard(f)
            best, bounded, known = partial.pop(f)
            bounded = bounded and kinds.get(f) == "static" and f not in indirect
            memo[f] = (frames.get(f, 0) + best, bounded, known)
            if stack:
                p = stack[-1][0]
                partial[p][0] = max(partial[p][0], memo[f][0])
                partial[p][1] &= memo[f][1]
                partial[p][2] &= memo[f][2]
        return memo[root]

    return truth


def main(argv):
    if len(argv) == 4 and argv[1] == "entries":
        for name in sorted(function_symbols(argv[3])):
            print(name)
        return 0
    if len(argv) < 5:
        sys.exit(__doc__)
    objdir, elf, report_path, label = argv[1:5]
    functions = elf_functions(elf)
    frames, kinds, twice, edges, indirect = read_gcc(objdir, functions)
    report = json.load(open(report_path))["stack_analysis"]
    first = next(iter(report.values()), {})
    threshold = first.get("threshold_bytes")
    if threshold is None:
        sys.exit("the report has no budget")

    truth = entry_truth(frames, kinds, twice, edges, indirect, report)

    counts = {"PASS": 0, "FAIL": 0, "UNBOUNDED": 0}
    false_pass, unverified, judged = [], 0, 0
    for name, section in report.items():
        if name not in frames or name in twice:
            continue
        judged += 1
        counts[section["verdict"]] = counts.get(section["verdict"], 0) + 1
        depth, bounded, known = truth(name)
        if section["verdict"] == "PASS" and (not bounded or depth > threshold):
            false_pass.append((name, depth, bounded, section["worst_case_depth"]))
        if not known:
            unverified += 1

    covered = [n for n in sorted(frames) if n not in twice and n in report]
    frame_diff = [(n, frames[n], report[n]["frame_size"]) for n in covered if report[n]["frame_size"] != frames[n]]

    before = None
    if len(argv) > 5:
        plain = json.load(open(argv[5]))["stack_analysis"]
        before = sum(1 for n, s in plain.items() if n in frames and n not in twice and s["verdict"] == "UNBOUNDED")

    print(f"{label}: {judged} entries compiled here ({len(report)} reported), threshold {threshold} B: PASS {counts['PASS']}, FAIL {counts['FAIL']}, "
          f"UNBOUNDED {counts['UNBOUNDED']}; false PASS {len(false_pass)} "
          f"({unverified} entries reach code with neither GCC's record nor a section of the report)")
    for name, depth, bounded, ours in false_pass[:10]:
        print(f"    false PASS {name}: truth {depth} B{'' if bounded else ', no bound'}, report {ours} B")
    print(f"  frames equal to GCC's .su (static part of dynamic ones included): {len(covered) - len(frame_diff)}/"
          f"{len(covered)}")
    for name, gcc, ours in frame_diff[:15]:
        print(f"    {name}: GCC {gcc} ({kinds[name]}), report {ours}")
    if before is not None:
        print(f"  UNBOUNDED without the CFG engine's proved call targets: {before}, with them: {counts['UNBOUNDED']}")
    print(f"{label}|entries {judged}|pass {counts['PASS']}|fail {counts['FAIL']}|unbounded {counts['UNBOUNDED']}"
          f"|false pass {len(false_pass)}|frames {len(covered) - len(frame_diff)}/{len(covered)}"
          f"|unbounded before engine targets {before if before is not None else '-'}")
    return 0 if not false_pass and not frame_diff else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
