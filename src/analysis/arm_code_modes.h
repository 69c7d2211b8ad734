// The instruction set of the code at an address of an Arm ELF: Thumb or A32.
//
// An A-profile object or program can mix both, and what pc reads as depends on it (the
// instruction's address plus 8 in A32, the word-aligned address plus 4 in Thumb). The
// mapping symbols ("$a", "$t", "$d", with or without a ".suffix") say it per region of a
// section: the last one at or before an address decides. Without a mapping symbol there,
// the function symbol that holds the address says it through its Thumb bit. Addresses are
// effective addresses (synthetic section bases in a relocatable object).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/elf_file_info.h"

namespace corvalent {

class ArmCodeModes {
 public:
  ArmCodeModes() = default;
  // Reads the symbol table of an EM_ARM ELF once; any other machine gives an empty map.
  static ArmCodeModes of(const ElfFileInfo& info);

  // True for Thumb, false for A32, nothing when neither a mapping symbol nor a function
  // symbol covers the address (or a "$d" marks it as data).
  std::optional<bool> is_thumb(uint64_t addr) const;
  bool empty() const { return sections_.empty() && functions_.empty(); }

  enum class Kind : uint8_t { A32, THUMB, DATA };
  // Mapping symbols of one section: [begin, end) of the section and its markers by address.
  struct Section {
    uint64_t begin = 0;
    uint64_t end = 0;
    std::map<uint64_t, Kind> markers;
  };
  // A function symbol: its end (start + max(1, size)) and its Thumb bit.
  struct Function {
    uint64_t end = 0;
    bool thumb = false;
  };
  void add_section(Section section) { sections_.push_back(std::move(section)); }
  void add_function(uint64_t start, Function f) { functions_[start] = f; }

 private:
  std::vector<Section> sections_;
  std::map<uint64_t, Function> functions_;
};

}  // namespace corvalent
