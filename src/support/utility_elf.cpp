/*
 * Tells an ELF file by its type and first four bytes.
 */
#include "support/utility_elf.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace utility {

bool is_elf_file(const std::string& path) {
  struct stat st{};
  // Tested before fopen, since opening a pipe could block.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  unsigned char magic[4] = {0, 0, 0, 0};
  const size_t n = std::fread(magic, 1, sizeof magic, f);
  std::fclose(f);
  // The literal is split because E is a hexadecimal digit and would extend the \x7f escape.
  return n == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

}  // namespace utility
