#!/usr/bin/env python3
"""The expected result of a binary diff, taken from the object files of two builds, and the
agreement of a diff CSV with it.

  diff_truth.py truth BASE_OBJ_DIR CMP_OBJ_DIR
      Every function whose own section differs between the builds: in its bytes or in its
      relocations (offset, type, the symbol it names, addend; a relocation against a section
      symbol names the section). A function in one build only is added or removed. One line
      per function, sorted: status, name, object and section, what differs (tab-separated).
      Objects are matched by file name, sections within an object by name.

  diff_truth.py compare TRUTH BASE_ELF CMP_ELF DIFF_CSV [BENCH_NAME [MOVED_LIST]]
      Compares the function rows of a diff CSV with TRUTH (the output of `truth`): counts of
      agreeing, missed (in the truth, not in the diff) and extra (in the diff, not in the
      truth) rows, each disagreeing row, and the functions of the two linked ELFs that only
      moved (address differs, section unchanged), none of which may be reported. With
      BENCH_NAME, ends with the result line of `make bench`; with MOVED_LIST, writes the
      functions that only moved there, one a line. Exits 0 when everything agrees.

  diff_truth.py names ELF
      The function names of a linked ELF as the diff names them, with their addresses.

  diff_truth.py check-names TRUTH BASE_SYMMAP CMP_SYMMAP
      Checks that the program names the functions of the truth as this script does: every
      removed or modified name is a long_name of the base build's symbol map (a slice's
      --dump-sym-map), every added or modified one a long_name of the comparing build's.

A function is named as the diff names it: a local function after the file symbol that
precedes it, the file's base name, "_" and its name (lapi.c_index2value); any other function
by its plain name. Names that two functions of one build share are reported; their sections
are then compared as a group.

ELF files are read with the standard library only. Bad input ends with a message naming the
file and the cause, and exit status 2.
"""

import csv
import os
import struct
import sys

SHT_SYMTAB, SHT_RELA, SHT_NOBITS, SHT_REL, SHT_SYMTAB_SHNDX = 2, 4, 8, 9, 18
SHF_EXECINSTR = 0x4
STB_LOCAL = 0
STT_FUNC, STT_SECTION, STT_FILE = 2, 3, 4
SHN_UNDEF, SHN_LORESERVE, SHN_XINDEX = 0, 0xFF00, 0xFFFF


class BadInput(Exception):
    pass


class Section:
    __slots__ = ("index", "name", "type", "flags", "addr", "offset", "size", "link", "info", "entsize")


class Symbol:
    __slots__ = ("name", "value", "size", "bind", "type", "shndx")


class Elf:
    """The sections, symbols and relocations of one ELF file (32 or 64 bits, either byte order)."""

    def __init__(self, path):
        self.path = path
        try:
            with open(path, "rb") as f:
                self.data = f.read()
        except OSError as e:
            raise BadInput(f"{path}: cannot read: {e.strerror}")
        try:
            self._read_headers()
        except (struct.error, IndexError, UnicodeDecodeError):
            raise BadInput(f"{path}: truncated or malformed ELF")

    def _read_headers(self):
        d = self.data
        if d[:4] != b"\x7fELF":
            raise BadInput(f"{self.path}: not an ELF file")
        if d[4] not in (1, 2) or d[5] not in (1, 2):
            raise BadInput(f"{self.path}: unknown ELF class or byte order")
        self.is64 = d[4] == 2
        self.end = "<" if d[5] == 1 else ">"
        if self.is64:
            (shoff,) = struct.unpack_from(self.end + "Q", d, 0x28)
            shentsize, shnum, shstrndx = struct.unpack_from(self.end + "HHH", d, 0x3A)
            shfmt = "IIQQQQIIQQ"
        else:
            (shoff,) = struct.unpack_from(self.end + "I", d, 0x20)
            shentsize, shnum, shstrndx = struct.unpack_from(self.end + "HHH", d, 0x2E)
            shfmt = "IIIIIIIIII"
        if shoff == 0:
            self.sections = []
            return
        raw = lambda i: struct.unpack_from(self.end + shfmt, d, shoff + i * shentsize)
        first = raw(0)
        if shnum == 0:  # more sections than the header's field holds
            shnum = first[5]
        if shstrndx == SHN_XINDEX:
            shstrndx = first[6]
        self.sections = []
        for i in range(shnum):
            s = Section()
            v = raw(i)
            s.index = i
            s.type, s.flags, s.addr, s.offset, s.size, s.link, s.info, s.entsize = v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[9]
            s.name = v[0]
            self.sections.append(s)
        names = self.sections[shstrndx] if shstrndx < shnum else None
        for s in self.sections:
            s.name = self._string(names, s.name) if names else ""

    def _string(self, table, offset):
        start = table.offset + offset
        end = self.data.index(b"\0", start)
        return self.data[start:end].decode("utf-8", "replace")

    def contents(self, section):
        if section.type == SHT_NOBITS:
            return b""
        if section.offset + section.size > len(self.data):
            raise BadInput(f"{self.path}: section {section.name} runs past the end of the file")
        return self.data[section.offset:section.offset + section.size]

    def symbols(self):
        """The entries of the symbol table in order (the first, empty one included)."""
        tables = [s for s in self.sections if s.type == SHT_SYMTAB]
        if not tables:
            return []
        table = tables[0]
        strings = self.sections[table.link]
        extended = next((s for s in self.sections if s.type == SHT_SYMTAB_SHNDX and s.link == table.index), None)
        fmt, size = ("IBBHQQ", 24) if self.is64 else ("IIIBBH", 16)
        out = []
        try:
            for i in range(table.size // size):
                v = struct.unpack_from(self.end + fmt, self.data, table.offset + i * size)
                sym = Symbol()
                if self.is64:
                    name, info, _, sym.shndx, sym.value, sym.size = v
                else:
                    name, sym.value, sym.size, info, _, sym.shndx = v
                if sym.shndx == SHN_XINDEX and extended is not None:
                    (sym.shndx,) = struct.unpack_from(self.end + "I", self.data, extended.offset + 4 * i)
                sym.bind, sym.type = info >> 4, info & 0xF
                sym.name = self._string(strings, name)
                out.append(sym)
        except (struct.error, ValueError, IndexError):
            raise BadInput(f"{self.path}: malformed symbol table")
        return out

    def relocations(self, symbols):
        """Map from section index to the sorted relocations that apply to it, each as
        (offset, type, the name of the symbol or of the section it refers to, addend)."""
        out = {}
        for rs in self.sections:
            if rs.type not in (SHT_REL, SHT_RELA):
                continue
            if self.is64:
                fmt, size, split = ("QQq", 24, 32) if rs.type == SHT_RELA else ("QQ", 16, 32)
            else:
                fmt, size, split = ("IIi", 12, 8) if rs.type == SHT_RELA else ("II", 8, 8)
            rows = []
            try:
                for i in range(rs.size // size):
                    v = struct.unpack_from(self.end + fmt, self.data, rs.offset + i * size)
                    sym_index, rtype = v[1] >> split, v[1] & ((1 << split) - 1)
                    addend = v[2] if rs.type == SHT_RELA else 0  # REL: the addend is in the bytes
                    rows.append((v[0], rtype, self._target_name(symbols, sym_index), addend))
            except struct.error:
                raise BadInput(f"{self.path}: malformed relocation section {rs.name}")
            out.setdefault(rs.info, []).extend(rows)
        return {k: tuple(sorted(v)) for k, v in out.items()}

    def _target_name(self, symbols, index):
        if index >= len(symbols):
            raise BadInput(f"{self.path}: a relocation names symbol {index}, past the symbol table")
        sym = symbols[index]
        if sym.type == STT_SECTION and 0 < sym.shndx < len(self.sections):
            return self.sections[sym.shndx].name
        return sym.name


def is_defined(sym):
    return sym.shndx != SHN_UNDEF and sym.shndx < SHN_LORESERVE


def named_functions(elf):
    """(name as the diff gives it, symbol) for every defined function symbol, in table order."""
    out, file_name = [], ""
    for sym in elf.symbols():
        if sym.type == STT_FILE:
            file_name = os.path.basename(sym.name)
            continue
        if sym.type != STT_FUNC or not is_defined(sym) or not sym.name:
            continue
        name = f"{file_name}_{sym.name}" if sym.bind == STB_LOCAL and file_name else sym.name
        out.append((name, sym))
    return out


def function_sections(obj_dir):
    """For one build: name -> list of (object, section, bytes, relocations) of the section
    that holds that function, and the notes worth reporting about the build."""
    funcs, notes = {}, []
    try:
        objects = sorted(f for f in os.listdir(obj_dir) if f.endswith(".o"))
    except OSError as e:
        raise BadInput(f"{obj_dir}: cannot list: {e.strerror}")
    if not objects:
        raise BadInput(f"{obj_dir}: no object files")
    for obj in objects:
        elf = Elf(os.path.join(obj_dir, obj))
        symbols = elf.symbols()
        relocs = elf.relocations(symbols)
        seen_sections = {}
        for name, sym in named_functions(elf):
            if sym.shndx >= len(elf.sections):
                raise BadInput(f"{elf.path}: function {sym.name} names section {sym.shndx}, which does not exist")
            sec = elf.sections[sym.shndx]
            seen_sections.setdefault(sec.name, []).append(name)
            funcs.setdefault(name, []).append((obj, sec.name, elf.contents(sec), relocs.get(sec.index, ())))
        for sec_name, names in seen_sections.items():
            if len(names) > 1:
                notes.append(f"{obj} {sec_name} holds {len(names)} functions ({', '.join(names)}): "
                             "they are compared as one")
        for sec in elf.sections:
            if sec.flags & SHF_EXECINSTR and sec.size and sec.name not in seen_sections:
                notes.append(f"{obj} {sec.name}: {sec.size} bytes of code without a function symbol, not compared")
    for name, places in funcs.items():
        if len(places) > 1:
            where = ", ".join(f"{o} {s}" for o, s, _, _ in places)
            notes.append(f"name {name} is shared by {len(places)} functions ({where}): compared as a group")
    return funcs, notes


def truth(base_dir, cmp_dir):
    base, base_notes = function_sections(base_dir)
    cmp, cmp_notes = function_sections(cmp_dir)
    for note in dict.fromkeys(base_notes + cmp_notes):
        print(f"note: {note}", file=sys.stderr)
    rows = []
    for name in sorted(base.keys() | cmp.keys()):
        if name not in cmp:
            rows.append(("removed", name, where(base[name]), "-"))
        elif name not in base:
            rows.append(("added", name, where(cmp[name]), "-"))
        else:
            b, c = sorted(base[name]), sorted(cmp[name])
            what = []
            if [p[:2] for p in b] != [p[:2] for p in c]:
                what.append("place")
            if [p[2] for p in b] != [p[2] for p in c]:
                what.append("bytes")
            if [p[3] for p in b] != [p[3] for p in c]:
                what.append("relocations")
            if what:
                rows.append(("modified", name, where(c), "+".join(what)))
    order = {"added": 0, "removed": 1, "modified": 2}
    for row in sorted(rows, key=lambda r: (order[r[0]], r[1])):
        print("\t".join(row))


def where(places):
    return ",".join(f"{o}:{s}" for o, s, _, _ in places)


def elf_function_addresses(path):
    """name -> set of addresses (bit 0, the Thumb bit, cleared) of a linked ELF's functions."""
    out = {}
    for name, sym in named_functions(Elf(path)):
        out.setdefault(name, set()).add(sym.value & ~1)
    return out


def read_truth(path):
    rows = set()
    try:
        with open(path, encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                parts = line.rstrip("\n").split("\t")
                if len(parts) != 4 or parts[0] not in ("added", "removed", "modified"):
                    raise BadInput(f"{path}:{n}: not a line of the truth list")
                rows.add((parts[0], parts[1]))
    except OSError as e:
        raise BadInput(f"{path}: cannot read: {e.strerror}")
    return rows


def read_diff(path):
    functions, others = set(), []
    try:
        with open(path, newline="", encoding="utf-8") as f:
            reader = csv.reader(f)
            header = next(reader, None)
            if header != ["status", "symbol", "stt_type", "similarity_ratio", "reason"]:
                raise BadInput(f"{path}: unexpected header {header}")
            for n, row in enumerate(reader, 2):
                if len(row) != 5 or row[0] not in ("added", "removed", "modified"):
                    raise BadInput(f"{path}:{n}: unexpected row {row}")
                if row[2] == "STT_FUNC":
                    functions.add((row[0], row[1]))
                else:
                    others.append(row)
    except OSError as e:
        raise BadInput(f"{path}: cannot read: {e.strerror}")
    return functions, others


def compare(truth_path, base_elf, cmp_elf, diff_csv, bench_name=None, moved_list=None):
    expected = read_truth(truth_path)
    reported, others = read_diff(diff_csv)
    agree = expected & reported
    missed = sorted(expected - reported, key=lambda r: (r[1], r[0]))
    extra = sorted(reported - expected, key=lambda r: (r[1], r[0]))
    print(f"agreement: {len(agree)} agree, {len(missed)} missed, {len(extra)} extra "
          f"({len(expected)} functions in the truth, {len(reported)} function rows in the diff)")
    for status, name in missed:
        print(f"  missed {status} {name}")
    for status, name in extra:
        print(f"  extra  {status} {name}")
    if others:
        print(f"rows of other symbol types, not compared: {len(others)}")
        for row in others[:20]:
            print(f"  {row[0]} {row[1]} {row[2]}")

    base_addrs, cmp_addrs = elf_function_addresses(base_elf), elf_function_addresses(cmp_elf)
    for path, addrs in ((base_elf, base_addrs), (cmp_elf, cmp_addrs)):
        for name in sorted(n for n, a in addrs.items() if len(a) > 1):
            print(f"note: {os.path.basename(path)}: {len(addrs[name])} functions share the name {name} "
                  f"({fmt_addrs(addrs[name])}); the diff compares them as one")
    named = {name for _, name in expected}
    moved = sorted(name for name in base_addrs.keys() & cmp_addrs.keys()
                   if base_addrs[name] != cmp_addrs[name] and name not in named)
    reported_names = {name for _, name in reported}
    moved_reported = [name for name in moved if name in reported_names]
    print(f"moved only: {len(moved)} functions at another address in the comparing build, "
          f"{len(moved_reported)} of them reported")
    lines = [f"{name}: {fmt_addrs(base_addrs[name])} -> {fmt_addrs(cmp_addrs[name])}" for name in moved]
    for line in lines[:10]:
        print(f"  {line}")
    if len(moved) > 10:
        print(f"  ... and {len(moved) - 10} more" + (f", all in {moved_list}" if moved_list else ""))
    if moved_list:
        try:
            with open(moved_list, "w", encoding="utf-8") as f:
                f.writelines(line + "\n" for line in lines)
        except OSError as e:
            raise BadInput(f"{moved_list}: cannot write: {e.strerror}")
    for name in moved_reported:
        print(f"  reported although only moved: {name}")

    holds = not missed and not extra and not moved_reported
    if bench_name:
        print(f"BENCH|{bench_name}|{len(agree)} agree, {len(missed)} missed, {len(extra)} extra"
              f"|{len(expected)} from the objects|-|all agree, no move reported|{'yes' if holds else 'no'}")
    return 0 if holds else 1


def fmt_addrs(addrs):
    return ",".join(f"0x{a:x}" for a in sorted(addrs))


def read_symmap(path):
    try:
        with open(path, newline="", encoding="utf-8") as f:
            reader = csv.DictReader(f)
            if not reader.fieldnames or "long_name" not in reader.fieldnames:
                raise BadInput(f"{path}: no long_name column")
            return {row["long_name"] for row in reader}
    except OSError as e:
        raise BadInput(f"{path}: cannot read: {e.strerror}")


def check_names(truth_path, base_symmap, cmp_symmap):
    expected = read_truth(truth_path)
    base, cmp = read_symmap(base_symmap), read_symmap(cmp_symmap)
    unknown = sorted((status, name, build) for status, name in expected
                     for build, known in (("base", base), ("comparing", cmp))
                     if (status != "added" if build == "base" else status != "removed") and name not in known)
    if unknown:
        print(f"names: {len(unknown)} names of the truth are not in the program's symbol maps")
        for status, name, build in unknown:
            print(f"  {status} {name}: not in the {build} build's symbol map")
        return 1
    print(f"names: the program's symbol maps name all {len(expected)} functions of the truth as the truth does")
    return 0


def names(path):
    for name, addrs in sorted(elf_function_addresses(path).items()):
        print(f"{name}\t{fmt_addrs(addrs)}")


def main(argv):
    usage = ("usage: diff_truth.py truth BASE_OBJ_DIR CMP_OBJ_DIR\n"
             "       diff_truth.py compare TRUTH BASE_ELF CMP_ELF DIFF_CSV [BENCH_NAME [MOVED_LIST]]\n"
             "       diff_truth.py names ELF\n"
             "       diff_truth.py check-names TRUTH BASE_SYMMAP CMP_SYMMAP")
    try:
        if len(argv) == 3 and argv[0] == "truth":
            truth(argv[1], argv[2])
            return 0
        if len(argv) in (5, 6, 7) and argv[0] == "compare":
            return compare(*argv[1:])
        if len(argv) == 4 and argv[0] == "check-names":
            return check_names(*argv[1:])
        if len(argv) == 2 and argv[0] == "names":
            names(argv[1])
            return 0
    except BadInput as e:
        print(f"diff_truth.py: {e}", file=sys.stderr)
        return 2
    print(usage, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
