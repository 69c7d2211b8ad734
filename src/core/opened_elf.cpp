#include "core/opened_elf.h"


#include "support/utility_cache.h"

namespace corvalent {

OpenedElf OpenedElf::open(const std::string& path) { return open(path, path); }

OpenedElf OpenedElf::open(const std::string& local, const std::string& name) {
  OpenedElf opened;
  opened.path = name;
  opened.file = ElfFile::open(local);
  const std::span<const uint8_t> bytes = opened.file->bytes();
  opened.digest = utility::hash_text_xxh128(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return opened;
}

}  // namespace corvalent
