"""A real execution of an AArch64 program as the stand-in decoder's trace.

    qemu_trace.py LOG SYMMAP ASM ELF_NAME CONTEXT_VISITS OUT_TRACE

LOG: what `qemu-aarch64 -singlestep -d exec,nochain -D LOG PROGRAM ...` wrote, one line
per instruction run ("Trace 0: 0x... [flags/pc/...] name"). SYMMAP: the program's symbol
map as the trace processor makes it (its `symbols` folder), which names its functions. ASM:
`llvm-objdump -d --no-show-raw-insn` of the program, for the instruction at each address.
ELF_NAME: the program's file name in the trace's containers.

The run becomes decoder records as a trace decoder gives them: one record per visit to a
function (consecutive instructions of one function), its address ranges the runs of
consecutive instructions, "r.from_addr" the first address of each run and "r.to_addr" its
last. The visits are cut into contexts of CONTEXT_VISITS visits each (path ids "p_N"), so
that contexts start anywhere in the run, as a captured trace's do: the first record's
previous function is "_", the last record of a context goes to "->". Instructions of code
no function of the map holds (the run's first instructions in the loader) are left out,
and a context is cut there.

Printed on standard output, one "key value" a line: instructions, visits, contexts, and
what the run did that a validator must follow: direct calls ("bl"), calls through a
register ("blr"), tail calls (a "b" to another function's start), returns ("ret") and
returns into a function whose last call went to another function than the one returning
(the callee handed over by tail calls).
"""
import bisect
import csv
import re
import sys


def load_functions(symmap):
    functions = []
    with open(symmap, newline="") as f:
        for row in csv.DictReader(f):
            start, size = int(row["start_address"]), int(row["size"])
            if size > 0:
                functions.append((start, start + size, row["long_name"]))
    functions.sort()
    return functions


def load_mnemonics(asm):
    mnemonics = {}
    line = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(\S*)")
    with open(asm) as f:
        for text in f:
            m = line.match(text)
            if m:
                mnemonics[int(m.group(1), 16)] = (m.group(2), m.group(3))
    return mnemonics


def main():
    log, symmap, asm, elf_name = sys.argv[1:5]
    per_context, out = int(sys.argv[5]), sys.argv[6]
    functions = load_functions(symmap)
    starts = [f[0] for f in functions]
    starts_set = set(starts)
    mnemonics = load_mnemonics(asm)

    def function_at(pc):
        i = bisect.bisect_right(starts, pc) - 1
        if i >= 0 and pc < functions[i][1]:
            return functions[i]
        return None

    # The run: (pc, function) for every instruction of the program's functions; None
    # between two stretches of code outside them.
    run = []
    with open(log, errors="replace") as f:
        for text in f:
            if not text.startswith("Trace "):
                continue
            pc = int(text.split("[", 1)[1].split("/", 2)[1], 16)
            fn = function_at(pc)
            if fn is None:
                if run and run[-1] is not None:
                    run.append(None)
                continue
            run.append((pc, fn))

    counts = {"instructions": 0, "calls": 0, "register_calls": 0, "tail_calls": 0, "returns": 0,
              "returns_after_tail_calls": 0}
    # What the run did: a shadow stack of (caller function, callee called) for calls.
    stack = []
    prev = None
    for item in run:
        if item is None:
            stack, prev = [], None
            continue
        counts["instructions"] += 1
        pc, fn = item
        if prev is not None:
            ppc, pfn = prev
            mnemonic = mnemonics.get(ppc, ("", ""))[0]
            if mnemonic == "bl" or mnemonic == "blr":
                counts["calls" if mnemonic == "bl" else "register_calls"] += 1
                stack.append((pfn, fn))
            elif mnemonic == "b" and fn is not pfn and pc in starts_set:
                counts["tail_calls"] += 1
            elif mnemonic == "ret":
                counts["returns"] += 1
                if stack:
                    caller, callee = stack.pop()
                    if caller is fn and callee is not pfn:
                        counts["returns_after_tail_calls"] += 1
        prev = item

    # Visits: consecutive instructions of one function.
    visits = []  # (function name, [[first, last], ...]) or None at a cut
    for item in run:
        if item is None:
            visits.append(None)
            continue
        pc, fn = item
        if visits and visits[-1] is not None and visits[-1][0] is fn:
            ranges = visits[-1][1]
            if pc == ranges[-1][1] + 4:
                ranges[-1][1] = pc
            else:
                ranges.append([pc, pc])
        else:
            visits.append((fn, [[pc, pc]]))

    contexts = []
    current = []
    for v in visits:
        if v is None or len(current) == per_context:
            if current:
                contexts.append(current)
            current = []
        if v is not None:
            current.append(v)
    if current:
        contexts.append(current)

    container = "0:" + elf_name
    records = 0
    with open(out, "w") as f:
        f.write("# a run of %s under qemu-aarch64, one record per visit to a function\n" % elf_name)
        writer_rows = []
        for n, context in enumerate(contexts):
            prev_name, prev_container = "_", "0:_"
            for i, (fn, ranges) in enumerate(context):
                name = fn[2]
                to = context[i + 1][0][2] if i + 1 < len(context) else "->"
                from_addr = "|".join("%x" % r[0] for r in ranges)
                to_addr = "|".join("%x" % r[1] for r in ranges)
                row = [prev_name, name, to, container, name, container, to, str(10 * (records + 1)), "10",
                       str(4 * sum((r[1] - r[0]) // 4 + 1 for r in ranges)), prev_container, prev_name,
                       "10" if i else "0", "4" if i else "0", "0", "0", "call", "p_%d" % n, str(i), from_addr,
                       to_addr, "0"]
                writer_rows.append(row)
                prev_name, prev_container = name, container
                records += 1
        for row in writer_rows:
            line = ",".join('"%s"' % c.replace('"', '""') if ("," in c or '"' in c) else c for c in row)
            f.write("RAW " + line + "\n")

    counts["visits"] = sum(1 for v in visits if v is not None)
    counts["contexts"] = len(contexts)
    for key in ("instructions", "visits", "contexts", "calls", "register_calls", "tail_calls", "returns",
                "returns_after_tail_calls"):
        print(key, counts[key])


if __name__ == "__main__":
    main()
