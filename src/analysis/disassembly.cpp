#include "analysis/disassembly.h"

#include <fmt/format.h>

#include <algorithm>

#include "analysis/output_file.h"
#include "core/elf_file.h"
#include "core/insn.h"

namespace corvalent {
namespace {

// Data stretches [beg, end) marked by "$d" mapping symbols, sorted, for Arm code.
std::vector<std::pair<uint64_t, uint64_t>> marked_data(const ElfFileInfo& info) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  if (info.architecture != Architecture::ARM_CORTEXM && info.architecture != Architecture::ARM &&
      info.architecture != Architecture::AARCH64)
    return out;
  const ElfFile& elf = *info.elf;
  const ElfSection* symtab = elf.symtab();
  if (!symtab) return out;
  struct Mark {
    uint64_t addr;
    bool data;
  };
  std::vector<Mark> marks;
  for (const auto& s : elf.symbols(*symtab)) {
    if (s.name.size() < 2 || s.name[0] != '$') continue;
    char kind = s.name[1];
    if (kind != 'd' && kind != 't' && kind != 'a' && kind != 'x') continue;
    if (s.name.size() > 2 && s.name[2] != '.') continue;
    uint64_t addr = s.value;
    if (info.is_relocatable) {
      auto it = info.section_bases.find(s.section_index);
      if (it == info.section_bases.end()) continue;
      addr += it->second;
    }
    marks.push_back({addr & ~uint64_t{1}, kind == 'd'});
  }
  std::stable_sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.addr < b.addr; });
  for (size_t i = 0; i < marks.size(); ++i) {
    if (!marks[i].data) continue;
    uint64_t end = UINT64_MAX;
    for (size_t j = i + 1; j < marks.size(); ++j) {
      if (marks[j].addr > marks[i].addr) {
        end = marks[j].addr;
        break;
      }
    }
    out.emplace_back(marks[i].addr, end);
  }
  return out;
}

std::string word_text(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) {
    if (!s.empty()) s += ", ";
    s += fmt::format("{:#04x}", c);
  }
  return s;
}

class SymbolDecoder {
 public:
  SymbolDecoder(const ElfFileInfo& info)
      : info_(info),
        decoder_(info.architecture,
                 info.cs_arch ? static_cast<cs_arch>(*info.cs_arch) : default_cs_arch(info.architecture),
                 info.cs_mode ? static_cast<cs_mode>(*info.cs_mode) : default_cs_mode(info.architecture),
                 /*skipdata=*/true),
        data_(marked_data(info)) {}

  Asm decode(const ELFSymbol& symbol) const {
    Asm out;
    const ExecSection* sec = nullptr;
    for (const auto& s : info_.exec_sections)
      if (s.contains(symbol.addr)) {
        sec = &s;
        break;
      }
    if (!sec || symbol.size == 0) return out;
    uint64_t beg = symbol.addr;
    uint64_t end = std::min<uint64_t>(symbol.addr + symbol.size, sec->end + 1);
    uint64_t pos = beg;
    // The first data stretch that ends after `beg`.
    auto it = std::upper_bound(data_.begin(), data_.end(), beg,
                               [](uint64_t a, const std::pair<uint64_t, uint64_t>& d) { return a < d.second; });
    while (pos < end) {
      uint64_t code_end = end;
      if (it != data_.end() && it->first <= pos) {
        uint64_t data_end = std::min(it->second, end);
        data_words(*sec, pos, data_end, out);
        pos = data_end;
        ++it;
        continue;
      }
      if (it != data_.end() && it->first < end) code_end = it->first;
      code(*sec, pos, code_end, out);
      pos = code_end;
    }
    if (info_.architecture == Architecture::ARM_CORTEXM) table_branches(*sec, beg, end, out);
    return out;
  }

 private:
  std::span<const uint8_t> bytes(const ExecSection& sec, uint64_t beg, uint64_t end) const {
    return std::span<const uint8_t>(sec.bytes).subspan(beg - sec.begin, end - beg);
  }

  void code(const ExecSection& sec, uint64_t beg, uint64_t end, Asm& out) const {
    decoder_.decode(bytes(sec, beg, end), beg, [&](Insn&& insn) {
      // A skip-data record: capstone could not decode these bytes.
      if (insn.id == 0) insn.mnemonic = ".byte";
      out.instructions.push_back(std::make_shared<const Insn>(std::move(insn)));
      return true;
    });
  }

  // A Thumb "tbb"/"tbh" reads its table right after itself; the assembler marks the table
  // as data, so the marked stretch bounds it. Targets outside the function are dropped.
  void table_branches(const ExecSection& sec, uint64_t beg, uint64_t end, Asm& out) const {
    for (const auto& insn : out.instructions) {
      bool byte_table = insn->mnemonic == "tbb";
      if (!byte_table && insn->mnemonic != "tbh") continue;
      if (insn->operands.empty() || insn->operands[0].kind != OpKind::MEM || insn->reg_name(insn->operands[0].base) != "pc")
        continue;
      uint64_t table = insn->address + 4;
      auto it = std::lower_bound(data_.begin(), data_.end(), std::make_pair(table, uint64_t{0}));
      if (it == data_.end() || it->first != table) continue;
      uint64_t table_end = std::min(it->second, end);
      std::vector<uint64_t> targets;
      const uint64_t step = byte_table ? 1 : 2;
      for (uint64_t a = table; a + step <= table_end; a += step) {
        auto b = bytes(sec, a, a + step);
        uint64_t entry = byte_table ? b[0] : (b[0] | (uint64_t{b[1]} << 8));
        uint64_t target = table + 2 * entry;
        if (target >= beg && target < end) targets.push_back(target);
      }
      if (!targets.empty()) out.jump_tables[insn->address] = std::move(targets);
    }
  }

  void data_words(const ExecSection& sec, uint64_t beg, uint64_t end, Asm& out) const {
    for (uint64_t a = beg; a < end; a += DATA_SEQ_INSN_SIZE) {
      uint64_t len = std::min<uint64_t>(DATA_SEQ_INSN_SIZE, end - a);
      auto b = bytes(sec, a, a + len);
      out.instructions.push_back(std::make_shared<const Insn>(Insn::data_word(a, b, word_text(b), info_.architecture)));
    }
  }

  const ElfFileInfo& info_;
  Decoder decoder_;
  std::vector<std::pair<uint64_t, uint64_t>> data_;
};

void write_listing(OutputFile& out, const ELFSymbol& symbol, const Asm& asm_) {
  std::string text = fmt::format("\n{:08x} <{}>:\n", symbol.addr, symbol.name_id);
  for (const auto& insn : asm_.instructions) {
    text += fmt::format("{:>8x}:  {} {}\n", insn->address, insn->mnemonic, insn->op_str);
  }
  out.write(text);
}

}  // namespace

AsmPerSymbol disassemble_symbols(const DisassembleRequest& request, logging::Logger& logger) {
  const ElfFileInfo& info = *request.elffile_info;
  const RelevantFunctions& relevant = *request.relevant_symbols;
  SymbolDecoder decoder(info);
  std::unique_ptr<OutputFile> listing;
  if (!request.out_asm_file.empty()) listing = open_output(request.out_asm_file);

  AsmPerSymbol result;
  std::vector<ELFSymbolPtr> work;
  const RelevantFunctions& first = request.scope_symbols ? *request.scope_symbols : relevant;
  for (const auto& [addr, sym] : first) work.push_back(sym);
  size_t expand_until = request.expand_scope ? work.size() : 0;
  std::unordered_set<uint64_t> queued;
  for (const auto& s : work) queued.insert(s->addr);

  for (size_t i = 0; i < work.size(); ++i) {
    const ELFSymbolPtr& sym = work[i];
    if (result.contains(sym->addr)) continue;
    Asm asm_ = decoder.decode(*sym);
    if (sym->size == 0) LOG_DEBUG(logger, "symbol {} has size 0; nothing to disassemble", sym->name_id);
    if (listing) write_listing(*listing, *sym, asm_);
    if (i < expand_until) {
      for (uint64_t target : request.expand_scope(*sym, asm_)) {
        auto it = relevant.find(target);
        if (it == relevant.end() || queued.contains(target)) continue;
        queued.insert(target);
        work.push_back(it->second);
      }
    }
    result.insert({sym->addr, SymbolAsm{sym, std::move(asm_)}});
  }
  if (listing) listing->commit();
  return result;
}

}  // namespace corvalent
