/*
 * Collects two address-keyed sources from the symbol table, mapping symbols per section and
 * function symbols with their Thumb bit, and answers queries from them. The first source decides
 * where it has a marker at or before the address; otherwise the function symbols are asked. Both
 * look-ups step back from upper_bound to the last entry not above the address.
 */
#include "analysis/arm_code_modes.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "core/constants.h"

namespace corvalent {

namespace {

// "$a", "$t", "$d", also with a suffix such as "$a.1" or "$t.x"; nothing for other names.
std::optional<ArmCodeModes::Kind> mapping_kind(std::string_view name) {
  const std::optional<ArmMarkers> marker = arm_mapping_marker(name);
  if (!marker) return std::nullopt;
  switch (*marker) {
    case ArmMarkers::ARM_32_CODE:
      return ArmCodeModes::Kind::A32;
    case ArmMarkers::ARM_THUMB_CODE:
      return ArmCodeModes::Kind::THUMB;
    case ArmMarkers::DATA:
      return ArmCodeModes::Kind::DATA;
    default:
      return std::nullopt;
  }
}

}  // namespace

ArmCodeModes ArmCodeModes::of(const ElfFileInfo& info) {
  ArmCodeModes modes;
  if (!info.elf() || info.elf()->e_machine() != elf::EM_ARM) return modes;
  const ElfSection* symtab = info.elf()->symtab();
  if (!symtab) return modes;
  const auto& sections = info.elf()->sections();
  std::map<uint32_t, Section> by_section;
  for (const auto& sym : info.elf()->symbols(*symtab)) {
    const uint32_t index = sym.section_index;
    if (index == 0 || index >= sections.size()) continue;
    const ElfSection& section = sections[index];
    // In a relocatable object a symbol's value is an offset into its section, so the section
    // address is added; in a linked ELF it is already an address.
    const uint64_t base = info.is_relocatable() ? info.section_address(section) : 0;
    if (auto kind = mapping_kind(sym.name); kind && sym.type == elf::STT_NOTYPE) {
      Section& s = by_section[index];
      s.begin = info.section_address(section);
      s.end = s.begin + section.size;
      s.markers[base + sym.value] = *kind;
    } else if (sym.type == elf::STT_FUNC) {
      // Bit 0 is the Thumb flag and not part of the address: value 0x8001 with size 0x10 gives the
      // Thumb function [0x8000, 0x8010).
      const uint64_t start = base + (sym.value & ~uint64_t{1});
      modes.add_function(start, Function{start + std::max<uint64_t>(1, sym.size), (sym.value & 1) != 0});
    }
  }
  for (auto& [index, s] : by_section) modes.add_section(std::move(s));
  return modes;
}

std::optional<bool> ArmCodeModes::is_thumb(uint64_t addr) const {
  for (const auto& s : sections_) {
    if (addr < s.begin || addr >= s.end) continue;
    auto it = s.markers.upper_bound(addr);
    // An address before the section's first marker is left to the function symbols, while a data
    // marker ends the query without asking them.
    if (it == s.markers.begin()) break;
    const Kind kind = std::prev(it)->second;
    if (kind == Kind::DATA) return std::nullopt;
    return kind == Kind::THUMB;
  }
  auto f = functions_.upper_bound(addr);
  if (f == functions_.begin()) return std::nullopt;
  --f;
  if (addr >= f->second.end) return std::nullopt;
  return f->second.thumb;
}

}  // namespace corvalent
