#include "analysis/process.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/capstone_builder.h"
#include "analysis/engine_builder.h"
#include "analysis/function_rows.h"
#include "analysis/writers/per_function.h"
#include "analysis/output_file.h"
#include "analysis/run_context.h"
#include "analysis/writers/writers.h"
#include "core/corvalent_utils.h"
#include "storage/output_check.h"
#include "storage/pellam.h"
#include "storage/stream.h"
#include "support/errors.h"
#include "support/log.h"
#include "support/posixpath.h"
#include "support/pyformat.h"

namespace corvalent {

DepsInfo load_deps_info(const std::string& filename) {
  DepsInfo out;
  if (filename.empty()) return out;
  std::string text;
  try {
    text = pellam::read_text(filename, pellam::MAX_OUTSIDE_TEXT_BYTES);  // a local path or an object-storage URI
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

// The stub marker beside a symbol map ("<dirname>/pregenerated/<elf name>") says the ELF is
// used as a stub. Write-only credentials may not read it: a refusal counts as no marker.
// Any other failure (a missing bucket, a dead endpoint) is the output's failure, named so.
bool stub_marker_exists(const std::string& marker, const std::string& output, logging::Logger& log) {
  try {
    return path_exists(marker);
  } catch (const pellam::S3Error& e) {
    const std::string cause = e.cause();
    if (e.http_status() == 403) {
      LOG_WARNING(log, "--dump-sym-map {}: cannot read the stub marker {}: {}; taking it as absent", output, marker,
                  cause);
      return false;
    }
    throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE,
                             "--dump-sym-map " + output + ": cannot check the stub marker " + marker + ": " + cause);
  }
}

// An ELF rewritten while the run analysed it (a parallel build step) gets outputs that
// describe a file no longer there: checked before each output and once more at the end, the
// run fails, naming it, and publishes nothing more.
void check_inputs_unchanged(const RunContext& ctx) {
  for (const ElfFile* elf : {&ctx.elf(), ctx.elf_debug()})
    if (elf && elf->changed_since_read()) throw ElfError("elf file " + elf->path() + " changed during the run");
}

// The listing, which the builder commits once the disassembly is complete, is checked
// before it is published like every other output.
class CheckedListing : public OutputFile {
 public:
  CheckedListing(std::unique_ptr<OutputFile> out, const RunContext& ctx) : out_(std::move(out)), ctx_(ctx) {}
  void write(std::string_view text) override { out_->write(text); }
  void commit() override {
    check_inputs_unchanged(ctx_);
    out_->commit();
  }
  const std::string& final_path() const override { return out_->final_path(); }

 private:
  std::unique_ptr<OutputFile> out_;
  const RunContext& ctx_;
};

}  // namespace

void run_single_elf(const ProcessOptions& o, logging::Logger& log, const DepsInfo& deps_info) {
  AnalyserOptions ao = o.analyser;
  ao.symbol_prefix = CorvalentUtils::get_elf_prefix(ao.elf_file_path);
  ao.deps_info = deps_info;
  const RunContext ctx(ao, log);

  if (!o.out_sym_map_file.empty()) {
    std::string dir = posixpath::dirname(o.out_sym_map_file);
    std::string marker = (dir.empty() ? std::string() : dir + "/") + "pregenerated/" + ctx.elf_base_name();
    if (stub_marker_exists(marker, o.out_sym_map_file, log)) {
      LOG_INFO(log, "skipping slicing for current elf since its used as stub");
      return;
    }
  }

  // The disassembler writes the assembly listing while the builder decodes, and the builder
  // commits it once the disassembly is complete.
  std::unique_ptr<OutputFile> listing;
  const OutputName names = o.replace_existing_outputs ? OutputName::made : OutputName::given;
  if (o.listing_text) {
    o.listing_text->clear();
    listing = std::make_unique<CheckedListing>(std::make_unique<TextOutput>(*o.listing_text), ctx);
  } else if (!ao.out_asm_file.empty()) {
    listing = std::make_unique<CheckedListing>(open_output(ao.out_asm_file, false, names), ctx);
  }
  const bool built_by_engine = ctx.use_engine();  // whether the CFG engine built the blocks
  // The engine's result lists each function by its symbol and makes a function's whole
  // record when the per-function outputs ask for it; the capstone road's holds them all.
  std::unique_ptr<EngineAnalysis> engine;
  std::optional<AnalysisResult> built;
  if (built_by_engine) engine = analyse_with_engine(ctx, listing.get(), o.resolved_branches, o.stack_frames);
  else built = build_blocks_with_capstone(ctx, listing.get());
  const AnalysisResult& result = engine ? engine->result() : *built;

  const bool gzip = ao.compress_out_csv;
  using Writer = void (*)(const RunContext&, const AnalysisResult&, OutputFile&);
  auto write = [&](const std::string& path, bool compressed, Writer writer) {
    throw_if_stopped(ao.stop);
    check_inputs_unchanged(ctx);
    auto out = open_output(path, compressed, names);
    writer(ctx, result, *out);
  };
  if (!o.out_elfinfo_file.empty()) write(o.out_elfinfo_file, gzip, write_elf_info);
  if (!o.out_sym_map_file.empty()) write(o.out_sym_map_file, gzip, write_symbol_map);
  // The symbol map is there under the name it was published with: PATH.gz when compressed.
  const std::string published_sym_map =
      gzip && !o.out_sym_map_file.empty() ? pellam::compressed_name(o.out_sym_map_file) : o.out_sym_map_file;
  // After the symbol map step, so that a run asking for both reads the map it has just
  // written rather than whatever an earlier run left at that path.
  if (!o.slice_to_cfg.empty()) slice_to_callgraph(ctx, result, o.slice_to_cfg, published_sym_map);
  if (!o.out_plot_file.empty() && is_call_graph_path(o.out_plot_file)) write(o.out_plot_file, false, write_call_graph);
  if (o.call_graph_text) {
    o.call_graph_text->clear();
    TextOutput out(*o.call_graph_text);
    write_call_graph(ctx, result, out);
  }
  if (ctx.elffile_info().is_fatbin() && path_exists(published_sym_map) && path_exists(o.out_plot_file))
    write_fatbin_outputs(ctx,
                         posixpath::join(posixpath::dirname(o.out_sym_map_file),
                                         ctx.elf_base_name() + ".fatbin.json"),
                         published_sym_map, o.out_plot_file);
  // The variables table belongs to the CFG engine's road; a capstone run says it skips it.
  const bool variables = !o.out_vars_file.empty() && built_by_engine;
  if (!o.out_vars_file.empty() && !built_by_engine)
    LOG_WARNING(log, "--dump-vars {}: the variables table is written only with the CFG engine (--use-angr); skipping it",
                o.out_vars_file);
  // The per-function outputs read each function's whole record: one pass over the
  // functions writes both tables and gathers the variables' accesses.
  throw_if_stopped(ao.stop);
  std::unique_ptr<FunctionRecords> all_records;
  if (!engine) all_records = std::make_unique<ResultRecords>(result, ctx.architecture());
  const PerFunctionInputs inputs(ctx, engine ? static_cast<FunctionRecords&>(*engine) : *all_records);
  std::unique_ptr<OutputFile> segments, blocks;
  std::vector<PerFunctionTable> tables;
  check_inputs_unchanged(ctx);
  if (!o.segments.empty()) {
    segments = open_output(o.segments, gzip, names);
    tables.push_back(segments_table(*segments));
  }
  if (!o.blocks_file_path.empty()) {
    blocks = open_output(o.blocks_file_path, gzip, names);
    tables.push_back(blocks_table(*blocks));
  }
  std::optional<VariableAccesses> accesses;
  if (variables) accesses.emplace(ctx, result);
  if (!tables.empty() || accesses) {
    std::function<void(const CustomElfSymbolData&)> each;
    if (accesses) each = [&](const CustomElfSymbolData& f) { accesses->add(f); };
    write_per_function_tables(ctx, inputs, std::move(tables), each);
  }
  if (accesses) {
    throw_if_stopped(ao.stop);
    check_inputs_unchanged(ctx);
    auto out = open_output(o.out_vars_file, gzip, names);
    accesses->write(ctx.var_manager(), *out);
  }
  check_inputs_unchanged(ctx);
}

namespace {

// The outputs a run writes: (option, the name it is published under), in option order.
std::vector<std::pair<std::string, std::string>> output_paths(const ProcessOptions& o) {
  const bool gz = o.analyser.compress_out_csv;
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](const char* option, const std::string& path, bool compressed) {
    if (path.empty()) return;
    std::string name = path;
    if (compressed) {
      try {
        name = pellam::compressed_name(path);
      } catch (const std::exception&) {
        // A name that cannot take ".gz" is refused by its writer, naming it.
      }
    }
    out.emplace_back(option, name);
  };
  add("--elfinfo", o.out_elfinfo_file, gz);
  add("--dump-sym-map", o.out_sym_map_file, gz);
  add("--plot", o.out_plot_file, false);
  add("--slice", o.segments, gz);
  add("--blocks", o.blocks_file_path, gz);
  add("--dump-vars", o.out_vars_file, gz);
  add("--dump-asm", o.analyser.out_asm_file, false);
  return out;
}

}  // namespace

std::optional<std::string> find_output_conflict(const ProcessOptions& o) {
  std::vector<pellam::NamedFile> outputs;
  for (auto& [option, path] : output_paths(o)) outputs.push_back({option, path});
  return pellam::find_output_conflict(
      {{"--elf", o.analyser.elf_file_path}, {"--elf-debug", o.analyser.elf_debug_file_path}}, outputs);
}

std::unique_ptr<pellam::OutputLocks> lock_outputs(const ProcessOptions& o) {
  std::vector<pellam::NamedFile> outputs;
  for (auto& [option, path] : output_paths(o)) outputs.push_back({option, path});
  try {
    return std::make_unique<pellam::OutputLocks>(outputs);
  } catch (const pellam::OutputInUse& e) {
    throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE, e.what());
  } catch (const std::runtime_error& e) {
    throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE, e.what());
  }
}

void check_outputs_writable(const ProcessOptions& o) {
  for (const auto& [option, path] : output_paths(o)) {
    if (pellam::Path::is_s3(path)) continue;  // checked by the store when published
    if (path.ends_with('/')) continue;        // no file name: its writer refuses it, naming it
    auto fail = [&](const std::string& cause) {
      throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE,
                               fmt::format("{} {}: cannot be written: {}", option, path, cause));
    };
    std::string dir = posixpath::dirname(path);
    struct stat st {};
    if (o.replace_existing_outputs) {
      // A name made in an output folder: whatever has it (a link, a pipe) is replaced.
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) fail("it is a folder");
    } else if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) fail("it is a folder");
      if (!S_ISREG(st.st_mode)) {  // a pipe or a device, written in place
        if (::access(path.c_str(), W_OK) != 0) fail(std::strerror(errno));
        continue;
      }
      // A regular file (or a link's target) is replaced by a new file beside it.
      if (char* real = ::realpath(path.c_str(), nullptr)) {
        dir = posixpath::dirname(real);
        std::free(real);
      }
    }
    if (dir.empty()) dir = ".";
    struct stat dst {};
    if (::stat(dir.c_str(), &dst) != 0) fail(fmt::format("its folder {}: {}", dir, std::strerror(errno)));
    if (!S_ISDIR(dst.st_mode)) fail(fmt::format("{} is not a folder", dir));
    if (::access(dir.c_str(), W_OK | X_OK) != 0) fail(fmt::format("its folder {}: {}", dir, std::strerror(errno)));
  }
}

}  // namespace corvalent
