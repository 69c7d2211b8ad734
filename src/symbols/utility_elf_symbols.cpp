#include "symbols/utility_elf_symbols.h"

#include <capstone/capstone.h>
#include <llvm/Object/ELF.h>

#include <cstring>
#include <type_traits>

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
  // Every table is read whole, so that a malformed one fails here as it does elsewhere.
  bool found = false;
  for (const ElfSection& section : elf_file.sections()) {
    if (section.type != elf::SHT_SYMTAB && section.type != elf::SHT_DYNSYM) continue;
    elf_file.for_each_symbol(section, [&](const corvalent::ElfSymbolView& sym) {
      if (found || sym.shndx == elf::SHN_UNDEF) return;
      found = sym.name == "rust_begin_unwind" || sym.name == "rust_eh_personality" ||
              sym.name.starts_with("__rust_");
    });
    if (found) return true;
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

// Whether LLVM can walk a version definition (SHT_GNU_verdef) or requirement
// (SHT_GNU_verneed) table in time and memory that its size bounds. LLVM walks sh_info
// entries, each with its count of auxiliary entries, following their "next" offsets; an
// offset of 0 before the last entry makes it read one entry again and again, so a damaged
// count (billions) runs for minutes and fills gigabytes. In a sound table the entries and
// their auxiliary entries are distinct records inside the section, and every entry but the
// last moves on.
template <class ELFT, class Entry, class Aux>
bool version_table_walkable(const llvm::object::ELFFile<ELFT>& file, const typename ELFT::Shdr& shdr) {
  auto contents = file.getSectionContents(shdr);
  if (!contents) {
    llvm::consumeError(contents.takeError());
    return true;  // LLVM fails on it at once, with an error
  }
  const uint64_t size = contents->size();
  uint64_t offset = 0, records = 0;
  for (uint64_t i = 1; i <= shdr.sh_info; ++i) {
    if (offset + sizeof(Entry) > size) return true;  // LLVM stops here with an error
    Entry entry;
    std::memcpy(&entry, contents->data() + offset, sizeof entry);
    uint64_t count, next;
    if constexpr (std::is_same_v<Entry, typename ELFT::Verdef>) {
      count = entry.vd_cnt;
      next = entry.vd_next;
    } else {
      count = entry.vn_cnt;
      next = entry.vn_next;
    }
    records += sizeof(Entry) + count * sizeof(Aux);
    if (records > size) return false;
    if (i < shdr.sh_info && next == 0) return false;
    offset += next;
  }
  return true;
}

// Versioned names through LLVM's reading of the version tables. A table LLVM cannot read
// (or could not walk in bounded time) gives no versioned names: the symbols keep their
// plain ones.
template <class ELFT>
void add_versioned_names(const ElfFile& elf_file, std::span<const uint8_t> bytes,
                         std::unordered_map<uint64_t, std::vector<std::string>>& result) {
  auto file = llvm::object::ELFFile<ELFT>::create(
      llvm::StringRef(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!file) return llvm::consumeError(file.takeError());
  const ElfSection* dynsym = elf_file.dynsym();
  const ElfSection* versym = elf_file.section_by_type(elf::SHT_GNU_versym);
  const ElfSection* verdef = elf_file.section_by_type(elf::SHT_GNU_verdef);
  const ElfSection* verneed = elf_file.section_by_type(elf::SHT_GNU_verneed);
  auto shdrs = file->sections();
  if (!shdrs) return llvm::consumeError(shdrs.takeError());
  using Verdef = typename ELFT::Verdef;
  using Verneed = typename ELFT::Verneed;
  if (verdef && !version_table_walkable<ELFT, Verdef, typename ELFT::Verdaux>(*file, (*shdrs)[verdef->index]))
    return;
  if (verneed && !version_table_walkable<ELFT, Verneed, typename ELFT::Vernaux>(*file, (*shdrs)[verneed->index]))
    return;
  auto version_map = file->loadVersionMap(verneed ? &(*shdrs)[verneed->index] : nullptr,
                                          verdef ? &(*shdrs)[verdef->index] : nullptr);
  if (!version_map) return llvm::consumeError(version_map.takeError());
  auto versyms =
      file->template getSectionContentsAsArray<typename ELFT::Versym>((*shdrs)[versym->index]);
  if (!versyms) return llvm::consumeError(versyms.takeError());

  elf_file.for_each_symbol(*dynsym, [&](const corvalent::ElfSymbolView& sym) {
    size_t i = sym.index;
    if (i >= versyms->size() || sym.shndx == elf::SHN_UNDEF || sym.name.empty()) return;
    uint32_t raw = (*versyms)[i].vs_index;
    // Local and global: no version of its own.
    if ((raw & llvm::ELF::VERSYM_VERSION) <= llvm::ELF::VER_NDX_GLOBAL) return;
    // LLVM calls a needed version never the default; the hidden bit alone decides here.
    bool llvm_default = false;
    auto version = file->getSymbolVersionByIndex(raw, llvm_default, *version_map, std::nullopt);
    if (!version) {  // an index no table defines
      llvm::consumeError(version.takeError());
      return;
    }
    bool hidden = (raw & llvm::ELF::VERSYM_HIDDEN) != 0;
    std::string name;
    name.reserve(sym.name.size() + 2 + version->size());
    name.append(sym.name).append(hidden ? "@" : "@@").append(version->data(), version->size());
    result[sym.value].push_back(std::move(name));
  });
}

}  // namespace

std::unordered_map<uint64_t, std::vector<std::string>> get_dynsym_with_versions(
    const ElfFile& elf_file) {
  std::unordered_map<uint64_t, std::vector<std::string>> result;
  if (!elf_file.dynsym() || !elf_file.section_by_type(elf::SHT_GNU_versym)) return result;
  auto bytes = elf_file.bytes();
  if (elf_file.is_64bit())
    elf_file.is_little_endian() ? add_versioned_names<llvm::object::ELF64LE>(elf_file, bytes, result)
                                : add_versioned_names<llvm::object::ELF64BE>(elf_file, bytes, result);
  else
    elf_file.is_little_endian() ? add_versioned_names<llvm::object::ELF32LE>(elf_file, bytes, result)
                                : add_versioned_names<llvm::object::ELF32BE>(elf_file, bytes, result);
  return result;
}

}  // namespace utility
