/*
 * Turns the records of an analysis run into the inputs of its per-function tables. Each request to
 * `PerFunctionInputs::at` fetches one record, attaches the shared source resolver and fills in the
 * call-site and successor maps asked for, looking up other functions and blocks through
 * `FunctionRecords`. `ResultRecords` answers those lookups from an address index over a finished
 * result. The address ranges it reports bound the resolver of a scoped run, so the records must be
 * ready before the first request. Separate helpers turn instruction addresses into source lines.
 */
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
    // An unnamed file is numbered under its index, so index 3 becomes `<unknown:3>` and two
    // unnamed files keep separate spans.
    const uint32_t file = pos->known_file ? files.id(pos->file)
                                          : files.id("<unknown:" + std::to_string(pos->file_index) + ">");
    merge_span(spans, file, pos->line, pos->line);
  }
}

// Addresses that do not resolve are dropped, so the output can be shorter than the input: match
// rows by their address, not by position.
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

// The source resolver of the run's ELF; none for a scope without code.
std::shared_ptr<tonsel::Tonsel> make_source_resolver(const RunContext& context, const FunctionRecords& records) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  if (!context.scope_functions().empty()) {
    spans = records.code_ranges();
    // An unscoped run also passes an empty list, so a scope without instructions has to stop here
    // to stay distinguishable from it.
    if (spans.empty()) return nullptr;
  }
  // The run's own opened ELF and its digest: the resolver opens and hashes nothing the run
  // has opened.
  const ElfFile& file = tonsel::dwarf_file_for(context.elf(), context.elf_debug());
  return std::make_shared<tonsel::Tonsel>(file, context.architecture(), false, false, spans, &context.logger(),
                                          &file == &context.elf() ? context.elf_hash() : context.elf_debug_hash());
}

void add_call_sites(FunctionInfo& info, const FunctionRecords& records) {
  const SymbolDataPtr& function = info.elf_function;
  for (const auto& [site, callees] : function->call_graph) {
    if (callees.empty()) continue;
    // A site with several callees (a jump-table dispatch) keeps one, deterministically:
    // the last callee that is a function of the result, else the last one visited.
    SymbolDataPtr chosen;
    bool chosen_known = false;
    for (uint64_t callee : callees) {
      SymbolDataPtr record = records.function_at(callee);
      bool known = record && !is_stub_symbol(record->symbol->name());
      // A known callee always replaces the choice, an unknown one only while none is known: known
      // A, unknown B gives A; known A, known C gives C. With no known callee the choice may be
      // null, and the site is still recorded.
      if (known || !chosen_known) {
        chosen = record;
        chosen_known = known;
      }
    }
    info.call_graph_map[site] = chosen;
  }
}

void add_successors(FunctionInfo& info, const FunctionRecords& records) {
  const CustomElfSymbolData& function = *info.elf_function;
  if (!function.control_flow_graph) {  // its blocks, unlinked
    for (const auto& [start, block] : function.blocks) info.control_flow_graph_map[start];
    return;
  }
  for (uint64_t node : function.control_flow_graph->nodes()) {
    // Creates the entry even when no successor follows, so a block that leads nowhere still
    // appears with an empty set.
    auto& set = info.control_flow_graph_map[node];
    for (uint64_t succ : function.control_flow_graph->successors(node)) {
      if (succ == UNRESOLVED_ADDR) continue;
      // The function's own block takes precedence; the wider lookup serves edges that leave the
      // function, and a successor with no block is dropped.
      if (auto it = function.blocks.find(succ); it != function.blocks.end()) set.insert(it->second);
      else if (BlockPtr b = records.block_at(succ)) set.insert(b);
    }
  }
}

}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> instruction_range(const CustomElfSymbolData& function, Architecture arch) {
  std::optional<uint64_t> low, high;
  for (const auto& [start, block] : function.blocks) {
    for (const auto& insn : block->instructions) {
      uint64_t addr = utility::normalize_addr(insn->address, arch);
      if (addr == 0 || addr == UNRESOLVED_ADDR) continue;
      // Ends are exclusive, and a size of 0 counts as 1 to keep the range non-empty. Instructions
      // at 0x1000 (4 bytes) and 0x1008 (2 bytes) give 0x1000 to 0x100a, gap included.
      uint64_t end = addr + std::max<uint64_t>(insn->size, 1);
      low = low ? std::min(*low, addr) : addr;
      high = high ? std::max(*high, end) : end;
    }
  }
  if (!low) return std::nullopt;
  return std::make_pair(*low, *high);
}

ResultRecords::ResultRecords(const AnalysisResult& result, Architecture architecture)
    : result_(result), architecture_(architecture) {
  // Assigning to an existing key keeps its position: functions at 0x100, 0x200, 0x100 leave two
  // records, the third function at index 0.
  for (const auto& f : result.get_functions()) index_[f->symbol->addr()] = f;
}

SymbolDataPtr ResultRecords::function_at(uint64_t address) const {
  auto it = index_.find(address);
  return it == index_.end() ? nullptr : it->second;
}

BlockPtr ResultRecords::block_at(uint64_t address) const {
  if (auto f = index_.find(address); f != index_.end()) {
    if (auto it = f->second->blocks.find(address); it != f->second->blocks.end()) return it->second;
  }
  return result_.get_block(address);
}

std::vector<std::pair<uint64_t, uint64_t>> ResultRecords::code_ranges() const {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  // Every function of the result, as it lists them.
  for (const auto& f : result_.get_functions()) {
    if (auto range = instruction_range(*f, architecture_)) spans.push_back(*range);
  }
  return spans;
}

std::shared_ptr<FunctionInfo> PerFunctionInputs::at(size_t i, Parts parts) const {
  // A separate flag is needed because null is a valid outcome, which would otherwise be worked out
  // again for every function.
  if (!resolver_made_) {
    resolver_ = make_source_resolver(context_, *records_);
    resolver_made_ = true;
  }
  auto info = std::make_shared<FunctionInfo>();
  // Must be set before the two steps below, which both read the record from `info`.
  info->elf_function = records_->function(i);
  info->tonsel = resolver_;
  if (parts & CALLS) add_call_sites(*info, *records_);
  if (parts & SUCCESSORS) add_successors(*info, *records_);
  return info;
}

}  // namespace corvalent
