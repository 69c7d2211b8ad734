// Shared equipment of the fuzz harnesses: a private scratch folder for the files an entry
// insists on reading or writing, and silent loggers.
//
// Every harness defines LLVMFuzzerTestOneInput and calls the library entry the programs
// call on the input. Errors that the library reports as bad input (exceptions naming the
// file) are the expected answer and end the run quietly; anything else (a signal, a
// sanitizer report, an allocation past the limit, a hang) is a finding. The same sources
// link against libFuzzer for campaigns and against replay_driver.cpp for the test suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace logging {
class Logger;
}

namespace fuzzing {

// A folder made for this process on first use (under TMPDIR) and removed at exit.
// CORVALENT_CACHE_DIR points into it, so no cache ever lands beside the user's files, and
// PATH names only it, so no outside program (c++filt) is started per input.
const std::string& scratch_dir();

// Writes the input to `name` inside the scratch folder and gives back its path.
std::string write_input(const uint8_t* data, size_t size, std::string_view name);

// Empties the scratch folder's cache subfolder (caches keyed by the input would otherwise
// pile up over a campaign).
void clear_cache();

// A logger that emits nothing; the module loggers of the library are silenced too. Makes
// the scratch folder first.
logging::Logger& quiet_logger();

// Runs one library call on the input. An exception is the library's answer to bad input
// and ends the call quietly; std::bad_alloc (an allocation past the limit) is a finding
// and goes on to the driver.
template <class Step>
void guarded(Step&& step) {
  try {
    step();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
  }
}

}  // namespace fuzzing
