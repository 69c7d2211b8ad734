// The options of one analysis run and of the per-ELF analyser, with their defaults. The
// run's record embeds the analyser's, so each option is set in one place.
// Callers fill the fields they need (designated initialisers read like keyword arguments).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "support/log.h"

namespace corvalent {

struct OpenedElf;  // core/opened_elf.h

// Dependency information: library name to its facts, as the dependency resolver writes it.
using DepsInfo = std::map<std::string, std::map<std::string, std::string>>;

struct AnalyserOptions {
  std::string elf_file_path;
  std::string elf_debug_file_path;
  // The ELF and the debug ELF as the caller has opened and hashed them already: the run
  // reads these rather than opening and hashing the files again. Each stands for the file
  // of the path above.
  std::shared_ptr<const OpenedElf> opened_elf;
  std::shared_ptr<const OpenedElf> opened_debug_elf;
  bool filter_functions = false;
  std::string symbol_prefix;
  std::string provided_architecture;
  bool compress_out_csv = false;
  std::optional<bool> use_angr;  // none: the architecture decides whether the CFG engine runs
  bool allow_stripped = false;
  bool include_unknown = false;
  bool show_progress = false;
  bool dump_cfg = false;
  std::string cfg_dir;
  std::optional<DepsInfo> deps_info;
  std::string out_asm_file;
  bool resolve_indirect_jumps = true;
  int indirect_jumps_timeout = -1;
  std::optional<std::vector<std::string>> scope_functions;
  bool caller_demangles = false;
  // The caller's way to cancel the run: once a stop is requested, the run ends with
  // RunCancelled at its next look (between its stages and between functions).
  std::stop_token stop;
};

// The indirect branches (calls and jumps through a register or memory) whose targets the
// CFG engine proved complete: branch address -> its targets.
using ResolvedBranches = std::map<uint64_t, std::vector<uint64_t>>;

// A function's stack frame as the CFG engine works it out from values: the most bytes the
// stack pointer goes below its entry value, the instructions where it gets a value that is
// no known offset of that (ascending), and where it leaves for other functions' code.
struct StackFrame {
  int64_t frame = 0;
  std::vector<uint64_t> dynamic;
  // Code of other functions it calls, or goes on in by a branch or by running on, from
  // the code its entry reaches: their frames come on top of its own.
  std::vector<uint64_t> reaches;
};
using StackFrames = std::map<uint64_t, StackFrame>;  // function start -> its frame

// One run of `process`: the analyser's options, the mode inputs and the output paths.
struct ProcessOptions {
  AnalyserOptions analyser;  // symbol_prefix and deps_info are filled in by the run
  std::string comparing_elf_file_path;
  std::string comparing_elf_debug_file_path;
  std::string compare_out;
  bool compare_verbose = false;
  std::string segments;  // the segments table
  std::string blocks_file_path;
  std::string out_sym_map_file;
  std::string out_vars_file;
  std::string out_symbols_file;  // --dump-symbols: no writer makes it, so a run asking for it is refused
  std::string out_plot_file;
  std::string out_elfinfo_file;
  std::string deps_info_file;
  std::string map_test_to_symbol;
  std::string slice_to_cfg;
  // The output names were made by the caller inside an output folder (a slice's OUT), not
  // given by the user: whatever already has one of them is replaced, never followed.
  bool replace_existing_outputs = false;
  logging::Logger* log = nullptr;  // none: the "slicer" logger
  // When given and the CFG engine builds the blocks, set to the run's ResolvedBranches.
  ResolvedBranches* resolved_branches = nullptr;
  // When given and the CFG engine builds the blocks, set to the frame of every function it recovered.
  StackFrames* stack_frames = nullptr;
  // When given, the assembly listing and the call graph (Graphviz dot text) are made into
  // these strings, for a caller that reads them itself, and no file is written for them.
  std::string* listing_text = nullptr;
  std::string* call_graph_text = nullptr;
};

}  // namespace corvalent
