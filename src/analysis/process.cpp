#include "analysis/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "analysis/elf_analyser.h"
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

void run_single_elf(const ProcessOptions& o, logging::Logger& log, std::unique_ptr<ElfAnalyser>& analyser,
                    const DepsInfo& deps_info) {
  AnalyserOptions ao{.elf_file_path = o.elf_file_path,
                     .elf_debug_file_path = o.elf_debug_file_path,
                     .filter_functions = o.filter_functions,
                     .symbol_prefix = CorvalentUtils::get_elf_prefix(o.elf_file_path),
                     .provided_architecture = o.architecture,
                     .compress_out_csv = o.compress_out_csv,
                     .use_angr = o.use_angr,
                     .allow_stripped = o.allow_stripped,
                     .include_unknown = o.include_unknown,
                     .show_progress = o.show_progress,
                     .dump_cfg = o.dump_cfg,
                     .cfg_dir = o.cfg_dir,
                     .deps_info = deps_info,
                     .out_asm_file = o.out_asm_file,
                     .resolve_indirect_jumps = o.resolve_indirect_jumps,
                     .indirect_jumps_timeout = o.indirect_jumps_timeout,
                     .scope_functions = o.scope_functions,
                     .caller_demangles = o.caller_demangles};
  analyser = std::make_unique<ElfAnalyser>(ao, log);

  if (!o.out_sym_map_file.empty()) {
    std::string dir = posixpath::dirname(o.out_sym_map_file);
    std::string marker = (dir.empty() ? std::string() : dir + "/") + "pregenerated/" + analyser->elf_base_name;
    if (path_exists(marker)) {
      LOG_INFO(log, "skipping slicing for current elf since its used as stub");
      return;
    }
  }

  analyser->get_elf_data();

  if (!o.out_elfinfo_file.empty()) analyser->generate_elf_info_file(o.out_elfinfo_file);
  if (!o.slice_to_cfg.empty())
    throw CorvalentException(CorvalentError::UNSUPPORTED_FEATURE_ERROR,
                             "turning a segments table into a call graph (slice to cfg) is not available yet");
  if (!o.out_sym_map_file.empty()) analyser->generate_symmap_file(o.out_sym_map_file);
  if (!o.out_plot_file.empty()) analyser->generate_callgraph_file(o.out_plot_file);
  if (analyser->elffile_info->is_fatbin && path_exists(o.out_sym_map_file) && path_exists(o.out_plot_file))
    LOG_WARNING(log, "fatbin report for {} is not available yet; skipping it", analyser->elf_base_name);
  if (!o.output_file_path.empty()) analyser->generate_segments_file(o.output_file_path);
  if (!o.blocks_file_path.empty()) analyser->generate_blocks_file(o.blocks_file_path);
  // The variables table needs the CFG engine's project, which this road never has.
}

}  // namespace

void process(const ProcessOptions& o) {
  logging::Logger& log = o.log ? *o.log : logging::get_logger("slicer");
  std::unique_ptr<ElfAnalyser> analyser;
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
    run_single_elf(o, log, analyser, deps_info);
  } catch (...) {
    failure = std::current_exception();
  }
  if (analyser) {
    analyser->cleanup();
    analyser.reset();
  }
  double elapsed = std::chrono::duration<double>(std::chrono::system_clock::now() - start).count();
  LOG_INFO(log, "corvalent done in {} seconds", format_elapsed(elapsed));
  if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------------------
// The command line

namespace {

bool validate_extensions(const std::string& path, const std::vector<std::string>& valid_extensions) {
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(valid_extensions.begin(), valid_extensions.end(),
                     [&](const std::string& ext) { return lower.ends_with(ext); });
}

std::string text_default() { return std::string(); }

}  // namespace

argparse::ArgumentParser build_slicer_parser() {
  using argparse::Action;
  argparse::ArgumentParser p("slicer");
  auto text = [&](std::vector<std::string> flags, std::string help) {
    p.add_argument({.flags = std::move(flags), .default_value = text_default(), .help = std::move(help)});
  };
  auto flag = [&](std::vector<std::string> flags, std::string help) {
    p.add_argument({.flags = std::move(flags), .action = Action::STORE_TRUE, .help = std::move(help)});
  };
  p.add_argument({.flags = {"-e", "--elf"}, .required = true, .help = "ELF file path"});
  text({"-d", "--elf-debug"}, "ELF.debug file path, which holds .symtab and other debug sections data");
  text({"-ce", "--comparing-elf"}, "Path to comparing elf, used for bindiff");
  text({"-cd", "--comparing-elf-debug"}, "Path to comparing elf debug file, used for bindiff");
  text({"-co", "--compare-out"}, "Output directory for files created by bindiff");
  flag({"-cv", "--compare-verbose"}, "Dump verbose info for bindiff. If false, dumps only diff summary file.");
  text({"--slice"}, "Slice ELF's assembly instructions into segments. Dump data to 'csv' or 'json' format.");
  text({"--blocks"}, "Slice ELF's assembly instructions into blocks.");
  text({"--plot"}, "Plot CFG in .dot file.");
  text({"--elfinfo"}, "Generate .elfinfo.csv file with basic elf information.");
  text({"--dump-sym-map"},
       "Dump in provided map file, all blocks of all symbols. Data dumped is: symbol name [+offset], block start "
       "address and block size.");
  text({"--dump-vars"}, "Output CSV file to dump global and static symbols and functions that access them.");
  text({"--dump-symbols"}, "Output CSV file to dump symbols in.");
  text({"--dump-asm"}, "Output ASM file.");
  flag({"--dump-cfg"},
       "Pickle and dump generated CFG in elfs' dirname. This option alone won't trigger CFG generation, it must be "
       "additionally requested. Works only for angr generated CFG. If provided and dumped CFG file already exists, "
       "it will be regenerated.");
  text({"--cfg-dir"}, "Directory where to [do lookup of/dump] generated CFGs. Default: elf's directory.");
  p.add_argument({.flags = {"--filter-functions"}, .action = Action::STORE_TRUE});
  p.add_argument({.flags = {"--architecture"}, .help = "Machine architecture"});
  text({"--deps-info"}, "JSON file containing symbol dependency info");
  p.add_argument({.flags = {"--use-angr"}, .action = Action::BOOLEAN_OPTIONAL, .help = "Use angr for processing"});
  p.add_argument({.flags = {"--include_unknown"},
                  .action = Action::BOOLEAN_OPTIONAL,
                  .default_value = false,
                  .help = "Include unknown instructions in blocks"});
  p.add_argument({.flags = {"-l", "--log"},
                  .default_value = std::string("INFO"),
                  .choices = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"},
                  .type =
                      [](const std::string& s) {
                        std::string u = s;
                        std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return std::toupper(c); });
                        return u;
                      },
                  .help = "Logging level"});
  text({"-mtts", "--map-test-to-symbol"}, "Path to mtts json config file.");
  text({"-stcfg", "--slice-to-cfg"}, "Path to slice data in csv format.");
  flag({"-coc", "--compress-out-csv"}, "Enables compressed csv output for slice data, symbol maps and var list");
  return p;
}

argparse::Namespace parse_slicer_args(const argparse::ArgumentParser& parser, const std::vector<std::string>& args) {
  argparse::Namespace ns = parser.parse_args(args);
  std::string slice = ns.str("slice");
  if (!slice.empty() && !validate_extensions(slice, {".csv", ".json"}))
    parser.error("[--slice] file path is supporting only 'csv' and 'json' formats");
  // The call graph is written as dot text only; a ".png" would hold dot text, so refuse it.
  std::string plot = ns.str("plot");
  if (!plot.empty() && !validate_extensions(plot, {".dot"}))
    parser.error("[--plot] file path is supporting only 'dot' format");
  return ns;
}

ProcessOptions slicer_process_options(const argparse::Namespace& a) {
  ProcessOptions o;
  o.elf_file_path = a.str("elf");
  o.elf_debug_file_path = a.str("elf_debug");
  o.comparing_elf_file_path = a.str("comparing_elf");
  o.comparing_elf_debug_file_path = a.str("comparing_elf_debug");
  o.compare_out = a.str("compare_out");
  o.compare_verbose = a.flag("compare_verbose");
  o.filter_functions = a.flag("filter_functions");
  o.output_file_path = a.str("slice");
  o.blocks_file_path = a.str("blocks");
  o.out_sym_map_file = a.str("dump_sym_map");
  o.out_vars_file = a.str("dump_vars");
  o.out_plot_file = a.str("plot");
  o.out_elfinfo_file = a.str("elfinfo");
  o.out_asm_file = a.str("dump_asm");
  o.architecture = a.str("architecture");
  o.map_test_to_symbol = a.str("map_test_to_symbol");
  o.slice_to_cfg = a.str("slice_to_cfg");
  o.compress_out_csv = a.flag("compress_out_csv");
  o.dump_cfg = a.flag("dump_cfg");
  o.cfg_dir = a.str("cfg_dir");
  o.deps_info_file = a.str("deps_info");
  o.use_angr = a.optional_flag("use_angr");
  o.include_unknown = a.flag("include_unknown");
  return o;
}

int run_slicer(int argc, char** argv) {
  argparse::ArgumentParser parser = build_slicer_parser();
  argparse::Namespace args;
  try {
    args = parse_slicer_args(parser, std::vector<std::string>(argv + 1, argv + argc));
  } catch (const argparse::ParseExit& e) {
    std::cout << e.out << std::flush;
    std::cerr << e.err << std::flush;
    return e.status;
  }
  logging::basic_config("%(asctime)s.%(msecs)03d | %(levelname).1s | %(funcName)s | %(lineno)d | %(message)s",
                        "%H:%M:%S");
  logging::Logger& logger = logging::get_logger("slicer");
  logger.set_level(logging::level_from_name(args.str("log")));
  ProcessOptions options = slicer_process_options(args);
  options.log = &logger;
  try {
    process(options);
    return 0;
  } catch (const CorvalentException& e) {
    LOG_ERROR(logger, "{}", e.message);
    LOG_DEBUG(logger, "Traceback: {}", std::string("CorvalentException(") + to_string(e.error_code) + "): " + e.message);
    return e.exit_status();
  } catch (const std::exception& e) {
    LOG_ERROR(logger, "{}", e.what());
    LOG_DEBUG(logger, "Traceback: {}", e.what());
    return static_cast<int>(CorvalentError::UNDEFINED_ERROR);
  }
}

}  // namespace corvalent
