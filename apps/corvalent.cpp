// corvalent: slices one ELF into its ELF information, symbol map, call graph, segments and
// blocks tables and assembly listing (usage: slicer -e ELF [outputs...]). The program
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
#include <vector>

#include "driver/process.h"
#include "analysis/writers/writers.h"
#include "support/argparse.h"
#include "support/errors.h"
#include "support/log.h"
#include "storage/cleanup.h"

namespace {

bool validate_extensions(const std::string& path, const std::vector<std::string>& valid_extensions) {
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(valid_extensions.begin(), valid_extensions.end(),
                     [&](const std::string& ext) { return lower.ends_with(ext); });
}

std::string text_default() { return std::string(); }

// The parser of the command line.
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
  // The library entry's `allow_stripped`: a stripped ELF is analysed with the CFG engine,
  // which names its functions with generated symbols.
  flag({"--allow-stripped"}, "Accept an ELF without a symbol table (analysed with angr, with generated symbol names).");
  p.add_argument({.flags = {"--include_unknown"},
                  .action = Action::BOOLEAN_OPTIONAL,
                  .default_value = false,
                  .help = "Include unknown instructions in blocks"});
  p.add_argument(argparse::log_level_argument("INFO"));
  text({"-mtts", "--map-test-to-symbol"}, "Path to mtts json config file.");
  text({"-stcfg", "--slice-to-cfg"}, "Path to slice data in csv format.");
  flag({"-coc", "--compress-out-csv"}, "Enables compressed csv output for slice data, symbol maps and var list");
  return p;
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

// The arguments as one options record.
corvalent::ProcessOptions slicer_process_options(const argparse::Namespace& a) {
  corvalent::ProcessOptions o;
  corvalent::AnalyserOptions& ao = o.analyser;
  ao.elf_file_path = a.str("elf");
  ao.elf_debug_file_path = a.str("elf_debug");
  ao.filter_functions = a.flag("filter_functions");
  ao.out_asm_file = a.str("dump_asm");
  ao.provided_architecture = a.str("architecture");
  ao.compress_out_csv = a.flag("compress_out_csv");
  ao.dump_cfg = a.flag("dump_cfg");
  ao.cfg_dir = a.str("cfg_dir");
  ao.use_angr = a.optional_flag("use_angr");
  ao.include_unknown = a.flag("include_unknown");
  ao.allow_stripped = a.flag("allow_stripped");
  o.comparing_elf_file_path = a.str("comparing_elf");
  o.comparing_elf_debug_file_path = a.str("comparing_elf_debug");
  o.compare_out = a.str("compare_out");
  o.compare_verbose = a.flag("compare_verbose");
  o.output_file_path = a.str("slice");
  o.blocks_file_path = a.str("blocks");
  o.out_sym_map_file = a.str("dump_sym_map");
  o.out_vars_file = a.str("dump_vars");
  o.out_plot_file = a.str("plot");
  o.out_elfinfo_file = a.str("elfinfo");
  o.map_test_to_symbol = a.str("map_test_to_symbol");
  o.slice_to_cfg = a.str("slice_to_cfg");
  o.deps_info_file = a.str("deps_info");
  return o;
}

// Parses, configures logging, runs, and turns the outcome into the exit status.
int run_slicer(int argc, char** argv) {
  argparse::ArgumentParser parser = build_slicer_parser();
  argparse::Namespace args;
  corvalent::ProcessOptions options;
  try {
    args = parse_slicer_args(parser, std::vector<std::string>(argv + 1, argv + argc));
    options = slicer_process_options(args);
    // Outputs that would replace an input or each other are usage errors.
    if (auto conflict = corvalent::find_output_conflict(options)) parser.error(*conflict);
  } catch (const argparse::ParseExit& e) {
    std::cout << e.out << std::flush;
    std::cerr << e.err << std::flush;
    return e.status;
  }
  logging::basic_config("%(asctime)s.%(msecs)03d | %(levelname).1s | %(funcName)s | %(lineno)d | %(message)s",
                        "%H:%M:%S");
  logging::Logger& logger = logging::get_logger("slicer");
  logger.set_level(logging::level_from_name(args.str("log")));
  options.log = &logger;
  try {
    corvalent::process(options);
    return 0;
  } catch (const corvalent::CorvalentException& e) {
    LOG_ERROR(logger, "{}", e.message);
    LOG_DEBUG(logger, "Traceback: {}", std::string("CorvalentException(") + to_string(e.error_code) + "): " + e.message);
    return e.exit_status();
  } catch (const std::exception& e) {
    LOG_ERROR(logger, "{}", e.what());
    LOG_DEBUG(logger, "Traceback: {}", e.what());
    return static_cast<int>(corvalent::CorvalentError::UNDEFINED_ERROR);
  }
}


// A run builds a large number of small records (instructions, blocks, graph nodes, row
// text), a hundred megabytes and more on a large ELF, and faulting that memory in one
// 4 KiB page at a time cost more than building the records. The heap therefore grows in
// large steps, keeps what it freed, and asks for transparent huge pages on its first
// step where the system grants them on request. Only the program does this: it tunes
// the process, not the library.
void prepare_heap() {
  constexpr size_t pad = size_t{256} << 20;
  constexpr size_t step = size_t{64} << 10;  // below the mmap threshold: from the heap
  constexpr uintptr_t huge = uintptr_t{2} << 20;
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
  return run_slicer(argc, argv);
}
