// The logger of the disassembler and the instruction model.
//
// Every operation of the area that logs takes the run's logger; when a caller has none to
// give (the disassembly cache, tools, tests), `default_logger()` is used, the logger named
// "slicer", so a logger is always bound.
#pragma once

#include <cstdint>

#include "core/constants.h"
#include "core/utility_elf.h"  // normalize_addr
#include "support/log.h"

namespace corvalent {

logging::Logger& default_logger();

}  // namespace corvalent
