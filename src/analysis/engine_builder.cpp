#include "analysis/engine_builder.h"

#include <fmt/format.h>
#include <llvm/Support/LEB128.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analysis/capstone_builder.h"
#include "analysis/engine_cfg.h"
#include "analysis/jump_targets.h"
#include "analysis/repair/block_gaps.h"
#include "analysis/repair/function_ranges.h"
#include "analysis/unresolved_jumps.h"
#include "analysis/writers/writers.h"
#include "disasm/elf_instruction.h"
#include "support/errors.h"
#include "support/utility_symbols.h"
#include "symbols/utility_elf_symbols.h"

namespace corvalent {

namespace {

using cfg::Function;

// Whether a CFG function is alignment padding: flagged so by recovery, or all its
// instructions no-ops (two or more), or a single "hlt", "nop" or "ret".
bool is_alignment_function(const Function& f, cfg::Lifter& lifter, Architecture arch) {
  if (f.is_alignment()) return true;
  std::vector<const Insn*> insns;
  for (const cfg::BlockNode& b : f.blocks()) {
    for (uint64_t a = b.addr; a < b.addr + b.size;) {
      const Insn* insn = lifter.insn_at(a);
      if (!insn) break;
      insns.push_back(insn);
      a += insn->size;
    }
  }
  if (insns.size() == 1) return insns[0]->mnemonic == "hlt" || insns[0]->mnemonic == "nop" || insns[0]->mnemonic == "ret";
  return insns.size() > 1 &&
         std::all_of(insns.begin(), insns.end(), [&](const Insn* i) { return ElfInstruction::is_nop(*i, arch); });
}

// Generated function symbols: one per CFG function (padding aside) whose start neither a
// relevant function nor an unwind-table entry that starts elsewhere holds, named after the
// CFG function (prefixed when it is a "sub_" name) and sized from its start to its end: the
// end of the unwind-table entry that starts there, else the next function's start (any
// function of the CFG, padding aside, or relevant symbol), the data among the code that
// recovery found or the end of its code region, less the padding just before it. A function
// without blocks is sized 0. Every such function stays its own symbol: nothing is merged,
// so a function that another one's blocks reach into keeps its row. Returns their
// addresses.
std::set<uint64_t> add_generated_symbols(const RunContext& context, const cfg::Cfg& cfg, const cfg::Image& image,
                                         cfg::Lifter& lifter, RelevantFunctions& relevant_functions) {
  std::set<uint64_t> out;
  if (!context.use_gen_symbols()) return out;
  const OriginalFunctionRanges original(relevant_functions);
  const bool is_rust = context.symbol_manager().is_rust();
  const SymbolManager& symbols = context.symbol_manager();
  // Padding starts no function, so it ends none either: a compiler also aligns loop heads
  // inside a function and literal pools behind its code.
  std::set<uint64_t> starts;
  for (const auto& [addr, f] : cfg.functions.items()) {
    if (!f->is_alignment()) starts.insert(addr);
  }
  for (const auto& [addr, sym] : relevant_functions) starts.insert(addr);
  // Padding between functions, by where it ends: it is no part of the function before it.
  std::map<uint64_t, uint64_t> padding_starts;
  for (const auto& [addr, f] : cfg.functions.items()) {
    if (f->is_alignment() && !f->local_blocks().empty()) padding_starts.emplace(addr + f->size(), addr);
  }
  std::map<uint64_t, uint64_t> unwind_ends;
  for (const cfg::Region& r : image.unwind_ranges()) unwind_ends.emplace(r.start, r.end);
  // An Arm exception-index entry covers the code up to the next entry, whatever lies
  // between: it ends where recovery found another function starting (the target of a call).
  if (image.arch() == Architecture::ARM_CORTEXM || image.arch() == Architecture::ARM) {
    for (auto& [start, end] : unwind_ends) {
      const auto& items = cfg.functions.items();
      for (auto it = items.upper_bound(start); it != items.end() && it->first < end; ++it) {
        if (it->second->is_alignment()) continue;
        end = it->first;
        break;
      }
    }
  }
  // Inside an unwind-table entry only its start is a function (a call into the middle of
  // one reaches code of that function).
  auto inside_unwind_entry = [&](uint64_t a) {
    auto it = unwind_ends.lower_bound(a);
    if (it == unwind_ends.begin()) return false;
    --it;
    return a < it->second;
  };
  // Whether the data region `d` holds only tables that jumps of `f` read.
  auto own_table = [&](const Function& f, const cfg::Region& d) {
    bool any = false;
    for (auto t = std::lower_bound(cfg.tables.begin(), cfg.tables.end(), std::pair{cfg::Region{d.start, d.start}, uint64_t{0}});
         t != cfg.tables.end() && t->first.start < d.end; ++t) {
      const uint64_t site = t->second;
      bool holds = false;
      for (const auto& [b, size] : f.local_blocks()) holds = holds || (site >= b && site < b + size);
      if (!holds) return false;
      any = true;
    }
    return any;
  };
  auto end_of = [&](const Function& f) -> uint64_t {
    if (f.local_blocks().empty()) return f.addr();
    if (auto it = unwind_ends.find(f.addr()); it != unwind_ends.end()) return it->second;
    uint64_t end = ~uint64_t{0};
    if (auto next = starts.upper_bound(f.addr()); next != starts.end()) end = *next;
    for (const cfg::Region& r : cfg.regions) {
      if (r.contains(f.addr())) end = std::min(end, r.end);
    }
    if (end == ~uint64_t{0}) return f.addr() + f.size();
    // Nor the data among the code that follows it (strings, tables, zero fill), nor the
    // padding before what ends it; but a table that its own jump reads is its.
    auto data = std::upper_bound(cfg.data.begin(), cfg.data.end(), f.addr(),
                                 [](uint64_t a, const cfg::Region& r) { return a < r.start; });
    while (data != cfg.data.end() && data->start < end && own_table(f, *data)) ++data;
    if (data != cfg.data.end()) end = std::min(end, data->start);
    for (auto pad = padding_starts.find(end); pad != padding_starts.end() && pad->second > f.addr();
         pad = padding_starts.find(end))
      end = pad->second;
    return end;
  };
  std::vector<ELFSymbolPtr> generated;
  for (const Function* f : cfg.functions.values()) {
    // Padding between functions starts none.
    if (f->is_alignment()) continue;
    if (relevant_functions.contains(f->addr()) || original.overlaps({f->addr(), f->addr() + 1})) continue;
    if (!unwind_ends.contains(f->addr()) && inside_unwind_entry(f->addr())) continue;
    const uint64_t size = end_of(*f) - f->addr();
    std::string demangled = symbols.get_demangled_name(f->name());
    std::string short_name = utility::extract_symbol_simple_name(demangled, is_rust).short_name;
    auto sym = std::make_shared<ELFSymbol>(f->name(), short_name, demangled, f->addr(), size, std::nullopt,
                                           std::nullopt, std::nullopt, "", "", true, false, is_rust);
    if (context.should_skip_symbol(*sym)) continue;
    // The knowledge-base tests of the skip rule, against the CFG in use.
    if (context.options().filter_functions &&
        (f->binary_name() != context.elf_base_name() || f->is_plt() || is_alignment_function(*f, lifter, context.architecture())))
      continue;
    std::string name = symbols.get_prefixed_symbol_name(f->name());
    sym->rename(name);
    generated.push_back(sym);
  }
  for (const auto& sym : generated) {
    relevant_functions.insert_or_assign(sym->addr(), sym);
    out.insert(sym->addr());
  }
  return out;
}

}  // namespace

// How a symbol's record is made: for the summary of the whole program (the call graph, the
// jump targets no symbol names, which blocks each function has), or whole, for the tables
// that print it. Both make the same blocks and edges from the same CFG; they differ in the
// instructions the blocks hold and in what they record on the way.
enum class ConversionPass {
  // Each block holds, of its instructions, only those that the summary reads: its last
  // one, and those whose first operand is an immediate (the direct jumps into PLT stubs).
  // The call graph rows and the jump targets are recorded, and the messages given.
  SUMMARY,
  // Every instruction, copied out of the lifter into the record's own store; nothing is
  // recorded, and the summary's messages are not given again.
  FULL,
};

class EngineConverter {
 public:
  EngineConverter(const RunContext& context, EngineProject& project, cfg::Cfg& cfg,
            const RelevantFunctions& relevant_functions, const AllFunctions& all_functions,
            const std::set<uint64_t>& generated, NameCallGraph& call_graph)
      : context_(context),
        log_(context.logger()),
        quiet_(logging::Logger::for_run(context.logger().name(), logging::CRITICAL + 10)),
        arch_(context.architecture()),
        project_(project),
        lifter_(*project_.lifter),
        cfg_(cfg),
        relevant_functions_(relevant_functions),
        all_functions_(all_functions),
        generated_(generated),
        call_graph_(call_graph) {
    // Conversion asks the model for one thing only, the size of the node at a branch
    // target; keeping those in flat tables (a block's size fits 32 bits) lets the model go.
    node_addrs_.reserve(cfg_.model.nodes().size());
    node_sizes_.reserve(cfg_.model.nodes().size());
    for (const auto& [addr, node] : cfg_.model.nodes()) {
      node_addrs_.push_back(addr);
      node_sizes_.push_back(static_cast<uint32_t>(node.size));
    }
    cfg_.model = cfg::CfgModel{};
    for (const Function* f : cfg_.functions.values()) functions_by_name_[f->name()] = f;  // the highest address wins
    if (context.options().include_unknown) gap_decoder_ = make_gap_decoder(arch_);
  }

  // The record of one relevant function; a symbol the CFG has no function for gets an
  // empty one, so it is converted all the same. The lifter keeps every record it hands
  // out until the conversion returns.
  SymbolDataPtr convert(const ELFSymbolPtr& symbol, ConversionPass pass);

  // The jump targets the converted functions reach that no symbol names, by kind.
  const tsl::ordered_map<JumpTarget, tsl::ordered_set<uint64_t>>& jump_target_to_addrs() const {
    return jump_target_to_addrs_;
  }

 private:
  tsl::ordered_map<JumpTarget, tsl::ordered_set<uint64_t>> jump_target_to_addrs_;
  // The CFG function a symbol is converted from, when the CFG has one.
  const Function* existing_function(const ELFSymbol& symbol) const {
    if (context_.use_gen_symbols() && generated_.contains(symbol.addr()) && !cfg_.functions.contains(symbol.addr()))
      return std::as_const(cfg_.functions).get_by_name(symbol.name());
    return std::as_const(cfg_.functions).get(symbol.addr());
  }
  // The size of the model's node at `addr`, if it had one.
  std::optional<uint64_t> node_size(uint64_t addr) const {
    auto it = std::lower_bound(node_addrs_.begin(), node_addrs_.end(), addr);
    if (it == node_addrs_.end() || *it != addr) return std::nullopt;
    return node_sizes_[static_cast<size_t>(it - node_addrs_.begin())];
  }
  // The instructions of [addr, addr + size) as the lifter decoded them (those the pass
  // keeps); none when they do not decode to exactly that range.
  std::optional<std::vector<InsnPtr>> instructions(uint64_t addr, uint64_t size);
  const Function* callee_of(const Function& f, uint64_t site) const;
  void jump_step(const ELFSymbol& symbol, const BlockPtr& from, CustomElfSymbolData& record);
  BlockPtr target_block(const ELFSymbol& symbol, uint64_t t, const BlockPtr& from, CustomElfSymbolData& record);
  // `gone` leaves the function; its edges and callees pass to `into`.
  void absorb(CustomElfSymbolData& record, const BlockPtr& into, const BlockPtr& gone);
  void fill_gaps(const ELFSymbol& symbol, CustomElfSymbolData& record);
  // The call-graph name of a callee: the relevant function's unique name; for a PLT stub
  // that no symbol names (an import the symbol tables only know as a weak, untyped
  // reference) the stub's own "NAME@plt"; else "non-user-code".
  std::string callee_name_at(uint64_t addr) const {
    if (auto it = relevant_functions_.find(addr); it != relevant_functions_.end()) return it->second->name_id();
    if (all_functions_.contains(addr)) return std::string(NON_USER_CODE_IDENTIFIER);  // left out on purpose
    if (const Function* f = std::as_const(cfg_.functions).get(addr); f && f->is_plt()) return f->name();
    return std::string(NON_USER_CODE_IDENTIFIER);
  }
  // The symbol's call graph row; a scratch row when the pass records none.
  NameCallGraph::Row& row(const ELFSymbol& symbol) {
    if (pass_ == ConversionPass::FULL) return scratch_[""];
    return call_graph_[symbol.name_id()];
  }
  logging::Logger& log() { return pass_ == ConversionPass::FULL ? *quiet_ : log_; }

  const RunContext& context_;
  logging::Logger& log_;
  std::unique_ptr<logging::Logger> quiet_;  // logs nothing
  const Architecture arch_;
  EngineProject& project_;
  cfg::Lifter& lifter_;
  cfg::Cfg& cfg_;
  const RelevantFunctions& relevant_functions_;
  const AllFunctions& all_functions_;
  const std::set<uint64_t>& generated_;
  NameCallGraph& call_graph_;
  std::unordered_map<std::string_view, const Function*> functions_by_name_;
  std::unique_ptr<Decoder> gap_decoder_;
  std::vector<uint64_t> node_addrs_;  // ascending
  std::vector<uint32_t> node_sizes_;  // of the node at the same place in node_addrs_
  // The pass under way, the name_id of the symbol being converted (which each of its
  // blocks shares), and the store of a whole record's instructions.
  ConversionPass pass_ = ConversionPass::SUMMARY;
  SharedName owner_{""};
  std::unique_ptr<InsnBlocks> store_;
  NameCallGraph scratch_;
};

std::optional<std::vector<InsnPtr>> EngineConverter::instructions(uint64_t addr, uint64_t size) {
  std::vector<InsnPtr> out;
  uint64_t a = addr;
  if (pass_ == ConversionPass::FULL) {
    while (a < addr + size) {
      const Insn* insn = lifter_.insn_at(a);
      if (!insn) return std::nullopt;
      out.push_back(store_->add(Insn(*insn)));
      a += insn->size;
    }
  } else {
    // The lifter knows the sizes of what it decoded; only the records kept are asked for,
    // each viewed where the lifter keeps it (a summary record does not outlive the
    // conversion).
    uint64_t last = addr;
    while (a < addr + size) {
      unsigned n = lifter_.size_at(a);
      if (n == 0) {
        const Insn* insn = lifter_.insn_at(a);  // never decoded yet, or nothing there
        if (!insn) return std::nullopt;
        n = insn->size;
      }
      if (lifter_.has_leading_immediate(a)) out.emplace_back(InsnPtr(), lifter_.insn_at(a));
      last = a;
      a += n;
    }
    if (a == addr + size && a != addr && (out.empty() || out.back()->address != last))
      out.emplace_back(InsnPtr(), lifter_.insn_at(last));
  }
  if (a != addr + size) return std::nullopt;
  return out;
}

const Function* EngineConverter::callee_of(const Function& f, uint64_t site) const {
  std::optional<uint64_t> target = f.get_call_target(site);
  if (!target || *target == 0) return nullptr;
  const Function* callee = cfg_.functions.get(*target);
  // A call into a PLT stub is a call of the function of that name when the CFG has one.
  if (callee && callee->is_plt() && callee->name().ends_with(PLT_SUFFIX)) {
    auto it = functions_by_name_.find(callee->name().substr(0, callee->name().size() - PLT_SUFFIX.size()));
    if (it != functions_by_name_.end()) callee = it->second;
  }
  if (callee && !functions_by_name_.empty() && !functions_by_name_.contains(callee->name())) return nullptr;
  return callee;
}

SymbolDataPtr EngineConverter::convert(const ELFSymbolPtr& symbol_ptr, ConversionPass pass) {
  pass_ = pass;
  const ELFSymbol& symbol = *symbol_ptr;
  // A symbol without a CFG function is converted from an empty one.
  const Function* f = existing_function(symbol);
  std::optional<Function> empty;
  if (!f) f = &empty.emplace(symbol.addr(), symbol.name());
  if (pass_ == ConversionPass::FULL) store_ = std::make_unique<InsnBlocks>(f->size() / lifter_.alignment() + 1);
  if (f->size() != symbol.size())
    LOG_DEBUG(log(), "size mismatch. function: {}. elf_size: {}. angr_size: {}", symbol.name_id(), symbol.size(), f->size());

  auto record = CustomElfSymbolData::empty_for(symbol_ptr);
  record->make_graphs();
  owner_ = SharedName(symbol.name_id());
  for (const cfg::BlockNode& b : f->blocks()) {
    auto insns = instructions(b.addr, b.size);
    if (!insns) {
      LOG_WARNING(log(), "block {:#x} of {} ({} bytes) does not decode; leaving it out", b.addr, symbol.name_id(), b.size);
      continue;
    }
    auto block = std::make_shared<CustomElfBlock>(b.addr, b.addr + b.size, b.size, true, std::move(*insns), owner_);
    // Jumps (calls included) into PLT stubs also enter the ELF-wide call graph.
    for (const InsnPtr& insn : block->instructions) {
      if (!ElfInstruction::is_jump(*insn, arch_) || insn->operands.empty()) continue;
      const Operand& op = insn->operands[0];
      if (op.kind != OpKind::IMM || insn->uimm(0) == 0) continue;
      uint64_t target = utility::normalize_addr(insn->uimm(0), arch_);
      auto it = relevant_functions_.find(target);
      if (it != relevant_functions_.end() && it->second->name().ends_with(PLT_SUFFIX)) row(symbol).insert(it->second->name_id());
    }
    record->blocks.insert_or_assign(block->start_addr, block);
  }
  auto& callees = row(symbol);
  for (uint64_t site : f->get_call_sites()) {
    std::string callee_name(NON_USER_CODE_IDENTIFIER);
    if (const Function* callee = callee_of(*f, site)) {
      const uint64_t callee_addr = callee->addr();
      record->call_graph[site].insert(callee_addr);
      record->control_flow_graph->add_edge(site, callee_addr);
      callee_name = callee_name_at(callee_addr);
    }
    callees.insert(callee_name);
  }
  const cfg::LocalGraph graph = f->graph();
  for (const cfg::BlockNode& node : graph.nodes) {
    auto from_it = record->blocks.find(node.addr);
    if (from_it == record->blocks.end()) continue;
    BlockPtr from = from_it->second;
    record->local_transition_graph->add_node(from);
    record->control_flow_graph->add_node(from->start_addr);
    for (uint64_t succ : graph.successors(node.addr)) {
      auto to = record->blocks.find(succ);
      if (to == record->blocks.end()) continue;
      record->local_transition_graph->add_edge(from, to->second);
      record->control_flow_graph->add_edge(from->start_addr, to->second->start_addr);
    }
    jump_step(symbol, from, *record);
  }
  // The calls that recovery found never return: their blocks' call sites have no return
  // address.
  std::unordered_set<uint64_t> noreturn_calls;
  for (const auto& [site, cs] : f->call_sites()) {
    auto it = record->blocks.find(site);
    if (!cs.return_addr && it != record->blocks.end() && !it->second->instructions.empty())
      noreturn_calls.insert(it->second->instructions.back()->address);
  }
  // Fall-through: to the block that starts where a block ends, unless it ends in an
  // unconditional jump, a return or a call that never returns.
  for (const auto& [start, block] : record->blocks) {
    if (block->instructions.empty()) continue;
    const Insn& last = *block->instructions.back();
    if (ElfInstruction::is_unconditional_jump(last, arch_) || ElfInstruction::is_return(last, arch_) ||
        noreturn_calls.contains(last.address))
      continue;
    auto next = record->blocks.find(block->end_addr);
    if (next == record->blocks.end()) continue;
    if (!record->local_transition_graph->has_edge(block, next->second))
      record->local_transition_graph->add_edge(block, next->second);
    if (!record->control_flow_graph->has_edge(block->start_addr, next->second->start_addr))
      record->control_flow_graph->add_edge(block->start_addr, next->second->start_addr);
  }
  if (gap_decoder_) fill_gaps(symbol, *record);
  // Blocks by address, whatever order the steps added them in.
  std::vector<std::pair<uint64_t, BlockPtr>> sorted(record->blocks.begin(), record->blocks.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  record->blocks = BlockMap(sorted.begin(), sorted.end());
  record->local_transition_graph->shrink_to_fit();
  record->control_flow_graph->shrink_to_fit();
  scratch_ = NameCallGraph();
  store_.reset();  // the record's instructions hold their blocks of the store
  return record;
}

void EngineConverter::jump_step(const ELFSymbol& symbol, const BlockPtr& from, CustomElfSymbolData& record) {
  if (from->instructions.empty()) return;
  const Insn& last = *from->instructions.back();
  if (ElfInstruction::is_invalid(last) || !ElfInstruction::is_jump(last, arch_)) return;
  // Looked up again for every insert: lifting a target block may erase another entry.
  record.call_graph[from->start_addr];
  auto block_callees = [&]() -> OrderedSet<uint64_t>& { return record.call_graph[from->start_addr]; };
  if (ElfInstruction::is_return(last, arch_)) return;
  // A jump whose table the engine resolved goes where its table says (the function graph
  // holds those edges); it is no unresolved branch.
  const bool resolved_table = cfg_.indirect_jumps.contains(last.address);
  for (JumpTargetPair t : get_jump_targets(context_, last, symbol, relevant_functions_, all_functions_)) {
    if (t.kind == JumpTarget::UNDEFINED) {
      LOG_WARNING(log(), "jump instruction: {} {} has undefined target; treating it as unresolved", last.mnemonic,
                  last.op_str);
      t = {JumpTarget::UNRESOLVED, UNRESOLVED_ADDR};
    }
    switch (t.kind) {
      case JumpTarget::INTRA: {
        BlockPtr to;
        if (auto it = record.blocks.find(t.addr); it != record.blocks.end()) to = it->second;
        else to = target_block(symbol, t.addr, from, record);
        if (!to) break;
        record.local_transition_graph->add_edge(from, to);
        record.control_flow_graph->add_edge(from->start_addr, to->start_addr);
        break;
      }
      case JumpTarget::UNRESOLVED:
        if (resolved_table) break;
        block_callees().insert(UNRESOLVED_ADDR);
        row(symbol).insert(std::string(NON_USER_CODE_IDENTIFIER));
        record.control_flow_graph->add_edge(from->start_addr, UNRESOLVED_ADDR);
        jump_target_to_addrs_[JumpTarget::UNRESOLVED].insert(UNRESOLVED_ADDR);
        break;
      default: {
        if (t.kind == JumpTarget::INTER && !relevant_functions_.contains(t.addr))
          throw CorvalentException(CorvalentError::INTERNAL_ERROR,
                                   "External target address " + hex_addr(t.addr) + " missing from function dataset");
        const std::string callee_name = callee_name_at(t.addr);
        record.control_flow_graph->add_edge(from->start_addr, t.addr);
        block_callees().insert(t.addr);
        row(symbol).insert(callee_name);
        if (t.kind != JumpTarget::INTER) jump_target_to_addrs_[t.kind].insert(t.addr);
      }
    }
  }
}

// A block at a branch target inside the function where the model has none: lifted there
// (with the model's size for a node there), and cut short where the first block that
// starts inside it ends. Blocks the new block then covers whole are removed, with their
// graph nodes; a block that starts inside it and runs past its end stays.
BlockPtr EngineConverter::target_block(const ELFSymbol& symbol, uint64_t t, const BlockPtr& from,
                                 CustomElfSymbolData& record) {
  std::optional<uint64_t> hint = node_size(t);
  uint64_t size = 0;
  try {
    size = hint ? lifter_.lift(t, *hint).size : lifter_.lift(t).size;
  } catch (const std::exception& e) {
    LOG_WARNING(log(), "Failed to lift block at {:#x}: {}", t, e.what());
    return nullptr;
  }
  LOG_INFO(log(), "Create block for {} at {:#x} with size {} (CFG node size: {})", symbol.name_id(), t, size,
           hint ? std::to_string(*hint) : std::string("None"));
  if (size == 0) {
    LOG_DEBUG(log(), "Zero-sized block at {:#x} — likely garbage or undefined.", t);
    return nullptr;
  }
  uint64_t end = t + size;
  for (const auto& [start, b] : record.blocks)
    if (t < start && start < t + size) end = std::min(end, b->end_addr);
  auto insns = instructions(t, end - t);
  if (!insns) {
    LOG_WARNING(log(), "Failed to lift adjusted block at {:#x}-{:#x}: it does not decode to that range", t, end);
    return nullptr;
  }
  auto block = std::make_shared<CustomElfBlock>(t, end, end - t, true, std::move(*insns), owner_);
  // A covered block lies strictly inside the first lift and ends where the new block ends:
  // its edges and callees are the new block's. Blocks after it keep their code.
  std::vector<BlockPtr> covered;
  for (const auto& [start, b] : record.blocks)
    if (t < start && b->end_addr < t + size && b->end_addr <= end && b != from) covered.push_back(b);
  record.blocks.insert_or_assign(t, block);
  for (const BlockPtr& b : covered) absorb(record, block, b);
  return block;
}

void EngineConverter::absorb(CustomElfSymbolData& record, const BlockPtr& into, const BlockPtr& gone) {
  BlockGraph& local = *record.local_transition_graph;
  AddressGraph& addresses = *record.control_flow_graph;
  if (local.has_node(gone)) {
    std::vector<BlockPtr> succs(local.successors(gone).begin(), local.successors(gone).end());
    for (const BlockPtr& s : succs) local.add_edge(into, s == gone ? into : s);
    local.remove_node(gone);
  }
  // Every edge of the block that goes, calls included, now leaves the block that takes it.
  if (addresses.has_node(gone->start_addr)) {
    std::vector<uint64_t> succs(addresses.successors(gone->start_addr).begin(),
                                addresses.successors(gone->start_addr).end());
    for (uint64_t s : succs) addresses.add_edge(into->start_addr, s == gone->start_addr ? into->start_addr : s);
    addresses.remove_node(gone->start_addr);
  }
  if (auto moved = record.call_graph.take(gone->start_addr))
    record.call_graph[into->start_addr].insert(moved->begin(), moved->end());
  record.blocks.erase(gone->start_addr);
}

void EngineConverter::fill_gaps(const ELFSymbol& symbol, CustomElfSymbolData& record) {
  for (const BlockGap& gap : detect_block_gaps(record.blocks, symbol.name(), symbol.addr(), symbol.size(), arch_)) {
    BlockPtr owner = gap.owner;
    if (!owner || !record.blocks.contains(owner->start_addr)) continue;
    std::vector<Insn> decoded;
    try {
      decoded = gap_decoder_->decode_all(project_.image->load(gap.gap_start, gap.size()), gap.gap_start);
    } catch (const std::exception&) {
      continue;  // unmapped or undecodable: nothing to join
    }
    if (gap_is_all_nops(decoded, arch_)) continue;
    std::vector<InsnPtr> insns;
    insns.reserve(decoded.size());
    for (Insn& insn : decoded) insns.push_back(std::make_shared<const Insn>(std::move(insn)));
    if (owner != gap.following_block) {
      BlockPtr following = gap.following_block;
      AddressGraph& cfgraph = *record.control_flow_graph;
      // Merged only when nothing but the owner reaches it: an edge from any other block
      // would lose its target.
      const size_t in = following && cfgraph.has_node(following->start_addr) ? cfgraph.in_degree(following->start_addr) : 0;
      const bool merge = following && record.blocks.contains(following->start_addr) &&
                         (in == 0 || (in == 1 && cfgraph.has_edge(owner->start_addr, following->start_addr)));
      owner->instructions.insert(owner->instructions.end(), insns.begin(), insns.end());
      if (merge) {
        absorb(record, owner, following);
        owner->instructions.insert(owner->instructions.end(), following->instructions.begin(),
                                   following->instructions.end());
        owner->end_addr = following->end_addr;
      } else {
        owner->end_addr = gap.gap_end;
      }
      owner->size = owner->end_addr - owner->start_addr;
    } else {
      // The gap's bytes lead into the block after it: they become a block of their own
      // that falls through into it, so no block holds bytes before its start.
      auto block = std::make_shared<CustomElfBlock>(gap.gap_start, gap.gap_end, gap.size(), false, std::move(insns),
                                                    owner_);
      record.blocks.insert_or_assign(block->start_addr, block);
      record.local_transition_graph->add_edge(block, owner);
      record.control_flow_graph->add_edge(block->start_addr, owner->start_addr);
    }
  }
}

EngineAnalysis::EngineAnalysis(const RunContext& context, OutputFile* listing, ResolvedBranches* resolved,
                               StackFrames* frames)
    : context_(context), data_({}, {}, {}) {
  logging::Logger& log = context.logger();
  // Its messages name the build as the log has always named it.
  CLOG_AS(log, logging::INFO, "build_blocks_with_engine", "building angr elf data for {}", context.elf_file_path());
  symbols_ = select_engine_symbols(context);
  if (symbols_.relevant_functions.empty() && !context.use_gen_symbols()) {
    CLOG_AS(log, logging::INFO, "build_blocks_with_engine", "no relevant functions found — skipping angr CFG analysis");
    if (listing) listing->commit();
    return;
  }
  project_ = open_engine_project(context);
  engine_ = run_engine_cfg(context, *project_, symbols_, frames);
  if (!engine_.cfg) {
    if (listing) listing->commit();
    return;
  }
  cfg::Cfg& cfg = *engine_.cfg;
  cfg::Lifter& lifter = *project_->lifter;
  if (resolved) {
    resolved->clear();
    for (uint64_t site : cfg.complete_jumps)
      if (auto it = cfg.indirect_jumps.find(site); it != cfg.indirect_jumps.end()) resolved->emplace(site, it->second);
  }

  generated_ = add_generated_symbols(context, cfg, *project_->image, lifter, symbols_.relevant_functions);
  // The jumps whose targets are not all known: named in the log and noted in the listing.
  std::unordered_map<uint64_t, size_t> unresolved;
  {
    std::vector<UnresolvedJump> named;
    for (const cfg::OpenJump& j : cfg::open_jumps(cfg, lifter)) {
      const cfg::Function* f = cfg.functions.get(j.function);
      const Insn* insn = lifter.insn_at(j.site);
      if (!f || !insn) continue;
      named.push_back({j.site, engine_function_name(context, symbols_.relevant_functions, *f), insn->text(), j.known});
      unresolved.emplace(j.site, j.known);
    }
    log_unresolved_jumps(context.logger(), named);
  }
  // The listing is written beside the summary where its thread can decode on its own.
  std::optional<EngineListing> listing_text;
  if (listing) listing_text.emplace(context, cfg, lifter, symbols_.relevant_functions, *listing, std::move(unresolved));

  converter_ = std::make_unique<EngineConverter>(context, *project_, cfg, symbols_.relevant_functions, symbols_.all_functions,
                                           generated_, data_.get_callgraph());
  // The summary: every relevant function converted once, for what the whole program's
  // outputs and the tables' look-ups need; each record goes once summarised.
  Summary summary;
  for (const auto& [addr, symbol] : symbols_.relevant_functions) {
    if (symbol->type() != elf::STT_FUNC && !context.use_gen_symbols()) continue;
    throw_if_stopped(context.options().stop);
    lifter.trim(cfg::Lifter::Keep::OLDEST);
    const SymbolDataPtr record = converter_->convert(symbol, ConversionPass::SUMMARY);
    summarise(*record, summary);
    converted_.push_back(symbol);
    data_.add_function(CustomElfSymbolData::empty_for(symbol));
  }

  if (listing_text) listing_text->finish();

  const bool is_rust = context.symbol_manager().is_rust();
  for (const auto& [kind, addrs] : converter_->jump_target_to_addrs())
    for (uint64_t a : addrs) data_.add_function(gen_stub_target_symbol(a, kind, is_rust));
  for (const auto& v : symbols_.relevant_variables) data_.add_variable(CustomElfSymbolData::empty_for(v));
  for (size_t i = 0; i < data_.get_functions().size(); ++i) at_address_.emplace(data_.get_functions()[i]->symbol->addr(), i);
  settle_owners(summary);

  const auto relevant = static_cast<int64_t>(count_relevant_functions(symbols_.relevant_functions));
  const auto processed = static_cast<int64_t>(count_processed_functions(data_.get_functions()));
  const auto variables = static_cast<int64_t>(symbols_.relevant_variables.size());
  const ElfFileInfo& info = context.elffile_info();
  data_.set_statistics(CustomElfDataStatistics(context.use_gen_symbols() ? relevant : info.function_count(),
                                               context.use_gen_symbols() ? variables : info.variable_count(), relevant,
                                               variables, processed, static_cast<int64_t>(data_.get_variables().size())));
  log_coverage(context, data_);
}

EngineAnalysis::~EngineAnalysis() = default;

// The digest of a record's block starts, in its order.
uint64_t EngineAnalysis::blocks_digest(const CustomElfSymbolData& record) {
  uint64_t h = 1469598103934665603ull;
  for (const auto& [start, block] : record.blocks) h = (h ^ start) * 1099511628211ull;
  return h;
}

namespace {

void put_uleb(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t bytes[16];
  out.insert(out.end(), bytes, bytes + llvm::encodeULEB128(v, bytes));
}

void put_sleb(std::vector<uint8_t>& out, int64_t v) {
  uint8_t bytes[16];
  out.insert(out.end(), bytes, bytes + llvm::encodeSLEB128(v, bytes));
}

}  // namespace

void EngineAnalysis::summarise(const CustomElfSymbolData& record, Summary& summary) {
  put_uleb(summary.block_starts, record.blocks.size());
  uint64_t previous = 0;
  for (const auto& [start, block] : record.blocks) {
    // The difference, signed: the starts need not ascend.
    put_sleb(summary.block_starts, static_cast<int64_t>(start - previous));
    previous = start;
  }
  for (uint64_t node : record.control_flow_graph->nodes()) {
    for (uint64_t succ : record.control_flow_graph->successors(node))
      if (succ != UNRESOLVED_ADDR && !record.blocks.contains(succ)) {
        // Most are named many times over (a shared tail, a common callee's fall-through):
        // the list drops its repeats rather than grow.
        std::vector<uint64_t>& foreign = summary.foreign;
        if (foreign.size() == foreign.capacity() && foreign.size() >= 4096) {
          std::sort(foreign.begin(), foreign.end());
          foreign.erase(std::unique(foreign.begin(), foreign.end()), foreign.end());
          // Room for as many again before the next pass, so that the passes stay rare.
          if (foreign.size() * 2 > foreign.capacity()) foreign.reserve(foreign.size() * 2);
        }
        foreign.push_back(succ);
      }
  }
  digests_.push_back(blocks_digest(record));
  if (!context_.scope_functions().empty()) {
    if (auto range = instruction_range(record, context_.architecture())) code_ranges_.push_back(*range);
  }
}

void EngineAnalysis::settle_owners(Summary& summary) {
  std::sort(summary.foreign.begin(), summary.foreign.end());
  summary.foreign.erase(std::unique(summary.foreign.begin(), summary.foreign.end()), summary.foreign.end());
  // The blocks that start where another function leads, by address, and at one address
  // in the result's order.
  struct BlockOwner {
    uint64_t addr;
    uint32_t function;  // its number in the result
  };
  std::vector<BlockOwner> blocks;
  const uint8_t* at = summary.block_starts.data();
  const uint8_t* const end = at + summary.block_starts.size();
  auto read = [&](auto decode) {
    unsigned n = 0;
    const auto v = decode(at, &n, end, nullptr);
    at += n;
    return v;
  };
  for (uint32_t f = 0; f < converted_.size(); ++f) {
    uint64_t start = 0;
    for (uint64_t n = read(llvm::decodeULEB128); n > 0; --n) {
      start += static_cast<uint64_t>(read(llvm::decodeSLEB128));
      if (std::binary_search(summary.foreign.begin(), summary.foreign.end(), start)) blocks.push_back({start, f});
    }
  }
  std::sort(blocks.begin(), blocks.end(),
            [](const BlockOwner& a, const BlockOwner& b) { return a.addr != b.addr ? a.addr < b.addr : a.function < b.function; });
  std::unordered_map<uint32_t, uint32_t> name_of;  // function -> its number in owner_names_
  size_t k = 0;
  for (uint64_t a : summary.foreign) {
    while (k < blocks.size() && blocks[k].addr < a) ++k;
    if (k == blocks.size() || blocks[k].addr != a) continue;
    // The function that starts there when it has a block there, else the last one that does.
    uint32_t owner = blocks[k].function;
    bool own_start = false;
    for (size_t j = k; j < blocks.size() && blocks[j].addr == a; ++j) {
      const uint32_t f = blocks[j].function;
      if (converted_[f]->addr() == a) {
        owner = f;
        own_start = true;
      } else if (!own_start) {
        owner = f;
      }
    }
    auto [it, fresh] = name_of.try_emplace(owner, static_cast<uint32_t>(owner_names_.size()));
    if (fresh) owner_names_.emplace_back(converted_[owner]->name_id());
    owners_.push_back({a, it->second});
  }
  summary = Summary{};
}

SymbolDataPtr EngineAnalysis::function(size_t i) {
  if (i >= converted_.size()) return data_.get_functions().at(i);  // a placeholder: no blocks
  project_->lifter->trim(cfg::Lifter::Keep::OLDEST);
  SymbolDataPtr record = converter_->convert(converted_[i], ConversionPass::FULL);
  if (blocks_digest(*record) != digests_[i])
    throw CorvalentException(CorvalentError::INTERNAL_ERROR,
                             "converting " + converted_[i]->name_id() + " again gave other blocks than the first time");
  return record;
}

SymbolDataPtr EngineAnalysis::function_at(uint64_t address) const {
  auto it = at_address_.find(address);
  return it == at_address_.end() ? nullptr : data_.get_functions()[it->second];
}

BlockPtr EngineAnalysis::block_at(uint64_t address) const {
  auto it = std::lower_bound(owners_.begin(), owners_.end(), address,
                             [](const std::pair<uint64_t, uint32_t>& o, uint64_t a) { return o.first < a; });
  if (it == owners_.end() || it->first != address) return nullptr;
  // What the tables read of a block of another function: where it starts and whose it is.
  return std::make_shared<CustomElfBlock>(address, address, 0, true, std::vector<InsnPtr>{}, owner_names_[it->second]);
}

std::unique_ptr<EngineAnalysis> analyse_with_engine(const RunContext& context, OutputFile* listing,
                                                    ResolvedBranches* resolved, StackFrames* frames) {
  return std::make_unique<EngineAnalysis>(context, listing, resolved, frames);
}

}  // namespace corvalent
