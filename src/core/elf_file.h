// One opened ELF file, read through LLVM's ELF object layer into plain records.
//
// The file is read into memory once, not mapped: a file rewritten in place while a mapping
// of it is read (a parallel build step) kills the reader with SIGBUS, where a copy stays the
// run's own. Section headers and program headers are decoded when the file is opened,
// symbols, dynamic entries and relocations on request. Every record is a plain value that
// outlives nothing but this object; section contents are spans into the copy and stay
// valid while the ElfFile lives. Sections are numbered by their header index
// (the null section is number 0) and kept in header order, segments in program-header order.
//
// Names follow the ELF constants ("EM_ARM", "SHT_NOBITS", "STT_FUNC", "STB_GLOBAL",
// "STV_HIDDEN", "SHN_UNDEF"); a machine without a name is reported as its decimal number.
// Malformed input never crashes: opening or reading it throws ElfError naming the file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors.h"

namespace corvalent {

// A malformed or unreadable ELF; BAD_INPUT_ERROR with a message naming the file.
class ElfError : public CorvalentException {
 public:
  explicit ElfError(std::string message)
      : CorvalentException(CorvalentError::BAD_INPUT_ERROR, std::move(message)) {}
};

struct ElfSection {
  uint32_t index = 0;
  std::string name;
  uint32_t type = 0;
  uint64_t flags = 0;
  uint64_t addr = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t link = 0;
  uint32_t info = 0;
  uint64_t addralign = 0;
  uint64_t entsize = 0;

  bool has_flag(uint64_t f) const { return (flags & f) == f; }
  bool is_nobits() const;
  bool is_exec() const;
};

struct ElfSegment {
  uint32_t type = 0;
  uint32_t flags = 0;
  uint64_t offset = 0;
  uint64_t vaddr = 0;
  uint64_t paddr = 0;
  uint64_t filesz = 0;
  uint64_t memsz = 0;
  uint64_t align = 0;
};

struct ElfSymbolEntry {
  uint32_t index = 0;  // position in its table
  std::string name;
  uint64_t value = 0;
  uint64_t size = 0;
  uint8_t type = 0;        // STT_*
  uint8_t bind = 0;        // STB_*
  uint8_t visibility = 0;  // STV_*
  uint16_t shndx = 0;      // st_shndx as stored (SHN_XINDEX included)
  uint32_t section_index = 0;  // st_shndx with SHN_XINDEX resolved through SHT_SYMTAB_SHNDX
};

// A symbol as ElfFile::symbols gives it, with its name viewed in the mapped string table
// rather than copied: for the readers that look at every symbol and keep few of them.
struct ElfSymbolView {
  uint32_t index = 0;
  std::string_view name;
  uint64_t value = 0;
  uint64_t size = 0;
  uint8_t type = 0;
  uint8_t bind = 0;
  uint8_t visibility = 0;
  uint16_t shndx = 0;
  uint32_t section_index = 0;

  ElfSymbolEntry entry() const;
};

struct ElfDynamicEntry {
  int64_t tag = 0;
  uint64_t value = 0;
};

struct ElfRelocationEntry {
  uint64_t offset = 0;
  uint32_t type = 0;
  uint32_t symbol = 0;
  int64_t addend = 0;
  bool has_addend = false;  // RELA: true; REL: the addend is in the relocated field
};

class ElfFile {
 public:
  // Opens and reads `path`; throws ElfError when it is missing, not a regular file, not an
  // ELF, malformed, or changed while it was read.
  static std::unique_ptr<ElfFile> open(const std::string& path);
  // Reads an ELF from memory (a copy is kept); `name` is used in messages.
  static std::unique_ptr<ElfFile> from_bytes(std::string_view bytes, const std::string& name);
  // True when the file begins with the ELF magic (no other check).
  static bool has_elf_magic(const std::string& path);

  ~ElfFile();
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  const std::string& path() const { return path_; }
  std::span<const uint8_t> bytes() const;
  // Whether the file at path() is no longer the one that was read: replaced, or rewritten
  // (another size or modification time); not when it is gone. A run checks it before it
  // publishes what it derived from the copy. Never for an ElfFile made from bytes.
  bool changed_since_read() const;

  // What tells one state of a file from another: which file, its size and modification time.
  struct FileStamp {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_sec = 0, mtime_nsec = 0;
    bool operator==(const FileStamp&) const = default;
  };

  bool is_64bit() const { return is_64bit_; }
  bool is_little_endian() const { return little_endian_; }
  uint16_t e_type() const { return e_type_; }
  uint16_t e_machine() const { return e_machine_; }
  uint32_t e_flags() const { return e_flags_; }
  uint64_t e_entry() const { return e_entry_; }
  uint8_t os_abi() const { return os_abi_; }

  // "EM_ARM", or the decimal number for a machine without a name; "" for EM_NONE.
  std::string machine_name() const { return machine_name(e_machine_); }
  std::string type_name() const;  // "ET_REL", "ET_EXEC", "ET_DYN", ...

  const std::vector<ElfSection>& sections() const { return sections_; }
  const std::vector<ElfSegment>& segments() const { return segments_; }
  const ElfSection* section_by_name(std::string_view name) const;
  const ElfSection* section_by_type(uint32_t type) const;  // the first one
  const ElfSection* symtab() const { return section_by_type(2); }
  const ElfSection* dynsym() const { return section_by_type(11); }

  // Contents of a section; empty for NOBITS. Throws ElfError when it lies past the file.
  std::span<const uint8_t> section_data(const ElfSection& section) const;

  // The symbols of a SHT_SYMTAB or SHT_DYNSYM section, in table order (entry 0 included).
  std::vector<ElfSymbolEntry> symbols(const ElfSection& table) const;
  // The same symbols handed to `visit` one by one, names valid while this ElfFile lives; the
  // same checks and errors (a malformed entry throws once the ones before it were visited).
  void for_each_symbol(const ElfSection& table, const std::function<void(const ElfSymbolView&)>& visit) const;

  // The entries of a SHT_DYNAMIC section, up to DT_NULL, and a text of its string table.
  std::vector<ElfDynamicEntry> dynamic_entries(const ElfSection& dynamic) const;
  std::string dynamic_string(const ElfSection& dynamic, uint64_t offset) const;
  // DT_NEEDED names of every SHT_DYNAMIC section, in order. A name that cannot be read
  // throws, or, when `on_unreadable` is given, is handed the error's text and skipped.
  std::vector<std::string> needed_libraries(
      const std::function<void(const std::string&)>& on_unreadable = {}) const;

  // The entries of a SHT_REL or SHT_RELA section.
  std::vector<ElfRelocationEntry> relocations(const ElfSection& section) const;

  // A NUL-terminated text at `offset` in a string-table section.
  std::string string_at(const ElfSection& strtab, uint64_t offset) const;

  // Names of ELF constants.
  static std::string machine_name(uint16_t machine);
  static std::string section_type_name(uint32_t type);
  static std::string symbol_type_name(uint8_t type);
  static std::string symbol_bind_name(uint8_t bind);
  static std::string symbol_visibility_name(uint8_t visibility);
  static std::string section_index_name(uint32_t shndx);  // "SHN_UNDEF", ... or the number

 private:
  ElfFile() = default;
  void parse();
  [[noreturn]] void fail(const std::string& what) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string path_;
  std::optional<FileStamp> stamp_;  // of the file that was read; none for bytes
  bool is_64bit_ = false;
  bool little_endian_ = true;
  uint16_t e_type_ = 0;
  uint16_t e_machine_ = 0;
  uint32_t e_flags_ = 0;
  uint64_t e_entry_ = 0;
  uint8_t os_abi_ = 0;
  std::vector<ElfSection> sections_;
  std::vector<ElfSegment> segments_;
};

// ELF constants used across the toolkit (values of the ELF standard).
namespace elf {
inline constexpr uint16_t ET_REL = 1, ET_EXEC = 2, ET_DYN = 3;
inline constexpr uint16_t EM_386 = 3, EM_ARM = 40, EM_TRICORE = 44, EM_X86_64 = 62, EM_AARCH64 = 183;
inline constexpr uint32_t SHT_NULL = 0, SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3,
                          SHT_RELA = 4, SHT_HASH = 5, SHT_DYNAMIC = 6, SHT_NOTE = 7,
                          SHT_NOBITS = 8, SHT_REL = 9, SHT_DYNSYM = 11, SHT_INIT_ARRAY = 14,
                          SHT_FINI_ARRAY = 15, SHT_SYMTAB_SHNDX = 18, SHT_GNU_verdef = 0x6ffffffd,
                          SHT_GNU_verneed = 0x6ffffffe, SHT_GNU_versym = 0x6fffffff;
inline constexpr uint64_t SHF_WRITE = 1, SHF_ALLOC = 2, SHF_EXECINSTR = 4;
inline constexpr uint32_t PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3;
inline constexpr uint8_t STT_NOTYPE = 0, STT_OBJECT = 1, STT_FUNC = 2, STT_SECTION = 3,
                         STT_FILE = 4, STT_COMMON = 5, STT_TLS = 6, STT_GNU_IFUNC = 10;
inline constexpr uint8_t STB_LOCAL = 0, STB_GLOBAL = 1, STB_WEAK = 2, STB_GNU_UNIQUE = 10;
inline constexpr uint8_t STV_DEFAULT = 0, STV_INTERNAL = 1, STV_HIDDEN = 2, STV_PROTECTED = 3;
inline constexpr uint16_t SHN_UNDEF = 0, SHN_ABS = 0xfff1, SHN_COMMON = 0xfff2, SHN_XINDEX = 0xffff;
inline constexpr int64_t DT_NULL = 0, DT_NEEDED = 1, DT_STRTAB = 5, DT_SONAME = 14, DT_FLAGS = 30,
                         DT_FLAGS_1 = 0x6ffffffb;
}  // namespace elf

}  // namespace corvalent
