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
// Addresses are plain byte addresses throughout (no Thumb bit), so call sites, generated
// symbols and block keys agree on every architecture.
#pragma once

#include "analysis/analysis_result.h"
#include "analysis/output_file.h"
#include "analysis/run_context.h"

namespace corvalent {

// Builds the result with the CFG engine; the listing, when given, is written from the
// model and committed when complete. `resolved`, when given, is set to the indirect
// branches whose targets the engine proved complete.
AnalysisResult build_blocks_with_engine(const RunContext& context, OutputFile* listing = nullptr,
                                        ResolvedBranches* resolved = nullptr);

}  // namespace corvalent
