#include "core/opened_elf.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "support/utility_cache.h"

namespace corvalent {

OpenedElf OpenedElf::open(const std::string& path) { return open(path, path); }

OpenedElf OpenedElf::open(const std::string& local, const std::string& name) {
  OpenedElf opened;
  opened.path = name;
  if (local == name) {
    opened.file = ElfFile::open(local);
  } else {
    // A copy fetched under another name goes away once read: the ELF is the bytes read,
    // known by its own name, and no later check looks for the copy.
    std::ifstream in(local, std::ios::binary);
    if (!in) throw ElfError("cannot read elf file " + name + ": " + std::strerror(errno));
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw ElfError("cannot read elf file " + name + ": read failed");
    opened.file = ElfFile::from_bytes(bytes, name);
  }
  const std::span<const uint8_t> bytes = opened.file->bytes();
  opened.digest = utility::hash_text_xxh128(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return opened;
}

}  // namespace corvalent
