// ELF facts and file digests of the package module utility.
#pragma once

#include <string>
#include <utility>

#include "core/elf_file.h"

namespace utility {

// (the file is an ELF, the ELF is stripped). Stripped: it has no static symbol table, or
// one without a single function or object symbol. A file that is not an ELF gives
// (false, false); a missing file throws.
std::pair<bool, bool> get_elf_info(const std::string& path);
bool is_stripped(const corvalent::ElfFile& elf);

// Position-independent: a shared object or PIE (ET_DYN).
bool is_pic(const corvalent::ElfFile& elf);

// True exactly when `path` names a regular file that starts with the ELF magic.
bool is_elf_file(const std::string& path);

// XXH3 128-bit digest of the file's bytes, as 32 lower-case hex digits (canonical,
// big-endian order). Throws std::runtime_error when the file cannot be read.
std::string hash_file_xxh128(const std::string& path);

}  // namespace utility
