// The logger of the disassembler and the instruction model.
//
// Every operation of the area that logs takes the run's logger; when a caller has none to
// give (the disassembly cache, tools, tests), `default_logger()` is used, the logger named
// "slicer", so a logger is always bound.
#pragma once

#include <cstdint>

#include "core/constants.h"
#include "support/log.h"

namespace corvalent {

logging::Logger& default_logger();

// The address of code as the analysis keeps it: the Thumb bit cleared on Arm.
inline uint64_t normalize_code_addr(uint64_t addr, Architecture architecture) {
  if (architecture == Architecture::ARM || architecture == Architecture::ARM_CORTEXM)
    return addr & ~uint64_t{1};
  return addr;
}

}  // namespace corvalent
