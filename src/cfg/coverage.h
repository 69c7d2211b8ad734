// The figure that says whether recovery covers the code of the ELF's function symbols:
// every instruction inside a function symbol should lie in exactly one block of the
// function that starts at that symbol. Instructions are found by a linear sweep of each
// symbol's range that steps over data (mapping-symbol data and the tables recovery read).
// Where symbol ranges overlap, an instruction belongs to the innermost symbol (the one
// that starts last), whose function is the one that stops at its start.
#pragma once

#include <cstdint>
#include <vector>

#include "cfg/lifter.h"
#include "cfg/recovery.h"

namespace corvalent::cfg {

struct Coverage {
  uint64_t symbols = 0;       // sized function symbols inside the code regions
  uint64_t instructions = 0;  // instructions swept inside them
  uint64_t in_one = 0;        // lying in exactly one block of their function
  uint64_t in_none = 0;
  uint64_t in_several = 0;
  std::vector<uint64_t> missed;  // addresses in no block (ascending, at most 1000)
};

Coverage symbol_coverage(const Image& image, Lifter& lifter, const Cfg& cfg);

}  // namespace corvalent::cfg
