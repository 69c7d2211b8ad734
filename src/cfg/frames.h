// A function's stack frame worked out from values: the stack pointer followed through the
// function's recovered blocks as its entry value plus a constant (see StackWalk), each
// block entered with what every path into it brings.
#pragma once

#include "cfg/function.h"
#include "cfg/image.h"
#include "cfg/lifter.h"
#include "core/options.h"

namespace corvalent::cfg {

// The frame of `f` from its local blocks and the edges between them (StackFrame: the
// deepest offset, where the stack pointer gets a value that is no known offset of its entry
// value or goes lower each time round a loop, and the code of other functions its entry's
// blocks call directly or go on in). Blocks no path from the entry reaches (landing pads)
// are walked after, from the stack pointer at entry.
StackFrame measure_frame(const Function& f, Lifter& lifter, const Image& image);

}  // namespace corvalent::cfg
