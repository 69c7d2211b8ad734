#include "disasm/elf_disassembler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>
#include <unordered_set>

#include "core/constants.h"
#include "disasm/disasm_logger.h"
#include "disasm/elf_instruction.h"
#include "symbols/symbol_manager.h"
#include "support/errors.h"
#include "support/pyformat.h"
#include "support/text.h"

namespace corvalent {

std::vector<SymbolTableEntry> symbol_table_entries(const ElfFileInfo& info) {
  std::vector<SymbolTableEntry> out;
  const auto& sections = info.elf()->sections();
  auto list = SymbolManager::read_elf_symbols(*info.elf(), info.is_relocatable());
  out.reserve(list.order.size());
  for (const SymbolEntry* e : list.order) {
    // A symbol of no section, or of one this file lacks (a table restored from a debug
    // twin keeps the indexes of sections it dropped), marks no code.
    const bool code = e->section && *e->section > 0 && *e->section < sections.size() && sections[*e->section].is_exec();
    out.push_back({e->name, e->type, SymbolManager::get_effective_addr(*e, info), e->st_size, code});
  }
  return out;
}

namespace ElfDisassembler {

bool Asm::operator==(const Asm& o) const {
  return jump_tables == o.jump_tables &&
         std::equal(instructions.begin(), instructions.end(), o.instructions.begin(), o.instructions.end(),
                    [](const InsnPtr& a, const InsnPtr& b) { return a == b || (a && b && *a == *b); });
}

namespace {

using pyformat::hex;

const ExecSection* find_exec_section(const ElfFileInfo& info, uint64_t addr) {
  return info.exec_section_at(addr);
}

// The part of [addr, addr + size) that lies in the bytes of `sec`, addr's executable section.
uint64_t size_within_section(const ExecSection* sec, uint64_t addr, uint64_t size) {
  if (!sec) return 0;
  const uint64_t left = addr - sec->begin < sec->bytes.size() ? sec->bytes.size() - (addr - sec->begin) : 0;
  return std::min(size, left);
}

// The bytes each symbol is decoded over: from its start for its size, clipped at the start
// of the next sized symbol. Symbols whose claims overlap (an entry point inside another
// function, sizes that run to the end of the section by mistake or on purpose) would
// otherwise have their shared bytes decoded once per claim: work and memory that grow with
// symbols times bytes. As in the CFG engine, each byte belongs to the latest symbol that
// starts at or before it; aliases (one start) share their bytes.
class DecodeExtents {
 public:
  template <class Sizes>
  explicit DecodeExtents(const Sizes& sizes_by_addr) {
    for (const auto& [addr, size] : sizes_by_addr)
      if (size_of(size) != 0) starts_.push_back(addr);
    std::sort(starts_.begin(), starts_.end());
    starts_.erase(std::unique(starts_.begin(), starts_.end()), starts_.end());
  }
  uint64_t clip(uint64_t addr, uint64_t size) const {
    auto next = std::upper_bound(starts_.begin(), starts_.end(), addr);
    return next == starts_.end() ? size : std::min(size, *next - addr);
  }

 private:
  static uint64_t size_of(uint64_t size) { return size; }
  static uint64_t size_of(const DisasmSymbol& symbol) { return symbol.size; }
  std::vector<uint64_t> starts_;
};

Decoder make_decoder(const ElfFileInfo& info) {
  Architecture a = info.architecture();
  cs_arch arch = info.cs_arch() ? static_cast<cs_arch>(*info.cs_arch()) : default_cs_arch(a);
  cs_mode mode = info.cs_mode() ? static_cast<cs_mode>(*info.cs_mode()) : default_cs_mode(a);
  return Decoder(a, arch, mode, a == Architecture::ARM_CORTEXM);
}

uint64_t read_le(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  return v;
}

// The operand text of a data word: its non-zero bytes ("0x1f"), lowest address first.
std::string word_text(std::span<const uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    if (c == 0) continue;
    if (!s.empty()) s += ", ";
    s += '0';
    s += 'x';
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// A Cortex-M table jump found in a code stretch: where its table lies and where it goes.
struct TableJump {
  uint64_t start = 0;
  uint64_t end = 0;
  std::vector<uint64_t> targets;
};

// One code range's disassembly into an Asm record.
class ChunkWriter {
 public:
  // `expected`: about how many records the range gives.
  ChunkWriter(uint64_t sec_beg, std::span<const uint8_t> sec_data, const Decoder& css,
              Architecture arch, const StringMap& strings, std::ostream* asm_file,
              bool include_unknown, logging::Logger& logger, size_t expected)
      : sec_beg_(sec_beg), sec_data_(sec_data), css_(css), arch_(arch), strings_(strings),
        asm_file_(asm_file), include_unknown_(include_unknown), logger_(logger),
        records_(expected) {
    result_.instructions.reserve(expected);
  }

  // The range's record, handed over once the range is written.
  Asm take() { return std::move(result_); }

  std::span<const uint8_t> bytes(uint64_t beg, uint64_t end) const {
    if (end <= beg || beg < sec_beg_) return {};
    uint64_t off = beg - sec_beg_;
    if (off >= sec_data_.size()) return {};
    uint64_t len = std::min<uint64_t>(end - beg, sec_data_.size() - off);
    return sec_data_.subspan(off, len);
  }

  // Data words for [beg, end); their values go to the table of `callee` when it is set.
  // The words stop where the section's bytes end, whatever the symbols claim.
  void data_words(uint64_t beg, uint64_t end, std::optional<uint64_t> callee) {
    for (uint64_t a = beg; a < end; a += DATA_SEQ_INSN_SIZE) {
      uint64_t len = std::min<uint64_t>(DATA_SEQ_INSN_SIZE, end - a);
      auto b = bytes(a, a + len);
      if (b.empty()) break;
      len = b.size();
      uint64_t value = read_le(b);
      if (callee) result_.jump_tables[*callee].push_back(utility::normalize_addr(value, arch_));
      Insn w = Insn::data_word(a, b, word_text(b), arch_);
      w.size = static_cast<uint16_t>(len);
      if (asm_file_) {
        auto it = strings_.find(value);
        *asm_file_ << fmt::format("{:>8x}:  .byte {} # {} \n", a, w.op_str,
                                  it == strings_.end() ? std::string() : it->second);
      }
      result_.instructions.push_back(records_.add(std::move(w)));
    }
  }

  // The instructions after a `mov pc` jump that are no alignment: one warning per jump,
  // naming the first and how many there are.
  struct Misaligned {
    size_t count = 0;
    std::string first;
  } misaligned;
  void report_misaligned(std::optional<uint64_t> callee) {
    if (callee && misaligned.count)
      LOG_WARNING(logger_,
                  "No alignment instruction found after jump table callee at address: {}. Found instruction: {}{}",
                  hex(*callee), misaligned.first,
                  misaligned.count > 1 ? fmt::format(" ({} instructions that are no alignment)", misaligned.count) : "");
    misaligned = {};
  }

  // The code stretch [beg, end); gives back the last `mov pc` of the stretch.
  std::optional<uint64_t> code(uint64_t beg, uint64_t end) {
    std::optional<uint64_t> callee;
    bool check_alignment = false;
    misaligned = {};
    size_t first = result_.instructions.size();
    uint64_t pos = beg;
    std::optional<TableJump> pending;
    while (true) {
      if (pending && pos >= pending->start) {
        uint64_t stop = std::min(pending->end, end);
        LOG_DEBUG(logger_, "tbl: {} - {}", hex(pending->start), hex(stop));
        data_words(pending->start, stop, std::nullopt);
        pos = std::max(pos, stop);
        pending.reset();
        continue;
      }
      uint64_t stop = pending ? pending->start : end;
      if (pos >= stop) break;
      auto code_bytes = bytes(pos, stop);
      if (code_bytes.empty()) break;
      uint64_t reached = pos;
      bool cut = false;
      auto& out = result_.instructions;
      const uint8_t* p = code_bytes.data();
      size_t left = code_bytes.size();
      uint64_t addr = pos;
      while (left > 0) {
        Insn& decoded = records_.open();
        if (!css_.next(p, left, addr, decoded)) {
          records_.drop();
          break;
        }
        reached = decoded.end();
        if (asm_file_) {
          *asm_file_ << fmt::format("{:>8x}:  {} {}\n", decoded.address, decoded.mnemonic.view(), decoded.op_str);
        }
        if (check_alignment && !ElfInstruction::is_nop(decoded, arch_)) {
          if (!misaligned.count++)
            misaligned.first = fmt::format("{}: {} {}", hex(decoded.address), decoded.mnemonic.view(), decoded.op_str);
        }
        if (ElfInstruction::is_invalid(decoded) && !include_unknown_) {
          records_.drop();
          continue;
        }
        out.push_back(records_.keep());
        const Insn& insn = *out.back();
        if (arch_ != Architecture::ARM_CORTEXM && arch_ != Architecture::ARM) continue;
        if (arch_ == Architecture::ARM_CORTEXM && insn.mnemonic == "mov" &&
            ElfInstruction::writes_reg(insn, "pc")) {
          if (callee) {
            LOG_WARNING(logger_,
                        "Address has already been associated as jump table callee: {}. Overwriting.",
                        hex(*callee));
          }
          report_misaligned(callee);
          callee = insn.address;
          check_alignment = true;
        }
        if (pending) continue;
        auto table = table_jump(insn, first, out.size() - 1);
        if (!table) continue;
        result_.jump_tables[insn.address] = table->targets;
        // A table inside this stretch is cut out as data; one at or after its end lies in
        // the data sequence that follows.
        if (table->start >= insn.end() && table->start < end) {
          pending = std::move(table);
          cut = true;
          break;
        }
      }
      if (cut) {
        pos = reached;
        continue;
      }
      // Without skip-data the disassembler stops at undecodable bytes: the rest of the
      // stretch yields nothing, up to a table already known to be data.
      if (reached < stop && !pending) break;
      pos = pending ? pending->start : stop;
      if (!pending) break;
    }
    report_misaligned(callee);
    return callee;
  }

 private:
  Asm result_;
  // The bound of a table indexed by `index_reg`: the `cmp index_reg, #K` before the jump
  // with a `bhi` (K + 1 entries) or `bhs`/`bcs` (K entries) between them.
  std::optional<uint64_t> table_bound(std::string_view index_reg, size_t first, size_t jump) const {
    const auto& v = result_.instructions;
    std::optional<int> branch_cc;
    // An A32 table load guarded by its own condition (`ldrls pc, ...`) needs no branch.
    const Insn& j = *v[jump];
    if (j.has_cc && j.cc == ARM_CC_LS) branch_cc = ARM_CC_HI;
    if (j.has_cc && j.cc == ARM_CC_LO) branch_cc = ARM_CC_HS;
    size_t lowest = jump > first + 8 ? jump - 8 : first;
    for (size_t k = jump; k-- > lowest;) {
      const Insn& i = *v[k];
      if (i.is_data()) break;
      if (!branch_cc && i.in_group(CS_GRP_JUMP) && i.has_cc &&
          (i.cc == ARM_CC_HI || i.cc == ARM_CC_HS)) {
        branch_cc = i.cc;
        continue;
      }
      if (i.mnemonic.starts_with("cmp") && i.operands.size() == 2 &&
          i.operands[0].kind == OpKind::REG && i.operands[1].kind == OpKind::IMM &&
          i.reg_name(i.operands[0].reg) == index_reg) {
        if (!branch_cc) return std::nullopt;
        int64_t k_imm = i.operands[1].value;
        int64_t n = *branch_cc == ARM_CC_HI ? k_imm + 1 : k_imm;
        if (n <= 0 || n > 4096) return std::nullopt;
        return static_cast<uint64_t>(n);
      }
      // The index must not change between the compare and the jump.
      if (ElfInstruction::writes_reg(i, index_reg)) return std::nullopt;
    }
    return std::nullopt;
  }

  // The address a register holds from a pc-relative `adr` shortly before the jump.
  std::optional<uint64_t> adr_value(std::string_view reg, size_t first, size_t jump) const {
    const auto& v = result_.instructions;
    size_t lowest = jump > first + 8 ? jump - 8 : first;
    for (size_t k = jump; k-- > lowest;) {
      const Insn& i = *v[k];
      if (!ElfInstruction::writes_reg(i, reg)) continue;
      uint64_t pc = (i.address & ~uint64_t{3}) + 4;
      const auto& m = i.mnemonic;
      if ((m == "adr" || m == "adr.w") && i.operands.size() == 2 &&
          i.operands[1].kind == OpKind::IMM)
        return pc + i.operands[1].value;
      if ((m == "addw" || m == "subw") && i.operands.size() == 3 &&
          i.operands[1].kind == OpKind::REG && i.reg_name(i.operands[1].reg) == "pc" &&
          i.operands[2].kind == OpKind::IMM)
        return m == "addw" ? pc + i.operands[2].value : pc - i.operands[2].value;
      return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<TableJump> table_jump(const Insn& insn, size_t first, size_t jump) const {
    const auto& m = insn.mnemonic;
    bool tbb = m == "tbb", tbh = m == "tbh";
    bool ldr = m.starts_with("ldr") && ElfInstruction::writes_reg(insn, "pc") &&
               ElfInstruction::get_mnemonic_stem(insn) == std::optional<std::string>("ldr");
    if (!tbb && !tbh && !ldr) return std::nullopt;
    if (arch_ == Architecture::ARM && !ldr) return std::nullopt;
    const Operand* mem = nullptr;
    for (const auto& op : insn.operands) {
      if (op.kind == OpKind::MEM) mem = &op;
    }
    if (!mem || mem->index == 0) return std::nullopt;
    std::string_view base = insn.reg_name(mem->base);
    std::string_view index = insn.reg_name(mem->index);
    auto n = table_bound(index, first, jump);
    if (!n) return std::nullopt;
    TableJump t;
    if (tbb || tbh) {
      if (base != "pc") return std::nullopt;
      uint64_t esize = tbb ? 1 : 2;
      t.start = insn.address + 4;
      uint64_t len = *n * esize;
      auto b = bytes(t.start, t.start + len);
      if (b.size() != len) return std::nullopt;
      for (uint64_t k = 0; k < *n; ++k) {
        uint64_t entry = tbb ? b[k] : (b[2 * k] | (uint64_t{b[2 * k + 1]} << 8));
        t.targets.push_back(t.start + 2 * entry);
      }
      t.end = t.start + ((len + 1) & ~uint64_t{1});
      return t;
    }
    if (mem->shift_value != 2 || mem->value != 0) return std::nullopt;
    std::optional<uint64_t> start;
    if (base == "pc") {
      // pc reads as the instruction's address plus 8 in A32, plus 4 (word-aligned) in Thumb.
      start = arch_ == Architecture::ARM ? insn.address + 8 : (insn.address & ~uint64_t{3}) + 4;
    } else {
      start = adr_value(base, first, jump);
    }
    if (!start) return std::nullopt;
    t.start = *start;
    uint64_t len = *n * 4;
    auto b = bytes(t.start, t.start + len);
    if (b.size() != len) return std::nullopt;
    for (uint64_t k = 0; k < *n; ++k) {
      t.targets.push_back(utility::normalize_addr(read_le(b.subspan(4 * k, 4)), arch_));
    }
    t.end = t.start + len;
    return t;
  }

  uint64_t sec_beg_;
  std::span<const uint8_t> sec_data_;
  const Decoder& css_;
  Architecture arch_;
  const StringMap& strings_;
  std::ostream* asm_file_;
  bool include_unknown_;
  logging::Logger& logger_;
  InsnBlocks records_;
};

}  // namespace

std::vector<DataSequences> merge_overlapping(std::vector<DataSequences> seqs) {
  std::stable_sort(seqs.begin(), seqs.end(),
                   [](const DataSequences& a, const DataSequences& b) { return a.beg < b.beg; });
  std::vector<DataSequences> out;
  for (const auto& s : seqs) {
    if (!out.empty() && s.beg < out.back().end) {
      out.back().end = std::max(out.back().end, s.end);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

std::vector<DataSequences> marked_data_sequences(const ElfFileInfo& info,
                                                 const DisasmSymbolMap& relevant_symbols,
                                                 logging::Logger& logger,
                                                 const std::vector<SymbolTableEntry>* entries) {
  if (info.architecture() != Architecture::ARM_CORTEXM) return {};
  LOG_INFO(logger, "searching for data sequence markers (e.g. $d/$t symbols)");
  std::vector<SymbolTableEntry> own;
  if (!entries) {
    own = symbol_table_entries(info);
    entries = &own;
  }
  const std::string_view data_prefix = to_string(ArmMarkers::DATA);
  const std::string_view code_prefix = to_string(ArmMarkers::ARM_THUMB_CODE);
  std::map<uint64_t, bool> markers;
  for (const auto& e : *entries) {
    if (e.type != elf::STT_NOTYPE) continue;
    // A mapping symbol describes the section it is defined in. Those of sections without
    // code (the frame tables of assembler sources carry "$d" at section offsets, which in a
    // linked image read as low code addresses) mark nothing in the code.
    if (!e.in_code_section) continue;
    bool is_data = e.name.starts_with(data_prefix);
    if (!is_data && !e.name.starts_with(code_prefix)) continue;
    markers[e.addr] = is_data;
  }
  if (markers.empty() || relevant_symbols.empty()) return {};

  // A function's extent ends with its section's bytes; a size that runs past them would
  // open data sequences over bytes that do not exist.
  // Nor does it reach into the next symbol's bytes: those belong to that symbol.
  const DecodeExtents extents(relevant_symbols);
  std::vector<std::pair<uint64_t, uint64_t>> syms;
  syms.reserve(relevant_symbols.size());
  for (const auto& [addr, sym] : relevant_symbols)
    syms.emplace_back(addr, extents.clip(addr, size_within_section(find_exec_section(info, addr), addr, sym.size)));
  std::sort(syms.begin(), syms.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  auto find_sym = [&](uint64_t addr) -> std::optional<std::pair<uint64_t, uint64_t>> {
    auto it = std::upper_bound(syms.begin(), syms.end(), addr,
                               [](uint64_t a, const auto& s) { return a < s.first; });
    if (it == syms.begin()) return std::nullopt;
    --it;
    if (it->first <= addr && addr < it->first + it->second) return *it;
    return std::nullopt;
  };

  std::vector<DataSequences> out;
  std::optional<DataSequenceBegin> open;
  auto close_at_parent_end = [&] {
    out.push_back({open->addr, open->parent_addr + open->parent_size, true});
    open.reset();
  };
  for (const auto& [addr, is_data] : markers) {
    auto sym = find_sym(addr);
    if (!sym) continue;
    if (is_data) {
      if (open && open->parent_addr == sym->first) continue;
      if (open) close_at_parent_end();
      open = DataSequenceBegin{addr, sym->first, sym->second};
    } else if (open) {
      bool inside = open->parent_addr <= addr && addr < open->parent_addr + open->parent_size;
      out.push_back({open->addr, inside ? addr : open->parent_addr + open->parent_size, true});
      open.reset();
    }
  }
  if (open) close_at_parent_end();
  // Nested or overlapping symbols can give overlapping stretches: merged, so no word is
  // emitted twice.
  return merge_overlapping(std::move(out));
}

std::vector<DataSequences> detect_data_sequences(const ElfFileInfo& info, const Decoder& css,
                                                 const DisasmSymbolMap& relevant_symbols,
                                                 logging::Logger& logger,
                                                 const std::vector<SymbolTableEntry>* entries,
                                                 std::stop_token stop) {
  if (info.architecture() != Architecture::ARM_CORTEXM) return {};
  LOG_INFO(logger, "attempting to detect data sequences (literal pools) through disassembly analysis");
  const uint64_t insn_len = 4;
  tsl::ordered_map<uint64_t, uint64_t> symbols;
  if (!relevant_symbols.empty()) {
    for (const auto& [addr, sym] : relevant_symbols) symbols[addr] = sym.size;
  } else {
    std::vector<SymbolTableEntry> own;
    if (!entries) {
      own = symbol_table_entries(info);
      entries = &own;
    }
    for (const auto& e : *entries) symbols[e.addr] = e.size;
  }
  tsl::ordered_map<uint64_t, uint64_t> pc_data_refs;
  const DecodeExtents extents(symbols);
  for (const auto& [sym_addr, sym_size] : symbols) {
    throw_if_stopped(stop);
    const ExecSection* sec = find_exec_section(info, sym_addr);
    if (!sec) continue;
    uint64_t off = sym_addr - sec->begin;
    if (off >= sec->bytes.size()) continue;
    uint64_t len = std::min<uint64_t>(extents.clip(sym_addr, sym_size), sec->bytes.size() - off);
    if (len == 0) continue;
    std::span<const uint8_t> code(sec->bytes.data() + off, len);
    css.decode_each(code, sym_addr, [&](Insn&& insn) {
      if (ElfInstruction::is_invalid(insn)) return true;
      auto ii = ElfInstruction::parse_memory_access(insn, InsnType::LOAD, false);
      if (!ii || ii->base != std::optional<std::string>("pc")) return true;
      uint64_t pc = (insn.address & ~uint64_t{3}) + insn_len;
      uint64_t data_addr = pc + static_cast<uint64_t>(ii->disp);
      if (symbols.count(data_addr) || pc_data_refs.count(insn.address)) return true;
      pc_data_refs[insn.address] = data_addr;
      return true;
    });
  }
  // A "load" that lies in a word some other load reads is pool data decoded as code.
  std::vector<uint64_t> invalid;
  for (const auto& [load, word] : pc_data_refs) {
    if (pc_data_refs.count(word)) invalid.push_back(word);
  }
  for (uint64_t a : invalid) pc_data_refs.erase(a);
  std::vector<uint64_t> data_addrs;
  data_addrs.reserve(pc_data_refs.size());
  for (const auto& [load, word] : pc_data_refs) data_addrs.push_back(word);
  std::sort(data_addrs.begin(), data_addrs.end());
  std::vector<DataSequences> out;
  if (data_addrs.empty()) return out;
  uint64_t beg = data_addrs[0], end = beg + 4;
  for (size_t i = 1; i < data_addrs.size(); ++i) {
    uint64_t a = data_addrs[i];
    if (a <= end) {
      end = std::max(end, a + 4);
    } else {
      out.push_back({beg, end, false});
      beg = a;
      end = a + 4;
    }
  }
  out.push_back({beg, end, false});
  return out;
}

void compare_data_sequences(const std::vector<DataSequences>& marked,
                            const std::vector<DataSequences>& detected, logging::Logger& logger) {
  auto to_str = [](const DataSequences& d) { return "[" + hex(d.beg) + " - " + hex(d.end) + "]"; };
  auto overlap = [](const DataSequences& a, const DataSequences& b) {
    return a.end > b.beg && b.end > a.beg;
  };
  auto match = [](const DataSequences& a, const DataSequences& b) {
    return a.beg == b.beg && a.end == b.end;
  };
  std::vector<DataSequences> matching, overlapping, only_marked, only_detected;
  for (const auto& m : marked) {
    bool any = false, same = false;
    for (const auto& d : detected) {
      if (overlap(m, d)) {
        any = true;
        if (match(m, d)) same = true;
      }
    }
    (!any ? only_marked : same ? matching : overlapping).push_back(m);
  }
  for (const auto& d : detected) {
    bool any = std::any_of(marked.begin(), marked.end(), [&](const auto& m) { return overlap(m, d); });
    if (!any) only_detected.push_back(d);
  }
  auto dump = [&](const char* heading, const std::vector<DataSequences>& list) {
    if (list.empty()) return;
    LOG_DEBUG(logger, "{}", heading);
    for (const auto& d : list) LOG_DEBUG(logger, "- {}", to_str(d));
  };
  dump("Matching data sequences:", matching);
  dump("Overlapping data sequences:", overlapping);
  dump("Only in marked data sequences:", only_marked);
  dump("Only in detected data sequences:", only_detected);
}

std::optional<Asm> disassemble_chunk(uint64_t dis_beg, uint64_t dis_end, uint64_t sec_beg,
                                     std::span<const uint8_t> sec_data, const Decoder& css,
                                     Architecture architecture, const StringMap& strings,
                                     std::span<const DataSequences> data_seqs,
                                     std::ostream* asm_file, bool include_unknown,
                                     logging::Logger& logger) {
  if (dis_beg >= dis_end || sec_data.empty() || dis_beg < sec_beg) {
    LOG_WARNING(logger, "Incorrect arguments provided; disassembly interrupted.");
    return std::nullopt;
  }
  std::vector<DataSequences> selected;
  for (const auto& ds : data_seqs) {
    if (dis_beg <= ds.beg && ds.beg < dis_end) selected.push_back(ds);
  }
  // Overlapping sequences are merged so that no word is emitted twice and the
  // instructions stay in address order.
  selected = merge_overlapping(std::move(selected));
  for (const auto& ds : selected) {
    LOG_INFO(logger, "   data seq | beg: {} end: {}", hex(ds.beg), hex(ds.end));
  }
  // Room for the instructions of the bytes the range can reach, so that decoding does not
  // reallocate: Thumb and TriCore have 2-byte instructions, Arm and AArch64 4-byte ones (a
  // ragged end gives one more).
  uint64_t reach = std::min<uint64_t>(dis_end, sec_beg + sec_data.size());
  uint64_t per = (architecture == Architecture::ARM || architecture == Architecture::AARCH64) ? 4
                 : architecture == Architecture::X86 ? 3 : 2;
  size_t expected = reach > dis_beg ? (reach - dis_beg + per - 1) / per : 0;
  ChunkWriter w(sec_beg, sec_data, css, architecture, strings, asm_file, include_unknown, logger,
                expected);
  uint64_t last_addr = dis_beg;
  for (const auto& ds : selected) {
    std::optional<uint64_t> callee;
    if (last_addr < ds.beg) {
      LOG_DEBUG(logger, "asm: {} - {}", hex(last_addr), hex(ds.beg));
      callee = w.code(last_addr, ds.beg);
    }
    LOG_DEBUG(logger, "dsq: {} - {}", hex(ds.beg), hex(ds.end));
    w.data_words(ds.beg, ds.end, callee);
    last_addr = ds.end;
  }
  if (last_addr != dis_end) {
    LOG_DEBUG(logger, "asm: {} - {}", hex(last_addr), hex(dis_end));
    if (last_addr < dis_end) w.code(last_addr, dis_end);
  }
  return w.take();
}

namespace {

// The listing is written in address order, one function after the other with an empty
// line between them, while the symbols are decoded in the order the analysis takes them.
// Each symbol's text goes to a scratch file as it is made, and the output is put together
// from there at the end: the listing of a large program never has to fit in memory.
class OrderedListing {
 public:
  explicit OrderedListing(std::ostream& out) : out_(out), scratch_(std::tmpfile()) {
    if (!scratch_)
      throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE,
                               std::string("no scratch file for the assembly listing: ") + std::strerror(errno));
  }
  ~OrderedListing() { std::fclose(scratch_); }
  OrderedListing(const OrderedListing&) = delete;
  OrderedListing& operator=(const OrderedListing&) = delete;

  // The text of the symbol at `addr`: its header line and what `text` then received.
  std::ostringstream& begin(uint64_t addr, const std::string& name) {
    text_.str("");
    text_.clear();
    text_ << fmt::format("{:08x} <{}>:\n", addr, text::escape_line_breaks(name));  // read back: one line
    addr_ = addr;
    return text_;
  }
  // Puts the note of an unresolved jump under the line of each jump of the symbol's text.
  void note_unresolved(const std::vector<std::pair<uint64_t, size_t>>& jumps) {
    std::string text = text_.str();
    for (const auto& [addr, known] : jumps) {
      const size_t at = text.find("\n" + fmt::format("{:>8x}:  ", addr));
      if (at == std::string::npos) continue;
      const size_t end = text.find('\n', at + 1);
      text.insert(end == std::string::npos ? text.size() : end + 1, unresolved_jump_note_line(known));
    }
    text_.str("");
    text_.clear();
    text_ << text;
  }
  void end() {
    const std::string text = text_.str();
    const long offset = std::ftell(scratch_);
    if (offset < 0 || std::fwrite(text.data(), 1, text.size(), scratch_) != text.size()) fail();
    pieces_.push_back({addr_, pieces_.size(), offset, text.size()});
  }
  // Writes every symbol's text, by address (one address's symbols in the order made).
  void write() {
    std::sort(pieces_.begin(), pieces_.end(),
              [](const Piece& a, const Piece& b) { return std::tie(a.addr, a.order) < std::tie(b.addr, b.order); });
    std::string buffer;
    for (size_t i = 0; i < pieces_.size(); ++i) {
      buffer.resize(pieces_[i].size);
      if (std::fseek(scratch_, pieces_[i].offset, SEEK_SET) != 0 ||
          std::fread(buffer.data(), 1, buffer.size(), scratch_) != buffer.size())
        fail();
      if (i) out_ << '\n';
      out_ << buffer;
    }
  }

 private:
  struct Piece {
    uint64_t addr;
    size_t order;
    long offset;
    size_t size;
  };
  [[noreturn]] void fail() {
    throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE,
                             std::string("the assembly listing's scratch file failed: ") + std::strerror(errno));
  }
  std::ostream& out_;
  std::FILE* scratch_;
  std::ostringstream text_;
  uint64_t addr_ = 0;
  std::vector<Piece> pieces_;
};

}  // namespace

AsmPerSymbol disassemble(const ElfFileInfo& info, const DisasmSymbolMap& relevant_symbols,
                         const DisassembleOptions& options, logging::Logger& logger) {
  AsmPerSymbol asm_per_symbol;
  Decoder css = make_decoder(info);
  std::optional<OrderedListing> listing;
  if (options.listing) listing.emplace(*options.listing);

  StringMap strings;
  if (listing) {
    for (auto& [addr, text] : info.extract_strings()) strings.emplace(addr, std::move(text));
  }
  auto data_seqs = marked_data_sequences(info, relevant_symbols, logger, options.symbol_entries);
  if (data_seqs.empty()) {
    data_seqs = detect_data_sequences(info, css, relevant_symbols, logger, options.symbol_entries, options.stop);
  }
  // In address order (as both finders give them; equal starts keep their order), so that
  // each symbol's range is handed only the sequences that start inside it.
  std::stable_sort(data_seqs.begin(), data_seqs.end(),
                   [](const DataSequences& a, const DataSequences& b) { return a.beg < b.beg; });
  auto starting_in = [&](uint64_t beg, uint64_t end) {
    auto by_beg = [](const DataSequences& d, uint64_t a) { return d.beg < a; };
    auto first = std::lower_bound(data_seqs.begin(), data_seqs.end(), beg, by_beg);
    auto last = std::lower_bound(first, data_seqs.end(), end, by_beg);
    return std::span<const DataSequences>(first, last);
  };

  const DisasmSymbolMap& requested = options.scope_symbols ? *options.scope_symbols : relevant_symbols;
  const DecodeExtents extents(relevant_symbols);
  // The requested symbols in their order, then the call targets the scope grows by (those
  // only where it grows: what is queued is kept only then).
  std::vector<std::pair<uint64_t, DisasmSymbol>> pulled_in;
  std::unordered_set<uint64_t> queued;
  if (options.expand_scope)
    for (const auto& [addr, sym] : requested) queued.insert(addr);
  const size_t requested_count = requested.size();

  if (options.scope_symbols) {
    LOG_INFO(logger, "starting disassembly: {} of {} symbols in scope", requested_count,
             relevant_symbols.size());
  } else {
    LOG_INFO(logger, "starting disassembly: {} symbols", relevant_symbols.size());
  }

  size_t disassembled = 0, total_insns = 0;
  auto next_requested = requested.begin();
  for (size_t cursor = 0; cursor < requested_count + pulled_in.size(); ++cursor) {
    throw_if_stopped(options.stop);
    const bool is_requested = cursor < requested_count;
    const auto& [symbol_addr, symbol] = is_requested ? *next_requested++ : pulled_in[cursor - requested_count];
    std::ostream* text = listing ? &listing->begin(symbol_addr, symbol.name_id) : nullptr;
    const ExecSection* section = find_exec_section(info, symbol_addr);
    if (!section) {
      LOG_INFO(logger, "no executable section found for symbol {}", symbol.name_id);
      if (listing) listing->end();
      continue;
    }
    const uint64_t in_section = size_within_section(section, symbol_addr, symbol.size);
    if (in_section != symbol.size)
      LOG_WARNING(logger, "symbol {} at {} runs past the end of its section: {} of its {} bytes disassembled",
                  symbol.name_id, hex(symbol_addr), in_section, symbol.size);
    const uint64_t size = extents.clip(symbol_addr, in_section);
    if (size != in_section)
      LOG_DEBUG(logger, "symbol {} at {} reaches into the next symbol: {} of its {} bytes disassembled",
                symbol.name_id, hex(symbol_addr), size, symbol.size);
    uint64_t symbol_end = symbol_addr + size;
    LOG_INFO(logger, "disassemble | name: {} | addr: {} | size: {}", symbol.name_id,
             hex(symbol_addr), symbol.size);
    auto asm_ = disassemble_chunk(symbol_addr, symbol_end, section->begin, section->bytes, css,
                                  info.architecture(), strings, starting_in(symbol_addr, symbol_end),
                                  text, options.include_unknown, logger);
    if (options.unresolved_jumps && asm_) {
      const auto jumps = options.unresolved_jumps(symbol_addr, symbol, *asm_);
      if (listing && !jumps.empty()) listing->note_unresolved(jumps);
    }
    if (listing) listing->end();
    if (options.expand_scope && is_requested && asm_) {
      for (uint64_t callee_addr : options.expand_scope(symbol_addr, symbol, *asm_)) {
        if (queued.count(callee_addr)) continue;
        auto it = relevant_symbols.find(callee_addr);
        if (it == relevant_symbols.end()) continue;
        queued.insert(callee_addr);
        pulled_in.emplace_back(callee_addr, it->second);
      }
    }
    ++disassembled;
    if (asm_) total_insns += asm_->instructions.size();
    if (options.take) {
      options.take(SymbolAsm{symbol_addr, symbol, std::move(asm_)});
      continue;
    }
    auto& entry = asm_per_symbol[symbol_addr];
    entry.addr = symbol_addr;
    entry.symbol = symbol;
    entry.asm_ = std::move(asm_);
  }

  if (options.scope_symbols) {
    LOG_INFO(logger,
             "disassembly complete: {} symbols ({} in scope, {} pulled in as call targets), {} "
             "total instructions",
             disassembled, requested_count, pulled_in.size(), total_insns);
  } else {
    LOG_INFO(logger, "disassembly complete: {} symbols, {} total instructions", disassembled, total_insns);
  }
  if (listing) {
    listing->write();
    options.listing->flush();
  }
  return asm_per_symbol;
}

}  // namespace ElfDisassembler

}  // namespace corvalent
