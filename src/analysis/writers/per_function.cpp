#include "analysis/writers/per_function.h"

#include <fmt/format.h>

#include "storage/stream.h"
#include "support/errors.h"

namespace corvalent {

std::string calc_min_max_coordinates_from_source_info(
    const std::vector<DWARFAddressSourceInfo>& dwarf_source_info) {
  FileNames files;
  SourceSpans spans;
  for (const auto& r : dwarf_source_info) merge_span(spans, files.id(r.source), r.line, r.line);
  std::string text;
  append_source_text(text, spans, files);
  return text;
}

// ---------------------------------------------------------------------------------------
// The writing loop

bool RowSequence::write_next(OutputBuffer& out) {
  auto row = next();
  if (!row) return false;
  out.append_row(*row);
  return true;
}

void write_per_function_csv(const RunContext& context, const PerFunctionInputs& inputs, OutputFile& out,
                            std::string_view table, const std::vector<std::string>& header, RowsOf rows_of,
                            PerFunctionInputs::Parts parts) {
  logging::Logger& log = context.logger();
  LOG_INFO(log, "generating {} file", table);
  try {
    OutputBuffer buffer(out);
    buffer.append_row(header);
    // Functions in the order PerFunctionInputs presents them, so two runs on one input
    // write the same bytes.
    const Architecture arch = inputs.architecture();
    for (size_t i = 0, n = inputs.size(); i < n; ++i) {
      std::shared_ptr<FunctionInfo> info = inputs.at(i, parts);
      if (!context.function_is_in_scope(*info)) continue;
      auto rows = rows_of(std::move(info), arch, log);
      while (rows->write_next(buffer)) {
      }
    }
    buffer.flush();
    out.commit();
  } catch (const pellam::PublishError&) {
    throw;  // the output's own failure, with its own message
  } catch (const std::exception& e) {
    throw CorvalentException(CorvalentError::INTERNAL_ERROR, fmt::format("generating {} file failed: {}", table, e.what()));
  }
}

}  // namespace corvalent
