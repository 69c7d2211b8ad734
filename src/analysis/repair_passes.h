// The repair passes: edits of a recovered CFG that make its functions agree with the
// ELF before blocks are taken from it.
//
// Recovery decides function boundaries by its own rules, and on embedded images those
// disagree with the symbols: blocks followed into memory nothing maps, blocks that stop
// in front of a trap, functions started inside a real function, single-block stubs split
// off their caller, blocks that run into literal data. Five passes repair that, always in
// this order, each editing `cfg.functions` in place:
//   1. unloadable blocks are dropped;
//   2. a block that stops right before a `hlt`, `brk` or `bkpt` grows to include it;
//   3. every block is moved into the function whose symbol range holds it (not for a
//      stripped ELF, whose functions have no symbols to agree with), padding after a call
//      that never returns aside;
//   4. veneers (one block ending in a direct branch back into the only function that
//      reaches it, and no entry of the unwind tables) are merged into that function;
//   5. blocks that overlap a data region ("$d" on Cortex-M) are dropped.
// The passes scan first and edit afterwards; a removal is made once per function. A
// dropped block leaves its function's local blocks only: its transition-graph node and
// edges stay, and no function is created. Only rewiring and veneer merging (which moves a
// block to another function) update the owning function of CFG model nodes.
//
// Addresses are plain byte addresses; the Thumb bit is never part of one.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/analysis_result.h"
#include "cfg/image.h"
#include "cfg/lifter.h"
#include "cfg/recovery.h"
#include "support/log.h"

namespace corvalent {

struct RewireCounts {
  size_t reparented = 0;          // blocks registered into a new function
  size_t modified_functions = 0;  // functions that gave up or received a block
  size_t orphans = 0;             // (block, function) pairs outside their symbol, adopted or not
  size_t dropped = 0;             // orphans no symbol range holds, taken out of their function
};

struct VeneerCounts {
  size_t candidates = 0;
  size_t merged = 0;
};

// What each pass changed in one run.
struct RepairReport {
  size_t unloadable_removed = 0;  // blocks dropped
  size_t excluded_patched = 0;    // distinct block starts grown by a trap instruction
  bool rewired = false;           // false: stripped ELF, the pass did not run
  RewireCounts rewire;
  VeneerCounts veneers;
  size_t data_region_removed = 0;  // blocks dropped
};

// Runs the five passes in their order on `cfg`, decoding through `lifter` (the lifter of
// the recovery run, on the same image). `relevant_functions` are the function symbols the
// run keeps (only their addresses count); `data_regions` are the Cortex-M data regions of
// the run (empty elsewhere).
RepairReport run_repair_passes(cfg::Cfg& cfg, cfg::Lifter& lifter, const RelevantFunctions& relevant_functions,
                               bool is_stripped, const std::vector<cfg::Region>& data_regions,
                               logging::Logger& logger);

// The passes one by one, for the entry above and for tests.

// Blocks whose bytes the image does not map (or that hold no byte) leave their functions;
// returns how many were dropped.
size_t remove_unloadable_blocks(cfg::Cfg& cfg, const cfg::Image& image, logging::Logger& logger);

// A block that does not end in a jump or return, followed in its executable section by a
// `hlt`, `brk` or `bkpt` at which no block of its function starts, is lifted again one
// instruction longer. Returns the number of distinct block starts grown.
size_t fix_excluded_block_instruction(cfg::Cfg& cfg, cfg::Lifter& lifter, logging::Logger& logger);

// Moves each block to the function whose symbol range holds it. Symbol ranges are
// stretched over the gap up to the next symbol; a block in nested symbols goes to the
// innermost range that holds it, except padding right after a call that never returns,
// which no function takes. A block that no range holds leaves its function. Call
// sites and transition edges move with their blocks. `relevant_functions` null: every
// function is relevant.
RewireCounts rewire_cfg(cfg::Cfg& cfg, const RelevantFunctions* relevant_functions, Architecture architecture,
                        logging::Logger& logger);

// Folds single-block veneers into the one other function that reaches them.
VeneerCounts merge_veneer_functions(cfg::Cfg& cfg, cfg::Lifter& lifter, logging::Logger& logger);

// Blocks that share a byte with a data region leave their functions; returns how many.
size_t remove_data_region_blocks(cfg::Cfg& cfg, const std::vector<cfg::Region>& data_regions,
                                 logging::Logger& logger);

}  // namespace corvalent
