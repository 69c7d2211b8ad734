// Hazards of a whole call graph, read off the graph without walking it: every recursion
// cycle once (named where a caller outside the cycle enters it, as an entry's walk names
// it), every callee with neither a frame size nor callees, and every indirect call site.
#pragma once

#include <nlohmann/json.hpp>

#include "stack/depth.h"

namespace hollenby {

// {"warnings": [...], "cycles": [[name, other members...], ...]}; names in code-point
// order, each warning text once at its first position.
nlohmann::ordered_json whole_binary(const CallGraph& call_graph, const FrameSizes& frame_sizes,
                                    const IndirectWarnings& all_indirect_warnings, int64_t max_recursion_depth,
                                    int64_t unknown_callee_size);

}  // namespace hollenby
