#include "analysis/jump_targets.h"

#include <algorithm>

#include "core/insns.h"
#include "disasm/elf_instruction.h"
#include "symbols/utility_elf_symbols.h"

namespace corvalent {

std::vector<JumpTargetPair> get_jump_targets(const RunContext& context, const Insn& insn, const ELFSymbol& symbol,
                                             const RelevantFunctions& relevant_functions,
                                             const AllFunctions& all_functions,
                                             const std::map<uint64_t, std::vector<uint64_t>>& jump_tables) {
  const ElfFileInfo& info = context.elffile_info();
  const Architecture arch = info.architecture();
  if (ElfInstruction::is_invalid(insn) || !ElfInstruction::is_jump(insn, arch))
    return {{JumpTarget::UNDEFINED, UNRESOLVED_ADDR}};

  auto classify = [&](uint64_t raw) -> JumpTargetPair {
    uint64_t a = utility::normalize_addr(raw, arch);
    if (a != 0 && a >= info.base_address()) {
      if (symbol.addr() < a && a < symbol.addr() + symbol.size()) return {JumpTarget::INTRA, a};
      auto it = relevant_functions.find(a);
      if (it != relevant_functions.end()) {
        const bool is_call = ElfInstruction::is_call(insn, arch);
        if (it->second->name_id() == symbol.name_id() && !is_call) return {JumpTarget::INTRA, a};
        return {JumpTarget::INTER, a};
      }
      if (all_functions.contains(a)) return {JumpTarget::INTER_NON_USER, a};
      for (const auto& seg : info.load_segments())
        if (seg.contains(a)) return {JumpTarget::INTER_UNMAPPED, a};
      return {JumpTarget::EXTERNAL, a};
    }
    if (a != 0) return {JumpTarget::EXTERNAL, a};
    return {JumpTarget::UNRESOLVED, UNRESOLVED_ADDR};
  };

  // A Cortex-M table dispatch goes to every entry of its table. Besides "mov pc", the
  // table branches "tbb"/"tbh" and the loads of pc ("ldr pc, [r1, r2, lsl #2]") dispatch
  // this way, so switch cases become edges; so does a call that returns to a case it picks
  // from the table after it (a Thumb-1 switch), which also calls its callee.
  const insns::Row* row = insns::find(arch, insn.mnemonic);
  const bool table_branch = row && row->has(insns::TABLE);
  if (arch == Architecture::ARM_CORTEXM) {
    auto it = jump_tables.find(insn.address);
    if (it != jump_tables.end() && !it->second.empty()) {
      auto dst = ElfInstruction::dst_regs(insn);
      const bool writes_pc = std::find(dst.begin(), dst.end(), "pc") != dst.end();
      const bool is_call = ElfInstruction::is_call(insn, arch);
      if (table_branch || (writes_pc && (insn.mnemonic == "mov" || insn.mnemonic.starts_with("ldr"))) || is_call) {
        std::vector<JumpTargetPair> out;
        if (is_call) {
          for (const auto& op : insn.operands)
            if (op.kind == OpKind::IMM) out.push_back(classify(reduce_imm(op.value, arch)));
        }
        for (uint64_t t : it->second) out.push_back(classify(t));
        return out;
      }
    }
  }

  // The branch field of a relocatable object is a placeholder; its relocation names the target.
  if (auto target = context.symbol_manager().relocations().branch_target(insn.address, insn.size))
    return {classify(*target)};

  // Every immediate becomes an address by one rule: reduced modulo 2^(address width).
  std::optional<JumpTargetPair> best;
  for (const auto& op : insn.operands) {
    if (op.kind != OpKind::IMM) continue;
    uint64_t candidate;
    if (arch == Architecture::TRICORE && insn.mnemonic == "loop") {
      uint64_t d = reduce_imm(op.value, arch);
      bool in_segment = false;
      for (const auto& seg : info.load_segments())
        if (seg.contains(d)) in_segment = true;
      candidate = in_segment ? d : reduce_imm(static_cast<int64_t>(insn.address) + op.value, arch);
    } else {
      candidate = reduce_imm(op.value, arch);
    }
    JumpTargetPair p = classify(candidate);
    // Lowest kind wins; among one kind the highest address; among equals the first.
    auto key = [](const JumpTargetPair& x) {
      int64_t addr = x.addr == UNRESOLVED_ADDR ? -1 : static_cast<int64_t>(x.addr);
      return std::pair<int, int64_t>(static_cast<int>(x.kind), -addr);
    };
    if (!best || key(p) < key(*best)) best = p;
  }
  if (!best) return {{JumpTarget::UNRESOLVED, UNRESOLVED_ADDR}};
  return {*best};
}

tsl::ordered_set<uint64_t> call_targets_of(const RunContext& context, const ELFSymbol& symbol, const Asm& asm_,
                                           const RelevantFunctions& relevant_functions,
                                           const AllFunctions& all_functions) {
  tsl::ordered_set<uint64_t> out;
  for (const auto& insn : asm_.instructions) {
    if (!ElfInstruction::is_jump(*insn, context.architecture())) continue;
    for (const auto& t : get_jump_targets(context, *insn, symbol, relevant_functions, all_functions, asm_.jump_tables)) {
      if (t.kind == JumpTarget::INTER && t.addr != symbol.addr()) out.insert(t.addr);
    }
  }
  return out;
}

}  // namespace corvalent
