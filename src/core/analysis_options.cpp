/*
 * Keeps one constant row for every analysis option and serves the rows in three ways: the whole
 * table, one row by its keyword, and a copy of the marked fields from one analyser record to
 * another. A row holds a pointer to a member and not a value, so the same row reads or writes
 * whichever options record the caller has in hand. The rows are built at compile time and live as
 * long as the program, so the references and the span given out stay valid and need no lock.
 * Lookup and copy both walk the rows in table order.
 */
#include "core/analysis_options.h"

namespace corvalent {

namespace {

using K = OptionKind;
using A = AnalyserOptions;
using P = ProcessOptions;

// One text for both programs' spellings of use_angr, so that their help cannot drift apart. A
// string_view over a literal can stand in the constexpr table; a std::string built at run time
// could not.
constexpr std::string_view kUseEngine =
    "Build the blocks with the CFG engine (--use-angr) or from the disassembly (--no-use-angr); the default is the "
    "engine for AArch64 and the disassembly for Cortex-M";

// Each row: name, field, kind, {corvalent's flags, help, required}, {brenna-cli's flags,
// help}, compared. A program that does not offer an option has no flags for it.
constexpr AnalysisOption kOptions[] = {
    {"elf_file_path", &A::elf_file_path, K::text, {{"-e", "--elf"}, "ELF file path", true}, {}},
    {"elf_debug_file_path", &A::elf_debug_file_path, K::text,
     {{"-d", "--elf-debug"}, "A debug build of the ELF (with .symtab and the debug sections) whose symbols name the ELF's functions"}, {}},
    {"comparing_elf_file_path", &P::comparing_elf_file_path, K::text,
     {{"-ce", "--comparing-elf"}, "A second build of the ELF: write which functions differ (the diff) instead of the analysis"}, {}},
    {"comparing_elf_debug_file_path", &P::comparing_elf_debug_file_path, K::text,
     {{"-cd", "--comparing-elf-debug"}, "A debug build of the comparing ELF, for the diff"}, {}},
    {"compare_out", &P::compare_out, K::text, {{"-co", "--compare-out"}, "Existing folder for the diff's tables (default: the working folder)"},
     {}},
    {"compare_verbose", &P::compare_verbose, K::flag,
     {{"-cv", "--compare-verbose"}, "Also write one analysis CSV per ELF and a summary JSON beside the diff table"}, {}},
    // The segments table: callers know it by this keyword and by the flag --slice.
    {"output_file_path", &P::segments, K::text,
     {{"--slice"}, "Write the segments table (the paths of blocks between calls) as CSV, whatever the file's extension (.csv or .json)"}, {}},
    {"blocks_file_path", &P::blocks_file_path, K::text, {{"--blocks"}, "Write the basic blocks table (CSV)"},
     {}},
    {"out_sym_map_file", &P::out_sym_map_file, K::text,
     {{"--dump-sym-map"},
      "Write the symbol map (CSV): name, long name, start address, size, namespace and container of every "
      "function"},
     {}},
    {"out_vars_file", &P::out_vars_file, K::text,
     {{"--dump-vars"}, "Write the variables table (CSV): per global and static variable, the functions and instructions that read "
      "and write it (CFG engine only)"}, {}},
    {"out_plot_file", &P::out_plot_file, K::text, {{"--plot"}, "Write the call graph as Graphviz dot text"}, {}},
    {"out_elfinfo_file", &P::out_elfinfo_file, K::text,
     {{"--elfinfo"}, "Write the ELF information table (CSV): architecture, entry, counts"}, {}},
    {"out_asm_file", &A::out_asm_file, K::text, {{"--dump-asm"}, "Write the assembly listing"}, {}},
    {"dump_cfg", &A::dump_cfg, K::flag,
     {{"--dump-cfg"},
      "Recover the CFG afresh and store it beside the ELF (or in --cfg-dir), so that later runs on the same ELF with "
      "the same options load it; only when the CFG engine builds the blocks"},
     {}, true},
    {"cfg_dir", &A::cfg_dir, K::text,
     {{"--cfg-dir"}, "Folder where stored CFGs are looked up and stored (default: the ELF's folder)"}, {}, true},
    {"deps_info_file", &P::deps_info_file, K::text, {{"--deps-info"}, "Dependency JSON (deps-info.json) naming the library that provides each import"},
     {}},
    {"use_angr", &A::use_angr, K::tristate, {{"--use-angr"}, kUseEngine}, {{"--use-angr"}, kUseEngine}},
    {"allow_stripped", &A::allow_stripped, K::flag,
     {{"--allow-stripped"}, "Accept an ELF without a symbol table (analysed with the CFG engine, with generated symbol names)."},
     {{"--allow-stripped"}, "Accept an ELF without a symbol table (analysed with the CFG engine, with generated symbol names)"}},
    {"include_unknown", &A::include_unknown, K::toggle, {{"--include_unknown"}, "Keep bytes that do not decode as instructions in the blocks"},
     {{"--include-unknown"}, "Keep bytes that do not decode as instructions in the blocks"}},
    {"filter_functions", &A::filter_functions, K::flag, {{"--filter-functions"}, "Analyse only the ELF's own functions, not the library code linked in"},
     {{"--filter-functions"}, "Analyse only the ELF's own functions, not the library code linked in"}, true},
    {"architecture", &A::provided_architecture, K::text, {{"--architecture"}, "Architecture of an ELF whose header does not say it"},
     {{"--architecture"}, "architecture of an ELF whose header does not say it"}, true},
    {"map_test_to_symbol", &P::map_test_to_symbol, K::text,
     {{"-mtts", "--map-test-to-symbol"}, "Test impact mapping: a JSON configuration naming the test reports, test ELFs and release ELFs; replaces every "
      "other mode"}, {}},
    {"slice_to_cfg", &P::slice_to_cfg, K::text, {{"-stcfg", "--slice-to-cfg"}, "A segments table (CSV) to turn, with the symbol map, into F.csv.updated and a call graph F.dot"},
     {}},
    {"compress_out_csv", &A::compress_out_csv, K::flag,
     {{"-coc", "--compress-out-csv"}, "Gzip the CSV tables (F.csv.gz)"}, {{"--compress-out-csv"}, "Gzip the CSV tables (F.csv.gz)"}, true},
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

// The span points at the table itself, nothing is copied. Its order is visible to positional
// callers of the Python entry, so a row put in the middle shifts the position of those behind it.
std::span<const AnalysisOption> analysis_options() { return kOptions; }

// Finds a row by exact comparison with its keyword, not with the field or a flag:
// "output_file_path" gives the row whose field is `segments`, while "segments" and "--slice" both
// throw.
const AnalysisOption& analysis_option(std::string_view name) {
  // The first match wins, so keywords must be unique: a second row of the same name would never be
  // found here.
  for (const AnalysisOption& option : kOptions)
    if (option.name == name) return option;
  // The view is turned into a std::string first because a string literal and a string_view cannot
  // be joined with +.
  throw std::out_of_range("no analysis option " + std::string(name));
}

// Overwrites in `to` just the fields whose rows are marked and leaves the others as they are. The
// ELF path, for one, has no mark, so each analyser of a diff keeps its own file.
void copy_compared_options(const AnalyserOptions& from, AnalyserOptions& to) {
  for (const AnalysisOption& option : kOptions) {
    // The mark is the last value of a row, outside the spelling's braces. The `true` in the row of
    // elf_file_path stands inside them and means `required`, so that row is skipped here.
    if (!option.compared) continue;
    // The visit compiles the lambda for every alternative of OptionField, the members of
    // ProcessOptions included, although both records here are AnalyserOptions. The types therefore
    // have to be told apart inside the lambda.
    std::visit(
        [&](auto member) {
          // Asks at compile time whether this member pointer applies to an AnalyserOptions. Where
          // it does not, the assignment is never compiled and the throw takes its place, so
          // marking a row such as compare_out builds but raises std::logic_error at the first
          // copy, after the marked rows before it have been copied.
          if constexpr (requires { to.*member = from.*member; })
            to.*member = from.*member;
          else
            throw std::logic_error("compared analysis option " + std::string(option.name) + " is not the analyser's");
        },
        option.field);
  }
}

}  // namespace corvalent
