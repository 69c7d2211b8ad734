#include "symbols/utility_elf_symbols.h"

#include <capstone/capstone.h>

#include <cstring>

namespace utility {

using corvalent::ElfFile;
using corvalent::ElfSection;
namespace elf = corvalent::elf;

bool is_rust_elf(const ElfFile& elf_file) {
  if (const ElfSection* comment = elf_file.section_by_name(".comment")) {
    auto data = elf_file.section_data(*comment);
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (text.find("rustc version") != std::string_view::npos) return true;
  }
  for (const ElfSection& section : elf_file.sections()) {
    if (section.type != elf::SHT_SYMTAB && section.type != elf::SHT_DYNSYM) continue;
    for (const auto& sym : elf_file.symbols(section)) {
      if (sym.shndx == elf::SHN_UNDEF) continue;
      if (sym.name == "rust_begin_unwind" || sym.name == "rust_eh_personality" ||
          sym.name.rfind("__rust_", 0) == 0)
        return true;
    }
  }
  return false;
}

ArchAndMode get_arch_and_mode(const ElfFile& elf_file) {
  ArchAndMode r;
  switch (elf_file.e_machine()) {
    case elf::EM_AARCH64:
      r.cs_arch = CS_ARCH_ARM64;
      r.cs_mode = elf_file.is_little_endian() ? CS_MODE_LITTLE_ENDIAN : CS_MODE_BIG_ENDIAN;
      break;
    case elf::EM_ARM:
      r.cs_arch = CS_ARCH_ARM;
      r.cs_mode = CS_MODE_THUMB | CS_MODE_MCLASS;
      break;
    case elf::EM_TRICORE:
      r.cs_arch = CS_ARCH_TRICORE;
      r.cs_mode = CS_MODE_TRICORE_162;
      break;
    case elf::EM_386:
      r.cs_arch = CS_ARCH_X86;
      r.cs_mode = CS_MODE_32;
      break;
    case elf::EM_X86_64:
      r.cs_arch = CS_ARCH_X86;
      r.cs_mode = CS_MODE_64;
      break;
    default:
      r.error = "unsupported elf architecture " + elf_file.machine_name();
  }
  return r;
}

namespace {

// Bounds-checked little/big-endian reads from a section's bytes.
struct Reader {
  std::span<const uint8_t> data;
  bool little;
  bool ok(uint64_t off, uint64_t n) const { return off <= data.size() && n <= data.size() - off; }
  uint64_t read(uint64_t off, int n) const {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      uint64_t b = data[off + i];
      v |= little ? (b << (8 * i)) : (b << (8 * (n - 1 - i)));
    }
    return v;
  }
};

}  // namespace

std::unordered_map<uint64_t, std::vector<std::string>> get_dynsym_with_versions(
    const ElfFile& elf_file) {
  std::unordered_map<uint64_t, std::vector<std::string>> result;
  const ElfSection* dynsym = elf_file.dynsym();
  const ElfSection* versym = elf_file.section_by_type(elf::SHT_GNU_versym);
  if (!dynsym || !versym) return result;
  const auto& sections = elf_file.sections();
  bool little = elf_file.is_little_endian();

  // Version index -> version name, from the definitions and the needs.
  std::unordered_map<uint64_t, std::string> names;
  if (const ElfSection* verdef = elf_file.section_by_type(elf::SHT_GNU_verdef)) {
    if (verdef->link < sections.size()) {
      const ElfSection& strtab = sections[verdef->link];
      Reader r{elf_file.section_data(*verdef), little};
      uint64_t off = 0;
      for (uint64_t n = 0; n < verdef->info + 1 && r.ok(off, 20); ++n) {
        uint64_t ndx = r.read(off + 4, 2);
        uint64_t cnt = r.read(off + 6, 2);
        uint64_t aux = r.read(off + 12, 4);
        uint64_t next = r.read(off + 16, 4);
        if (cnt > 0 && r.ok(off + aux, 8))
          names[ndx] = elf_file.string_at(strtab, r.read(off + aux, 4));
        if (next == 0) break;
        off += next;
      }
    }
  }
  if (const ElfSection* verneed = elf_file.section_by_type(elf::SHT_GNU_verneed)) {
    if (verneed->link < sections.size()) {
      const ElfSection& strtab = sections[verneed->link];
      Reader r{elf_file.section_data(*verneed), little};
      uint64_t off = 0;
      for (uint64_t n = 0; n < verneed->info + 1 && r.ok(off, 16); ++n) {
        uint64_t cnt = r.read(off + 2, 2);
        uint64_t aux_off = off + r.read(off + 8, 4);
        for (uint64_t k = 0; k < cnt && r.ok(aux_off, 16); ++k) {
          uint64_t other = r.read(aux_off + 6, 2);
          names[other] = elf_file.string_at(strtab, r.read(aux_off + 8, 4));
          uint64_t next = r.read(aux_off + 12, 4);
          if (next == 0) break;
          aux_off += next;
        }
        uint64_t next = r.read(off + 12, 4);
        if (next == 0) break;
        off += next;
      }
    }
  }

  Reader vs{elf_file.section_data(*versym), little};
  auto symbols = elf_file.symbols(*dynsym);
  for (size_t i = 0; i < symbols.size(); ++i) {
    const auto& sym = symbols[i];
    if (sym.shndx == elf::SHN_UNDEF || sym.name.empty() || !vs.ok(2 * i, 2)) continue;
    uint64_t raw = vs.read(2 * i, 2);
    uint64_t index = raw & 0x7fff;
    if (index < 2) continue;  // local or global: no version of its own
    auto it = names.find(index);
    if (it == names.end()) continue;
    bool hidden = (raw & 0x8000) != 0;
    result[sym.value].push_back(sym.name + (hidden ? "@" : "@@") + it->second);
  }
  return result;
}

uint64_t normalize_addr(uint64_t addr, corvalent::Architecture architecture) {
  if (architecture == corvalent::Architecture::ARM ||
      architecture == corvalent::Architecture::ARM_CORTEXM)
    return addr & ~uint64_t{1};
  return addr;
}

}  // namespace utility
