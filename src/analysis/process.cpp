#include "analysis/process.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "analysis/capstone_builder.h"
#include "analysis/output_file.h"
#include "analysis/run_context.h"
#include "analysis/writers/writers.h"
#include "core/corvalent_utils.h"
#include "storage/pellam.h"
#include "storage/stream.h"
#include "support/errors.h"
#include "support/log.h"
#include "support/posixpath.h"
#include "support/pyformat.h"
#include "support/utility_cache.h"

namespace corvalent {

DepsInfo load_deps_info(const std::string& filename) {
  DepsInfo out;
  if (filename.empty()) return out;
  std::string text;
  try {
    text = pellam::read_text(filename);  // a local path or an object-storage URI
  } catch (const std::exception& e) {
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                             "cannot read dependency info file " + filename + ": " + e.what());
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                             "dependency info file " + filename + " is not valid JSON: " + e.what());
  }
  if (doc.is_null()) return out;
  if (!doc.is_object())
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "dependency info file " + filename + " is not a JSON object");
  for (const auto& [elf_name, imports] : doc.items()) {
    auto& map = out[elf_name];
    if (!imports.is_object()) continue;
    for (const auto& [symbol, library] : imports.items()) {
      if (library.is_null()) continue;
      if (!library.is_string())
        throw CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                                 "dependency info file " + filename + ": library of " + symbol + " is not a text");
      map[symbol] = library.get<std::string>();
    }
  }
  return out;
}

std::string format_elapsed(double seconds) { return pyformat::float_repr(pyformat::py_round(seconds, 2)); }

namespace {

// Local paths and object-storage URIs alike.
bool path_exists(const std::string& path) { return !path.empty() && pellam::Path::exists(path); }

void run_single_elf(const ProcessOptions& o, logging::Logger& log, std::unique_ptr<RunContext>& context,
                    const DepsInfo& deps_info) {
  AnalyserOptions ao = o.analyser;
  ao.symbol_prefix = CorvalentUtils::get_elf_prefix(ao.elf_file_path);
  ao.deps_info = deps_info;
  context = std::make_unique<RunContext>(ao, log);
  const RunContext& ctx = *context;

  if (!o.out_sym_map_file.empty()) {
    std::string dir = posixpath::dirname(o.out_sym_map_file);
    std::string marker = (dir.empty() ? std::string() : dir + "/") + "pregenerated/" + ctx.elf_base_name();
    if (path_exists(marker)) {
      LOG_INFO(log, "skipping slicing for current elf since its used as stub");
      return;
    }
  }

  std::unique_ptr<OutputFile> listing;
  if (!ao.out_asm_file.empty()) listing = open_listing(ctx, ao.out_asm_file);
  // Only the capstone builder exists; the context refuses runs that need the engine.
  const AnalysisResult result = build_blocks_with_capstone(ctx, listing.get());

  const bool gzip = ao.compress_out_csv;
  using Writer = void (*)(const RunContext&, const AnalysisResult&, OutputFile&);
  auto write = [&](const std::string& path, bool compressed, Writer writer) {
    auto out = open_output(path, compressed);
    writer(ctx, result, *out);
  };
  if (!o.out_elfinfo_file.empty()) write(o.out_elfinfo_file, gzip, write_elf_info);
  if (!o.slice_to_cfg.empty())
    throw CorvalentException(CorvalentError::UNSUPPORTED_FEATURE_ERROR,
                             "turning a segments table into a call graph (slice to cfg) is not available yet");
  if (!o.out_sym_map_file.empty()) write(o.out_sym_map_file, gzip, write_symbol_map);
  if (!o.out_plot_file.empty() && is_call_graph_path(o.out_plot_file)) write(o.out_plot_file, false, write_call_graph);
  if (ctx.elffile_info().is_fatbin && path_exists(o.out_sym_map_file) && path_exists(o.out_plot_file))
    LOG_WARNING(log, "fatbin report for {} is not available yet; skipping it", ctx.elf_base_name());
  // Both per-function tables read the same inputs, built once.
  PerFunctionInputs inputs(ctx, result);
  if (!o.output_file_path.empty()) {
    auto out = open_output(o.output_file_path, gzip);
    write_segments(ctx, inputs, *out);
  }
  if (!o.blocks_file_path.empty()) {
    auto out = open_output(o.blocks_file_path, gzip);
    write_blocks(ctx, inputs, *out);
  }
  // The variables table needs the CFG engine's project, which this road never has.
}

}  // namespace

void process(const ProcessOptions& o) {
  logging::Logger& log = o.log ? *o.log : logging::get_logger("slicer");
  std::unique_ptr<RunContext> context;
  const auto start = std::chrono::system_clock::now();
  std::exception_ptr failure;
  try {
    std::string version(utility::program_version());
    if (!version.empty()) LOG_INFO(log, "version: {}", version);
    CorvalentUtils::setup_other_loggers(log.level());
    DepsInfo deps_info = load_deps_info(o.deps_info_file);
    if (!o.map_test_to_symbol.empty())
      throw CorvalentException(CorvalentError::UNSUPPORTED_FEATURE_ERROR, "test impact mapping is not available yet");
    if (!o.comparing_elf_file_path.empty())
      throw CorvalentException(CorvalentError::UNSUPPORTED_FEATURE_ERROR, "binary diff is not available yet");
    run_single_elf(o, log, context, deps_info);
  } catch (...) {
    failure = std::current_exception();
  }
  context.reset();
  double elapsed = std::chrono::duration<double>(std::chrono::system_clock::now() - start).count();
  LOG_INFO(log, "corvalent done in {} seconds", format_elapsed(elapsed));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace corvalent
