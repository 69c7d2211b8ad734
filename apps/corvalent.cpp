// corvalent: slices one ELF into its ELF information, symbol map, call graph, segments and
// blocks tables and assembly listing (usage: corvalent -e ELF [outputs...]). The program
// parses the command line into one options record, sets up logging, calls the library's
// `process` and turns its outcome into the exit status.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis_arguments/analysis_arguments.h"
#include "core/analysis_options.h"
#include "driver/process.h"
#include "analysis/writers/writers.h"
#include "support/argparse.h"
#include "support/errors.h"
#include "support/exit_status.h"
#include "support/log.h"
#include "storage/cleanup.h"

namespace {

bool validate_extensions(const std::string& path, const std::vector<std::string>& valid_extensions) {
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(valid_extensions.begin(), valid_extensions.end(),
                     [&](const std::string& ext) { return lower.ends_with(ext); });
}

// corvalent's options in the order of its help; "dump_symbols" and "log" are its own, the
// others rows of the analysis options.
constexpr std::string_view kSlicerOptions[] = {
    "elf_file_path",    "elf_debug_file_path", "comparing_elf_file_path", "comparing_elf_debug_file_path",
    "compare_out",      "compare_verbose",     "output_file_path",        "blocks_file_path",
    "out_plot_file",    "out_elfinfo_file",    "out_sym_map_file",        "out_vars_file",
    "dump_symbols",     "out_asm_file",        "dump_cfg",                "cfg_dir",
    "filter_functions", "architecture",        "deps_info_file",          "use_angr",
    "allow_stripped",   "include_unknown",     "log",                     "map_test_to_symbol",
    "slice_to_cfg",     "compress_out_csv",
};

constexpr const char* kDescription =
    "Analyses one ELF: its functions, basic blocks, call-to-call segments, call graph, variables, ELF information "
    "and assembly listing, each written only when its option names a file. With -ce it writes which functions "
    "differ between two builds instead; with -mtts, which release functions the unit tests touch.";

// The parser of the command line, and where it stores each analysis option.
struct SlicerCommandLine {
  argparse::ArgumentParser parser{"corvalent", kDescription};
  std::vector<std::pair<const corvalent::AnalysisOption*, std::string>> options;
};

SlicerCommandLine build_slicer_parser() {
  SlicerCommandLine c;
  for (std::string_view name : kSlicerOptions) {
    if (name == "dump_symbols") {
      c.parser.add_argument(
          {.flags = {"--dump-symbols"}, .default_value = std::string(), .help = "Refused (exit status 4): --dump-sym-map writes the symbol map"});
    } else if (name == "log") {
      c.parser.add_argument(argparse::log_level_argument("INFO"));
    } else {
      const corvalent::AnalysisOption& option = corvalent::analysis_option(name);
      c.options.emplace_back(&option, c.parser.add_argument(analysis_arguments::argument(option, option.slicer)).dest);
    }
  }
  return c;
}

// Parses, with the extension checks of --slice and --plot.
argparse::Namespace parse_slicer_args(const argparse::ArgumentParser& parser, const std::vector<std::string>& args) {
  argparse::Namespace ns = parser.parse_args(args);
  std::string slice = ns.str("slice");
  if (!slice.empty() && !validate_extensions(slice, {".csv", ".json"}))
    parser.error("[--slice] file path is supporting only 'csv' and 'json' formats");
  // The call graph is written as dot text only; a ".png" would hold dot text, so refuse it.
  std::string plot = ns.str("plot");
  if (!plot.empty() && !corvalent::is_call_graph_path(plot))
    parser.error("[--plot] file path is supporting only 'dot' format");
  return ns;
}

// The arguments as one options record: each option given (or declared with a value)
// sets its field, the others keep the record's defaults.
corvalent::ProcessOptions slicer_process_options(const SlicerCommandLine& c, const argparse::Namespace& a) {
  corvalent::ProcessOptions o;
  for (const auto& [option, dest] : c.options) analysis_arguments::set_option(*option, a, dest, o);
  // Not a table row: no writer makes it, so the run refuses it.
  o.out_symbols_file = a.str("dump_symbols");
  return o;
}

// Parses, configures logging, runs, and turns the outcome into the exit status.
// The libraries the analysis calls that log through loggers of their own (the object
// storage client, the DWARF line reader) log at the run's level. Only the program sets
// these shared levels: the analysis never does.
void setup_other_loggers(int level) {
  for (const char* name : {"tolleck", "pellam"}) logging::get_logger(name).set_level(level);
  // Every other logger of the libraries (the CFG image reader's among them) takes the
  // run's level from the root.
  logging::root().set_level(level);
}

int run_slicer(int argc, char** argv) {
  const SlicerCommandLine command_line = build_slicer_parser();
  const argparse::ArgumentParser& parser = command_line.parser;
  argparse::Namespace args;
  corvalent::ProcessOptions options;
  try {
    args = parse_slicer_args(parser, std::vector<std::string>(argv + 1, argv + argc));
    options = slicer_process_options(command_line, args);
    // Outputs that would replace an input or each other are usage errors.
    if (auto conflict = corvalent::find_run_output_conflict(options)) parser.error(*conflict);
  } catch (const argparse::ParseExit& e) {
    std::cout << e.out << std::flush;
    std::cerr << e.err << std::flush;
    return e.status;
  }
  logging::basic_config("%(asctime)s.%(msecs)03d | %(levelname).1s | %(funcName)s | %(lineno)d | %(message)s",
                        "%H:%M:%S");
  logging::Logger& logger = logging::get_logger("slicer");
  logger.set_level(argparse::log_level(args));
  setup_other_loggers(logger.level());
  options.log = &logger;
  try {
    corvalent::process(options);
    return 0;
  } catch (const corvalent::CorvalentException& e) {
    const int status = corvalent::report_failure(e, logger);
    LOG_DEBUG(logger, "failed with error code {} ({}): {}", to_string(e.error_code), status, e.message);
    return status;
  } catch (const std::exception& e) {
    const int status = corvalent::report_failure(e, logger);
    LOG_DEBUG(logger, "failed with no error code of its own (exit status {}): {}", status, e.what());
    return status;
  }
}


// A run builds a large number of small records (instructions, blocks, graph nodes, row
// text), a hundred megabytes and more on a large ELF, and faulting that memory in one
// 4 KiB page at a time cost more than building the records. The heap therefore grows in
// large steps, keeps what it freed, and asks for transparent huge pages on its first
// step where the system grants them on request. Only the program does this: it tunes
// the process, not the library.
//
// Every thread allocates from that one heap. With the trim threshold this high, an arena
// of its own would keep every page a helper thread once touched (the demanglers' answers,
// megabytes each) for the rest of the run, beside the main heap; the helpers allocate
// little and seldom, so sharing the main heap's lock costs nothing measurable.
void prepare_heap() {
  constexpr size_t pad = size_t{256} << 20;
  constexpr size_t step = size_t{64} << 10;  // below the mmap threshold: from the heap
  constexpr uintptr_t huge = uintptr_t{2} << 20;
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TOP_PAD, static_cast<int>(pad));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * pad));
  // Take small blocks until the heap has grown by one step of the pad.
  void* blocks[64];
  size_t n = 0;
  const uintptr_t start = reinterpret_cast<uintptr_t>(sbrk(0));
  while (n < 64 && reinterpret_cast<uintptr_t>(sbrk(0)) - start < pad) {
    blocks[n] = std::malloc(step);
    if (!blocks[n]) break;
    ++n;
  }
  const uintptr_t begin = (start + huge - 1) & ~(huge - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(sbrk(0)) & ~(huge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  while (n > 0) std::free(blocks[--n]);
}

}  // namespace

int main(int argc, char** argv) {
  prepare_heap();
  pellam::install_interrupt_cleanup();
  return corvalent::finish_standard_output(run_slicer(argc, argv), "corvalent");
}
