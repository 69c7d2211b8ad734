// Bindiff: two builds of one ELF compared symbol by symbol, independently of where the
// linker placed code and data.
//
// Each build is analysed on its own (`analyse_elf_symbols`): every relevant function is
// disassembled once, what each of its instructions refers to is named (register and
// stack-slot data flow; on relocatable objects also the relocations), every instruction is
// masked with those names in place of addresses, and three digests are kept per function:
// of the plain texts, of the masked texts and of the mnemonics. A variable is kept by its
// name. The two maps are then compared (`bindiff_analysis`): names only in the comparing
// build are "added", names only in the base build "removed" (synthetic-looking names are
// neither), names in both whose masked digests differ "modified", with a similarity ratio
// and a reason computed on a thread pool. Outputs, in `out_dir` (the working directory
// when empty): "<base>~<cmp>.diff.csv" and, when verbose, one analysis CSV per build and
// "bindiff_analysis_<base>~<cmp>_summary.json"; the diff CSV and the summary are gzipped
// when both builds were asked for compressed output. Every output is written under a
// temporary name and appears under its own name only when complete.
//
// Rows and summaries are deterministic: modified symbols are written in ascending name
// order, whatever order their similarity tasks finish in.
#pragma once

#include <tsl/ordered_map.h>

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/run_context.h"
#include "support/log.h"

namespace corvalent {

// The diff's record of one symbol of one build.
struct ReportSymbolEntry {
  std::string elf_name;
  std::string elf_hash;
  uint64_t elf_symbols_count = 0;
  std::string symbol_name;
  uint64_t symbol_size = 0;
  std::vector<std::string> masked_instructions;
  std::string instructions_hash;
  std::string masked_instructions_hash;
  std::string instruction_mnemonics_hash;
  std::string stt_type;
  // What a variable holds, written out for comparing two builds (its bytes, a word that
  // points into the image read as what it points at); empty for functions.
  std::string content;
};

// name_id -> entry: functions first, in address order, then variables in address order.
using SymbolAnalysisMap = tsl::ordered_map<std::string, ReportSymbolEntry>;

// Pairs each symbol the compiler numbered (`CSWTCH.51`, `f.part.0`) that only the base
// build has with one of its family that only the comparing build has when both hold the
// same (a variable's content, a function's masked code), and gives the comparing one the
// base's name, in its entry and in the code that refers to it: a renumbering is no change.
void match_renumbered_symbols(const SymbolAnalysisMap& base, SymbolAnalysisMap& comparing, logging::Logger& log);

class Bindiff {
 public:
  // The analysers are borrowed; the caller keeps and releases them.
  Bindiff(RunContext& base_elf_analyser, RunContext& comparing_elf_analyser, std::string out_dir = "",
          bool verbose = false);

  // Analyses both builds and writes the outputs. Every failure reaches the caller.
  void analyse();

  // The symbol analysis map of one build; with `dump_analysis` also its analysis CSV,
  // "bindiff_analysis_<out_file_prefix>_<elf name>.csv". An absent analyser gives an empty
  // map (and an error line).
  SymbolAnalysisMap analyse_elf_symbols(const RunContext* elf_for_analyses, const std::string& out_file_prefix,
                                        bool dump_analysis) const;

  // Classifies the names of the two maps and writes the diff CSV (and the summary JSON).
  void bindiff_analysis(const SymbolAnalysisMap& base_elf_symbols,
                        const SymbolAnalysisMap& comparing_elf_symbols) const;

 private:
  std::string out_path(const std::string& name) const;

  RunContext& base_elf_analyser_;
  RunContext& comparing_elf_analyser_;
  std::string out_dir_;
  bool verbose_ = false;
  logging::Logger& log_;
};

}  // namespace corvalent
