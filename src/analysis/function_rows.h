// What the two per-function tables (segments and blocks) print, as the analysis builds it.
//
// Per function of the analysis result, in the result's function order, a `FunctionInfo`:
// the function's record, its call sites resolved to the result's functions (the callee
// each segment names), its blocks' control-flow successors as block records (what each
// block leads to), and the run's source resolver (the source lines of its instructions).
// The resolver reads the DWARF of the ELF the run has opened (or of its debug ELF when
// only that one carries DWARF), bounded to the functions of a scoped run. The records come
// from `FunctionRecords`: a result that holds them all, or a builder that makes each one
// when it is asked for, so that only the function at hand is held whole. The inputs are
// built function by function as the tables ask for them; the writers only walk and format
// them.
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

// Where the per-function tables take each function's record from, and what they look up
// in the rest of the program. Functions come one per start address, in the result's
// function order (a later function at an address replaces the earlier one in place).
class FunctionRecords {
 public:
  virtual ~FunctionRecords() = default;
  virtual size_t size() const = 0;
  // The record of the i-th function (i < size()), with its blocks and their instructions.
  // It may be made on demand: a caller keeps it only while it works on that function.
  virtual SymbolDataPtr function(size_t i) = 0;
  // The record of the function that starts at `address` (its symbol, at least), or null.
  virtual SymbolDataPtr function_at(uint64_t address) const = 0;
  // A block of another function that starts at `address` (its start and the function it
  // lies in, at least): the block there of the function that starts there, else that of
  // the last function with a block there; null when none has one.
  virtual BlockPtr block_at(uint64_t address) const = 0;
  // The address range of each function's instructions, which bound the DWARF reading of
  // a scoped run.
  virtual std::vector<std::pair<uint64_t, uint64_t>> code_ranges() const = 0;
};

// The records of a result that holds them all.
class ResultRecords : public FunctionRecords {
 public:
  ResultRecords(const AnalysisResult& result, Architecture architecture);
  size_t size() const override { return index_.size(); }
  SymbolDataPtr function(size_t i) override { return index_.values_container()[i].second; }
  SymbolDataPtr function_at(uint64_t address) const override;
  BlockPtr block_at(uint64_t address) const override;
  std::vector<std::pair<uint64_t, uint64_t>> code_ranges() const override;

 private:
  const AnalysisResult& result_;
  Architecture architecture_;
  FunctionIndex index_;
};

// The address range of a record's instructions (normalised addresses, none at 0 or
// unresolved); none without instructions.
std::optional<std::pair<uint64_t, uint64_t>> instruction_range(const CustomElfSymbolData& function, Architecture arch);

// The inputs of the per-function tables, function by function, in the records' order.
// The run's source resolver is made on first use and shared by the tables; each
// function's inputs are built when a table asks for them and go when it is done with them.
class PerFunctionInputs {
 public:
  // The parts of a function's inputs a table reads: its call sites' callees
  // (call_graph_map), its blocks' successors (control_flow_graph_map), or both.
  enum Parts : unsigned { NONE = 0, CALLS = 1, SUCCESSORS = 2, ALL = CALLS | SUCCESSORS };

  PerFunctionInputs(const RunContext& context, FunctionRecords& records) : context_(context), records_(&records) {}
  // From a result that holds every record.
  PerFunctionInputs(const RunContext& context, const AnalysisResult& result)
      : context_(context),
        owned_(std::make_unique<ResultRecords>(result, context.architecture())),
        records_(owned_.get()) {}
  size_t size() const { return records_->size(); }
  // The inputs of the i-th function (i < size()); the parts not asked for stay empty.
  std::shared_ptr<FunctionInfo> at(size_t i, Parts parts = ALL) const;
  Architecture architecture() const { return context_.architecture(); }

 private:
  const RunContext& context_;
  std::unique_ptr<FunctionRecords> owned_;
  FunctionRecords* records_;
  mutable bool resolver_made_ = false;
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
