// Jump-target classification: where a branch of a function goes, as a `JumpTarget` kind
// and an address.
//
// One classification serves the block builder (block ends, edges, callee sets), the scope
// growth (call targets one level deep) and through them every writer, so they agree on
// which branch stays inside its function (INTRA), reaches a relevant function (INTER), a
// function the skip rule dropped (INTER_NON_USER), a loaded address no function starts
// (INTER_UNMAPPED), an address outside the ELF (EXTERNAL), or no known address
// (UNRESOLVED, with UNRESOLVED_ADDR). An instruction that is not a jump is UNDEFINED.
#pragma once

#include <tsl/ordered_set.h>

#include <cstdint>
#include <map>
#include <vector>

#include "analysis/analysis_result.h"
#include "analysis/disassembly.h"
#include "analysis/run_context.h"
#include "core/constants.h"
#include "core/insn.h"

namespace corvalent {

struct JumpTargetPair {
  JumpTarget kind;
  uint64_t addr;  // UNRESOLVED_ADDR for UNRESOLVED and UNDEFINED
  bool operator==(const JumpTargetPair&) const = default;
};

// The targets of one instruction of `symbol`: every entry of a known jump table, else the
// one immediate operand whose target ranks first (lowest kind, then highest address).
std::vector<JumpTargetPair> get_jump_targets(const RunContext& context, const Insn& insn, const ELFSymbol& symbol,
                                             const RelevantFunctions& relevant_functions,
                                             const AllFunctions& all_functions,
                                             const std::map<uint64_t, std::vector<uint64_t>>& jump_tables = {});

// The relevant functions a disassembled function calls or jumps to, itself excluded.
tsl::ordered_set<uint64_t> call_targets_of(const RunContext& context, const ELFSymbol& symbol, const Asm& asm_,
                                           const RelevantFunctions& relevant_functions,
                                           const AllFunctions& all_functions);

}  // namespace corvalent
