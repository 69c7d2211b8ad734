// Checks of basic blocks built by the CFG construction: overlapping address ranges (a
// diagnostic that only logs) and whether a block already ends in a jump or a return.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/constants.h"
#include "core/insn.h"
#include "support/log.h"

namespace corvalent {

// Sorts `intervals` (begin, end) by begin, stably and in place, and logs one warning
// "overlap detected. block B-E overlaps b-e" for every pair that begins before the largest
// end of the pairs before it in its run. Addresses are normalised for `architecture`.
void check_block_overlaps(std::vector<std::pair<uint64_t, uint64_t>>& intervals,
                          Architecture architecture, logging::Logger& logger);

// Whether the last instruction that is not a no-operation is a return or a jump.
bool block_has_valid_terminator(std::span<const Insn> insns, Architecture architecture);

}  // namespace corvalent
