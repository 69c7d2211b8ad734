// A function's stack frame worked out from values: the stack pointer followed through the
// function's recovered blocks as its entry value plus a constant (see StackWalk), each
// block entered with what every path into it brings.
#pragma once

#include <cstdint>
#include <vector>

#include "cfg/function.h"
#include "cfg/image.h"
#include "cfg/lifter.h"

namespace corvalent::cfg {

struct FrameFacts {
  // The most bytes the stack pointer goes below its entry value on any path.
  int64_t frame = 0;
  // Where the stack pointer gets a value that is no known offset of its entry value (a
  // frame of run-time size, `sub sp, sp, r3`, `mov sp, r1` from a computed value, or a
  // stack switched to), or where it goes lower each time round a loop: ascending.
  std::vector<uint64_t> dynamic;
  // The code of other functions that its entry's blocks call directly or go on in by a
  // direct branch or by running on, ascending.
  std::vector<uint64_t> reaches;
  bool operator==(const FrameFacts&) const = default;
};

// The frame of `f` from its local blocks and the edges between them. Blocks no path from
// the entry reaches (landing pads) are walked after, from the stack pointer at entry.
FrameFacts measure_frame(const Function& f, Lifter& lifter, const Image& image);

}  // namespace corvalent::cfg
