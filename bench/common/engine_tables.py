#!/usr/bin/env python3
"""Switch tables and calls that never return in the CFG engine's blocks table.

Usage:
  engine_tables.py CORVALENT MANIFEST

Each line of MANIFEST is "SET<TAB>ELF<TAB>NAMES": ELF is sliced with the CFG engine
(`--blocks`, stripped input allowed); NAMES is the ELF whose symbol table and DWARF name
its functions (the unstripped build of a stripped copy, else ELF itself).

Table dispatches are read from `llvm-objdump -d`'s listing alone: a `br xT` whose target
register is an `adr` base plus an entry loaded from a table (`ldr{b,h,sb,sh,sw} wE,
[xB, wI, uxtw #s]` or `[xB, xI{, lsl #s}]`, added with an extension or a shift of 2), or an
absolute entry (`ldr xT, [xB, xI, lsl #3]`), the table's address from `adrp`/`add`. The
cases are the table's entries up to the bound the listing shows: the `cmp` of the index, of
a register it was copied from or to, against an immediate or a register set by `mov #K`,
with its `b.hi`/`b.ls`/`b.hs`/`b.lo`, walking back over the straight line before the load
and from a block's start to the one branch that reaches it. A dispatch is whole when every
case is a successor of the block that ends in the `br`; one without a bound in the listing
is named with why.

A call never returns when its callee is one of the C library's functions that never
return (by symbol or PLT name) or a function that the DWARF of NAMES marks noreturn. The
figures count such calls whose block lists the next address as a successor, and blocks
made only of padding (nop, udf, zeros) that start where such a call ends, in its section.

Prints a line per ELF (and one per dispatch that is not whole, one per reason a dispatch
was not counted with the dispatches and how many successors the blocks table gives them,
and one per call that falls through) and for each set a result line
"SET|<dispatches>|<whole>|<no bound>|<noreturn calls>|<falling through>|<padding blocks>";
exits 1 when a dispatch with a bound is not whole or a call falls through, 2 when an ELF
could not be read or sliced.
"""
import bisect
import csv
import os
import re
import struct
import subprocess
import sys
import tempfile

NORETURN = {
    "abort", "exit", "_exit", "_Exit", "quick_exit", "__assert_fail", "__assert_perror_fail", "__stack_chk_fail",
    "__chk_fail", "__fortify_fail", "__libc_fatal", "err", "errx", "verr", "verrx", "longjmp", "siglongjmp",
    "_longjmp", "__longjmp_chk", "pthread_exit", "__cxa_throw", "__cxa_rethrow", "_Unwind_Resume",
}
LINE = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
SECTION = re.compile(r"\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+\S+\s+(\S+)")
SYMBOL = re.compile(r"^\s*\d+:\s+([0-9a-f]+)\s+\d+\s+(FUNC|IFUNC)\s+\S+\s+\S+\s+\S+\s+(\S+)")
JUMP_SLOT = re.compile(r"^([0-9a-f]+)\s+\S+\s+R_AARCH64_JUMP_SLOT\s+\S+\s+(\S+)")
MEM = re.compile(r"\[(x\d+|sp), ([wx]\d+)(?:, (uxtw|sxtw|lsl)(?: #(\d+))?)?\]$")
COND = {"b.hi", "b.ls", "b.hs", "b.lo", "b.cs", "b.cc"}
ENDS = {"b", "br", "ret", "retaa", "retab", "braa", "brab", "braaz", "brabz"}
PADDING = {"nop", "udf", ".word", ".inst"}


def run(argv):
    return subprocess.run(argv, capture_output=True, text=True, check=True).stdout


def reg_num(r):
    return int(r[1:]) if r[:1] in "wx" and r[1:].isdigit() else None


def parse_imm(text):
    text = text.strip().split()[0].lstrip("#")
    return int(text, 16) if text.startswith(("0x", "-0x")) else int(text)


class Elf:
    def __init__(self, path):
        self.path = path
        self.data = open(path, "rb").read()
        self.sections = []  # (name, addr, offset, size, flags)
        for line in run(["llvm-readelf-16", "-SW", path]).splitlines():
            m = SECTION.search(line)
            if m:
                self.sections.append((m.group(1), int(m.group(2), 16), int(m.group(3), 16), int(m.group(4), 16),
                                      m.group(5)))

    def read(self, addr, n):
        for name, start, offset, size, flags in self.sections:
            if start <= addr and addr + n <= start + size and name != ".bss" and "A" in flags:
                at = offset + addr - start
                return self.data[at:at + n]
        return None

    def section_of(self, addr):
        for name, start, offset, size, flags in self.sections:
            if start <= addr < start + size and "A" in flags:
                return name
        return None


def listing(elf):
    out = []
    for line in run(["llvm-objdump-16", "-d", "--no-show-raw-insn", elf]).splitlines():
        m = LINE.match(line)
        if m:
            out.append((int(m.group(1), 16), m.group(2), m.group(3).split("//")[0].strip()))
    return out


def function_names(names_elf, insns):
    """Address -> name: function symbols, and the PLT stubs by the slot their load reads."""
    names = {}
    for line in run(["llvm-readelf-16", "-sW", names_elf]).splitlines():
        m = SYMBOL.search(line)
        if m:
            names.setdefault(int(m.group(1), 16), m.group(3).split("@")[0])
    slots = {}
    for line in run(["llvm-readelf-16", "-rW", names_elf]).splitlines():
        m = JUMP_SLOT.match(line.strip())
        if m:
            slots[int(m.group(1), 16)] = m.group(2).split("@")[0]
    # AArch64 PLT stub: adrp x16, PAGE; ldr x17, [x16, #off]; add x16, x16, #off; br x17.
    for k in range(len(insns) - 3):
        a, m, ops = insns[k]
        if m != "adrp" or not ops.startswith("x16,"):
            continue
        m2, ops2 = insns[k + 1][1], insns[k + 1][2]
        if m2 != "ldr" or not ops2.startswith("x17, [x16"):
            continue
        page = parse_imm(ops.split(",")[1])
        off = re.search(r"#(0x[0-9a-f]+|\d+)\]", ops2)
        slot = page + (parse_imm(off.group(1)) if off else 0)
        if slot in slots:
            names.setdefault(a, slots[slot])
    return names


def noreturn_from_dwarf(elf):
    """Low PCs of the subprograms that DWARF marks noreturn."""
    out = set()
    try:
        text = run(["llvm-dwarfdump-16", "--debug-info", elf])
    except subprocess.CalledProcessError:
        return out
    for die in text.split("\n\n"):
        if "DW_TAG_subprogram" in die and "DW_AT_noreturn" in die:
            m = re.search(r"DW_AT_low_pc\s+\(0x([0-9a-f]+)\)", die)
            if m:
                out.add(int(m.group(1), 16))
    return out


class Listing:
    def __init__(self, insns, noreturn=frozenset()):
        self.insns = insns
        self.noreturn = noreturn
        self.addrs = [a for a, _, _ in insns]
        self.index = {a: k for k, a in enumerate(self.addrs)}
        self.branches_to = {}
        for a, m, ops in insns:
            t = self.target(m, ops)
            if t is not None:
                self.branches_to.setdefault(t, []).append(a)

    def callee(self, k):
        ops = self.insns[k][2].split()
        return parse_imm(ops[0]) if ops and ops[0].startswith("0x") else None

    @staticmethod
    def target(m, ops):
        if not (m == "b" or m.startswith("b.") or m in ("cbz", "cbnz", "tbz", "tbnz")):
            return None
        last = ops.split(",")[-1].split()[0] if ops else ""
        return int(last, 16) if last.startswith("0x") else None

    def back(self, k, limit=64):
        """Instruction indices before k, nearest first: the straight line (the instruction
        before a join), and from a block's start the one branch that reaches it when nothing
        falls into it."""
        seen = 0
        while seen < limit:
            a = self.addrs[k]
            prev = k - 1
            falls = prev >= 0 and self.insns[prev][1] not in ENDS and self.addrs[prev] + 4 == a and \
                not (self.insns[prev][1] == "bl" and self.callee(prev) in self.noreturn)
            sources = self.branches_to.get(a, [])
            if not falls:
                if len(sources) != 1 or sources[0] not in self.index:
                    return
                prev = self.index[sources[0]]
            k = prev
            seen += 1
            yield k


def writes(m, parts):
    """The register an instruction of the listing writes first, if any."""
    branch = m in ("b", "bl", "br", "blr", "ret") or m.startswith(("b.", "cb", "tb", "bra", "bla", "ret"))
    if not parts or branch or m.startswith(("st", "cmp", "cmn", "tst", "ccmp", "ccmn", "prfm", "nop")):
        return None
    return reg_num(parts[0])


def operands(ops):
    return [p.strip() for p in ops.split(",")] if ops else []


SPILL = re.compile(r"\[(sp|x29), #(0x[0-9a-f]+|\d+)\]$")


def restores_before_return(lst, j):
    """Whether instruction j reloads a callee-saved register from the stack on a way out:
    a `ret` follows it within a few instructions, with no branch target in between."""
    _, m, ops = lst.insns[j]
    if m not in ("ldp", "ldr") or not re.search(r"\[sp(, #\w+)?\](, #\w+)?$", ops):
        return False
    for i in range(j + 1, min(j + 8, len(lst.insns))):
        a, im, _ = lst.insns[i]
        if a in lst.branches_to:
            return False
        if im in ("ret", "retaa", "retab"):
            return True
        if im in ENDS or im.startswith("b"):
            return False
    return False


def address_in(lst, k, reg, depth=0):
    """The adrp/add constant that register `reg` holds before instruction k: over the
    straight line before k, and else the nearest earlier instructions in address order
    (a base kept in a callee-saved register from the function's start, its reloads on the
    ways out passed over), through adds, copies, and a spill to the stack and its reload."""
    walk = list(lst.back(k, 40))
    for order in (walk, range(k - 1, max(k - 3000, 0) - 1, -1)):
        r, offset = reg, 0
        for j in order:
            _, jm, jops = lst.insns[j]
            jp = operands(jops)
            if writes(jm, jp) != r:
                continue
            if order is not walk and restores_before_return(lst, j):
                continue
            if jm == "add" and len(jp) == 3 and jp[2].startswith("#") and reg_num(jp[1]) is not None:
                offset += parse_imm(jp[2])
                r = reg_num(jp[1])
                continue
            if jm == "mov" and len(jp) == 2 and reg_num(jp[1]) is not None:
                r = reg_num(jp[1])
                continue
            if jm == "adrp":
                return parse_imm(jp[1]) + offset
            spill = SPILL.search(jops)
            if jm == "ldr" and spill and depth < 2:
                # Reloaded from the stack: the register stored there last, as it was then.
                want = parse_imm(spill.group(2))
                for i in range(j - 1, max(j - 3000, 0) - 1, -1):
                    _, im, iops = lst.insns[i]
                    m = SPILL.search(iops)
                    if im not in ("str", "stp") or not m or m.group(1) != spill.group(1):
                        continue
                    ip = operands(iops)
                    at = parse_imm(m.group(2))
                    slots = {at: ip[0]} if im == "str" else {at: ip[0], at + 8: ip[1]}
                    if want in slots and reg_num(slots[want]) is not None:
                        found = address_in(lst, i, reg_num(slots[want]), depth + 1)
                        return None if found is None else found + offset
            break
    return None


def find_dispatch(lst, k, elf):
    """The cases of the `br` at index k as (targets, None), or ([], why) when the listing
    shows no bound or table; None when the `br` reads no table."""
    target = reg_num(lst.insns[k][2])
    if target is None:
        return None
    before = list(lst.back(k, 24))
    setter = next((j for j in before if writes(lst.insns[j][1], operands(lst.insns[j][2])) == target), None)
    if setter is None:
        return None
    _, sm, sops = lst.insns[setter]
    sp = operands(sops)
    older = before[before.index(setter) + 1:]
    mem = MEM.search(sops)
    if sm == "add" and len(sp) == 4 and re.match(r"(sxt[bhw]|uxt[bhw]|lsl) #2$", sp[3]):
        # relative entries: the target is an adr base plus the entry shifted by 2
        ext = sp[3].split()[0]
        pair = (reg_num(sp[1]), reg_num(sp[2]))
        load = next((j for j in older if lst.insns[j][1].startswith("ldr") and
                     writes(lst.insns[j][1], operands(lst.insns[j][2])) in pair), None)
        if load is None:
            return None
        _, lm, lops = lst.insns[load]
        mem = MEM.search(lops)
        elem = {"ldrb": 1, "ldrsb": 1, "ldrh": 2, "ldrsh": 2, "ldrsw": 4, "ldr": 4}.get(lm)
        if not mem or elem is None:
            return None
        entry = writes(lm, operands(lops))
        base = pair[0] if pair[1] == entry else pair[1]
        signed = lm.startswith("ldrs") or ext.startswith("sxt")
        elem = min(elem, {"b": 1, "h": 2}.get(ext[-1], elem)) if ext != "lsl" else elem
        adr = None
        for j in before:
            ja, jm, jops = lst.insns[j]
            if writes(jm, operands(jops)) == base:
                if jm == "adr":
                    adr = ja + parse_imm(operands(jops)[1])
                break
        if adr is None:
            return [], "no adr base in the listing"
    elif sm == "ldr" and sp[0].startswith("x") and mem and mem.group(4) == "3":
        load, elem, signed, adr = setter, 8, False, None
    else:
        return None
    table_reg, index = reg_num(mem.group(1)), reg_num(mem.group(2))
    # The table's address: adrp and add of the load's base register.
    table = address_in(lst, load, table_reg)
    if table is None:
        return [], "the table's base is no adrp/add constant in the listing"
    # The bound: the nearest unsigned branch before the load, its compare, and the copies
    # that make the compared register the index.
    walk = list(lst.back(load, 64))
    maker = next((j for j in walk if writes(lst.insns[j][1], operands(lst.insns[j][2])) == index), None)
    if maker is not None and lst.insns[maker][1].startswith("ldr") and MEM.search(lst.insns[maker][2]):
        # An index loaded from memory: a compare may still bound it (a byte of a string);
        # else it is an entry of another table (a computed goto).
        unbounded = "indexed by an entry of another table (a computed goto), which no compare bounds"
    else:
        unbounded = None
    branch = next((j for j in walk if lst.insns[j][1] in COND), None)
    if branch is None:
        return [], unbounded or "no unsigned branch before the load in the listing"
    rest = walk[walk.index(branch) + 1:]
    cmp = next((j for j in rest if lst.insns[j][1] in ("cmp", "cmn", "tst", "ccmp", "subs", "adds", "ands")), None)
    if cmp is None or lst.insns[cmp][1] != "cmp":
        return [], unbounded or "the branch before the load follows no compare in the listing"
    cp = operands(lst.insns[cmp][2])
    compared = reg_num(cp[0])
    # Registers equal to the index at the load, going back to the compare.
    same = {index}
    for j in walk[:walk.index(cmp)]:
        jm, jp = lst.insns[j][1], operands(lst.insns[j][2])
        d = writes(jm, jp)
        if d in same:
            same.discard(d)
            if jm == "mov" and len(jp) == 2 and reg_num(jp[1]) is not None:
                same.add(reg_num(jp[1]))
    if compared not in same:
        # A copy before the compare: mov I, R or mov R, I with I unchanged since.
        for j in rest[rest.index(cmp) + 1:]:
            jm, jp = lst.insns[j][1], operands(lst.insns[j][2])
            d = writes(jm, jp)
            if jm == "mov" and len(jp) == 2 and {d, reg_num(jp[1])} & same and compared in (d, reg_num(jp[1])):
                same.add(compared)
                break
            if d in same or d == compared:
                break
    if compared not in same:
        return [], unbounded or "the compare before the load is not of the index in the listing"
    if cp[1].startswith("#"):
        bound = parse_imm(cp[1])
    else:
        bound = None
        for j in rest[rest.index(cmp) + 1:]:
            jm, jp = lst.insns[j][1], operands(lst.insns[j][2])
            if writes(jm, jp) == reg_num(cp[1]):
                if jm == "mov" and jp[1].startswith("#"):
                    bound = parse_imm(jp[1])
                break
        if bound is None:
            return [], "compared with a register the listing sets no constant in"
    cc = lst.insns[branch][1]
    n = bound + 1 if cc in ("b.hi", "b.ls") else bound
    cases = []
    for i in range(n):
        raw = elf.read(table + i * elem, elem)
        if raw is None:
            return [], f"the table at {table:#x} leaves the file"
        v = int.from_bytes(raw, "little", signed=signed)
        cases.append(adr + (v << 2) if adr is not None else v)
    return cases, None


def slice_blocks(corvalent, elf):
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "blocks.csv")
        argv = [corvalent, "-e", elf, "-l", "error", "--allow-stripped", "--cfg-dir", work, "--blocks", path]
        r = subprocess.run(argv, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"{elf}: corvalent exited with {r.returncode}: {r.stderr.strip()[-300:]}")
        rows = []
        with open(path, newline="", encoding="utf-8") as f:
            for row in csv.DictReader(f):
                succ = set()
                for line in row["db.block_ids"].split("\n"):
                    if "\t" in line:
                        succ.add(int(line.split("\t")[1], 16))
                asm = [l for l in row["r.asm"].split("\n") if l.strip()]
                rows.append((int(row["r.from_addr"], 16), int(row["r.to_addr"], 16), succ, asm))
        return rows


def measure(corvalent, path, names_path):
    elf = Elf(path)
    insns = listing(path)
    names = function_names(names_path, listing(names_path) if names_path != path else insns)
    noreturn = {a for a, n in names.items() if n in NORETURN} | noreturn_from_dwarf(names_path)
    lst = Listing(insns, noreturn)
    rows = slice_blocks(corvalent, path)
    starts = sorted(rows, key=lambda r: r[0])
    keys = [r[0] for r in starts]

    def holding(addr):
        out = []
        k = bisect.bisect_right(keys, addr)
        while k > 0 and len(out) < 8:
            k -= 1
            if starts[k][0] <= addr < starts[k][1]:
                out.append(starts[k])
            if addr - starts[k][0] > 1 << 16:
                break
        return out

    # Callees of calls whose block the blocks table ends (no fall-through successor): a
    # dispatch the listing bounds only once those calls are taken as never returning is
    # counted with a note naming the call.
    ended = set()
    for start, end, succ, asm in rows:
        last = asm[-1].split() if asm else []
        if len(last) >= 2 and last[0] == "bl" and last[1].lstrip("#").startswith("0x") and end not in succ:
            ended.add(parse_imm(last[1]))
    ended_lst = Listing(insns, noreturn | ended)
    plt = [(s, s + n) for name, s, _, n, _ in elf.sections if name in (".plt", ".iplt")]
    report = []
    left_out = {}  # why -> [(br, successors the blocks table lists)]
    dispatches = whole = unread = 0
    for k, (a, m, ops) in enumerate(insns):
        if m != "br" or any(lo <= a < hi for lo, hi in plt):
            continue
        found = find_dispatch(lst, k, elf)
        if found is None:
            continue
        cases, why = found
        dispatches += 1
        if why:
            again = find_dispatch(ended_lst, k, elf)
            past = [j for j in lst.back(k, 64) if insns[j][1] == "bl" and lst.callee(j) in ended - noreturn]
            if again and not again[1] and past:
                callee = lst.callee(past[0])
                report.append(f"    br {a:#x}: bounded on its branch way in; the listing alone gives no bound "
                              f"({why}) as the call at {insns[past[0]][0]:#x} to "
                              f"{names.get(callee, hex(callee))} falls into it, which the blocks table ends")
                cases, why = again[0], None
        succ = set().union(*(r[2] for r in holding(a))) if holding(a) else set()
        if why:
            unread += 1
            left_out.setdefault(why, []).append((a, len(succ)))
            continue
        missing = sorted({c for c in cases if c not in succ})
        if missing:
            report.append(f"    br {a:#x}: {len(set(cases)) - len(missing)} of {len(set(cases))} cases are "
                          f"successors; missing {' '.join(f'{x:#x}' for x in missing[:12])}")
        else:
            whole += 1
    for why, brs in left_out.items():
        report.append(f"    {len(brs)} not counted, {why}: " +
                      " ".join(f"{a:#x} ({n} successors)" for a, n in brs))
    calls = falls = padding = 0
    by_start = {r[0]: r for r in rows}
    for start, end, succ, asm in rows:
        if not asm:
            continue
        last = asm[-1].split()
        if last[0] != "bl" or len(last) < 2:
            continue
        try:
            callee = parse_imm(last[1])
        except ValueError:
            continue
        if callee not in noreturn:
            continue
        calls += 1
        if end in succ:
            falls += 1
            if falls <= 10:
                report.append(f"    call at {end - 4:#x} to {names.get(callee, hex(callee))} falls through to {end:#x}")
        # The first instruction of the next section (.fini's leading nop) is no padding.
        nxt = by_start.get(end) if elf.section_of(end) == elf.section_of(end - 4) else None
        if nxt and all(l.split()[0] in PADDING or l.startswith("udf") for l in nxt[3]):
            padding += 1
            if padding <= 10:
                report.append(f"    padding block at {end:#x} after the call to {names.get(callee, hex(callee))}")
    return dispatches, whole, unread, calls, falls, padding, report


def main():
    corvalent, manifest = sys.argv[1:3]
    sets = {}
    for line in open(manifest, encoding="utf-8"):
        if not line.strip():
            continue
        name, path, names_path = line.rstrip("\n").split("\t")
        try:
            d, w, u, c, f, p, report = measure(corvalent, path, names_path)
        except (subprocess.CalledProcessError, RuntimeError, OSError) as e:
            print(f"cannot measure {path}: {e}", file=sys.stderr)
            return 2
        print(f"  {name:<11} {os.path.basename(path):<22} tables {d:5d}  whole {w:5d}  no bound {u:4d}  "
              f"noreturn calls {c:5d}  falling through {f:5d}  padding blocks {p:4d}")
        for r in report:
            print(r)
        s = sets.setdefault(name, [0] * 6)
        for i, v in enumerate((d, w, u, c, f, p)):
            s[i] += v
    status = 0
    for name, (d, w, u, c, f, p) in sets.items():
        print(f"{name}|{d}|{w}|{u}|{c}|{f}|{p}")
        if w + u != d or f or p:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
