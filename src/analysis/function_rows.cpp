#include "analysis/function_rows.h"

#include <algorithm>

#include "core/utility_elf.h"
#include "dwarf/tonsel.h"
#include "symbols/utility_elf_symbols.h"

namespace corvalent {

// ---------------------------------------------------------------------------------------
// Source lines

void add_source_lines(SourceSpans& spans, FileNames& files, const std::vector<uint64_t>& addresses,
                      const tonsel::Tonsel* resolver) {
  if (!resolver) return;
  for (uint64_t a : addresses) {
    auto pos = resolver->locate(a);
    if (!pos) continue;
    const uint32_t file = pos->known_file ? files.id(pos->file)
                                          : files.id("<unknown:" + std::to_string(pos->file_index) + ">");
    merge_span(spans, file, pos->line, pos->line);
  }
}

std::vector<DWARFAddressSourceInfo> get_dwarf_source_info_for_addresses(
    const std::vector<uint64_t>& addresses, const tonsel::Tonsel* resolver) {
  std::vector<DWARFAddressSourceInfo> out;
  if (addresses.empty() || !resolver) return out;
  for (uint64_t a : addresses) {
    if (auto pos = resolver->resolve(a)) out.push_back({a, pos->address, pos->line, pos->column, pos->file});
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Per-function inputs

namespace {

// The address ranges of the result's functions, which bound the DWARF reading of a
// scoped run; none (the whole ELF) without a scope.
std::vector<std::pair<uint64_t, uint64_t>> dwarf_scope_ranges(const RunContext& context, const AnalysisResult& result) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  if (context.scope_functions().empty()) return spans;
  const Architecture arch = context.architecture();
  for (const auto& f : result.get_functions()) {
    std::optional<uint64_t> low, high;
    for (const auto& [start, block] : f->blocks) {
      for (const auto& insn : block->instructions) {
        uint64_t addr = utility::normalize_addr(insn->address, arch);
        if (addr == 0 || addr == UNRESOLVED_ADDR) continue;
        uint64_t end = addr + std::max<uint64_t>(insn->size, 1);
        low = low ? std::min(*low, addr) : addr;
        high = high ? std::max(*high, end) : end;
      }
    }
    if (low) spans.emplace_back(*low, *high);
  }
  return spans;
}

// The source resolver of the run's ELF; none for a scope without code.
std::shared_ptr<tonsel::Tonsel> make_source_resolver(const RunContext& context, const AnalysisResult& result) {
  auto spans = dwarf_scope_ranges(context, result);
  if (!context.scope_functions().empty() && spans.empty()) return nullptr;
  // The run's own opened ELF: the resolver opens nothing the run has opened.
  return std::make_shared<tonsel::Tonsel>(tonsel::dwarf_file_for(context.elf(), context.elf_debug()),
                                          context.architecture(), false, false, spans, &context.logger());
}

BlockPtr successor_block(const AnalysisResult& result, const CustomElfSymbolData& elf_function, uint64_t address,
                         const FunctionIndex& relevant_functions) {
  if (auto it = elf_function.blocks.find(address); it != elf_function.blocks.end()) return it->second;
  if (auto f = relevant_functions.find(address); f != relevant_functions.end()) {
    if (auto it = f->second->blocks.find(address); it != f->second->blocks.end()) return it->second;
  }
  return result.get_block(address);
}

// The result's functions by address, in the result's order (a later function at an
// address replaces the earlier one in place).
FunctionIndex make_function_index(const AnalysisResult& result) {
  FunctionIndex index;
  for (const auto& f : result.get_functions()) index[f->symbol->addr()] = f;
  return index;
}

void add_call_sites(FunctionInfo& info, const FunctionIndex& index) {
  const SymbolDataPtr& function = info.elf_function;
  for (const auto& [site, callees] : function->call_graph) {
    if (callees.empty()) continue;
    // A site with several callees (a jump-table dispatch) keeps one, deterministically:
    // the last callee that is a function of the result, else the last one visited.
    SymbolDataPtr chosen;
    bool chosen_known = false;
    for (uint64_t callee : callees) {
      auto it = index.find(callee);
      SymbolDataPtr record = it == index.end() ? nullptr : it->second;
      bool known = record && !is_stub_symbol(record->symbol->name());
      if (known || !chosen_known) {
        chosen = record;
        chosen_known = known;
      }
    }
    info.call_graph_map[site] = chosen;
  }
}

void add_successors(FunctionInfo& info, const AnalysisResult& result, const FunctionIndex& index) {
  const SymbolDataPtr& function = info.elf_function;
  for (uint64_t node : function->control_flow_graph->nodes()) {
    auto& set = info.control_flow_graph_map[node];
    for (uint64_t succ : function->control_flow_graph->successors(node)) {
      if (succ == UNRESOLVED_ADDR) continue;
      if (BlockPtr b = successor_block(result, *function, succ, index)) set.insert(b);
    }
  }
}

std::shared_ptr<FunctionInfo> build_one_function_info(const AnalysisResult& result, const FunctionIndex& index,
                                                      const SymbolDataPtr& function,
                                                      std::shared_ptr<tonsel::Tonsel> resolver,
                                                      PerFunctionInputs::Parts parts) {
  auto info = std::make_shared<FunctionInfo>();
  info->elf_function = function;
  info->tonsel = std::move(resolver);
  if (parts & PerFunctionInputs::CALLS) add_call_sites(*info, index);
  if (parts & PerFunctionInputs::SUCCESSORS) add_successors(*info, result, index);
  return info;
}

}  // namespace

size_t PerFunctionInputs::size() const {
  prepare();
  return index_->size();
}

std::shared_ptr<FunctionInfo> PerFunctionInputs::at(size_t i, Parts parts) const {
  prepare();
  return build_one_function_info(result_, *index_, index_->values_container()[i].second, resolver_, parts);
}

void PerFunctionInputs::prepare() const {
  if (index_) return;
  index_ = make_function_index(result_);
  resolver_ = make_source_resolver(context_, result_);
}

}  // namespace corvalent
