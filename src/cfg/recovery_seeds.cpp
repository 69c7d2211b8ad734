// Seeding: the function starts the image gives, the code pointers in its pools and data,
// the literal pools and indexed tables the code reads, and what function starts look like.
#include <algorithm>

#include "cfg/recovery_internal.h"

namespace corvalent::cfg::detail {

void Recovery::seed() {
  for (const Symbol& s : image_.symbols()) {
    if (s.is_import || (s.addr == 0 && s.size == 0)) continue;
    if (s.is_function()) func_symbols_.try_emplace(s.addr, &s);
    // Any of the names an address has (libgcc's `___Unwind_Resume` is `_Unwind_Resume`).
    if (s.is_function() && is_known_noreturn(s.name)) noreturn_addrs_.insert(s.addr);
    if (!s.name.empty() && s.name[0] != '$' && s.type != elf::STT_OBJECT) any_symbols_.try_emplace(s.addr, &s);
  }
  std::vector<uint64_t> starts;
  for (const auto& [a, s] : func_symbols_) {
    if (s->size > 0) symbol_ranges_.push_back({Region{a, a + s->size}, a});
    starts.push_back(a);
  }
  view_.set_function_starts(std::move(starts));
  std::vector<uint64_t> reach;  // the largest end of symbol_ranges_[0..i]
  for (const auto& [r, a] : symbol_ranges_) reach.push_back(std::max(reach.empty() ? 0 : reach.back(), r.end));
  // Every FDE is a function, bounded by its range, unless a function symbol says more:
  // one that starts there, or one whose range holds its start.
  for (const Region& r : image_.unwind_ranges()) {
    if (!in_regions(r.start)) continue;
    if (auto it = func_symbols_.find(r.start); it != func_symbols_.end() && it->second->size > 0) continue;
    // The furthest end of the symbols that start before it.
    auto it = std::lower_bound(symbol_ranges_.begin(), symbol_ranges_.end(), r.start,
                               [](const auto& sr, uint64_t a) { return sr.first.start < a; });
    const size_t before = static_cast<size_t>(it - symbol_ranges_.begin());
    if (before > 0 && reach[before - 1] > r.start) continue;
    unwind_ranges_.emplace(r.start, r);
  }
  for (const auto& [a, r] : unwind_ranges_) symbol_ranges_.push_back({r, a});
  std::sort(symbol_ranges_.begin(), symbol_ranges_.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  // Seeds in ascending order: symbols, FDEs, IFUNC resolvers, the entry point, PLT stubs.
  std::set<uint64_t> seeds;
  for (const auto& [a, s] : func_symbols_) {
    if (in_regions(a)) seeds.insert(a);
  }
  for (const auto& [a, r] : unwind_ranges_) seeds.insert(a);
  for (uint64_t a : image_.ifunc_resolvers()) {
    if (in_regions(a)) seeds.insert(a);
  }
  if (in_regions(image_.entry())) seeds.insert(image_.entry());
  if (image_.arch() == Architecture::ARM_CORTEXM) read_vector_table(seeds);
  for (const PltStub& p : image_.plt_stubs()) {
    if (out_.functions.contains(p.addr)) continue;
    if (p.decodable) plt_decodable_.insert(p.addr);
    if (!p.irelative) imports_.insert(p.addr);
    out_.functions.create(p.addr, p.name, image_.binary_name(), true);
    state_[p.addr].noreturn_name = is_known_noreturn(p.name);
    queue_.push_back(p.addr);
  }
  seeds_ = seeds;
  for (uint64_t a : seeds) ensure_function(a);
}

// A Cortex-M image begins with its vector table: the initial stack pointer, then the
// handlers (Thumb addresses; the reset handler is the entry point) or zeros. The table is
// data, and each handler starts a function.
void Recovery::read_vector_table(std::set<uint64_t>& seeds) {
  const Section* first = nullptr;
  for (const Section& sec : image_.sections()) {
    if (sec.filesize >= 8 && (!first || sec.addr < first->addr)) first = &sec;
  }
  if (!first) return;
  auto word = [&](size_t i) -> uint64_t {
    const uint8_t* b = first->data.data() + 4 * i;
    return b[0] | b[1] << 8 | b[2] << 16 | uint64_t{b[3]} << 24;
  };
  if (word(1) != (image_.entry() | 1) || !in_regions(image_.entry())) return;
  size_t n = 1;
  std::vector<uint64_t> handlers;
  for (; n < 16 + 480 && 4 * (n + 1) <= first->filesize; ++n) {
    const uint64_t w = word(n);
    if (w == 0) continue;
    if (!(w & 1) || !in_regions(w & ~uint64_t{1})) break;
    handlers.push_back(w & ~uint64_t{1});
  }
  if (in_regions(first->addr)) {
    lifter_.add_data(first->addr, first->addr + 4 * n);
    out_.data.push_back({first->addr, first->addr + 4 * n});
  }
  seeds.insert(handlers.begin(), handlers.end());
}

// Functions that only pointers reach (handlers, callbacks, tables of operations): the odd
// words of literal pools, of the data among the code and of the other loaded sections that
// point at code that no function holds and no symbol covers yet.
void Recovery::seed_code_pointers() {
  std::set<uint64_t> targets = code_pointers_;
  auto words = [&](uint64_t start, uint64_t end) {
    for (uint64_t a = (start + 3) & ~uint64_t{3}; a + 4 <= end; a += 4) {
      auto b = image_.bytes_at(a);
      if (b.size() < 4) return;
      const uint64_t w = b[0] | b[1] << 8 | b[2] << 16 | uint64_t{b[3]} << 24;
      if ((w & 1) && image_.exec_section_at(w & ~uint64_t{1})) targets.insert(w & ~uint64_t{1});
    }
  };
  const std::vector<Region> gaps = uncovered();
  for (const Region& gap : gaps) {
    if (auto d = data_pointers_.lower_bound(gap.start); d != data_pointers_.end() && *d < gap.end) words(*d, gap.end);
  }
  // An odd address inside that data is a byte's in it, not a function's.
  const std::map<uint64_t, uint64_t> none;
  auto in_data = [&](uint64_t t) {
    auto g = std::upper_bound(gaps.begin(), gaps.end(), t, [](uint64_t a, const Region& r) { return a < r.start; });
    return g != gaps.begin() && std::prev(g)->contains(t) && in_pointed_data(t, std::prev(g)->start, none);
  };
  for (const Section& sec : image_.sections()) {
    if (!sec.is_executable && sec.filesize > 0) words(sec.addr, sec.addr + sec.filesize);
  }
  for (uint64_t t : targets) {
    if (!in_regions(t) || out_.functions.contains(t) || symbol_owner(t) || is_covered(t) || lifter_.is_data(t) ||
        in_data(t))
      continue;
    if (!decodes_as_code(t)) continue;
    ensure_function(t);
  }
  drain(0);
}

bool Recovery::in_pointed_data(uint64_t addr, uint64_t gap_start,
                               const std::map<uint64_t, uint64_t>& covered) const {
  auto d = data_pointers_.upper_bound(addr);
  if (d != data_pointers_.begin() && *std::prev(d) >= gap_start) {
    const uint64_t data = *std::prev(d);
    auto c = covered.lower_bound(data);
    if (c == covered.end() || c->first > addr) return true;
  }
  auto t = indexed_tables_.upper_bound(addr);
  if (t == indexed_tables_.begin() || std::prev(t)->first < gap_start) return false;
  const auto [table, prologue] = *std::prev(t);
  auto c = covered.lower_bound(table);
  if (c != covered.end() && c->first <= addr) return false;
  return addr < prologue;  // up to the first prologue after the table
}

bool Recovery::pointed_at(uint64_t addr) {
  if (image_.arch() != Architecture::AARCH64) return false;
  if (!pointed_) {
    pointed_.emplace();
    for (const Section& sec : image_.sections()) {
      if (sec.is_executable || sec.filesize < 8) continue;
      for (uint64_t a = (sec.addr + 7) & ~uint64_t{7}; a + 8 <= sec.addr + sec.filesize; a += 8) {
        const std::optional<uint64_t> w = image_.read_word(a, 8);
        if (w && *w % 4 == 0 && in_regions(*w)) pointed_->push_back(*w);
      }
    }
    std::sort(pointed_->begin(), pointed_->end());
    pointed_->erase(std::unique(pointed_->begin(), pointed_->end()), pointed_->end());
  }
  return std::binary_search(pointed_->begin(), pointed_->end(), addr);
}

// A pc-relative load reads a literal-pool word: data, which no scan may take for code; so
// does a load through a register that an `adr` on the straight line before it set (GCC
// reads a pool's doubles with `adr r3, pool; ldrd r2, r3, [r3]`).
void Recovery::mark_literal(const Insn& insn, PoolBases& bases) {
  if (insn.arch == Architecture::AARCH64 || insn.operands.size() < 2) return;
  const Operand& mem = insn.operands.back();
  // By instruction id: a mnemonic inside an IT block carries its condition ("ldrhi").
  unsigned n = 0;
  switch (insn.id) {
    case ARM_INS_LDR: n = 4; break;
    case ARM_INS_LDRD: n = 8; break;
    case ARM_INS_LDRH: case ARM_INS_LDRSH: n = 2; break;
    case ARM_INS_LDRB: case ARM_INS_LDRSB: n = 1; break;
    case ARM_INS_VLDR: n = insn.reg_name(insn.operands[0].reg).starts_with("d") ? 8 : 4; break;
    default: break;
  }
  std::optional<uint64_t> pool;
  // A table that an `adr` addresses and a register indexes (clang's `adr r1, table; ldrb r0,
  // [r1, r0]`): data among the code, of an extent nothing here tells; no scan starts code
  // there.
  if (n && mem.kind == OpKind::MEM && mem.index != 0 && !insn.writeback) {
    const int b = static_cast<int>(mem.base) - ARM_REG_R0;
    const Section* sec = b >= 0 && b < 13 && bases[b] && image_.is_thumb() ? image_.exec_section_at(*bases[b]) : nullptr;
    if (sec && !indexed_tables_.count(*bases[b])) {
      // Only the section's bytes in the file can hold a prologue: past them are zeros, up to
      // a size the file's header may make as large as it likes.
      const uint64_t end = sec->addr + std::min(sec->memsize, sec->filesize);
      uint64_t limit = *bases[b] + 2;
      while (limit < end && !is_prologue(limit)) limit += 2;
      indexed_tables_.emplace(*bases[b], limit < end ? limit : ~uint64_t{0});
    }
  }
  if (n && mem.kind == OpKind::MEM && mem.index == 0 && !insn.writeback) {
    if (mem.base == ARM_REG_PC) {
      pool = ((insn.address + 4) & ~uint64_t{3}) + static_cast<uint64_t>(mem.value);
    } else if (const int b = static_cast<int>(mem.base) - ARM_REG_R0; b >= 0 && b < 13 && bases[b]) {
      pool = *bases[b] + static_cast<uint64_t>(mem.value);
    }
  }
  // What the instruction writes no longer holds an `adr`'s address; an `adr` sets one.
  const RegisterSet written = written_registers(insn);
  for (int r = 0; r < 16; ++r) {
    if (written.test(static_cast<size_t>(r))) bases[r].reset();
  }
  if (insn.id == ARM_INS_ADR && insn.operands.size() == 2 && insn.operands[0].kind == OpKind::REG &&
      insn.operands[1].kind == OpKind::IMM) {
    if (const int d = static_cast<int>(insn.operands[0].reg) - ARM_REG_R0; d >= 0 && d < 13)
      bases[d] = ((insn.address + 4) & ~uint64_t{3}) + insn.uimm(1);
  }
  if (!pool) return;
  if (insn.operands[0].kind == OpKind::REG && insn.operands[0].reg == ARM_REG_PC) return;  // a veneer
  const uint64_t at = *pool;
  if (!image_.exec_section_at(at)) return;
  lifter_.add_data(at, at + n);
  // A Thumb image's pool word that holds an address in its code: odd, a function's (the
  // Thumb bit); even, data's (a string, a table) placed among the code.
  if (insn.id == ARM_INS_LDR && image_.is_thumb()) {
    auto bytes = image_.bytes_at(at);
    if (bytes.size() < 4) return;
    const uint64_t value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint64_t{bytes[3]} << 24;
    if (!image_.exec_section_at(value & ~uint64_t{1})) return;
    (value & 1 ? code_pointers_ : data_pointers_).insert(value & ~uint64_t{1});
  }
}

// Whether the code before `addr`, over a little padding, ends a function: a return, an
// unconditional branch, a trap or a literal pool. Thumb code read backwards is ambiguous;
// a 32-bit instruction that ends at `addr` is taken before the 16-bit reading of its
// second half.
bool Recovery::follows_function_end(uint64_t addr) {
  uint64_t before = addr;
  for (int k = 0; k < 8; ++k) {
    // A section starts with a function: no-ops there begin it (`.fini`'s first `nop`).
    if (const Section* sec = image_.exec_section_at(before); sec && sec->addr == before) return k == 0;
    if (before > 0 && lifter_.is_data(before - 1)) return true;  // pools follow the code of a function
    const Insn* prev = nullptr;
    for (unsigned back : {4u, 2u}) {
      if (before < back || (lifter_.alignment() == 4 && back == 2)) continue;
      const Insn* c = lifter_.insn_at(before - back);
      if (c && c->size == back && c->end() == before) {
        prev = c;
        break;
      }
    }
    if (!prev) return false;
    if (is_padding(*prev)) {
      before = prev->address;
      continue;
    }
    const Flow& f = lifter_.flow_at(prev->address);
    return !f.conditional && (f.kind == FlowKind::RET || f.kind == FlowKind::JUMP ||
                              f.kind == FlowKind::INDIRECT_JUMP || f.kind == FlowKind::TRAP);
  }
  return false;
}

bool Recovery::is_padding(const Insn& insn) const {
  if (std::all_of(insn.raw().begin(), insn.raw().end(), [](uint8_t b) { return b == 0; })) return true;
  // ld.lld fills the gaps between Thumb functions with 0xd4d4 (a `bmi` back, which no
  // compiler puts where code only falls through).
  if (insn.arch != Architecture::AARCH64 && is_trap_fill(insn.raw())) return true;
  if (insn.mnemonic == "nop" || insn.mnemonic == "nop.w") return true;
  if (insn.arch == Architecture::AARCH64) return insn.id == ARM64_INS_UDF;
  if (insn.id == ARM_INS_UDF) return true;
  // `mov r8, r8`, the Thumb-1 nop.
  return insn.id == ARM_INS_MOV && insn.operands.size() == 2 && insn.operands[0].kind == OpKind::REG &&
         insn.operands[1].kind == OpKind::REG && insn.operands[0].reg == insn.operands[1].reg;
}

// The end of the padding (no-ops, zeros) at `addr`: `addr` itself when there is none.
uint64_t Recovery::past_padding(uint64_t addr) {
  uint64_t a = addr;
  for (int n = 0; n < 16; ++n) {
    const Insn* insn = lifter_.insn_at(a);
    if (!insn || !is_padding(*insn)) break;
    a = insn->end();
  }
  return a;
}

// Whether the straight line from `addr` reads as code up to where it leaves: a return, an
// unconditional jump, a trap or a call that never returns. Data taken for code (a pool of
// constants no load was seen to read) runs into words that decode to nothing, or out of
// the code.
bool Recovery::decodes_as_code(uint64_t addr) {
  uint64_t a = addr;
  bool padding_only = true;  // a run of no-ops or zeros is no code either
  for (int n = 0; n < 64; ++n) {
    if (!in_regions(a)) return false;
    const Insn* insn = lifter_.insn_at(a);
    if (!insn) return false;
    padding_only = padding_only && is_padding(*insn);
    const Flow& f = lifter_.flow_at(a);
    if (!f.conditional && (f.kind == FlowKind::RET || f.kind == FlowKind::JUMP ||
                           f.kind == FlowKind::INDIRECT_JUMP || f.kind == FlowKind::TRAP))
      return !padding_only;
    if (f.kind == FlowKind::CALL && out_.functions.contains(f.target) && !callee_returns(f.target)) return true;
    a = insn->end();
  }
  return !padding_only;
}

// A Thumb `push` of any registers: how a function that calls nothing still saves what it uses.
bool Recovery::saves_registers(uint64_t addr) const {
  if (image_.arch() == Architecture::AARCH64) return false;
  auto bytes = image_.bytes_at(addr);
  if (bytes.size() < 2) return false;
  return (bytes[1] & 0xfe) == 0xb4 || (bytes[1] == 0xe9 && bytes[0] == 0x2d);  // push, push.w
}

// The frame a function makes first and nothing else does: AArch64 `paciasp`, `pacibsp`,
// `stp x29, x30, [sp, #-N]!`; Thumb `push {..., lr}`.
bool Recovery::makes_frame(uint64_t addr) const {
  auto bytes = image_.bytes_at(addr);
  if (image_.arch() == Architecture::AARCH64) {
    if (bytes.size() < 4) return false;
    uint32_t w = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
    return w == 0xd503233f || w == 0xd503237f || (w & 0xffc07fff) == 0xa9807bfd;
  }
  if (bytes.size() < 2) return false;
  uint16_t h = bytes[0] | bytes[1] << 8;
  if ((h & 0xff00) == 0xb500) return true;
  return h == 0xe92d && bytes.size() >= 4 && (bytes[3] & 0x40) != 0;
}

bool Recovery::is_prologue(uint64_t addr) const {
  auto bytes = image_.bytes_at(addr);
  if (image_.arch() == Architecture::AARCH64) {
    if (bytes.size() < 4) return false;
    uint32_t w = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
    if (w == 0xd503233f || w == 0xd503237f) return true;  // paciasp, pacibsp
    if ((w & 0xffc07fff) == 0xa9807bfd) return true;      // stp x29, x30, [sp, #-N]!
    return (w & 0xffc003ff) == 0xd10003ff;                // sub sp, sp, #N
  }
  if (bytes.size() < 2) return false;
  uint16_t h = bytes[0] | bytes[1] << 8;
  if ((h & 0xff00) == 0xb500) return true;  // push {..., lr}
  if (h == 0xe92d && bytes.size() >= 4) return (bytes[3] & 0x40) != 0;  // push.w {..., lr}
  return false;
}

}  // namespace corvalent::cfg::detail
