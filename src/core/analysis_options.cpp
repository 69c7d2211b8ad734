#include "core/analysis_options.h"

namespace corvalent {

namespace {

using K = OptionKind;
using A = AnalyserOptions;
using P = ProcessOptions;

// Each row: name, field, kind, {corvalent's flags, help, required}, {brenna-cli's flags,
// help}, compared. A program that does not offer an option has no flags for it.
constexpr AnalysisOption kOptions[] = {
    {"elf_file_path", &A::elf_file_path, K::text, {{"-e", "--elf"}, "ELF file path", true}, {}},
    {"elf_debug_file_path", &A::elf_debug_file_path, K::text,
     {{"-d", "--elf-debug"}, "ELF.debug file path, which holds .symtab and other debug sections data"}, {}},
    {"comparing_elf_file_path", &P::comparing_elf_file_path, K::text,
     {{"-ce", "--comparing-elf"}, "Path to comparing elf, used for bindiff"}, {}},
    {"comparing_elf_debug_file_path", &P::comparing_elf_debug_file_path, K::text,
     {{"-cd", "--comparing-elf-debug"}, "Path to comparing elf debug file, used for bindiff"}, {}},
    {"compare_out", &P::compare_out, K::text, {{"-co", "--compare-out"}, "Output directory for files created by bindiff"},
     {}},
    {"compare_verbose", &P::compare_verbose, K::flag,
     {{"-cv", "--compare-verbose"}, "Dump verbose info for bindiff. If false, dumps only diff summary file."}, {}},
    // The segments table: callers know it by this keyword and by the flag --slice.
    {"output_file_path", &P::segments, K::text,
     {{"--slice"}, "Slice ELF's assembly instructions into segments. Dump data to 'csv' or 'json' format."}, {}},
    {"blocks_file_path", &P::blocks_file_path, K::text, {{"--blocks"}, "Slice ELF's assembly instructions into blocks."},
     {}},
    {"out_sym_map_file", &P::out_sym_map_file, K::text,
     {{"--dump-sym-map"},
      "Dump in provided map file, all blocks of all symbols. Data dumped is: symbol name [+offset], block start "
      "address and block size."},
     {}},
    {"out_vars_file", &P::out_vars_file, K::text,
     {{"--dump-vars"}, "Output CSV file to dump global and static symbols and functions that access them."}, {}},
    {"out_plot_file", &P::out_plot_file, K::text, {{"--plot"}, "Plot CFG in .dot file."}, {}},
    {"out_elfinfo_file", &P::out_elfinfo_file, K::text,
     {{"--elfinfo"}, "Generate .elfinfo.csv file with basic elf information."}, {}},
    {"out_asm_file", &A::out_asm_file, K::text, {{"--dump-asm"}, "Output ASM file."}, {}},
    {"dump_cfg", &A::dump_cfg, K::flag,
     {{"--dump-cfg"},
      "Pickle and dump generated CFG in elfs' dirname. This option alone won't trigger CFG generation, it must be "
      "additionally requested. Works only for angr generated CFG. If provided and dumped CFG file already exists, "
      "it will be regenerated."},
     {}, true},
    {"cfg_dir", &A::cfg_dir, K::text,
     {{"--cfg-dir"}, "Directory where to [do lookup of/dump] generated CFGs. Default: elf's directory."}, {}, true},
    {"deps_info_file", &P::deps_info_file, K::text, {{"--deps-info"}, "JSON file containing symbol dependency info"},
     {}},
    {"use_angr", &A::use_angr, K::tristate, {{"--use-angr"}, "Use angr for processing"},
     {{"--use-angr"}, "Use angr for processing"}},
    {"allow_stripped", &A::allow_stripped, K::flag,
     {{"--allow-stripped"}, "Accept an ELF without a symbol table (analysed with angr, with generated symbol names)."},
     {{"--allow-stripped"}, "Allow processing of stripped ELF files"}},
    {"include_unknown", &A::include_unknown, K::toggle, {{"--include_unknown"}, "Include unknown instructions in blocks"},
     {{"--include-unknown"}, "Detect and include unknown instructions in blocks"}},
    {"filter_functions", &A::filter_functions, K::flag, {{"--filter-functions"}, ""},
     {{"--filter-functions"}, "Filter functions"}, true},
    {"architecture", &A::provided_architecture, K::text, {{"--architecture"}, "Machine architecture"},
     {{"--architecture"}, "machine architecture"}, true},
    {"map_test_to_symbol", &P::map_test_to_symbol, K::text,
     {{"-mtts", "--map-test-to-symbol"}, "Path to mtts json config file."}, {}},
    {"slice_to_cfg", &P::slice_to_cfg, K::text, {{"-stcfg", "--slice-to-cfg"}, "Path to slice data in csv format."},
     {}},
    {"compress_out_csv", &A::compress_out_csv, K::flag,
     {{"-coc", "--compress-out-csv"}, "Enables compressed csv output for slice data, symbol maps and var list"},
     {{"--compress-out-csv"}, "Enables compressed csv output for slice data, symbol maps and var list"}, true},
    {"scope_functions", &A::scope_functions, K::text_list, {}, {}},
    {"show_progress", &A::show_progress, K::flag, {}, {}, true},
    {"resolve_indirect_jumps", &A::resolve_indirect_jumps, K::toggle, {},
     {{"--resolve-indirect-jumps"}, "Enable/disable indirect jump resolution. Default: enabled"}},
    {"indirect_jumps_timeout", &A::indirect_jumps_timeout, K::integer, {},
     {{"--indirect-jumps-timeout"},
      "Wall-clock time limit in seconds for indirect jump resolution. Once the limit expires, remaining IJs are "
      "left unresolved. -1 = no limit. Default: -1"}},
    {"log", &P::log, K::logger, {}, {}},
    {"caller_demangles", &A::caller_demangles, K::flag, {}, {}, true},
};

}  // namespace

std::span<const AnalysisOption> analysis_options() { return kOptions; }

const AnalysisOption& analysis_option(std::string_view name) {
  for (const AnalysisOption& option : kOptions)
    if (option.name == name) return option;
  throw std::out_of_range("no analysis option " + std::string(name));
}

void copy_compared_options(const AnalyserOptions& from, AnalyserOptions& to) {
  for (const AnalysisOption& option : kOptions) {
    if (!option.compared) continue;
    std::visit(
        [&](auto member) {
          if constexpr (requires { to.*member = from.*member; })
            to.*member = from.*member;
          else
            throw std::logic_error("compared analysis option " + std::string(option.name) + " is not the analyser's");
        },
        option.field);
  }
}

}  // namespace corvalent
