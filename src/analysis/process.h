// The library entry of one analysis run.
//
// `process` picks the mode from its options (test-impact mapping, binary diff, or the
// analysis of one ELF), builds the run context, lets the block builder build the analysis
// result (writing the assembly listing on the way when asked) and runs the output writers
// of writers/ in their fixed order, each only when its path is given: ELF information
// CSV, symbol map CSV, slice to call graph (which reads that symbol map), call-graph dot,
// fatbin report (CUDA hosts with a symbol map and a call graph), segments CSV,
// blocks CSV, variables CSV. Whatever happens, the run's objects are released and the
// elapsed time logged before the call returns or the failure reaches the caller.
//
// The command line of the main analysis ("slicer") lives in its program, apps/corvalent.cpp.
#pragma once

#include <optional>
#include <string>

#include "core/options.h"

namespace corvalent {

void process(const ProcessOptions& options);

// A usage problem of the outputs, described; none when there is none. An output may not
// name the ELF or the debug ELF (it would replace the input), and two outputs may not name
// one file (the later would silently replace the earlier). Files are compared as the same
// device and inode where they exist, else as the same normalised path; pipes and devices
// may take several outputs, one after the other.
std::optional<std::string> find_output_conflict(const ProcessOptions& options);

// Every local output can be created before the long analysis starts: its folder exists
// and may be written, and it does not name a folder. IO_ERROR_ON_OUTPUT_FILE otherwise.
void check_outputs_writable(const ProcessOptions& options);

// The dependency information JSON: ELF base name -> imported name -> library.
// An empty path gives an empty map.
DepsInfo load_deps_info(const std::string& filename);

// "corvalent done in 3.46 seconds": the elapsed seconds rounded to two places, as the
// shortest decimal that reads back, with at least one digit after the point.
std::string format_elapsed(double seconds);

}  // namespace corvalent
