// The library entry of a run of the main analysis ("slicer").
//
// `process` picks the mode from its options: the test impact mapping when a mapping
// configuration is given, the binary diff when a second ELF is, else the analysis of one
// ELF with its outputs (analysis/process.h). It sits above both the analysis and the diff
// so that neither has to know the other. Whatever happens, the run's objects are released
// and the elapsed time logged before the call returns or the failure reaches the caller.
//
// The command line of the main analysis lives in its program, apps/corvalent.cpp; the
// Python module, the trace processor and the stack analysis call this same entry.
#pragma once

#include <optional>
#include <string>

#include "analysis/process.h"
#include "core/options.h"

namespace corvalent {

void process(const ProcessOptions& options);

// find_output_conflict of the analysis (analysis/process.h), and the test impact map, which
// is written to the working folder and may not replace its own configuration there.
std::optional<std::string> find_run_output_conflict(const ProcessOptions& options);

}  // namespace corvalent
