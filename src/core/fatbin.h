// The CUDA fat-binary test of an opened ELF.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/elf_file.h"
#include "support/log.h"

namespace corvalent {

// The object dump tool of the CUDA toolkit: $CUDA_TOOL_OBJDUMP, else cuobjdump on PATH.
std::string cuda_tool_objdump();

// Whether the ELF has a section named ".nv_fatbin..." (the first half of the test below,
// which needs no tool).
bool has_fatbin_section(const ElfFile& elf);

// (is_fatbin, needed libraries). A file is a fat binary when one of its sections is named
// ".nv_fatbin..." and the CUDA object dump tool accepts it. Never throws: an unreadable or
// foreign file gives (false, {}). A fatbin section that the tool refuses (or a missing
// tool) is reported on `logger` as a warning instead of passing silently.
std::pair<bool, std::vector<std::string>> is_cuda_fatbin(const std::string& elf_file_path,
                                                         logging::Logger& logger);
// The same test on an ELF that is already open (`elf` was read from `elf_file_path`).
std::pair<bool, std::vector<std::string>> is_cuda_fatbin(const ElfFile& elf, const std::string& elf_file_path,
                                                         logging::Logger& logger);
// The same test with the object dump tool at `objdump_tool`.
std::pair<bool, std::vector<std::string>> is_cuda_fatbin(const std::string& elf_file_path,
                                                         const std::string& objdump_tool, logging::Logger& logger);
std::pair<bool, std::vector<std::string>> is_cuda_fatbin(const ElfFile& elf, const std::string& elf_file_path,
                                                         const std::string& objdump_tool, logging::Logger& logger);

}  // namespace corvalent
