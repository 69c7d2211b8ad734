// Indirect jumps whose targets the analysis does not all know, named where a user reads:
// the log here, and the assembly listing (a note line under each, see
// UNRESOLVED_JUMP_NOTE). Such a jump's block has only the successors found: a path, loop,
// segment or stack walk through it may go on where nothing shows, so the analysis says so
// rather than let the block look like a return.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/log.h"

namespace corvalent {

struct UnresolvedJump {
  uint64_t site = 0;
  std::string function;     // as the call graph and the listing name it
  std::string instruction;  // mnemonic and operands
  size_t known = 0;         // targets found
};

// Names each jump, in the order given: at WARNING while they are few; past that, one
// WARNING with their count and each at INFO, so that a large program's list does not bury
// every other line of the log.
void log_unresolved_jumps(logging::Logger& log, const std::vector<UnresolvedJump>& jumps);

}  // namespace corvalent
