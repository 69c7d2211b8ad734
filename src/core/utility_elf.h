// ELF facts of the package module utility that need the ELF reader.
#pragma once

#include <string>
#include <utility>

#include "core/constants.h"
#include "core/elf_file.h"
#include "support/utility_cache.h"  // hash_file_xxh128
#include "support/utility_elf.h"    // is_elf_file

namespace utility {

// (the file is an ELF, the ELF is stripped). Stripped: it has no static symbol table (one
// without function or object symbols is the table of an empty unit). A file that is not an ELF gives
// (false, false); a missing file throws.
std::pair<bool, bool> get_elf_info(const std::string& path);
bool is_stripped(const corvalent::ElfFile& elf);

// Position-independent: a shared object or PIE (ET_DYN).
bool is_pic(const corvalent::ElfFile& elf);

// The start address of code named by a symbol value: only Arm code carries a mode bit in
// bit 0 (Thumb), so ARM and ARM_CORTEXM clear it and every other architecture keeps the
// value unchanged. A caller holding the architecture's name converts it once with
// corvalent::architecture_from_name.
uint64_t normalize_addr(uint64_t addr, corvalent::Architecture architecture);

}  // namespace utility
