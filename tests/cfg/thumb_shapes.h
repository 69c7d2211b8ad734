// What the Cortex-M shape fixtures (tests/fixtures/cfg_thumb_shapes) hold, read from their
// own symbols, bytes and llvm-objdump-16's listing, for the tests of the CFG engine and of
// the disassembly road: the cases of each switch dispatch and where its table lies, the
// landing pads of the Arm EHABI exception tables.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cfg/image.h"
#include "support/subprocess.h"

namespace corvalent::thumb_shapes {

inline std::string fixture(const std::string& name) { return std::string(FIXTURE_DIR "/") + name; }

struct ObjInsn {
  uint64_t addr = 0;
  std::string mnemonic;
  std::string operands;
  std::optional<uint64_t> target;  // a branch's "0x1234 <sym>" operand
  std::string target_name;         // the symbol of that operand, without an offset
  std::optional<uint64_t> literal;  // the address a pc-relative load reads ("@ 0x1234")
};

// The instructions of `llvm-objdump-16 -d` in address order; data lines are left out.
inline std::vector<ObjInsn> objdump(const std::string& elf) {
  auto r = support::run_process({"llvm-objdump-16", "-d", "--no-show-raw-insn", elf});
  if (r.exit_code != 0) throw std::runtime_error("llvm-objdump-16 failed on " + elf + ": " + r.err);
  // Data words keep their bytes even without raw instruction bytes: ".word" after them.
  const std::regex line_re(R"(^\s*([0-9a-f]+):\s+(?:[0-9a-f]{2}[ \t])*\s*(\S+)\s*(.*)$)");
  const std::regex target_re(R"((?:^|[ ,])0x([0-9a-f]+) <([^>+]+)(?:\+0x[0-9a-f]+)?>)");
  const std::regex literal_re(R"(@ 0x([0-9a-f]+))");
  std::vector<ObjInsn> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, line_re) || m[2].str().starts_with(".") || m[2].str() == "<unknown>") continue;
    ObjInsn i{std::stoull(m[1], nullptr, 16), m[2], m[3], std::nullopt, "", std::nullopt};
    std::smatch t;
    if (std::regex_search(i.operands, t, target_re)) {
      i.target = std::stoull(t[1], nullptr, 16);
      i.target_name = t[2];
    }
    if (i.operands.find("[pc") != std::string::npos && std::regex_search(i.operands, t, literal_re))
      i.literal = std::stoull(t[1], nullptr, 16);
    out.push_back(i);
  }
  return out;
}

// The instructions of [start, end).
inline std::vector<ObjInsn> within(const std::vector<ObjInsn>& insns, uint64_t start, uint64_t end) {
  std::vector<ObjInsn> out;
  for (const auto& i : insns)
    if (i.addr >= start && i.addr < end) out.push_back(i);
  return out;
}

// Function symbols by name (the first of a name); sizes as the ELF gives them.
inline std::map<std::string, cfg::Symbol> function_symbols(const cfg::Image& image) {
  std::map<std::string, cfg::Symbol> out;
  for (const auto& s : image.symbols())
    if (s.is_function() && !s.is_import) out.try_emplace(s.name, s);
  return out;
}

inline uint64_t read_le(const cfg::Image& image, uint64_t addr, unsigned size) {
  auto b = image.load(addr, size);
  uint64_t v = 0;
  for (unsigned k = size; k-- > 0;) v = (v << 8) | b[k];
  return v;
}

inline int64_t sign_extend(uint64_t v, unsigned bits) {
  const uint64_t m = uint64_t{1} << (bits - 1);
  return static_cast<int64_t>((v ^ m) - m);
}

// An immediate operand as objdump writes it ("#0xb", "#12", "#-0x4").
inline int64_t immediate(const std::string& text) {
  auto hash = text.rfind('#');
  if (hash == std::string::npos) throw std::runtime_error("no immediate in " + text);
  return std::stoll(text.substr(hash + 1), nullptr, 0);
}

// A switch dispatch: the instruction that leaves for the cases, the cases' addresses (in
// table order, repeats kept) and the table's bytes.
struct Dispatch {
  uint64_t site = 0;
  std::vector<uint64_t> targets;
  cfg::Region table;
};

// The number of entries the last `cmp rI, #K` before `site` lets through (K + 1).
inline uint64_t entries_of_bound(const std::vector<ObjInsn>& code, uint64_t site) {
  std::optional<uint64_t> n;
  for (const auto& i : code)
    if (i.addr < site && i.mnemonic.starts_with("cmp") && i.operands.find('#') != std::string::npos)
      n = static_cast<uint64_t>(immediate(i.operands)) + 1;
  if (!n) throw std::runtime_error("no bound before the dispatch");
  return *n;
}

// Armv6-M `bl __gnu_thumb1_case_{uqi,sqi,uhi,shi,si}` in `f`: the table follows the bl
// (word-aligned for si); entries count halfwords from the bl's end (qi, hi) or bytes from
// the table's start (si).
inline Dispatch thumb1_case_dispatch(const cfg::Image& image, const std::vector<ObjInsn>& insns,
                                     const cfg::Symbol& f) {
  const auto code = within(insns, f.addr, f.addr + f.size);
  for (const auto& i : code) {
    if (i.mnemonic != "bl" || !i.target_name.starts_with("__gnu_thumb1_case_")) continue;
    const std::string kind = i.target_name.substr(std::string("__gnu_thumb1_case_").size());
    const uint64_t n = entries_of_bound(code, i.addr), lr = i.addr + 4;
    Dispatch d{i.addr, {}, {}};
    if (kind == "si") {
      const uint64_t base = (lr + 3) & ~uint64_t{3};
      for (uint64_t k = 0; k < n; ++k) d.targets.push_back(base + sign_extend(read_le(image, base + 4 * k, 4), 32));
      d.table = {base, base + 4 * n};
      return d;
    }
    const unsigned size = kind.ends_with("qi") ? 1 : 2;
    const bool is_signed = kind[0] == 's';
    for (uint64_t k = 0; k < n; ++k) {
      uint64_t e = read_le(image, lr + size * k, size);
      const int64_t halfwords = is_signed ? sign_extend(e, 8 * size) : static_cast<int64_t>(e);
      d.targets.push_back(lr + 2 * halfwords);
    }
    d.table = {lr, lr + size * n};
    return d;
  }
  throw std::runtime_error("no __gnu_thumb1_case_ call in " + f.name);
}

// Armv6-M at -O2: `ldr rT, =table; lsls rI, rI, #2; ldr rT, [rT, rI]; mov pc, rT` with a
// table of addresses (Thumb bit set).
inline Dispatch mov_pc_dispatch(const cfg::Image& image, const std::vector<ObjInsn>& insns, const cfg::Symbol& f) {
  const auto code = within(insns, f.addr, f.addr + f.size);
  std::optional<uint64_t> table;
  for (const auto& i : code) {
    if (i.mnemonic == "ldr" && i.literal) table = read_le(image, *i.literal, 4);
    if (i.mnemonic != "mov" || !i.operands.starts_with("pc,") || !table) continue;
    const uint64_t n = entries_of_bound(code, i.addr);
    Dispatch d{i.addr, {}, {*table, *table + 4 * n}};
    for (uint64_t k = 0; k < n; ++k) d.targets.push_back(read_le(image, *table + 4 * k, 4) & ~uint64_t{1});
    return d;
  }
  throw std::runtime_error("no mov pc dispatch in " + f.name);
}

// Thumb-2 `tbb`/`tbh` of `cases` entries: the table follows the instruction (`[pc, ...]`)
// or lies where an `adr` before it points (`[rB, ...]`); either way the entries count
// halfwords from the instruction's address plus 4.
inline Dispatch table_branch_dispatch(const cfg::Image& image, const std::vector<ObjInsn>& insns,
                                      const cfg::Symbol& f, uint64_t cases) {
  const auto code = within(insns, f.addr, f.addr + f.size);
  std::optional<uint64_t> adr;
  for (const auto& i : code) {
    if (i.mnemonic.starts_with("adr")) adr = ((i.addr + 4) & ~uint64_t{3}) + immediate(i.operands);
    if (i.mnemonic != "tbb" && i.mnemonic != "tbh") continue;
    const unsigned size = i.mnemonic == "tbb" ? 1 : 2;
    const bool from_pc = i.operands.starts_with("[pc");
    if (!from_pc && !adr) throw std::runtime_error("no adr before the table branch in " + f.name);
    const uint64_t base = from_pc ? i.addr + 4 : *adr;
    Dispatch d{i.addr, {}, {base, base + size * cases}};
    for (uint64_t k = 0; k < cases; ++k) d.targets.push_back(i.addr + 4 + 2 * read_le(image, base + size * k, size));
    return d;
  }
  throw std::runtime_error("no table branch in " + f.name);
}

// Armv6-M `add pc, rI` through a table of halfwords or bytes (clang's switches for
// Cortex-M0): the table lies where an `adr` before it points, or, after `add rI, pc`, at that
// add's address plus 4 plus the displacement of the load that reads it; each entry counts
// halfwords from the jump's address plus 4.
inline Dispatch add_pc_dispatch(const cfg::Image& image, const std::vector<ObjInsn>& insns, const cfg::Symbol& f,
                                uint64_t cases) {
  const auto code = within(insns, f.addr, f.addr + f.size);
  std::optional<uint64_t> base, add_pc;
  unsigned size = 0;
  for (const auto& i : code) {
    if (i.mnemonic == "adr") base = ((i.addr + 4) & ~uint64_t{3}) + immediate(i.operands);
    if (i.mnemonic == "add" && i.operands.ends_with(", pc")) add_pc = i.addr + 4;
    if (i.mnemonic == "ldrh" || i.mnemonic == "ldrb") {
      size = i.mnemonic == "ldrh" ? 2 : 1;
      if (add_pc && i.operands.find('#') != std::string::npos) base = *add_pc + immediate(i.operands);
    }
    if (i.mnemonic != "add" || !i.operands.starts_with("pc, r")) continue;
    if (!base || !size) throw std::runtime_error("no table before the jump in " + f.name);
    Dispatch d{i.addr, {}, {*base, *base + size * cases}};
    for (uint64_t k = 0; k < cases; ++k) d.targets.push_back(i.addr + 4 + 2 * read_le(image, *base + size * k, size));
    return d;
  }
  throw std::runtime_error("no add pc in " + f.name);
}

// `adr rB, table; ldr.w pc, [rB, rI, lsl #2]` with a table of addresses (Thumb bit set),
// bounded by the last compare before it.
inline Dispatch load_pc_dispatch(const cfg::Image& image, const std::vector<ObjInsn>& insns, const cfg::Symbol& f) {
  const auto code = within(insns, f.addr, f.addr + f.size);
  std::optional<uint64_t> adr;
  for (const auto& i : code) {
    if (i.mnemonic.starts_with("adr")) adr = ((i.addr + 4) & ~uint64_t{3}) + immediate(i.operands);
    if (!i.mnemonic.starts_with("ldr") || !i.operands.starts_with("pc, [r") || !adr) continue;
    const uint64_t n = entries_of_bound(code, i.addr);
    Dispatch d{i.addr, {}, {*adr, *adr + 4 * n}};
    for (uint64_t k = 0; k < n; ++k) d.targets.push_back(read_le(image, *adr + 4 * k, 4) & ~uint64_t{1});
    return d;
  }
  throw std::runtime_error("no ldr pc table in " + f.name);
}

inline const cfg::Section* section_named(const cfg::Image& image, const std::string& name) {
  for (const auto& s : image.sections())
    if (s.name == name) return &s;
  return nullptr;
}

// The landing pads that the Arm EHABI tables give: for each .ARM.exidx entry whose
// .ARM.extab entry has a personality routine of the generic model (GCC's
// __gxx_personality_v0), the call-site table of the LSDA after its unwind opcodes.
// Landing pad → the function start of its exidx entry.
inline std::map<uint64_t, uint64_t> landing_pads(const cfg::Image& image) {
  const cfg::Section* exidx = section_named(image, ".ARM.exidx");
  if (!exidx) throw std::runtime_error("no .ARM.exidx");
  auto prel31 = [&](uint64_t at) { return at + sign_extend(read_le(image, at, 4) & 0x7fffffff, 31); };
  std::map<uint64_t, uint64_t> pads;
  for (uint64_t e = exidx->addr; e + 8 <= exidx->end(); e += 8) {
    const uint64_t fn = prel31(e) & ~uint64_t{1};
    const uint64_t word = read_le(image, e + 4, 4);
    if (word == 1 || (word & 0x80000000u)) continue;  // cannot unwind, or inline opcodes
    const uint64_t extab = prel31(e + 4);
    if (read_le(image, extab, 4) & 0x80000000u) continue;  // compact model: no LSDA
    const uint64_t more_words = read_le(image, extab + 4, 4) >> 24;
    uint64_t p = extab + 8 + 4 * more_words;  // the LSDA
    auto u8 = [&]() { return read_le(image, p++, 1); };
    auto uleb = [&]() {
      uint64_t v = 0;
      for (unsigned shift = 0;; shift += 7) {
        const uint64_t b = u8();
        v |= (b & 0x7f) << shift;
        if (!(b & 0x80)) return v;
      }
    };
    if (u8() != 0xff) throw std::runtime_error("an LSDA with a landing-pad base");
    if (u8() != 0xff) uleb();  // the type table's offset
    const uint64_t encoding = u8();
    if (encoding != 0x01) throw std::runtime_error("an LSDA call-site encoding other than uleb128");
    const uint64_t length = uleb(), end = p + length;
    while (p < end) {
      uleb();  // start
      uleb();  // length
      const uint64_t pad = uleb();
      uleb();  // action
      if (pad) pads.emplace(fn + pad, fn);
    }
  }
  return pads;
}

}  // namespace corvalent::thumb_shapes
