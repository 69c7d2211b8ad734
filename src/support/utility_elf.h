// ELF facts and address normalisation of the package module `utility`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace utility {

// True when `path` names a regular file that begins with the ELF magic. A folder, a
// missing path or a file of another kind gives false, never an error.
bool is_elf_file(const std::string& path);

// The start address of code named by a symbol value. Only Arm code carries a mode bit in
// bit 0 (Thumb); `arch` is the architecture text ("arm", "armcortexm", ...), and for the
// others the value is returned unchanged.
uint64_t normalize_addr(uint64_t value, std::string_view arch);

}  // namespace utility
