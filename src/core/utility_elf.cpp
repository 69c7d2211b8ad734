#include "core/utility_elf.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace utility {

bool is_stripped(const corvalent::ElfFile& elf) {
  // A symbol table without function or object symbols (a translation unit compiled to
  // nothing) is a table all the same: such a file is empty, not stripped.
  return elf.symtab() == nullptr;
}

std::pair<bool, bool> get_elf_info(const std::string& path) {
  if (!std::filesystem::exists(path)) throw std::runtime_error("file not found: " + path);
  if (!is_elf_file(path)) return {false, false};
  auto elf = corvalent::ElfFile::open(path);
  return {true, is_stripped(*elf)};
}

bool is_pic(const corvalent::ElfFile& elf) { return elf.e_type() == corvalent::elf::ET_DYN; }

uint64_t normalize_addr(uint64_t addr, corvalent::Architecture architecture) {
  if (architecture == corvalent::Architecture::ARM ||
      architecture == corvalent::Architecture::ARM_CORTEXM)
    return addr & ~uint64_t{1};
  return addr;
}

}  // namespace utility
