// The frame the two per-function tables (segments and blocks) share: the lazy row
// sequences each function's rows come from, the text of their r.src_location columns, and
// the writing loop. What the rows say (call maps, successors, source lines) comes from the
// per-function inputs the analysis builds (analysis/function_rows.h); the tables format it.
//
// The tables are written in one pass over the functions: each table's header, then each
// in-scope function's rows of every table, functions in the order `PerFunctionInputs`
// presents them (the result's function order), so that each function's record is made
// and held once for all of them. The path enumeration and the DWARF lookups behind the
// rows are made on the writing thread, which alone uses the shared source resolver; the
// segments rows of a large function are composed from them by worker threads and written
// in order (see segments.cpp).
#pragma once

#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "analysis/function_rows.h"
#include "analysis/output_file.h"
#include "analysis/run_context.h"
#include "core/constants.h"
#include "support/log.h"
#include "analysis/data_model.h"

namespace corvalent {

// The per-function row sequences of the two tables (lazy: each next() computes one row).
class RowSequence {
 public:
  virtual ~RowSequence() = default;
  // The next row, or none once the function's rows are done.
  virtual std::optional<std::vector<std::string>> next() = 0;
  // Appends the next row to `out` as one CSV record; false once the rows are done.
  virtual bool write_next(OutputBuffer& out);
  // Appends every row left, in order.
  virtual void write_all(OutputBuffer& out) {
    while (write_next(out)) {
    }
  }
};

// The row sequence of one function of one table.
using RowsOf = std::unique_ptr<RowSequence> (*)(std::shared_ptr<FunctionInfo>, Architecture, logging::Logger&);

// One per-function table: its output, its name ("segments", "blocks"), its header, its
// rows, and the parts of each function's inputs its rows read.
struct PerFunctionTable {
  OutputFile* out;
  std::string_view name;
  std::vector<std::string> header;
  RowsOf rows_of;
  PerFunctionInputs::Parts parts;
};

// Writes each table's "<name> file": its header and every in-scope function's rows, then
// commits each output in turn. `each_function`, when given, is shown every function's
// record (in scope or not) once its rows are written. A failure of a table becomes an
// INTERNAL_ERROR "generating <name> file failed: ...".
void write_per_function_tables(const RunContext& context, const PerFunctionInputs& inputs,
                               std::vector<PerFunctionTable> tables,
                               const std::function<void(const CustomElfSymbolData&)>& each_function = {});

// ---------------------------------------------------------------------------------------
// Source locations: "file:lowest line:highest line;" per source file, files in the order
// first seen.

std::string calc_min_max_coordinates_from_source_info(const std::vector<DWARFAddressSourceInfo>& dwarf_source_info);

inline void append_source_text(std::string& out, const SourceSpans& spans, const FileNames& files) {
  for (const auto& [file, lo, hi] : spans) fmt::format_to(std::back_inserter(out), "{}:{}:{};", files.name(file), lo, hi);
}

}  // namespace corvalent
