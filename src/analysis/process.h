// The analysis of one ELF, and the checks and readers of a run's options.
//
// `run_single_elf` builds the run context, lets the block builder build the analysis
// result (writing the assembly listing on the way when asked) and runs the output writers
// of writers/ in their fixed order, each only when its path is given: ELF information
// CSV, symbol map CSV, slice to call graph (which reads that symbol map), call-graph dot,
// fatbin report (CUDA hosts with a symbol map and a call graph), segments CSV,
// blocks CSV, variables CSV. The run's objects are released when it returns or fails.
//
// The choice between this and the other modes of a run (binary diff, test impact
// mapping) is made above both the analysis and the diff, by `process` (driver/process.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/options.h"
#include "storage/output_lock.h"

namespace logging {
class Logger;
}

namespace corvalent {

// The analysis of the options' ELF and its outputs; `deps_info` as load_deps_info read it.
void run_single_elf(const ProcessOptions& options, logging::Logger& log, const DepsInfo& deps_info);

// A usage problem of the outputs, described; none when there is none. An output may not
// name the ELF or the debug ELF (it would replace the input), and two outputs may not name
// one file (the later would silently replace the earlier). Files are compared as the same
// device and inode where they exist, else as the same normalised path; pipes and devices
// may take several outputs, one after the other.
std::optional<std::string> find_output_conflict(const ProcessOptions& options);

// Every local output can be created before the long analysis starts: its folder exists
// and may be written, and it does not name a folder. IO_ERROR_ON_OUTPUT_FILE otherwise.
void check_outputs_writable(const ProcessOptions& options);

// Holds the locks of the run's local output files until destroyed: a run whose outputs
// another run is writing is refused (IO_ERROR_ON_OUTPUT_FILE), so that two runs never end
// with a mix of their files.
std::unique_ptr<pellam::OutputLocks> lock_outputs(const ProcessOptions& options);

// The dependency information JSON: ELF base name -> imported name -> library.
// An empty path gives an empty map.
DepsInfo load_deps_info(const std::string& filename);

// "corvalent done in 3.46 seconds": the elapsed seconds rounded to two places, as the
// shortest decimal that reads back, with at least one digit after the point.
std::string format_elapsed(double seconds);

}  // namespace corvalent
