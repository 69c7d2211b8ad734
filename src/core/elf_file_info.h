// ElfFileInfo: the facts about one opened ELF that the rest of the analysis reads instead
// of going back to the headers.
//
// Target architecture and the capstone settings to decode it; whether the file is
// relocatable, stripped, 64-bit, position-independent or carries a CUDA fat binary; its
// load segments and its executable sections with copies of their bytes (both half-open
// address ranges, [begin, end)); header counts; needed
// libraries. A relocatable object has no addresses of its own, so every section gets a
// synthetic base (`section_bases`): file-backed sections sit at their file offset and
// NOBITS sections follow above the file's last byte. Symbols, relocations, executable
// sections and extracted strings of such an object all live in that one address space.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/address_range.h"
#include "core/constants.h"
#include "core/elf_file.h"
#include "support/log.h"

namespace corvalent {

// A PT_LOAD segment's addresses: [p_vaddr, p_vaddr + p_memsz).
using LoadSegment = AddressRange;

// An executable PROGBITS section's addresses, [address, address + size), and its bytes
// (exactly size of them: a section past the end of the file fails to open), viewed where
// the ELF holds them: the ElfFileInfo keeps its ELF, and the bytes, as long as it lives.
struct ExecSection : AddressRange {
  std::span<const uint8_t> bytes;
};

class ElfFileInfo {
 public:
  // Builds the record for `elf`, opened from `elf_path`. `provided_architecture` is the
  // architecture the caller asks for ("" for none); it is only checked against the ELF's
  // own machine. Throws CorvalentException ("invalid elf file", architecture errors).
  ElfFileInfo(std::shared_ptr<const ElfFile> elf, std::string elf_path,
              const std::string& provided_architecture, logging::Logger* logger = nullptr);

  static bool is_valid_elf(const ElfFile* elf);

  // Sets architecture, cs_arch and cs_mode from the machine; a request that does not fit
  // the machine fails and changes nothing.
  void set_elf_architecture(const std::string& provided_architecture = "");
  static int get_tricore_mode(const ElfFile& elf);

  uint64_t get_elf_base_address() const;
  std::vector<LoadSegment> get_load_segments() const;
  std::vector<ExecSection> get_exec_sections() const;

  // Allocated, non-executable PROGBITS (and, with is_readonly, not writable).
  static bool is_data_section(const ElfSection* sec, bool is_readonly = false);
  // Printable ASCII runs (0x20-0x7E and \t \v \f \r) of at least min_length bytes in every
  // data section, keyed by address (synthetic for a relocatable object), in section order.
  std::vector<std::pair<uint64_t, std::string>> extract_strings(size_t min_length = 4) const;

  // The section's address: its synthetic base in a relocatable object, sh_addr otherwise.
  uint64_t section_address(const ElfSection& section) const;

  // The facts, fixed when the record is built (the architecture by set_elf_architecture).
  const std::shared_ptr<const ElfFile>& elf() const { return elf_; }
  const std::string& path() const { return path_; }
  const std::string& machine() const { return machine_; }
  Architecture architecture() const { return architecture_; }
  bool has_architecture() const { return has_architecture_; }
  std::optional<int> cs_arch() const { return cs_arch_; }
  std::optional<int> cs_mode() const { return cs_mode_; }
  bool is_stripped() const { return is_stripped_; }
  bool is_relocatable() const { return is_relocatable_; }
  const std::map<uint32_t, uint64_t>& section_bases() const { return section_bases_; }
  uint64_t base_address() const { return base_address_; }
  const std::vector<LoadSegment>& load_segments() const { return load_segments_; }
  const std::vector<ExecSection>& exec_sections() const { return exec_sections_; }
  // The first executable section (in section order) that holds `addr`, or null.
  const ExecSection* exec_section_at(uint64_t addr) const;
  uint64_t entry_address() const { return entry_address_; }
  bool is_64bit() const { return is_64bit_; }
  bool is_pic() const { return is_pic_; }
  bool is_fatbin() const { return is_fatbin_; }
  int program_header_count() const { return program_header_count_; }
  int section_count() const { return section_count_; }
  int function_count() const { return function_count_; }
  int variable_count() const { return variable_count_; }
  const std::string& dependencies() const { return dependencies_; }

 private:
  std::shared_ptr<const ElfFile> elf_;
  std::string path_;
  std::string machine_;
  Architecture architecture_ = Architecture::ARM;
  bool has_architecture_ = false;
  std::optional<int> cs_arch_;
  std::optional<int> cs_mode_;
  bool is_stripped_ = false;
  bool is_relocatable_ = false;
  std::map<uint32_t, uint64_t> section_bases_;
  uint64_t base_address_ = 0;
  std::vector<LoadSegment> load_segments_;
  std::vector<ExecSection> exec_sections_;
  // The non-empty executable sections by start address (places in exec_sections_), when
  // no two of them overlap: then one holds an address at most. Empty when they overlap.
  std::vector<size_t> exec_by_address_;
  bool exec_sections_overlap_ = false;
  uint64_t entry_address_ = 0;
  bool is_64bit_ = false;
  bool is_pic_ = false;
  bool is_fatbin_ = false;
  int program_header_count_ = 0;
  int section_count_ = 0;
  int function_count_ = 0;
  int variable_count_ = 0;
  std::string dependencies_;
};

// Synthetic section bases of a relocatable object's sections (see the header comment).
std::map<uint32_t, uint64_t> synthetic_section_bases(const std::vector<ElfSection>& sections);

}  // namespace corvalent
