// The variables CSV: for every global variable, which functions read and which write it,
// and from which instructions. Accesses are the loads and stores of each analysed function
// whose address the function's own code determines (constant_accesses.h): at a constant
// address, or through a register that holds a variable's address plus an offset the code
// computes (an array index, a pointer stepped along a table). They are all collected
// before the first row is written.
//
// Without generated symbols an access counts for the variable that holds its address, at
// any offset inside it, and an indexed access for the variable its base points into.
// With generated symbols every address counts as it is, and those inside a writable data
// section also get a row of their own under a generated name.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <tsl/ordered_map.h>

#include "analysis/constant_accesses.h"
#include "analysis/function_rows.h"
#include "analysis/writers/writers.h"

namespace corvalent {

namespace {

// The three columns of one direction: how many accesses, the accessing functions' names
// (one a line) and their instruction addresses (one line per function, ";" between).
struct AccessColumns {
  std::string count, names, addrs;
};

AccessColumns access_columns(const AccessLists& accesses, const std::unordered_map<uint64_t, std::string>& names) {
  AccessColumns c;
  size_t count = 0;
  bool first_name = true;
  for (auto it = accesses.begin(); it != accesses.end(); ++it) {
    const auto& [function_addr, insn_addrs] = *it;
    count += insn_addrs.size();
    if (auto f = names.find(function_addr); f != names.end()) {
      if (!first_name) c.names += '\n';
      c.names += f->second;
      first_name = false;
    }
    if (it != accesses.begin()) c.addrs += '\n';
    for (size_t i = 0; i < insn_addrs.size(); ++i) {
      if (i) c.addrs += ';';
      c.addrs += std::to_string(insn_addrs[i]);
    }
  }
  c.count = std::to_string(count);
  return c;
}

// One function's blocks as the finder walks them, with their edges inside the function.
std::vector<FlowBlock> flow_blocks(const CustomElfSymbolData& function) {
  std::vector<FlowBlock> blocks;
  std::unordered_map<uint64_t, size_t> index;
  for (const auto& [block_addr, block] : function.blocks) {
    // A block of size zero holds nothing to examine.
    if (!block || block->size == 0) continue;
    index.emplace(block_addr, blocks.size());
    blocks.push_back({&block->instructions, {}, block_addr == function.symbol->addr()});
  }
  if (!function.local_transition_graph) return blocks;
  for (const auto& [block_addr, block] : function.blocks) {
    auto from = index.find(block_addr);
    if (from == index.end() || !function.local_transition_graph->has_node(block)) continue;
    for (const BlockPtr& next : function.local_transition_graph->successors(block))
      if (auto to = next ? index.find(next->start_addr) : index.end(); to != index.end())
        blocks[from->second].successors.push_back(to->second);
  }
  return blocks;
}

// Whether an address lies in a section the program never writes (allocated, not writable).
ReadOnlyAt read_only_data(const ElfFile* elf) {
  if (!elf) return {};
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [start, end)
  for (const ElfSection& s : elf->sections())
    if (s.has_flag(elf::SHF_ALLOC) && !s.has_flag(elf::SHF_WRITE) && s.size > 0) ranges.emplace_back(s.addr, s.addr + s.size);
  std::sort(ranges.begin(), ranges.end());
  return [ranges = std::move(ranges)](uint64_t addr) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), std::pair{addr, UINT64_MAX});
    return it != ranges.begin() && addr < std::prev(it)->second;
  };
}

}  // namespace

// The variables by the addresses they hold: the variable whose bytes hold an address, or
// for a variable of size 0, the one that starts there.
class VariableRanges {
 public:
  explicit VariableRanges(const std::vector<SymbolDataPtr>& variables) {
    for (const auto& v : variables) ranges_.push_back({v->symbol->addr(), v->symbol->addr() + v->symbol->size()});
    std::sort(ranges_.begin(), ranges_.end());
    uint64_t reach = 0;
    for (const auto& r : ranges_) reach_.push_back(reach = std::max(reach, r.second));
  }
  // The start of the variable that holds `addr`: the nearest start at or below it whose
  // range reaches over it (an inner variable before the one around it).
  std::optional<uint64_t> start_of(uint64_t addr) const {
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), std::pair{addr, UINT64_MAX});
    for (size_t i = static_cast<size_t>(it - ranges_.begin()); i-- > 0;) {
      if (reach_[i] <= addr && ranges_[i].first != addr) break;  // nothing at or before i reaches addr
      if (addr < ranges_[i].second || ranges_[i].first == addr) return ranges_[i].first;
    }
    return std::nullopt;
  }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;  // [start, end), by start
  std::vector<uint64_t> reach_;                        // the highest end up to each range
};

VariableAccesses::VariableAccesses(const AnalysisResult& result, Architecture architecture, bool use_gen_symbols,
                                   logging::Logger& log, ConstantMemory code, ReadOnlyAt read_only)
    : result_(result),
      use_gen_symbols_(use_gen_symbols),
      log_(log),
      variables_(std::make_unique<VariableRanges>(result.get_variables())),
      // Without generated symbols, a register may point into a variable at an offset the
      // code computes; with them there are no variables, only addresses.
      finder_(architecture, code,
              use_gen_symbols ? ObjectOf() : ObjectOf([v = variables_.get()](uint64_t addr) { return v->start_of(addr); }),
              std::move(read_only)) {
  for (const auto& variable : result.get_variables()) ++variables_at_[variable->symbol->addr()];
}

VariableAccesses::VariableAccesses(const RunContext& context, const AnalysisResult& result)
    : VariableAccesses(result, context.architecture(), context.use_gen_symbols(), context.logger(),
                       ConstantMemory(context.elffile_info().exec_sections(),
                                      !context.elffile_info().elf() || context.elffile_info().elf()->is_little_endian()),
                       read_only_data(context.elffile_info().elf().get())) {}

VariableAccesses::~VariableAccesses() = default;

void VariableAccesses::add(const CustomElfSymbolData& function) {
  const uint64_t function_addr = function.symbol->addr();
  bool accessed = false;
  // A block shared by several functions is examined for each of them.
  for (const MemoryAccess& access : function_accesses(finder_, flow_blocks(function))) {
    // Generated names stand for exact addresses: an access only known to lie past one
    // names none of them.
    if (access.address == 0 || (use_gen_symbols_ && access.indexed)) continue;
    uint64_t key = access.address;
    if (!use_gen_symbols_) {
      auto start = variables_->start_of(access.address);
      if (!start) continue;
      key = *start;
      if (auto at = variables_at_.find(key); at != variables_at_.end() && at->second > 1)
        LOG_DEBUG(log_,
                  "Found multiple symbols (with size > 0) on same address: {}. Using first symbol for building "
                  "variable access data.",
                  key);
    }
    auto entry = var_accesses_.try_emplace(key, VarAccess(key)).first;
    if (access.is_write)
      entry.value().add_write_access(function_addr, access.insn_addr);
    else
      entry.value().add_read_access(function_addr, access.insn_addr);
    accessed = true;
  }
  if (accessed) names_[function_addr] = function.symbol->name();
}

void VariableAccesses::write(VarManager var_manager, OutputFile& out) const {
  LOG_INFO(log_, "generating vars file");
  OutputBuffer buffer(out);
  buffer.append_row({"long_name", "addr", "bind", "read_count", "read_by_long_name", "read_addrs", "write_count",
                     "write_by_long_name", "write_addrs"});
  const VarAccess none(0);
  auto write_var = [&](const std::string& name_id, uint64_t addr, const std::string& bind, const VarAccess& accesses) {
    AccessColumns reads = access_columns(accesses.read_accesses, names_);
    AccessColumns writes = access_columns(accesses.write_accesses, names_);
    buffer.append_row({name_id, std::to_string(addr), bind, reads.count, reads.names, reads.addrs, writes.count,
                       writes.names, writes.addrs});
  };
  for (const auto& variable : result_.get_variables()) {
    const ELFSymbol& sym = *variable->symbol;
    auto it = var_accesses_.find(sym.addr());
    write_var(sym.name_id(), sym.addr(), sym.bind_name(), it != var_accesses_.end() ? it->second : none);
  }
  if (use_gen_symbols_) {
    // Names for addresses inside writable data; a key that starts a variable result gets
    // this row as well as the variable's own.
    for (const auto& [key, accesses] : var_accesses_)
      if (auto name = var_manager.gen_name(key)) write_var(*name, key, "", accesses);
  }
  buffer.flush();
  out.commit();
}

void write_variables(const RunContext& context, const AnalysisResult& result, OutputFile& out) {
  VariableAccesses accesses(context, result);
  ResultRecords records(result, context.architecture());
  for (size_t i = 0; i < records.size(); ++i) accesses.add(*records.function(i));
  accesses.write(context.var_manager(), out);
}

void write_variables(const AnalysisResult& result, Architecture architecture, bool use_gen_symbols,
                     VarManager var_manager, logging::Logger& log, OutputFile& out, ConstantMemory code) {
  VariableAccesses accesses(result, architecture, use_gen_symbols, log, code);
  ResultRecords records(result, architecture);
  for (size_t i = 0; i < records.size(); ++i) accesses.add(*records.function(i));
  accesses.write(std::move(var_manager), out);
}

}  // namespace corvalent
