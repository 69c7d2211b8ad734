"""What a build says of its own code, for the shape matrix's checks (bench/shapes/check.py).

Everything here is read from the unstripped ELF with LLVM's tools or from its bytes:
  - function symbols (starts, sizes, names) and the "$d" mapping symbols that mark data
    inside code;
  - the instructions llvm-objdump-16 decodes inside each sized function symbol;
  - which callees never return: DW_AT_noreturn in DWARF (the callee's own subprogram, or
    the declaration it specifies or the abstract origin it comes from), and the C and C++
    libraries' functions that never return, by name; a callee returns when it is neither
    and its own code holds a return instruction; other callees are not judged;
  - the landing pads of the exception tables (.ARM.exidx/.ARM.extab on Arm, .eh_frame on
    AArch64, each with its LSDA in .gcc_except_table or .ARM.extab);
  - each function's flow over its own instructions: which instructions its entry surely
    reaches along direct branches, fall-throughs, calls that return and jump tables the
    code itself spells out (Thumb's tbb/tbh, ldr pc tables and libgcc's case helpers), and
    which something may reach (a landing pad, a branch from another function, the
    fall-through of a call not known to return).
"""
import bisect
import re
import struct
import subprocess

SECTION = re.compile(r"\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S+)")
SYMBOL = re.compile(r"^\s*\d+:\s+([0-9a-f]+)\s+(\d+)\s+(FUNC|IFUNC)\s+(\S+)\s+\S+\s+(\S+)\s+(\S+)")
MAPPING = re.compile(r"^\s*\d+:\s+([0-9a-f]+)\s+\d+\s+NOTYPE\s+LOCAL\s+\S+\s+(\d+)\s+\$([adtx])(\.\S*)?$")
INSN = re.compile(r"^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2,8} )+)\s*\t([^\t]+)(?:\t(.*))?$")
COMMENT = re.compile(r"\s+(@|//) .*$")
TARGET = re.compile(r"(?:^|[\s,])(?:#)?0x([0-9a-f]+)(?:\s+<([^>]+)>)?$")
DIE = re.compile(r"^(0x[0-9a-f]+):\s+(DW_TAG_\w+)")
FDE = re.compile(r" FDE cie=\S+ pc=([0-9a-f]+)\.\.\.([0-9a-f]+)")
ATTR = re.compile(r"^\s+(DW_AT_\w+)\s+\((.*)\)$")

# Functions of the C and C++ libraries that never return, known by name: their callers
# may have no DWARF of them (a shared library, a library built without -g, assembly).
LIBRARY_NORETURN = {
    "abort", "exit", "_exit", "_Exit", "quick_exit", "__assert_func", "__assert_fail", "__assert_perror_fail",
    "__assert", "__stack_chk_fail", "__chk_fail", "__fortify_fail", "longjmp", "_longjmp", "siglongjmp",
    "__longjmp_chk", "pthread_exit", "err", "errx", "verr", "verrx", "__libc_fatal", "__cxa_throw",
    "__cxa_rethrow", "__cxa_bad_cast", "__cxa_bad_typeid", "__cxa_pure_virtual", "__cxa_deleted_virtual",
    "__cxa_throw_bad_array_new_length", "__cxa_call_unexpected", "_Unwind_Resume", "__cxa_end_cleanup",
    "_ZSt9terminatev", "_ZN9__gnu_cxx27__verbose_terminate_handlerEv", "__libc_start_main",
    # the longjmp family returns to another frame's call of setjmp, by the return
    # instruction it ends with; glibc's own fatal paths
    "__longjmp", "__libc_longjmp", "__libc_siglongjmp", "____longjmp_chk", "__libc_fatal", "_dl_signal_error",
    "_dl_fatal_printf", "__assert_fail_base", "__stack_chk_fail_local", "__pthread_unwind", "__pthread_unwind_next",
    # libgcc's Arm unwinder resumes the context it restores (declared noreturn; assembly)
    "restore_core_regs", "__restore_core_regs",
}
LIBRARY_NORETURN_PATTERN = re.compile(r"^_ZSt\d+__throw_\w+$|^_ZN10__cxxabiv1\d+__terminateEPFvvE$")
# The processor llvm-objdump-16 decodes Thumb code for: a superset of every Cortex-M (the
# floating point of the M7 and M33 included), which the ELF's attributes do not always name.
THUMB_CPU = "cortex-m55"
ANNOTATION = re.compile(r"<([^>]+)>")
# What a landing pad calls: it resumes the unwinding or begins a catch.
LANDING_PAD_CALLS = {"__cxa_end_cleanup", "_Unwind_Resume", "__cxa_begin_catch"}
# libgcc's helpers of Thumb-1 switch tables: the table follows the call, and the helper
# returns to the case its entry names (entry size, signed, scale, relative to the aligned table).
THUMB1_CASE = {"__gnu_thumb1_case_uqi": (1, False, 2), "__gnu_thumb1_case_sqi": (1, True, 2),
               "__gnu_thumb1_case_uhi": (2, False, 2), "__gnu_thumb1_case_shi": (2, True, 2),
               "__gnu_thumb1_case_si": (4, True, 1)}
CONDITIONS = {"eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le"}


def run(argv):
    return subprocess.run(argv, capture_output=True, text=True, check=True).stdout


def base_name(name):
    """A symbol's name without its version (memcpy@@GLIBC_2.17), PLT mark (exit@plt) or offset."""
    return name.split("@", 1)[0].split("+", 1)[0]


def inside(ranges, a):
    i = bisect.bisect_right(ranges, (a, float("inf"))) - 1
    return i >= 0 and ranges[i][0] <= a < ranges[i][1]


class Insn:
    __slots__ = ("addr", "size", "mnemonic", "operands", "target", "target_name")

    def __init__(self, addr, size, mnemonic, operands, target, target_name):
        self.addr, self.size, self.mnemonic, self.operands = addr, size, mnemonic, operands
        self.target, self.target_name = target, target_name

    @property
    def end(self):
        return self.addr + self.size

    def __str__(self):
        return f"{self.mnemonic} {self.operands}".strip()


class Elf:
    """The truth read from an unstripped ELF."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.raw = f.read()
        self.thumb = self.raw[18] == 40  # e_machine EM_ARM
        self._section_headers()
        self.sections = []  # (name, start, end, flags)
        for line in run(["llvm-readelf-16", "-SW", path]).splitlines():
            m = SECTION.search(line)
            if m:
                lo = int(m.group(2), 16)
                self.sections.append((m.group(1), lo, lo + int(m.group(3), 16), m.group(4)))
        self.code = sorted((lo, hi) for n, lo, hi, f in self.sections if "X" in f and n not in (".plt", ".iplt"))
        self.plt = sorted((lo, hi) for n, lo, hi, f in self.sections if n in (".plt", ".iplt", ".plt.sec"))
        self.starts = {}  # start -> largest size of the FUNC symbols there
        self.names = {}  # start -> names of its FUNC symbols (global ones first)
        self.globals = {}  # start -> names of its global or weak FUNC symbols
        self.labels = {}  # address -> a name of any symbol there (assembly labels too)
        marks = []
        for line in run(["llvm-readelf-16", "-sW", path]).splitlines():
            m = SYMBOL.search(line)
            if m and m.group(5) != "UND":
                a = int(m.group(1), 16) & (~1 if self.thumb else ~0)
                if not inside(self.code, a):
                    continue
                self.starts[a] = max(self.starts.get(a, 0), int(m.group(2)))
                names = self.names.setdefault(a, [])
                name = base_name(m.group(6))
                if m.group(4) in ("GLOBAL", "WEAK"):
                    names.insert(0, name)
                    self.globals.setdefault(a, []).append(name)
                else:
                    names.append(name)
                continue
            m = MAPPING.search(line)
            if m:
                # only the marks of code sections: those of others (DWARF's) hold offsets
                if int(m.group(2)) in self.exec_index:
                    marks.append((int(m.group(1), 16), m.group(3)))
                continue
            words = line.split()
            if len(words) >= 8 and words[3] == "NOTYPE" and words[6] != "UND" and not words[7].startswith("$"):
                self.labels.setdefault(int(words[1], 16) & (~1 if self.thumb else ~0), base_name(words[7]))
        self.data = data_ranges(marks, self.code)
        self.noreturn_names, self.noreturn_addrs, ranges = dwarf_subprograms(path)
        # a function symbol without a size (assembly, a secure entry's second name) takes
        # the range its DWARF gives
        for a, size in self.starts.items():
            if size == 0 and ranges.get(a, a) > a:
                self.starts[a] = ranges[a] - a
        self.irelative = self._irelative_stubs()
        self._index()

    def _index(self):
        self.sized = sorted((a, a + s) for a, s in self.starts.items() if s > 0)
        self.sized_starts = [a for a, _ in self.sized]

    def stub_tables(self):
        """Function symbols that are tables of identical stubs (libffi's trampoline page:
        each stub an entry of its own that code reaches through a computed address):
        start -> the stubs' starts after the first."""
        out = {}
        for lo, hi in self.sized:
            code = self.read(lo, hi - lo)
            if not code or len(code) < 64:
                continue
            for period in (8, 12, 16, 20, 24, 32, 48, 64):
                if len(code) % period == 0 and len(code) // period >= 4 and code == code[:period] * (len(code) // period):
                    out[lo] = [lo + k for k in range(period, len(code), period)]
                    break
        return out

    def add_unnamed(self, call_targets):
        """Functions no function symbol marks: the unwind tables' entries (.debug_frame,
        .eh_frame) outside every symbol's range (a library's static function whose symbol
        was stripped), with their ranges, and direct call targets there (an assembly label
        called), without a size. Kept apart: `unnamed`, start -> size."""
        self.unnamed = {}
        out = run(["llvm-dwarfdump-16", "--debug-frame", "--eh-frame", self.path])
        for m in FDE.finditer(out):
            lo, hi = int(m.group(1), 16) & (~1 if self.thumb else ~0), int(m.group(2), 16)
            if hi > lo and inside(self.code, lo) and lo not in self.starts and not self.function_at(lo):
                self.unnamed[lo] = max(self.unnamed.get(lo, 0), hi - lo)
        for a in call_targets:
            if a not in self.starts and not self.function_at(a):
                self.unnamed.setdefault(a, 0)
        for a in self.unnamed:
            self.names.setdefault(a, [self.labels.get(a, f"0x{a:x}")])

    def _irelative_stubs(self):
        """PLT stubs of a static program: stub -> the resolver its IRELATIVE slot names
        (AArch64: adrp x16 and ldr x17 of each stub give the slot)."""
        if self.thumb or not self.plt:
            return {}
        slots = {}
        for name, (addr, off, size, typ) in self.by_name.items():
            if typ != 4:  # SHT_RELA
                continue
            for k in range(off, off + size - 23, 24):
                r_offset, r_info, r_addend = struct.unpack_from("<QQq", self.raw, k)
                if r_info & 0xFFFFFFFF == 1032:  # R_AARCH64_IRELATIVE
                    slots[r_offset] = r_addend
        stubs = {}
        for lo, hi in self.plt:
            code = self.read(lo, hi - lo) or b""
            for k in range(0, len(code) - 7, 4):
                adrp, ldr = struct.unpack_from("<II", code, k)
                if adrp & 0x9F00001F != 0x90000010 or ldr & 0xFFC003FF != 0xF9400211:
                    continue
                imm = ((adrp >> 29) & 3) | (((adrp >> 5) & 0x7FFFF) << 2)
                if imm & (1 << 20):
                    imm -= 1 << 21
                slot = ((lo + k) & ~0xFFF) + (imm << 12) + ((ldr >> 10) & 0xFFF) * 8
                if slot in slots:
                    stubs[lo + k] = slots[slot]
        return stubs

    def _section_headers(self):
        """File offsets of the sections, read from the ELF header (32 or 64 bits, little-endian)."""
        raw = self.raw
        wide = raw[4] == 2
        if wide:
            shoff, = struct.unpack_from("<Q", raw, 0x28)
            shentsize, shnum, shstrndx = struct.unpack_from("<HHH", raw, 0x3A)
        else:
            shoff, = struct.unpack_from("<I", raw, 0x20)
            shentsize, shnum, shstrndx = struct.unpack_from("<HHH", raw, 0x2E)
        heads = []
        self.exec_index = set()
        for i in range(shnum):
            at = shoff + i * shentsize
            if wide:
                name, typ, flags, addr, off, size = struct.unpack_from("<IIQQQQ", raw, at)
            else:
                name, typ, flags, addr, off, size = struct.unpack_from("<IIIIII", raw, at)
            heads.append((name, typ, addr, off, size))
            if flags & 4:  # SHF_EXECINSTR
                self.exec_index.add(i)
        strtab = heads[shstrndx]
        self.by_name = {}
        self.mapped = []  # (addr, end, file offset) of sections with contents
        for name, typ, addr, off, size in heads:
            end = raw.index(b"\0", strtab[3] + name)
            n = raw[strtab[3] + name:end].decode()
            self.by_name[n] = (addr, off, size, typ)
            if addr and typ != 8:  # not SHT_NOBITS
                self.mapped.append((addr, addr + size, off))
        self.mapped.sort()

    def read(self, addr, size):
        """size bytes at a virtual address, or None when no section holds them."""
        for lo, hi, off in self.mapped:
            if lo <= addr and addr + size <= hi:
                return self.raw[off + addr - lo:off + addr - lo + size]
        return None

    def section(self, name):
        s = self.by_name.get(name)
        if not s or s[3] == 8:
            return None, None
        addr, off, size, _ = s
        return addr, self.raw[off:off + size]

    def name(self, start):
        return self.names.get(start, [f"0x{start:x}"])[0]

    def describe(self, addr):
        """A function's name, or name+offset inside one, for an address."""
        if addr in self.names:
            return self.names[addr][0]
        f = self.function_at(addr)
        if f:
            return f"{self.name(f[0])}+0x{addr - f[0]:x}"
        return self.labels.get(addr, f"0x{addr:x}")

    def function_at(self, addr):
        """The sized function symbol holding addr, as (start, end), or None; of nested ones
        the innermost."""
        i = bisect.bisect_right(self.sized_starts, addr) - 1
        while i >= 0:
            lo, hi = self.sized[i]
            if lo <= addr < hi:
                return lo, hi
            if addr - lo > 1 << 24:
                break
            i -= 1
        return None

    def data_at(self, addr):
        """The "$d" range that holds addr, or None."""
        i = bisect.bisect_right(self.data, (addr, float("inf"))) - 1
        if i >= 0 and self.data[i][0] <= addr < self.data[i][1]:
            return self.data[i]
        return None


def data_ranges(marks, code):
    """The stretches of code sections that "$d" mapping symbols mark as data."""
    out = []
    by_section = {}
    for addr, kind in marks:
        for lo, hi in code:
            if lo <= addr < hi:
                by_section.setdefault((lo, hi), []).append((addr, kind))
    for (lo, hi), ms in by_section.items():
        ms.sort()
        for i, (addr, kind) in enumerate(ms):
            if kind == "d":
                end = next((a for a, k in ms[i + 1:] if k != "d" and a > addr), hi)
                out.append((addr, end))
    return sorted(out)


def instructions(elf):
    """The instructions llvm-objdump-16 decodes inside sized function symbols, data left
    out, grouped by function: (start, end) -> [Insn] in address order; and the mnemonic at
    every address of the code sections where it decodes an instruction (zero fill aside)."""
    out, decoded = {}, {}
    argv = ["llvm-objdump-16", "-d", elf.path] + ([f"--mcpu={THUMB_CPU}"] if elf.thumb else [])
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    for line in proc.stdout:
        m = INSN.match(line)
        if not m:
            continue
        addr = int(m.group(1), 16)
        raw = m.group(2).split()
        if elf.thumb and len(raw) == 4 and all(len(b) == 2 for b in raw):
            continue  # a data word inside code
        if elf.data_at(addr):
            continue
        mnemonic = m.group(3).strip()
        if mnemonic != "<unknown>" and not mnemonic.startswith("udf") and any(int(b, 16) for b in raw):
            decoded[addr] = mnemonic
        f = elf.function_at(addr)
        if not f:
            continue
        operands = COMMENT.sub("", m.group(4) or "").strip()
        target = tname = None
        t = TARGET.search(operands)
        if t:
            target, tname = int(t.group(1), 16), t.group(2)
            if not (tname and "@plt" in tname):
                # name the target after the symbols, not llvm-objdump's choice (a file name)
                operands = ANNOTATION.sub(f"<{elf.describe(target)}>", operands)
        out.setdefault(f, []).append(Insn(addr, sum(len(b) for b in raw) // 2, mnemonic, operands,
                                          target, tname))
    if proc.wait() != 0:
        raise RuntimeError(f"llvm-objdump-16 failed on {elf.path}")
    return out, decoded


def is_padding(insn):
    """A no-op of the kind assemblers pad with."""
    return insn.mnemonic.split(".")[0] in ("nop", "hint") or (insn.mnemonic == "mov" and insn.operands == "r8, r8")


def unconditional(mnemonic):
    """A Thumb mnemonic without the condition an IT block gives it (popeq: pop)."""
    m = mnemonic.split(".")[0]
    if len(m) > 2 and m[-2:] in CONDITIONS and m[:-2] in ("pop", "bx", "bxns", "ldr", "ldm", "ldmia", "mov", "add",
                                                          "blx", "tbb", "tbh"):
        return m[:-2]
    return m


def is_return(insn, thumb):
    m = unconditional(insn.mnemonic) if thumb else insn.mnemonic.split(".")[0]
    ops = insn.operands
    if not thumb:
        return m in ("ret", "retaa", "retab")
    if m in ("bx", "bxns"):
        return ops == "lr"
    if m == "pop":
        return "pc" in ops
    if m.startswith("ldm"):
        return ops.startswith("sp!") and "pc" in ops
    if m == "ldr":
        return ops.startswith("pc, [sp]")
    if m == "mov":
        return ops == "pc, lr"
    return False


def dwarf_subprograms(path):
    """From DWARF: the names of the declarations marked DW_AT_noreturn (functions defined
    elsewhere, by their global names), the entry addresses of the subprograms marked so
    (their own mark, or that of the declaration they specify or the abstract origin they
    come from), and the end of each subprogram's range by its entry."""
    dies = {}
    proc = subprocess.Popen(["llvm-dwarfdump-16", "--debug-info", path], stdout=subprocess.PIPE, text=True)
    die = None
    for line in proc.stdout:
        m = DIE.match(line)
        if m:
            die = None
            if m.group(2) == "DW_TAG_subprogram":
                die = dies[int(m.group(1), 16)] = {"noreturn": False, "names": [], "low": None, "high": None,
                                                    "origin": None}
            continue
        if die is None:
            continue
        m = ATTR.match(line)
        if not m:
            continue
        attr, value = m.groups()
        if attr == "DW_AT_noreturn":
            die["noreturn"] = "true" in value
        elif attr in ("DW_AT_name", "DW_AT_linkage_name", "DW_AT_MIPS_linkage_name"):
            die["names"].append(value.strip('"'))
        elif attr == "DW_AT_low_pc":
            die["low"] = int(value.split()[0], 16)
        elif attr == "DW_AT_high_pc":
            die["high"] = int(value.split()[0], 16)
        elif attr in ("DW_AT_abstract_origin", "DW_AT_specification"):
            die["origin"] = int(value.split()[0], 16)
    proc.wait()
    names, addrs, ranges = set(), set(), {}
    for die in dies.values():
        if die["low"] is not None and die["high"] is not None and die["high"] > die["low"]:
            ranges[die["low"]] = max(ranges.get(die["low"], 0), die["high"])
        if die["low"] is None:
            if die["noreturn"]:
                names.update(die["names"])
            continue
        seen, cur = set(), die
        while cur is not None and id(cur) not in seen:
            seen.add(id(cur))
            if cur["noreturn"]:
                addrs.add(die["low"])
                break
            cur = dies.get(cur["origin"]) if cur["origin"] is not None else None
    return names, addrs, ranges


class Reader:
    """Sequential reads of DWARF-encoded values from bytes that lie at a virtual address."""

    def __init__(self, data, addr, pos=0, wide=True):
        self.data, self.addr, self.pos, self.wide = data, addr, pos, wide

    def u(self, fmt):
        v, = struct.unpack_from("<" + fmt, self.data, self.pos)
        self.pos += struct.calcsize(fmt)
        return v

    def uleb(self):
        v = shift = 0
        while True:
            b = self.data[self.pos]
            self.pos += 1
            v |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return v

    def sleb(self):
        v = shift = 0
        while True:
            b = self.data[self.pos]
            self.pos += 1
            v |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return v - (1 << shift) if b & 0x40 else v

    def cstr(self):
        end = self.data.index(b"\0", self.pos)
        s = self.data[self.pos:end].decode("latin-1")
        self.pos = end + 1
        return s

    def encoded(self, enc):
        """A pointer in a DW_EH_PE encoding; None for DW_EH_PE_omit."""
        if enc == 0xFF:
            return None
        at = self.addr + self.pos
        fmt = enc & 0x0F
        if fmt == 0x00:
            v = self.u("Q" if self.wide else "I")
        elif fmt == 0x01:
            v = self.uleb()
        elif fmt == 0x09:
            v = self.sleb()
        else:
            v = self.u({0x02: "H", 0x03: "I", 0x04: "Q", 0x0A: "h", 0x0B: "i", 0x0C: "q"}[fmt])
        if enc & 0x70 == 0x10:
            v += at
        return v & ((1 << 64) - 1)


def lsda_pads(elf, lsda, func_start):
    """The landing pads that an LSDA's call-site table names."""
    for lo, hi, off in elf.mapped:
        if lo <= lsda < hi:
            r = Reader(elf.raw[off:off + hi - lo], lo, lsda - lo, wide=not elf.thumb)
            break
    else:
        raise ValueError(f"no section holds the LSDA at 0x{lsda:x}")
    lp_enc = r.u("B")
    lp_start = r.encoded(lp_enc) if lp_enc != 0xFF else func_start
    ttype_enc = r.u("B")
    if ttype_enc != 0xFF:
        r.uleb()
    cs_enc = r.u("B")
    length = r.uleb()
    end = r.pos + length
    pads = set()
    while r.pos < end:
        r.encoded(cs_enc & 0x0F)  # start
        r.encoded(cs_enc & 0x0F)  # length
        lp = r.encoded(cs_enc & 0x0F)
        r.uleb()  # action
        if lp:
            pads.add((lp_start + lp) & (~1 if elf.thumb else ~0))
    return pads


def landing_pads(elf):
    """Every landing pad the exception tables name."""
    return exidx_pads(elf) if elf.thumb else eh_frame_pads(elf)


def prel31(word, at):
    off = word & 0x7FFFFFFF
    if off & 0x40000000:
        off -= 0x80000000
    return (at + off) & 0xFFFFFFFF


def exidx_pads(elf):
    addr, data = elf.section(".ARM.exidx")
    if data is None:
        return set()
    pads = set()
    for i in range(0, len(data) - 7, 8):
        w0, w1 = struct.unpack_from("<II", data, i)
        func = prel31(w0, addr + i) & ~1
        if w1 == 1 or w1 & 0x80000000:
            continue  # cannot unwind, or the compact model inline: no LSDA
        entry = prel31(w1, addr + i + 4)
        head = elf.read(entry, 8)
        if head is None:
            continue
        p0, p1 = struct.unpack("<II", head)
        if p0 & 0x80000000:
            continue  # the compact model (C code): no LSDA
        # the generic model (__gxx_personality_v0): the personality routine, the opcodes
        # (their count of further words first), then the LSDA
        pads |= lsda_pads(elf, entry + 8 + 4 * (p1 >> 24), func)
    return pads


def eh_frame_pads(elf):
    addr, data = elf.section(".eh_frame")
    if data is None:
        return set()
    pads, cies, pos = set(), {}, 0
    while pos + 4 <= len(data):
        r = Reader(data, addr, pos)
        length = r.u("I")
        if length == 0:
            break
        if length == 0xFFFFFFFF:
            length = r.u("Q")
        body = r.pos
        nxt = body + length
        cie_id = r.u("I")
        if cie_id == 0:
            r.u("B")  # version
            aug = r.cstr()
            r.uleb()
            r.sleb()
            r.uleb()
            info = {"aug": aug, "fde": 0, "lsda": 0xFF}
            if aug.startswith("z"):
                r.uleb()
                for ch in aug[1:]:
                    if ch == "L":
                        info["lsda"] = r.u("B")
                    elif ch == "R":
                        info["fde"] = r.u("B")
                    elif ch == "P":
                        r.encoded(r.u("B"))
            cies[pos] = info
        else:
            cie = cies.get(body - cie_id)
            if cie:
                start = r.encoded(cie["fde"])
                r.encoded(cie["fde"] & 0x0F)
                if cie["aug"].startswith("z"):
                    r.uleb()
                    if "L" in cie["aug"]:
                        lsda = r.encoded(cie["lsda"])
                        if lsda:
                            pads |= lsda_pads(elf, lsda, start)
        pos = nxt
    return pads


class Flow:
    """The flow of one function over its own instructions."""

    def __init__(self, elf, lo, hi, insns, returns, case_helpers):
        self.lo, self.hi, self.insns = lo, hi, insns
        self.index = {i.addr: n for n, i in enumerate(insns)}
        self.sure = [[] for _ in insns]  # successors along what surely runs
        self.maybe = [[] for _ in insns]  # successors only a call not known to return gives
        self.undecided = []  # indirect jumps whose targets the code does not spell out
        self.outside = []  # (instruction, target) of branches that leave the function
        it_left = 0
        for n, insn in enumerate(insns):
            conditional = it_left > 0
            if conditional:
                it_left -= 1
            falls, targets = self._successors(elf, insn, returns, case_helpers)
            if elf.thumb and re.fullmatch(r"it[te]{0,3}", insn.mnemonic):
                it_left = len(insn.mnemonic) - 1
            if conditional and falls == "no":
                falls = "yes"
            nxt = insns[n + 1].addr if n + 1 < len(insns) else None
            if nxt is not None and nxt == insn.end:
                if falls == "yes":
                    self.sure[n].append(n + 1)
                elif falls == "maybe":
                    self.maybe[n].append(n + 1)
            for t in targets:
                k = self.index.get(t)
                if k is not None:
                    self.sure[n].append(k)
                elif not (lo <= t < hi):
                    self.outside.append((insn, t))

    def _successors(self, elf, insn, returns, case_helpers):
        """("yes" | "maybe" | "no" for the fall-through, [targets])."""
        m = insn.mnemonic
        base = m.split(".")[0]
        ops = insn.operands
        if elf.thumb:
            base = unconditional(m)
            if base == "b" or (m.startswith("b") and m[1:3] in CONDITIONS and len(base) == 3):
                return ("no" if base == "b" else "yes"), [insn.target] if insn.target is not None else []
            if base in ("cbz", "cbnz"):
                return "yes", [insn.target]
            if base == "bl":
                t = insn.target
                if self.lo <= t < self.hi and t != self.lo:
                    return "no", [t]  # a far jump of Thumb-1, made with bl
                helper = next((case_helpers[n] for n in elf.names.get(t, ()) if n in case_helpers), None)
                if helper:
                    return "no", self._thumb1_case(elf, insn, helper)
                r = returns(t)
                return ("yes" if r else "no" if r is False else "maybe"), [t]
            if base in ("blx", "blxns"):
                return "yes", []
            if is_return(insn, True):
                return "no", []
            if base in ("tbb", "tbh"):
                return "no", self._tbb(elf, insn, 1 if base == "tbb" else 2)
            if base == "ldr" and ops.startswith("pc, [pc, r"):
                return "no", self._words(elf, (insn.addr + 4) & ~3)
            if base == "mov" and ops.startswith("pc, "):
                targets = self._words(elf, (insn.end + 3) & ~3)
                if targets:
                    return "no", targets
            if (base in ("bx", "bxns") or (base in ("mov", "add", "ldr") and ops.split(",")[0] == "pc")
                    or (base.startswith("ldm") and "pc" in ops)):
                self.undecided.append(insn)
                return "no", []
            if base == "udf" or m == "<unknown>":
                return "no", []
            return "yes", []
        if base == "b":
            return ("no" if m == "b" else "yes"), [insn.target]
        if base in ("cbz", "cbnz", "tbz", "tbnz"):
            return "yes", [insn.target]
        if base == "bl":
            r = returns(insn.target)
            return ("yes" if r else "no" if r is False else "maybe"), [insn.target]
        if base in ("blr", "blraa", "blrab", "blraaz", "blrabz"):
            return "yes", []
        if base in ("ret", "retaa", "retab"):
            return "no", []
        if base in ("br", "braa", "brab", "braaz", "brabz"):
            targets = self._code_table(insn)
            if targets:
                return "no", targets
            self.undecided.append(insn)
            return "no", []
        if base in ("brk", "udf", "hlt") or m == "<unknown>":
            return "no", []
        return "yes", []

    def _code_table(self, insn):
        """A jump into a table of code that the three instructions before it spell out:
        `adr xB, T; and wI, wI, #M; add xN, xB, xI, lsl #K; br xN` goes to T + (i << K) for
        every i up to M."""
        n = self.index.get(insn.addr)
        if n is None or n < 3:
            return []
        adr, mask, add = self.insns[n - 3:n]
        reg = insn.operands.strip()
        m_add = re.fullmatch(rf"{reg}, (x\d+), (x\d+), lsl #(\d+)", add.operands.strip())
        m_and = re.fullmatch(r"w(\d+), w(\d+), #(0x[0-9a-f]+|\d+)", mask.operands.strip())
        if (add.mnemonic != "add" or mask.mnemonic != "and" or adr.mnemonic != "adr" or not m_add or not m_and
                or adr.target is None or not adr.operands.startswith(m_add.group(1) + ",")
                or m_add.group(2) != f"x{m_and.group(1)}" or m_and.group(1) != m_and.group(2)):
            return []
        count = int(m_and.group(3), 0) + 1
        if count & (count - 1) or count > 4096:
            return []
        return [adr.target + (i << int(m_add.group(3))) for i in range(count)]

    def _tbb(self, elf, insn, width):
        base = insn.addr + 4
        rng = elf.data_at(base)
        if not rng:
            self.undecided.append(insn)
            return []
        raw = elf.read(base, rng[1] - base) or b""
        out = []
        for k in range(0, len(raw) - width + 1, width):
            e = raw[k] if width == 1 else struct.unpack_from("<H", raw, k)[0]
            out.append(base + 2 * e)
        return out

    def _words(self, elf, at):
        rng = elf.data_at(at)
        if not rng:
            return []
        raw = elf.read(at, rng[1] - at) or b""
        out = []
        for k in range(0, len(raw) - 3, 4):
            w = struct.unpack_from("<I", raw, k)[0] & ~1
            if self.lo <= w < self.hi:
                out.append(w)
        return out

    def _thumb1_case(self, elf, insn, helper):
        width, signed, scale = helper
        table = insn.end if width < 4 else (insn.end + 3) & ~3
        rng = elf.data_at(table)
        if not rng:
            self.undecided.append(insn)
            return []
        raw = elf.read(table, rng[1] - table) or b""
        fmt = {1: "b", 2: "h", 4: "i"}[width]
        fmt = fmt if signed else fmt.upper()
        out = []
        for k in range(0, len(raw) - width + 1, width):
            e = struct.unpack_from("<" + fmt, raw, k)[0]
            out.append((insn.end if width < 4 else table) + scale * e)
        return out

    def reach(self, roots, with_maybe):
        seen = set()
        todo = [self.index[r] for r in roots if r in self.index]
        while todo:
            n = todo.pop()
            if n in seen:
                continue
            seen.add(n)
            todo.extend(self.sure[n])
            if with_maybe:
                todo.extend(self.maybe[n])
        return {self.insns[n].addr for n in seen}
