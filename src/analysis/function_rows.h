// What the two per-function tables (segments and blocks) print, as the analysis builds it.
//
// Per function of the analysis result, in the result's function order, a `FunctionInfo`:
// the function's record, its call sites resolved to the result's functions (the callee
// each segment names), its blocks' control-flow successors as block records (what each
// block leads to), and the run's source resolver (the source lines of its instructions).
// The resolver reads the DWARF of the ELF the run has opened (or of its debug ELF when
// only that one carries DWARF), bounded to the functions of a scoped run. The inputs are
// built function by function as each table asks for them; the writers only walk and
// format them.
//
// Source lines are kept per function as numbered file names and (file, lowest line,
// highest line) spans, files in the order first seen.
#pragma once

#include <tsl/ordered_map.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/analysis_result.h"
#include "analysis/data_model.h"
#include "analysis/run_context.h"
#include "core/constants.h"

namespace tonsel {
class Tonsel;
}

namespace corvalent {

using FunctionIndex = tsl::ordered_map<uint64_t, SymbolDataPtr>;

// The inputs of one result, function by function, in the result's function order (a later
// function at an address replaces the earlier one in place).
// The run's source resolver and the function index are made on first use and shared by
// both tables; each function's inputs are built when a table asks for them and go when
// it is done with them, since holding every function's at once costs more memory than
// building them once per table.
class PerFunctionInputs {
 public:
  // The parts of a function's inputs a table reads: its call sites' callees
  // (call_graph_map), its blocks' successors (control_flow_graph_map), or both.
  enum Parts : unsigned { CALLS = 1, SUCCESSORS = 2, ALL = CALLS | SUCCESSORS };

  PerFunctionInputs(const RunContext& context, const AnalysisResult& result) : context_(context), result_(result) {}
  size_t size() const;
  // The inputs of the i-th function (i < size()); the parts not asked for stay empty.
  std::shared_ptr<FunctionInfo> at(size_t i, Parts parts = ALL) const;
  Architecture architecture() const { return context_.architecture(); }

 private:
  void prepare() const;
  const RunContext& context_;
  const AnalysisResult& result_;
  mutable std::optional<FunctionIndex> index_;
  mutable std::shared_ptr<tonsel::Tonsel> resolver_;
};

// ---------------------------------------------------------------------------------------
// Source lines

// One source position of one instruction address.
struct DWARFAddressSourceInfo {
  uint64_t address = 0;
  uint64_t entry_address = 0;
  uint64_t line = 0;
  uint64_t column = 0;
  std::string source;
};

std::vector<DWARFAddressSourceInfo> get_dwarf_source_info_for_addresses(const std::vector<uint64_t>& addresses,
                                                                        const tonsel::Tonsel* resolver);

// Source file names of one function's rows, each kept once: rows compare and merge them by
// number.
class FileNames {
 public:
  uint32_t id(std::string_view name) {
    if (auto it = ids_.find(name); it != ids_.end()) return it->second;
    const std::string& kept = names_.emplace_back(name);
    return ids_.emplace(kept, static_cast<uint32_t>(names_.size() - 1)).first->second;
  }
  std::string_view name(uint32_t id) const { return names_[id]; }

 private:
  std::unordered_map<std::string_view, uint32_t> ids_;
  std::deque<std::string> names_;  // stable: ids_ views them
};

// (file, lowest line, highest line) in the order the files are first seen.
using SourceSpans = std::vector<std::tuple<uint32_t, uint64_t, uint64_t>>;

inline void merge_span(SourceSpans& spans, uint32_t file, uint64_t lo, uint64_t hi) {
  for (auto& [f, l, h] : spans) {
    if (f != file) continue;
    l = std::min(l, lo);
    h = std::max(h, hi);
    return;
  }
  spans.emplace_back(file, lo, hi);
}

// Merges the source lines of `addresses` into `spans`; nothing without a resolver.
void add_source_lines(SourceSpans& spans, FileNames& files, const std::vector<uint64_t>& addresses,
                      const tonsel::Tonsel* resolver);

}  // namespace corvalent
