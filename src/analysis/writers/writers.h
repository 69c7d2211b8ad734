// The outputs of one analysis run, one writer per output, each in writers/<output>.cpp.
//
// Every writer reads the run's context and its analysis result (the segments and blocks
// tables read them through their per-function inputs) and writes one output, which it
// commits when complete; the caller opens the output. `process` runs them in a fixed
// order, each only when its path is given.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <tsl/ordered_map.h>

#include "analysis/analysis_result.h"
#include "analysis/constant_accesses.h"
#include "analysis/output_file.h"
#include "analysis/run_context.h"
#include "analysis/writers/per_function.h"

namespace corvalent {

namespace cfg {
struct Cfg;
class Lifter;
class Function;
}  // namespace cfg

// The name the engine road gives a CFG function in the listing, the call graph and the
// symbol map: its relevant function's key, a generated symbol's name, or its own.
std::string engine_function_name(const RunContext& context, const RelevantFunctions& relevant_functions,
                                 const cfg::Function& f);

// ELF information CSV ("attribute,value").
void write_elf_info(const RunContext& context, const AnalysisResult& result, OutputFile& out);
// Symbol map CSV: every analysed function with its aliases and container.
void write_symbol_map(const RunContext& context, const AnalysisResult& result, OutputFile& out);
// Call graph as dot text; written only for a path ending in ".dot".
bool is_call_graph_path(const std::string& path);
void write_call_graph(const RunContext& context, const AnalysisResult& result, OutputFile& out);
// The fatbin report of a CUDA host program (`out_fatbin_file`) and the symbol map, call
// graph and blocks table of each cubin with a linked kernel, beside the symbol map. Logs
// and writes nothing when the symbol map or the call graph is missing, and writes nothing
// for an ELF without a fat binary. A failed cubin is logged; the others are written.
void write_fatbin_outputs(const RunContext& context, const std::string& out_fatbin_file,
                          const std::string& out_sym_map_file, const std::string& out_plot_file);
// Slice data (a segments CSV) and a symbol map turned into "<slice>.updated", with the
// callee of every segment whose last instruction names its target ("<f>" or "<f+0x1c>")
// filled in, and "<slice without extension>.dot", its call graph. An empty
// `sym_map_path` writes the run's symbol map to "<slice without extension>.sym" first.
void slice_to_callgraph(const RunContext& context, const AnalysisResult& result, const std::string& slice_data_path,
                        const std::string& sym_map_path);
// The segments CSV and the blocks CSV, as tables for write_per_function_tables.
PerFunctionTable segments_table(OutputFile& out);
PerFunctionTable blocks_table(OutputFile& out);

// Variables CSV: per global variable, the functions and instructions that read and write
// it at an address the function's own code determines. Written for runs with the CFG
// engine only. The accesses are gathered function by function (`add`, one record per
// function start, in the result's order), then written.
class VariableRanges;
class VariableAccesses {
 public:
  // `result`: its variables; `code`: the code bytes whose literal pools give the
  // addresses that Thumb code loads; `read_only`: where the data the program never writes
  // lies (a constant table whose address a function hands on is read by it).
  VariableAccesses(const AnalysisResult& result, Architecture architecture, bool use_gen_symbols, logging::Logger& log,
                   ConstantMemory code = {}, ReadOnlyAt read_only = {});
  VariableAccesses(const RunContext& context, const AnalysisResult& result);
  ~VariableAccesses();
  void add(const CustomElfSymbolData& function);
  // `var_manager` names data addresses with generated symbols (a copy: naming caches).
  void write(VarManager var_manager, OutputFile& out) const;

 private:
  const AnalysisResult& result_;
  bool use_gen_symbols_;
  logging::Logger& log_;
  std::unique_ptr<const VariableRanges> variables_;  // before finder_, which looks up in it
  ConstantAccessFinder finder_;
  std::unordered_map<uint64_t, size_t> variables_at_;  // start address -> how many variable results
  tsl::ordered_map<uint64_t, VarAccess> var_accesses_;
  std::unordered_map<uint64_t, std::string> names_;  // accessing function -> its name
};
void write_variables(const RunContext& context, const AnalysisResult& result, OutputFile& out);
// The same from the run's parts: its architecture, whether it names data addresses with
// generated symbols, the variable manager that names them (a copy: naming caches), and the
// code bytes whose literal pools give the addresses that Thumb code loads.
void write_variables(const AnalysisResult& result, Architecture architecture, bool use_gen_symbols,
                     VarManager var_manager, logging::Logger& log, OutputFile& out, ConstantMemory code = {});

// The assembly listing of the engine road, from the recovered CFG (see listing.cpp for
// the capstone road's): per function "\n%08x <name>:\n", then "%8x:  mnemonic operands\n"
// per instruction of its blocks by address, named as the call graph and the symbol map name
// them; under each jump of `unresolved` (site -> targets known) the note of an unresolved
// jump (unresolved_jump_note_line). On AArch64, with more than one processor, the constructor takes what the listing
// needs and its text is written on a thread of its own; the caller may go on using the
// lifter, and must not change the CFG's functions nor let the CFG, the lifter or the output
// go before finish(). Else the constructor writes it all.
class EngineListing {
 public:
  EngineListing(const RunContext& context, const cfg::Cfg& cfg, cfg::Lifter& lifter,
                const RelevantFunctions& relevant_functions, OutputFile& out,
                std::unordered_map<uint64_t, size_t> unresolved = {});
  // Stops the listing's thread when finish() was not reached; the output stays uncommitted.
  ~EngineListing();
  EngineListing(const EngineListing&) = delete;
  EngineListing& operator=(const EngineListing&) = delete;
  // Waits for the listing's thread, which commits the output; raises its failure.
  void finish();

 private:
  struct Text;
  std::unique_ptr<Text> text_;
  std::thread thread_;
};

// How the segments rows of a large function are shared among threads (see segments.cpp).
// The rows are the same bytes whatever these are.
struct SegmentThreads {
  // Rows of large functions composed by the process's row workers (the available processors
  // but one); else all on the writing thread.
  bool threaded = false;
  size_t alone_rows = 256;       // rows a function has on the writing thread before it is shared
  size_t batch_bytes = 1 << 19;  // text a batch of rows handed over takes at most (estimated)
  size_t batches_ahead = 6;      // batches handed over and not yet written, at most
  // Threaded where more than one processor is available.
  static SegmentThreads for_this_machine();
};

// The lazy row sequences of one function's segments and blocks rows.
std::unique_ptr<RowSequence> build_elf_segments_per_function(std::shared_ptr<FunctionInfo> function_info,
                                                             Architecture architecture, logging::Logger& logger);
std::unique_ptr<RowSequence> build_elf_segments_per_function(std::shared_ptr<FunctionInfo> function_info,
                                                             Architecture architecture, logging::Logger& logger,
                                                             const SegmentThreads& threads);
std::unique_ptr<RowSequence> build_elf_blocks_per_function(std::shared_ptr<FunctionInfo> function_info,
                                                           Architecture architecture, logging::Logger& logger);

}  // namespace corvalent
