#include "core/utility_elf.h"

#include <xxhash.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace utility {

bool is_stripped(const corvalent::ElfFile& elf) {
  const auto* symtab = elf.symtab();
  if (!symtab) return true;
  for (const auto& s : elf.symbols(*symtab))
    if (s.type == corvalent::elf::STT_FUNC || s.type == corvalent::elf::STT_OBJECT) return false;
  return true;
}

std::pair<bool, bool> get_elf_info(const std::string& path) {
  if (!std::filesystem::exists(path)) throw std::runtime_error("file not found: " + path);
  if (!is_elf_file(path)) return {false, false};
  auto elf = corvalent::ElfFile::open(path);
  return {true, is_stripped(*elf)};
}

bool is_pic(const corvalent::ElfFile& elf) { return elf.e_type() == corvalent::elf::ET_DYN; }

bool is_elf_file(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  return corvalent::ElfFile::has_elf_magic(path);
}

std::string hash_file_xxh128(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> state(XXH3_createState(), &XXH3_freeState);
  XXH3_128bits_reset(state.get());
  std::vector<char> buf(1 << 20);
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) XXH3_128bits_update(state.get(), buf.data(), n);
  if (std::ferror(f.get())) throw std::runtime_error("cannot read " + path);
  XXH128_hash_t h = XXH3_128bits_digest(state.get());
  char out[33];
  std::snprintf(out, sizeof out, "%016llx%016llx", static_cast<unsigned long long>(h.high64),
                static_cast<unsigned long long>(h.low64));
  return out;
}

}  // namespace utility
