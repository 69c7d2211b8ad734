// The library entry of one analysis run.
//
// `process` picks the mode from its options (test-impact mapping, binary diff, or the
// analysis of one ELF), builds the run context, lets the block builder build the analysis
// result (writing the assembly listing on the way when asked) and runs the output writers
// of writers/ in their fixed order, each only when its path is given: ELF information
// CSV, slice to call graph, symbol map CSV, call-graph dot, fatbin report, segments CSV,
// blocks CSV, variables CSV. Whatever happens, the run's objects are released and the
// elapsed time logged before the call returns or the failure reaches the caller.
//
// The command line of the main analysis ("slicer") lives in its program, apps/corvalent.cpp.
#pragma once

#include <string>

#include "core/options.h"

namespace corvalent {

void process(const ProcessOptions& options);

// The dependency information JSON: ELF base name -> imported name -> library.
// An empty path gives an empty map.
DepsInfo load_deps_info(const std::string& filename);

// "corvalent done in 3.46 seconds": the elapsed seconds rounded to two places, as the
// shortest decimal that reads back, with at least one digit after the point.
std::string format_elapsed(double seconds);

}  // namespace corvalent
