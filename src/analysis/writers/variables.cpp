// The variables CSV: for every global variable, which functions read and which write it,
// and from which instructions. Accesses are the constant-address loads and stores of each
// block of each analysed function (constant_accesses.h), gathered function by function;
// they are all collected before the first row is written.
//
// Without generated symbols an access counts when its address is the first byte of a
// variable result: an array element or a structure field past the first matches nothing.
// With generated symbols every constant address counts, and those inside a writable data
// section also get a row of their own under a generated name.
#include <string>
#include <unordered_map>
#include <vector>

#include <tsl/ordered_map.h>

#include "analysis/constant_accesses.h"
#include "analysis/function_rows.h"
#include "analysis/writers/writers.h"

namespace corvalent {

namespace {

using AccessLists = tsl::ordered_map<uint64_t, std::vector<uint64_t>>;  // function -> instructions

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

}  // namespace

VariableAccesses::VariableAccesses(const AnalysisResult& result, Architecture architecture, bool use_gen_symbols,
                                   logging::Logger& log, ConstantMemory code)
    : result_(result), use_gen_symbols_(use_gen_symbols), log_(log), finder_(architecture, code) {
  for (const auto& variable : result.get_variables()) ++variables_at_[variable->symbol->addr()];
}

VariableAccesses::VariableAccesses(const RunContext& context, const AnalysisResult& result)
    : VariableAccesses(result, context.architecture(), context.use_gen_symbols(), context.logger(),
                       ConstantMemory(context.elffile_info().exec_sections(),
                                      !context.elffile_info().elf() || context.elffile_info().elf()->is_little_endian())) {}

void VariableAccesses::add(const CustomElfSymbolData& function) {
  const uint64_t function_addr = function.symbol->addr();
  bool accessed = false;
  // A block shared by several functions is examined for each of them.
  for (const auto& [block_addr, block] : function.blocks) {
    if (!block || block->size == 0) continue;
    found_.clear();
    finder_.reset();
    for (const auto& insn : block->instructions)
      if (insn && insn->size) finder_.step(*insn, found_);
    for (const MemoryAccess& access : found_) {
      if (access.address == 0) continue;
      if (!use_gen_symbols_) {
        auto at = variables_at_.find(access.address);
        if (at == variables_at_.end()) continue;
        if (at->second > 1)
          LOG_DEBUG(log_,
                    "Found multiple symbols (with size > 0) on same address: {}. Using first symbol for building "
                    "variable access data.",
                    access.address);
      }
      auto entry = var_accesses_.try_emplace(access.address, VarAccess(access.address)).first;
      if (access.is_write)
        entry.value().add_write_access(function_addr, access.insn_addr);
      else
        entry.value().add_read_access(function_addr, access.insn_addr);
      accessed = true;
    }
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
