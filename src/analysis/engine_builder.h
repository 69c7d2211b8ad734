// The engine block builder: the analysis result of one run from the CFG engine's model.
//
// After the CFG run (engine_cfg.h) the builder writes the assembly listing of every
// function of the model, makes generated function symbols for the code that no relevant
// symbol covers (runs with generated symbols only: stripped ELFs), and converts every
// relevant function into its result record: the model's blocks with their instructions, the
// edges of the function's graph, the branch edges of each block's last instruction (tail
// branches into other functions, branches that leave the analysed code, unresolved
// branches, and branch targets inside the function where the model has no block), the
// fall-through edges, the per-block callee sets and the ELF-wide call graph by name. With
// `include_unknown` the bytes of a function that no block covers are decoded and joined to
// the block they belong to. Placeholder records for branch targets that no relevant
// function starts, the variables and the statistics close the result, as on the capstone
// road.
//
// The whole program's part stays small: the CFG, the symbols, the call graph by name, and
// a summary of each function made by converting it once (which blocks it has, which
// functions it leaves to); the result lists each function by its symbol alone. A function's
// whole record, instructions included, is made again when a table asks for it, and goes
// when the table is done with it, so the records of the whole program are never held at
// once.
//
// Addresses are plain byte addresses throughout (no Thumb bit), so call sites, generated
// symbols and block keys agree on every architecture.
#pragma once

#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/analysis_result.h"
#include "analysis/engine_cfg.h"
#include "analysis/function_rows.h"
#include "analysis/output_file.h"
#include "analysis/run_context.h"

namespace corvalent {

class EngineConverter;

// The engine road's analysis of one run, kept while its outputs are written.
class EngineAnalysis final : public FunctionRecords {
 public:
  // Recovers (or loads) the CFG and summarises every relevant function; the listing, when
  // given, is written from the model and committed when complete. `resolved`, when given,
  // is set to the indirect branches whose targets the engine proved complete; `frames`, to
  // the frame of every function of the CFG.
  EngineAnalysis(const RunContext& context, OutputFile* listing, ResolvedBranches* resolved = nullptr,
                 StackFrames* frames = nullptr);
  ~EngineAnalysis() override;
  EngineAnalysis(const EngineAnalysis&) = delete;
  EngineAnalysis& operator=(const EngineAnalysis&) = delete;

  // Every function and variable by its symbol, the call graph by name and the statistics.
  const AnalysisResult& result() const { return data_; }

  // The records of the result's functions, each converted again, whole, when asked for.
  size_t size() const override { return data_.get_functions().size(); }
  SymbolDataPtr function(size_t i) override;
  SymbolDataPtr function_at(uint64_t address) const override;
  BlockPtr block_at(uint64_t address) const override;
  std::vector<std::pair<uint64_t, uint64_t>> code_ranges() const override { return code_ranges_; }

 private:
  // What the summary collects before the owners of blocks are settled.
  struct Summary {
    // Every function's block starts, in the result's order: per function their count and
    // then each start's difference from the one before, as LEB128 numbers. A block start
    // then costs a few bytes, not an entry of its own.
    std::vector<uint8_t> block_starts;
    std::vector<uint64_t> foreign;  // block successors outside their own function
  };
  static uint64_t blocks_digest(const CustomElfSymbolData& record);
  void summarise(const CustomElfSymbolData& record, Summary& summary);
  // Keeps, for each block start another function leads to, the function whose block
  // the tables name there.
  void settle_owners(Summary& summary);

  const RunContext& context_;
  CustomElfData data_;
  EngineSymbols symbols_;
  std::shared_ptr<EngineProject> project_;
  EngineCfg engine_;
  std::set<uint64_t> generated_;
  std::unique_ptr<EngineConverter> converter_;
  std::vector<ELFSymbolPtr> converted_;  // the symbols of the result's first functions
  std::vector<uint64_t> digests_;        // of their blocks, as the summary found them
  std::unordered_map<uint64_t, size_t> at_address_;  // function start -> number in the result
  std::vector<std::pair<uint64_t, uint32_t>> owners_;  // block start -> owner_names_ number, ascending
  std::vector<SharedName> owner_names_;
  std::vector<std::pair<uint64_t, uint64_t>> code_ranges_;  // scoped runs only
};

// The engine road's analysis of the run.
std::unique_ptr<EngineAnalysis> analyse_with_engine(const RunContext& context, OutputFile* listing = nullptr,
                                                    ResolvedBranches* resolved = nullptr,
                                                    StackFrames* frames = nullptr);

}  // namespace corvalent
