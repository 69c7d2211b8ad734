// Test equipment shared by the CUDA tool stand-ins: fault injection and a call log, both
// driven by the environment so that tests can shape a run without other tools.
//   CUDA_STAND_IN_FAIL=mode,...   these modes exit with status 1 (modes: all, lelf, lptx,
//                                 xelf, symbols, bbcfg, filt)
//   CUDA_STAND_IN_BLANK=mode,...  these modes print a blank line after their first line
//   CUDA_STAND_IN_LOG=file        each run appends "<working directory> <arguments...>"
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace stand_in {

inline bool env_lists(const char* var, const std::string& mode) {
  const char* v = std::getenv(var);
  if (!v) return false;
  std::stringstream ss(v);
  std::string item;
  while (std::getline(ss, item, ','))
    if (item == mode) return true;
  return false;
}

inline bool should_fail(const std::string& mode) { return env_lists("CUDA_STAND_IN_FAIL", mode); }

inline void log_call(int argc, char** argv) {
  const char* log = std::getenv("CUDA_STAND_IN_LOG");
  if (!log) return;
  char cwd[4096];
  std::ofstream out(log, std::ios::app);
  out << (getcwd(cwd, sizeof cwd) ? cwd : "?");
  for (int i = 0; i < argc; ++i) out << ' ' << argv[i];
  out << '\n';
}

// Prints `lines`, one per line, with a blank line after the first when asked.
inline void print_lines(const std::vector<std::string>& lines, const std::string& mode) {
  bool blank = env_lists("CUDA_STAND_IN_BLANK", mode);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::cout << lines[i] << '\n';
    if (i == 0 && blank) std::cout << '\n';
  }
}

}  // namespace stand_in
