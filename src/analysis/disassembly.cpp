#include "analysis/disassembly.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "core/insn.h"
#include "disasm/elf_disassembler.h"

namespace corvalent {
namespace {

// A Thumb "tbb"/"tbh" reads its table right after itself. When the disassembler found no
// bound for it (the compare that guards it checks a copy of the index register), the data
// words that follow the jump up to the next instruction are the table; entries that lead
// outside the function are dropped.
void add_unbounded_table_branches(Asm& asm_, const ELFSymbol& symbol, Architecture arch) {
  if (arch != Architecture::ARM_CORTEXM) return;
  const auto& v = asm_.instructions;
  for (size_t i = 0; i < v.size(); ++i) {
    const Insn& insn = *v[i];
    bool byte_table = insn.mnemonic == "tbb";
    if ((!byte_table && insn.mnemonic != "tbh") || asm_.jump_tables.contains(insn.address)) continue;
    if (insn.operands.empty() || insn.operands[0].kind != OpKind::MEM || insn.reg_name(insn.operands[0].base) != "pc")
      continue;
    uint64_t table = insn.address + insn.size;
    std::vector<uint8_t> bytes;
    for (size_t k = i + 1; k < v.size() && v[k]->mnemonic == ".byte"; ++k) {
      if (v[k]->address != table + bytes.size()) break;
      auto raw = v[k]->raw();
      bytes.insert(bytes.end(), raw.begin(), raw.end());
    }
    std::vector<uint64_t> targets;
    const size_t step = byte_table ? 1 : 2;
    for (size_t k = 0; k + step <= bytes.size(); k += step) {
      uint64_t entry = byte_table ? bytes[k] : (bytes[k] | (uint64_t{bytes[k + 1]} << 8));
      uint64_t target = table + 2 * entry;
      if (target >= symbol.addr() && target < symbol.addr() + symbol.size()) targets.push_back(target);
    }
    if (!targets.empty()) asm_.jump_tables[insn.address] = std::move(targets);
  }
}

}  // namespace

AsmPerSymbol disassemble_symbols(const DisassembleRequest& request, logging::Logger& logger) {
  const RelevantFunctions& relevant = *request.relevant_symbols;
  DisasmSymbolMap relevant_map = to_disasm_symbols(relevant);
  DisasmSymbolMap scope_map;
  std::optional<OutputFileStream> listing;
  if (request.listing) listing.emplace(*request.listing);
  ElfDisassembler::DisassembleOptions options{.listing = listing ? &*listing : nullptr,
                                              .include_unknown = request.include_unknown,
                                              .stop = request.stop};
  if (request.scope_symbols) {
    scope_map = to_disasm_symbols(*request.scope_symbols);
    options.scope_symbols = &scope_map;
  }
  // The functions whose disassembly a callback has completed, in place: the result takes it
  // as it is.
  std::unordered_set<uint64_t> completed;
  const Architecture arch = request.elffile_info->architecture();
  // A function's disassembly completed once, when a callback asks for it first.
  auto complete = [&](uint64_t addr, const ELFSymbol& symbol, Asm& asm_) -> Asm& {
    if (!completed.insert(addr).second) return asm_;
    add_unbounded_table_branches(asm_, symbol, arch);
    if (request.complete_asm) request.complete_asm(symbol, asm_);
    return asm_;
  };
  if (request.expand_scope) {
    options.expand_scope = [&](uint64_t addr, const DisasmSymbol&, Asm& asm_) {
      auto it = relevant.find(addr);
      std::vector<uint64_t> targets;
      if (it == relevant.end()) return targets;
      for (uint64_t t : request.expand_scope(*it->second, complete(addr, *it->second, asm_))) targets.push_back(t);
      return targets;
    };
  }
  if (request.unresolved_jumps) {
    options.unresolved_jumps = [&](uint64_t addr, const DisasmSymbol&, Asm& asm_) {
      auto it = relevant.find(addr);
      if (it == relevant.end()) return std::vector<std::pair<uint64_t, size_t>>{};
      return request.unresolved_jumps(*it->second, complete(addr, *it->second, asm_));
    };
  }
  // Each function's disassembly comes over as soon as it is made, completed where no
  // callback has completed it yet.
  AsmPerSymbol result;
  options.take = [&](ElfDisassembler::SymbolAsm&& sa) {
    auto sym = relevant.find(sa.addr);
    if (sym == relevant.end()) return;
    Asm asm_;
    if (sa.asm_) {
      asm_ = std::move(*sa.asm_);
      if (!completed.contains(sa.addr)) {
        add_unbounded_table_branches(asm_, *sym->second, arch);
        if (request.complete_asm) request.complete_asm(*sym->second, asm_);
      }
    }
    result.insert({sa.addr, SymbolAsm{sym->second, std::move(asm_)}});
  };
  ElfDisassembler::disassemble(*request.elffile_info, relevant_map, options, logger);
  // The listing is published once the disassembly is complete; a failure before this
  // point drops it, so no partial listing is ever left under its name.
  if (listing) {
    listing->flush();
    request.listing->commit();
  }
  return result;
}

}  // namespace corvalent
