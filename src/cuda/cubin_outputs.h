// The outputs of one cubin, in the layouts the main analysis writes for host code, so
// that every reader of those tables reads a cubin's the same way:
//   <dir>/<cubin>.symmap.csv     one row per linked kernel, plus the host's launch function
//   <dir>/<cubin>.callgraph.dot  the launch function reaching each linked kernel
//   <blocks path>                one row per basic block of each linked kernel
// A linked kernel is an STT_FUNC symbol with a host symbol; its long name, the key that all
// three files use, is "<cubin>:<mangled name>".
//
// Block addresses are made up (the disassembler's graph has none): each kernel counts from
// 0, 32 per instruction (32 for an empty block), in the graph's block order.
#pragma once

#include <string>

#include "cuda/fennick.h"

namespace fennick {

// The launch pair counts only when both texts are non-empty.
void generate_cubin_data(const CudaCubin& cubin, const std::string& cubin_symmap_dir,
                         const std::string& cubin_callgraph_dir, const std::string& out_blocks_path,
                         const std::string& cuda_runtime_lib, const std::string& cuda_entry_function,
                         logging::Logger& logger);
void generate_cubin_symmap(const CudaCubin& cubin, const std::string& cubin_symmap_dir,
                           const std::string& cuda_runtime_lib, const std::string& cuda_entry_function,
                           logging::Logger& logger);
void generate_cubin_callgraph(const CudaCubin& cubin, const std::string& cubin_callgraph_dir,
                              const std::string& cuda_runtime_lib, const std::string& cuda_entry_function,
                              logging::Logger& logger);
// The graph is read before the output is opened; the output appears only when complete.
void generate_cubin_blocks(const CudaCubin& cubin, const std::string& out_blocks_path, logging::Logger& logger);

// `dir` and the cubin's name joined with one "/" (none after an empty `dir` or one ending
// in "/"), then `suffix`. Throws std::invalid_argument for a cubin name that is not a
// plain file name, which could name a file outside `dir`.
std::string cubin_output_path(const std::string& dir, const std::string& cubin_name, const std::string& suffix);

}  // namespace fennick
