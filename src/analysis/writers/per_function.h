// The frame the two per-function tables (segments and blocks) share: their per-function
// inputs, the lazy row sequences each function's rows come from, the source locations
// behind their r.src_location columns, and the writing loop.
//
// Both tables open their output, write the header, then write each in-scope function's
// rows together, functions in the order `build_function_info` presents them (the result's
// function order). Every row, with the path enumeration and the DWARF lookups behind it,
// is computed on the writing thread, which alone uses the shared source resolver.
#pragma once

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
#include "analysis/output_file.h"
#include "analysis/run_context.h"
#include "core/constants.h"
#include "support/log.h"
#include "analysis/data_model.h"

namespace tonsel {
class Tonsel;
}

namespace corvalent {

// The per-function inputs of the two tables, with the architecture, in the result's
// function order.
using FunctionInputs = std::vector<std::pair<std::shared_ptr<FunctionInfo>, Architecture>>;
FunctionInputs build_function_info(const RunContext& context, const AnalysisResult& result);

// The inputs of one result, built on first use (with the run's source resolver) and then
// shared by both tables.
class PerFunctionInputs {
 public:
  PerFunctionInputs(const RunContext& context, const AnalysisResult& result) : context_(context), result_(result) {}
  const FunctionInputs& get() const {
    if (!inputs_) inputs_ = build_function_info(context_, result_);
    return *inputs_;
  }

 private:
  const RunContext& context_;
  const AnalysisResult& result_;
  mutable std::optional<FunctionInputs> inputs_;
};

// The per-function row sequences of the two tables (lazy: each next() computes one row).
class RowSequence {
 public:
  virtual ~RowSequence() = default;
  // The next row, or none once the function's rows are done.
  virtual std::optional<std::vector<std::string>> next() = 0;
  // Appends the next row to `out` as one CSV record; false once the rows are done.
  virtual bool write_next(OutputBuffer& out);
};

// The row sequence of one function of one table.
using RowsOf = std::unique_ptr<RowSequence> (*)(std::shared_ptr<FunctionInfo>, Architecture, logging::Logger&);

// Writes the "<table> file": the header and every in-scope function's rows, then commits
// `out`. Any failure becomes an INTERNAL_ERROR "generating <table> file failed: ...".
void write_per_function_csv(const RunContext& context, const PerFunctionInputs& inputs, OutputFile& out,
                            std::string_view table, const std::vector<std::string>& header, RowsOf rows_of);

// ---------------------------------------------------------------------------------------
// Source locations: "file:lowest line:highest line;" per source file, files in the order
// first seen.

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
std::string calc_min_max_coordinates_from_source_info(const std::vector<DWARFAddressSourceInfo>& dwarf_source_info);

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

// Merges the source lines of `addresses` into `spans`.
void add_source_lines(SourceSpans& spans, FileNames& files, const std::vector<uint64_t>& addresses,
                      const tonsel::Tonsel* resolver);

inline void append_source_text(std::string& out, const SourceSpans& spans, const FileNames& files) {
  for (const auto& [file, lo, hi] : spans) fmt::format_to(std::back_inserter(out), "{}:{}:{};", files.name(file), lo, hi);
}

}  // namespace corvalent
