// The CFG run of the engine road: which code the CFG engine recovers for one analysis, and
// where the recovered model comes from.
//
// The run selects the symbols, takes the code regions of the image (on Cortex-M without
// the data that ARM mapping symbols mark, and never outside the executable sections),
// narrows them to the scope grown by one call level, and then takes the CFG from the
// per-ELF cache or recovers it afresh, with the indirect-jump resolvers held to one
// deadline when a timeout is set. A fresh model is stored when asked (`dump_cfg`) or when
// the cache file proved unusable; a model cut short by the deadline is never stored. The
// repair passes then edit the model in place, in their fixed order, on every model, loaded
// or fresh: the cache holds the model from before them.
//
// The engine's project (the loaded image and the lifter that decoded it) outlives the run:
// the blocks of the analysis result share the lifter's instruction records.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "analysis/analysis_result.h"
#include "analysis/run_context.h"
#include "cfg/image.h"
#include "cfg/lifter.h"
#include "cfg/recovery.h"

namespace corvalent {

// The loaded image and its lifter: what the engine decodes from.
struct EngineProject {
  std::unique_ptr<cfg::Image> image;
  std::unique_ptr<cfg::Lifter> lifter;
};

// Opens the engine's project on the run's ELF (and the debug ELF's symbols).
std::shared_ptr<EngineProject> open_engine_project(const RunContext& context);

// The symbol selection of one engine run: every function symbol's address, and the
// relevant functions (each name_id once: twins get "#2", "#3", ... in address order) and
// variables.
struct EngineSymbols {
  AllFunctions all_functions;
  RelevantFunctions relevant_functions;
  std::vector<ELFSymbolPtr> relevant_variables;
};
EngineSymbols select_engine_symbols(const RunContext& context);

struct EngineCfg {
  std::unique_ptr<cfg::Cfg> cfg;  // null: no code to recover (no symbols, or a scope of no code)
  std::vector<cfg::Region> code_regions;
  std::vector<cfg::Region> data_regions;
  bool from_cache = false;
};

// The scope names grown by the relevant functions that the in-scope functions call or jump
// to (one level deep), ascending; the scope itself when it matches no symbol.
std::vector<std::string> scope_with_call_targets(const RunContext& context, const RelevantFunctions& relevant_functions,
                                                 const AllFunctions& all_functions);

// The CFG of the run, repaired, from the cache or recovered afresh.
// `frames`, when given, is set to the frame of every function as recovery found it, before
// the repairs give code to the symbols that own it.
EngineCfg run_engine_cfg(const RunContext& context, EngineProject& project, const EngineSymbols& symbols,
                         StackFrames* frames = nullptr);

}  // namespace corvalent
