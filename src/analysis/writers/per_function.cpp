/*
 * Table headers go into per-table buffers first, while the input parts the tables need are
 * combined into one mask. The loop then fetches each function's record with that mask and drains a
 * fresh row sequence per table into the matching buffer. Commits come only after the loop, so an
 * exception during it leaves every output uncommitted here.
 */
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

void write_per_function_tables(const RunContext& context, const PerFunctionInputs& inputs,
                               std::vector<PerFunctionTable> tables,
                               const std::function<void(const CustomElfSymbolData&)>& each_function) {
  logging::Logger& log = context.logger();
  // A failure while writing a table is that table's, named so.
  auto guarded = [](const PerFunctionTable& table, auto&& work) {
    try {
      work();
    } catch (const pellam::PublishError&) {
      throw;  // the output's own failure, with its own message
    } catch (const std::exception& e) {
      throw CorvalentException(CorvalentError::INTERNAL_ERROR,
                               fmt::format("generating {} file failed: {}", table.name, e.what()));
    }
  };
  // Parallel to `tables`: buffers[t] belongs to tables[t], so both loops below rely on this push
  // order.
  std::vector<std::unique_ptr<OutputBuffer>> buffers;
  unsigned parts = PerFunctionInputs::NONE;
  for (const PerFunctionTable& table : tables) {
    LOG_INFO(log, "generating {} file", table.name);
    guarded(table, [&] {
      buffers.push_back(std::make_unique<OutputBuffer>(*table.out));
      buffers.back()->append_row(table.header);
    });
    parts |= table.parts;
  }
  // Functions in the order PerFunctionInputs presents them, so two runs on one input
  // write the same bytes.
  const Architecture arch = inputs.architecture();
  for (size_t i = 0, n = inputs.size(); i < n; ++i) {
    throw_if_stopped(context.options().stop);
    std::shared_ptr<FunctionInfo> info;
    auto take = [&] { info = inputs.at(i, static_cast<PerFunctionInputs::Parts>(parts)); };
    // A failed fetch is reported under the first table's name, since the record is shared; without
    // tables there is no name to use and the exception passes unchanged.
    if (tables.empty()) take();
    else guarded(tables.front(), take);
    if (context.function_is_in_scope(*info)) {
      for (size_t t = 0; t < tables.size(); ++t) {
        guarded(tables[t], [&] {
          tables[t].rows_of(info, arch, log)->write_all(*buffers[t]);
        });
      }
    }
    // Runs outside `guarded`, so an exception from the callback keeps its own type and message.
    if (each_function) each_function(*info->elf_function);
  }
  for (size_t t = 0; t < tables.size(); ++t) {
    guarded(tables[t], [&] {
      // Buffered rows must reach the output before its commit.
      buffers[t]->flush();
      tables[t].out->commit();
    });
  }
}

}  // namespace corvalent
