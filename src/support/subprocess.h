// Runs an outside program as a child process: argv only, never a shell.
//
// Standard input is written while standard output and standard error are drained, so a
// tool fed thousands of names on stdin (c++filt) never deadlocks on a full pipe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace support {

struct ProcessResult {
  int exit_code = -1;     // the exit status; 128 + N for a child killed by signal N
  bool signalled = false;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::optional<std::string> input;                   // written to stdin, then closed
  std::vector<std::pair<std::string, std::string>> env;  // added to or replacing the environment
  std::optional<std::chrono::milliseconds> timeout;   // none: wait as long as it takes
  std::string cwd;                                    // empty: the caller's
};

// Thrown when the program cannot be started at all (not found, not executable).
class SpawnError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Starts argv[0] (looked up on PATH when it has no "/") and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// The executable to run for a tool: the environment variable's value when it is set and
// not empty, else the tool found on PATH, else the bare name (which then fails to start).
std::string find_tool(const char* env_var, const std::string& default_name);

// The full path of `name` on PATH, or empty.
std::string which(const std::string& name);

}  // namespace support
