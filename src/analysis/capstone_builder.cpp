// The capstone block builder: the analysis result of one ELF straight from the per-symbol
// disassembly, without the CFG engine.
//
// Each function is cut in two passes over its instructions. The first decides where
// blocks end (every jump, return and trap, and the instruction before a jump target
// inside the function) and which block starts are natural; the second cuts the list there and at
// every invalid instruction or data word, which belong to no block. The graph step then
// wires fall-through and jump edges, fills the per-block callee sets and the ELF-wide
// call graph, and collects branch targets that no relevant function starts; one
// "non-user-code" placeholder record per such target closes the function list.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "analysis/case_calls.h"
#include "analysis/jump_targets.h"
#include "analysis/repair/function_ranges.h"
#include "analysis/unresolved_jumps.h"
#include "cfg/lifter.h"
#include "cfg/resolvers.h"
#include "disasm/elf_instruction.h"
#include "support/errors.h"
#include "support/pyformat.h"
#include "symbols/utility_elf_symbols.h"

namespace corvalent {

bool is_block_alignment(const std::vector<InsnPtr>& instructions, Architecture architecture) {
  for (const auto& insn : instructions) {
    if (ElfInstruction::is_invalid(*insn)) continue;
    if (!ElfInstruction::is_nop(*insn, architecture)) return false;
  }
  return true;
}

uint64_t get_block_size(const std::vector<InsnPtr>& block_instructions) {
  if (block_instructions.empty()) return 0;
  return block_instructions.back()->address + block_instructions.back()->size - block_instructions.front()->address;
}

namespace {

// The relevant functions by start, for the one whose bytes hold an address: the latest that
// starts at or before it, within its size.
class NestedFunctions {
 public:
  explicit NestedFunctions(const RelevantFunctions& functions, Architecture arch) {
    for (const auto& [addr, sym] : functions)
      if (sym->size() != 0) starts_.emplace_back(addr, utility::normalize_addr(addr, arch) + sym->size());
    std::sort(starts_.begin(), starts_.end());
  }
  std::optional<uint64_t> owner_of(uint64_t addr) const {
    auto it = std::upper_bound(starts_.begin(), starts_.end(), std::pair(addr, UINT64_MAX));
    if (it == starts_.begin()) return std::nullopt;
    --it;
    return addr < it->second ? std::optional(it->first) : std::nullopt;
  }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> starts_;  // start, end
};

struct GraphStep {
  const RunContext& context;
  const RelevantFunctions& relevant_functions;
  const NestedFunctions& nested;
  const AllFunctions& all_functions;
  NameCallGraph& call_graph;
  // Kinds in the order they first occur, each with its target addresses.
  tsl::ordered_map<JumpTarget, tsl::ordered_set<uint64_t>>& jump_target_to_addrs;
  Architecture arch;

  void run(const ELFSymbol& symbol, const Asm& asm_, const std::vector<BlockPtr>& blocks,
           CustomElfSymbolData& data) {
    logging::Logger& log = context.logger();
    std::unordered_map<uint64_t, BlockPtr> blocks_mappings;
    for (const auto& b : blocks) blocks_mappings.emplace(b->start_addr, b);
    auto& function_callees = call_graph[symbol.name_id()];
    for (const auto& b : blocks) data.blocks.insert({b->start_addr, b});
    // The graphs are made at the first edge, every block a node before it; a function whose
    // blocks lead nowhere keeps none, which stands for the same nodes without an edge.
    auto local = [&]() -> BlockGraph& {
      make_graphs(data, blocks);
      return *data.local_transition_graph;
    };
    auto flow = [&]() -> AddressGraph& {
      make_graphs(data, blocks);
      return *data.control_flow_graph;
    };
    for (size_t i = 0; i < blocks.size(); ++i) {
      const BlockPtr& block = blocks[i];
      const Insn& last = *block->instructions.back();
      bool jump = ElfInstruction::is_jump(last, arch);
      bool ret = ElfInstruction::is_return(last, arch) || ElfInstruction::is_trap(last, arch);
      if (i + 1 < blocks.size()) {
        const BlockPtr& next = blocks[i + 1];
        if ((!jump && !ret) || ElfInstruction::is_conditional_jump(last, arch)) {
          local().add_edge(block, next);
          flow().add_edge(block->start_addr, next->start_addr);
        }
      }
      std::vector<JumpTargetPair> targets;
      if (jump) {
        targets = get_jump_targets(context, last, symbol, relevant_functions, all_functions, asm_.jump_tables);
      } else if (i + 1 == blocks.size() && !ret && !ElfInstruction::is_invalid(last) &&
                 block->end_addr < utility::normalize_addr(symbol.addr(), arch) + symbol.size() &&
                 block->end_addr != symbol.addr() && relevant_functions.contains(block->end_addr)) {
        // The last block of a symbol whose size spans the next function runs on into it (an
        // entry such as libgcc's __aeabi_dsub, which runs on into __adddf3): a tail call of it.
        targets = {{JumpTarget::INTER, block->end_addr}};
      }
      if (targets.empty()) continue;
      auto& block_callees = data.call_graph[block->start_addr];
      for (JumpTargetPair t : targets) {
        if (t.kind == JumpTarget::UNDEFINED) {
          // One jump we cannot classify must not cost the whole ELF: keep it as unresolved.
          LOG_WARNING(log, "jump instruction: {} {} has undefined target; treating it as unresolved",
                      last.mnemonic, last.op_str);
          t = {JumpTarget::UNRESOLVED, UNRESOLVED_ADDR};
        }
        // A branch inside the symbol's size into the bytes of a function nested in it (each
        // byte is decoded as the latest symbol's that starts at or before it): the code
        // there is that function's, and the branch a tail call of it.
        if (t.kind == JumpTarget::INTRA && !blocks_mappings.contains(t.addr))
          if (auto owner = nested.owner_of(t.addr); owner && *owner != symbol.addr()) t = {JumpTarget::INTER, *owner};
        switch (t.kind) {
          case JumpTarget::INTRA: {
            auto it = blocks_mappings.find(t.addr);
            if (it != blocks_mappings.end()) {
              flow().add_edge(block->start_addr, it->second->start_addr);
              local().add_edge(block, it->second);
            } else {
              LOG_WARNING(log, "symbol {} jumping from block {} to undefined block {}", symbol.name(),
                          hex_addr(block->start_addr), hex_addr(t.addr));
            }
            break;
          }
          case JumpTarget::UNRESOLVED:
            block_callees.insert(UNRESOLVED_ADDR);
            function_callees.insert(std::string(NON_USER_CODE_IDENTIFIER));
            flow().add_edge(block->start_addr, UNRESOLVED_ADDR);
            jump_target_to_addrs[JumpTarget::UNRESOLVED].insert(UNRESOLVED_ADDR);
            break;
          default: {
            ELFSymbolPtr target_func;
            if (t.kind == JumpTarget::INTER) {
              auto it = relevant_functions.find(t.addr);
              if (it == relevant_functions.end())
                throw CorvalentException(CorvalentError::INTERNAL_ERROR,
                                         "External target address " + hex_addr(t.addr) + " missing from function dataset");
              target_func = it->second;
            }
            std::string target_name = target_func ? target_func->name_id() : std::string(NON_USER_CODE_IDENTIFIER);
            if (const std::string* import = context.symbol_manager().relocations().import_at(t.addr)) target_name = *import;
            // Callees are kept by address; the writers name them through the record there.
            block_callees.insert(t.addr);
            function_callees.insert(target_name);
            flow().add_edge(block->start_addr, t.addr);
            if (t.kind != JumpTarget::INTER) jump_target_to_addrs[t.kind].insert(t.addr);
          }
        }
      }
    }
    // Blocks that share a start are not all in the block map, which then cannot stand for
    // the graphs' nodes.
    if (data.blocks.size() != blocks.size()) make_graphs(data, blocks);
  }

  static void make_graphs(CustomElfSymbolData& data, const std::vector<BlockPtr>& blocks) {
    if (data.local_transition_graph) return;
    data.make_graphs();
    for (const auto& b : blocks) {
      data.local_transition_graph->add_node(b);
      data.control_flow_graph->add_node(b->start_addr);
    }
  }
};

// The jumps through a register or memory of a disassembled function whose targets this
// road has none of (no table read for them, no target in the instruction), each named in
// `named`. A return is none: it goes back where the function was called from, also through
// a register that holds the return address on a path from the function's start.
std::vector<std::pair<uint64_t, size_t>> unresolved_jumps_of(const RunContext& context, const ELFSymbol& symbol,
                                                             const Asm& asm_, const RelevantFunctions& relevant_functions,
                                                             const AllFunctions& all_functions, CaseCalls& case_calls,
                                                             std::vector<UnresolvedJump>& named) {
  std::vector<std::pair<uint64_t, size_t>> out;
  const std::vector<InsnPtr>& insns = asm_.instructions;
  for (size_t i = 0; i < insns.size(); ++i) {
    const InsnPtr& insn = insns[i];
    if (insn->is_data()) continue;
    // A call that picks a case from the table after it, whose cases are not known.
    if (cfg::classify(*insn, false).kind == cfg::FlowKind::CALL && !asm_.jump_tables.count(insn->address) &&
        case_calls.picks(*insn)) {
      named.push_back({insn->address, symbol.name_id(), insn->text(), 0});
      out.emplace_back(insn->address, 0);
      continue;
    }
    if (cfg::classify(*insn, false).kind != cfg::FlowKind::INDIRECT_JUMP) continue;
    const auto targets = get_jump_targets(context, *insn, symbol, relevant_functions, all_functions, asm_.jump_tables);
    if (!std::all_of(targets.begin(), targets.end(), [](const JumpTargetPair& t) {
          return t.kind == JumpTarget::UNRESOLVED || t.kind == JumpTarget::UNDEFINED;
        }))
      continue;
    if (cfg::jumps_to_return_address(path_from_entry(insns, i))) continue;
    named.push_back({insn->address, symbol.name_id(), insn->text(), 0});
    out.emplace_back(insn->address, 0);
  }
  return out;
}

// The functions in scope, grown one call level, or every relevant function without a scope.
AsmPerSymbol disassemble_in_scope(const RunContext& context, const RelevantFunctions& relevant_functions,
                                  const AllFunctions& all_functions, OutputFile* listing) {
  DisassembleRequest req{.elffile_info = &context.elffile_info(), .relevant_symbols = &relevant_functions,
                         .listing = listing, .include_unknown = context.options().include_unknown,
                         .stop = context.options().stop};
  std::vector<UnresolvedJump> named;
  CaseCalls case_calls(context);
  // The cases of the calls that pick one are the call's table, as a table branch's are.
  req.complete_asm = [&](const ELFSymbol&, Asm& asm_) {
    if (context.architecture() != Architecture::ARM_CORTEXM) return;
    for (size_t i = 0; i < asm_.instructions.size(); ++i) {
      const Insn& insn = *asm_.instructions[i];
      if (insn.is_data() || cfg::classify(insn, false).kind != cfg::FlowKind::CALL) continue;
      if (auto cases = case_calls.cases(asm_.instructions, i)) asm_.jump_tables[insn.address] = std::move(*cases);
    }
  };
  req.unresolved_jumps = [&](const ELFSymbol& symbol, const Asm& asm_) {
    return unresolved_jumps_of(context, symbol, asm_, relevant_functions, all_functions, case_calls, named);
  };
  // Named once the disassembly is complete, by address.
  auto disassemble = [&](const DisassembleRequest& request) {
    AsmPerSymbol result = disassemble_symbols(request, context.logger());
    std::stable_sort(named.begin(), named.end(),
                     [](const UnresolvedJump& a, const UnresolvedJump& b) { return a.site < b.site; });
    log_unresolved_jumps(context.logger(), named);
    return result;
  };
  const std::vector<std::string>& scope_functions = context.scope_functions();
  if (scope_functions.empty()) return disassemble(req);
  RelevantFunctions in_scope;
  for (const auto& [addr, sym] : relevant_functions)
    if (context.symbol_is_in_scope(sym.get())) in_scope.insert({addr, sym});
  if (in_scope.empty()) {
    std::string joined;
    for (size_t i = 0; i < scope_functions.size(); ++i) joined += (i ? "," : "") + scope_functions[i];
    LOG_WARNING(context.logger(), "scope {} matched no symbol; disassembling nothing", joined);
    return {};
  }
  req.scope_symbols = &in_scope;
  req.expand_scope = [&](const ELFSymbol& symbol, const Asm& asm_) {
    return call_targets_of(context, symbol, asm_, relevant_functions, all_functions);
  };
  return disassemble(req);
}

}  // namespace

void log_coverage(const RunContext& context, const AnalysisResult& result) {
  if (!result.get_statistics()) return;
  logging::Logger& log = context.logger();
  double coverage = result.get_statistics()->relevant_functions_coverage();
  LOG_INFO(log, "relevant functions coverage: {}%", pyformat::float_repr(coverage));
  if (coverage == 100.0) return;
  const ElfFileInfo& info = context.elffile_info();
  std::unordered_set<std::string> processed;
  for (const auto& f : result.get_functions()) processed.insert(f->symbol->name_id());
  for (const auto& sym : context.get_all_elf_symbols(elf::STT_FUNC)) {
    if (processed.contains(sym->name_id())) continue;
    bool in_segment = std::any_of(info.load_segments().begin(), info.load_segments().end(),
                                  [&](const LoadSegment& s) { return s.contains(sym->addr()); });
    bool in_section = info.exec_section_at(sym->addr()) != nullptr;
    std::string reason;
    if (!in_segment && !in_section)
      reason = fmt::format("address {:#x} outside of elf's loaded segments and executable sections", sym->addr());
    LOG_DEBUG(log, "missing function: {}. reason: {}", sym->name_id(), reason);
  }
}

AnalysisResult build_blocks_with_capstone(const RunContext& context, OutputFile* listing) {
  logging::Logger& log = context.logger();
  const Architecture arch = context.architecture();
  LOG_INFO(log, "building custom elf data for {}", context.elf_file_path());

  AllFunctions all_functions;
  for (const auto& s : context.get_all_elf_symbols(elf::STT_FUNC, false)) all_functions.insert(s->addr());
  RelevantFunctions relevant_functions;
  for (const auto& s : context.get_all_elf_symbols(elf::STT_FUNC)) relevant_functions[s->addr()] = s;
  tell_twins_apart(relevant_functions);
  RelevantFunctions relevant_variables;
  for (const auto& s : context.get_all_elf_symbols(elf::STT_OBJECT)) relevant_variables[s->addr()] = s;

  AsmPerSymbol asm_per_symbol = disassemble_in_scope(context, relevant_functions, all_functions, listing);
  std::unordered_set<uint64_t> analysed_addrs;
  for (const auto& [addr, sa] : asm_per_symbol) analysed_addrs.insert(addr);
  const size_t symbols_len = asm_per_symbol.size();
  const size_t symbols_snap_limit = 500;
  CustomElfData custom_elf_data({}, {}, {});
  tsl::ordered_map<JumpTarget, tsl::ordered_set<uint64_t>> jump_target_to_addrs;
  LOG_INFO(log, "using block splitting");
  int removed_alignment_blocks = 0;

  const NestedFunctions nested(relevant_functions, arch);
  custom_elf_data.get_callgraph().reserve(asm_per_symbol.size());
  GraphStep graph{context, relevant_functions, nested, all_functions, custom_elf_data.get_callgraph(), jump_target_to_addrs, arch};

  // Each function's disassembly is moved out of the map as it is taken, so that its memory
  // goes with it; erasing the entry instead would shift every later one, each time.
  size_t sym_idx = 0;
  for (auto node = asm_per_symbol.begin(); node != asm_per_symbol.end(); ++node, ++sym_idx) {
    throw_if_stopped(context.options().stop);
    if (sym_idx > 0 && sym_idx % symbols_snap_limit == 0)
      LOG_INFO(log, "pass: {}/{} symbols", sym_idx, symbols_len);
    SymbolAsm sa = std::move(node.value());
    const ELFSymbol& symbol = *sa.symbol;
    const std::vector<InsnPtr>& insns = sa.asm_.instructions;
    std::unordered_map<uint64_t, size_t> addr_to_idx;
    for (size_t i = 0; i < insns.size(); ++i) addr_to_idx.emplace(insns[i]->address, i);

    std::unordered_set<uint64_t> symbol_branching;
    std::unordered_set<uint64_t> symbol_natural_blocks;
    std::vector<InsnPtr> block_instructions;
    struct LastBlockInfo {
      bool alignment = false;
      std::optional<uint64_t> first;
      bool tail = false;
      uint64_t last = 0;
    } last_block_info;
    auto close_plain = [&] {
      last_block_info = {is_block_alignment(block_instructions, arch), block_instructions.front()->address, false, 0};
      symbol_natural_blocks.insert(block_instructions.front()->address);
      block_instructions.clear();
    };
    for (const auto& insn : insns) {
      if (ElfInstruction::is_raw_bytes(*insn)) {
        if (!block_instructions.empty()) close_plain();
        continue;
      }
      if (ElfInstruction::is_invalid(*insn)) continue;
      block_instructions.push_back(insn);
      if (ElfInstruction::is_jump(*insn, arch) || ElfInstruction::is_return(*insn, arch) ||
          ElfInstruction::is_trap(*insn, arch)) {
        symbol_branching.insert(insn->address);
        if (ElfInstruction::is_jump(*insn, arch)) {
          for (const auto& t :
               get_jump_targets(context, *insn, symbol, relevant_functions, all_functions, sa.asm_.jump_tables)) {
            if (t.kind != JumpTarget::INTRA) continue;
            auto it = addr_to_idx.find(t.addr);
            if (it != addr_to_idx.end() && it->second > 0) symbol_branching.insert(insns[it->second - 1]->address);
          }
        }
        close_plain();
      }
    }
    // A decoding that stopped short of the symbol's end (at a word that decodes to nothing)
    // leaves a last run that no branch ends: it is a block of its own all the same.
    if (!block_instructions.empty() && !symbol_branching.contains(block_instructions.back()->address) &&
        utility::normalize_addr(block_instructions.back()->end(), arch) <
            utility::normalize_addr(symbol.addr(), arch) + symbol.size())
      symbol_branching.insert(block_instructions.back()->address);
    if (!block_instructions.empty() && symbol_branching.contains(block_instructions.back()->address)) {
      last_block_info = {is_block_alignment(block_instructions, arch), block_instructions.front()->address, true,
                         block_instructions.back()->address};
      symbol_natural_blocks.insert(block_instructions.front()->address);
    }
    if (last_block_info.first && last_block_info.alignment) {
      ++removed_alignment_blocks;
      symbol_natural_blocks.erase(*last_block_info.first);
      if (last_block_info.tail) symbol_branching.erase(last_block_info.last);
    }

    std::vector<BlockPtr> symbol_blocks;
    block_instructions.clear();
    const SharedName owner = custom_elf_data.get_callgraph().shared_name(symbol.name_id());
    for (const auto& insn : insns) {
      bool invalid_insn = ElfInstruction::is_invalid(*insn);
      if (!invalid_insn) block_instructions.push_back(insn);
      if ((symbol_branching.contains(insn->address) || invalid_insn) && !block_instructions.empty()) {
        uint64_t block_size = get_block_size(block_instructions);
        uint64_t block_start = utility::normalize_addr(block_instructions.front()->address, arch);
        symbol_blocks.push_back(std::make_shared<CustomElfBlock>(block_start, block_start + block_size, block_size,
                                                                 symbol_natural_blocks.contains(block_start),
                                                                 std::move(block_instructions), owner));
        block_instructions = {};
      }
    }
    std::stable_sort(symbol_blocks.begin(), symbol_blocks.end(),
                     [](const BlockPtr& a, const BlockPtr& b) { return a->start_addr < b->start_addr; });
    auto elf_symbol_data = CustomElfSymbolData::empty_for(sa.symbol);
    graph.run(symbol, sa.asm_, symbol_blocks, *elf_symbol_data);
    if (!elf_symbol_data->blocks.empty()) custom_elf_data.add_function(elf_symbol_data);
  }
  if (removed_alignment_blocks != 0) LOG_INFO(log, "removed alignment blocks: {}", removed_alignment_blocks);

  LOG_INFO(log, "adding placeholder symbols for jump targets where no corresponding elf symbol is found");
  bool is_rust = context.symbol_manager().is_rust();
  for (const auto& [kind, addrs] : jump_target_to_addrs)
    for (uint64_t a : addrs) {
      auto stub = gen_stub_target_symbol(a, kind, is_rust);
      // A call of an undefined symbol of a relocatable object is named after that symbol.
      if (const std::string* import = context.symbol_manager().relocations().import_at(a))
        stub->symbol->name_after_import(*import);
      custom_elf_data.add_function(stub);
    }

  LOG_INFO(log, "adding variables");
  for (const auto& [addr, sym] : relevant_variables) custom_elf_data.add_variable(CustomElfSymbolData::empty_for(sym));

  LOG_INFO(log, "adding statistics");
  int64_t total_relevant_functions = 0;
  for (const auto& [addr, sym] : relevant_functions) {
    if (is_stub_symbol(sym->name())) continue;
    if (!context.scope_functions().empty() && !analysed_addrs.contains(addr)) continue;
    ++total_relevant_functions;
  }
  const auto total_processed_functions = static_cast<int64_t>(count_processed_functions(custom_elf_data.get_functions()));
  custom_elf_data.set_statistics(CustomElfDataStatistics(
      context.elffile_info().function_count(), context.elffile_info().variable_count(), total_relevant_functions,
      static_cast<int64_t>(relevant_variables.size()), total_processed_functions,
      static_cast<int64_t>(custom_elf_data.get_variables().size())));
  LOG_INFO(log, "done building custom elf data for {}", context.elf_file_path());
  log_coverage(context, custom_elf_data);
  return custom_elf_data;
}

}  // namespace corvalent
