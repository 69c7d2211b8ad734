// ELF facts of the package module `utility` that need no ELF reader.
#pragma once

#include <cstdint>
#include <string>

namespace utility {

// True when `path` names a regular file that begins with the ELF magic. A folder, a
// missing path or a file of another kind gives false, never an error.
bool is_elf_file(const std::string& path);

}  // namespace utility
