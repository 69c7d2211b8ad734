/*
 * Gives stable generated names to addresses inside the ELF's data sections. The constructor
 * collects the section ranges once, and gen_name answers from the names already made before it
 * tests those ranges and records a new one.
 */
#include "symbols/var_manager.h"

#include <fmt/format.h>

#include "support/errors.h"

namespace corvalent {

VarManager::VarManager(const ElfFile* elf, std::string prefix, bool use_gen_symbols,
                       bool filter_functions, const ElfFileInfo* elffile_info,
                       logging::Logger& logger)
    : logger_(&logger) {
  if (!elf)
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "invalid elf file in var manager");
  prefix_ = std::move(prefix);
  elffile_info_ = elffile_info;
  // The collection reads elffile_info_, so that member must be set first. Without this call
  // gen_name finds no range and returns none.
  if (use_gen_symbols) add_data_section_ranges(*elf, filter_functions);
}

void VarManager::add_data_section_ranges(const ElfFile& elf, bool filter_functions) {
  bool relocatable = elffile_info_ && elffile_info_->is_relocatable();
  for (const ElfSection& section : elf.sections()) {
    if (section.type != elf::SHT_NOBITS && section.type != elf::SHT_PROGBITS) continue;
    if (!section.has_flag(elf::SHF_WRITE | elf::SHF_ALLOC)) continue;
    // A substring match, so ".got.plt" is skipped as well.
    if (filter_functions && section.name.find(".got") != std::string::npos) {
      LOG_WARNING(*logger_, "Skipping data section {}", section.name);
      continue;
    }
    uint64_t start = section.addr;
    // Sections of a relocatable object usually have sh_addr 0 and would overlap, so the base
    // recorded under the section's index replaces it.
    if (relocatable) {
      auto it = elffile_info_->section_bases().find(section.index);
      // Every section has a base in a relocatable object; a missing one keeps sh_addr.
      if (it != elffile_info_->section_bases().end()) start = it->second;
    }
    section_ranges_.emplace_back(start, start + section.size);
  }
}

std::optional<std::string> VarManager::gen_name(uint64_t addr) {
  auto known = vars_.find(addr);
  if (known != vars_.end()) return known->second;
  for (const auto& [start, end] : section_ranges_) {
    // The end is exclusive: start 0x1000 with size 0x10 covers 0x1000 to 0x100f, and an empty
    // section matches nothing. With prefix "fw", 0x100c becomes "fw_var_100c".
    if (start <= addr && addr < end) {
      std::string name = fmt::format("{}_var_{:x}", prefix_, addr);
      vars_.emplace(addr, name);
      return name;
    }
  }
  return std::nullopt;
}

}  // namespace corvalent
