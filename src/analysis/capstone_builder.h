// The capstone block builder: the analysis result of one run straight from the
// per-symbol disassembly, without the CFG engine.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/analysis_result.h"
#include "analysis/output_file.h"
#include "analysis/run_context.h"

namespace corvalent {

// Disassembles the run's functions (the scope grown one call level, when there is one),
// cuts them into blocks and wires their graphs. The assembly listing, when given, is
// written during the disassembly and committed when it is complete.
AnalysisResult build_blocks_with_capstone(const RunContext& context, OutputFile* listing = nullptr);

// Logs the coverage of relevant functions and, below 100%, why each missing one is missing.
void log_coverage(const RunContext& context, const AnalysisResult& result);

// Whether a block holds nothing but padding (no-ops and undecodable bytes).
bool is_block_alignment(const std::vector<InsnPtr>& instructions, Architecture architecture);
// From the first instruction's address to the end of the last.
uint64_t get_block_size(const std::vector<InsnPtr>& block_instructions);

}  // namespace corvalent
