// The entry of the fennick program: the fatbin report of one host ELF, written to an
// output folder (the program's command line, in apps/, fills the options).
//
// Exit statuses: 0 when the run completed (a report written, or the ELF holds no fat
// binary), 3 for an input or symbol map path that names no regular file (or that the
// report would replace), 1 for any other failure (which the program logs at ERROR).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cuda/fennick.h"
#include "support/log.h"

namespace fennick {

inline constexpr int EXIT_BAD_INPUT = 3;
// A host ELF with a fat binary and no CUDA object dump tool to read it.
inline constexpr int EXIT_MISSING_TOOL = 1;
// An output folder that cannot be made (a file is there).
inline constexpr int EXIT_OUTPUT = 5;

struct Options {
  std::string input;
  std::string output;
  std::string symmap;
};

// Checks the paths (made absolute and normalised), creates the output folder and runs the
// analyser; returns 0, EXIT_MISSING_TOOL for a fat-binary host without the CUDA object dump
// tool, EXIT_OUTPUT for an output folder that cannot be made, or EXIT_BAD_INPUT after
// logging "invalid input path ..." or
// "invalid symmap path ...". Other failures raise.
int main(const Options& args, logging::Logger& logger);

// Writes "<output_path>/<ELF name>.fatbin.json" for a fat-binary host; logs a warning and
// writes nothing for any other ELF.
void run_cuda_analyser(const std::string& input_path, const std::string& output_path, const std::string& symmap_path,
                       logging::Logger& logger, const CudaToolPaths& tools = CudaToolPaths::from_environment());

// Every fat-binary host under `directory_path` with its needed libraries, walked top-down
// (a folder's files, by name, before its subfolders; linked folders not entered).
std::vector<std::pair<std::string, std::vector<std::string>>> identify_fatbins(
    const std::string& directory_path, logging::Logger& logger,
    const CudaToolPaths& tools = CudaToolPaths::from_environment());

}  // namespace fennick
