// What one instruction refers to, as the address resolution of a function names it.
//
// The resolution pass (register and stack-slot data flow, and on relocatable objects the
// relocations) keeps one record per instruction address; the binary diff's masking prints
// the record's name in place of the address, so that a function compares equal across
// builds in which the linker placed its data elsewhere.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "disasm/elf_instruction.h"
#include "symbols/elf_symbol.h"

namespace corvalent {

struct ResolvedData {
  // `name_id` of the named object; empty for a placeholder recorded from a relocation
  // that names nothing printable.
  std::string symbol;
  // Distance of the effective address from the start of the named object (0 for a
  // function); a relocation's addend can make it negative.
  int64_t offset = 0;
  // The effective address that was named.
  uint64_t address = 0;
  InsnType access = InsnType::NONE;
  // Recorded from a relocation; register tracking never replaces such an entry.
  bool from_reloc = false;

  bool operator==(const ResolvedData&) const = default;
};

// The functions or the variables of one ELF that a diff looks at, keyed by address.
using SymbolsByAddress = std::map<uint64_t, ELFSymbolPtr>;

// One function's result: instruction address -> what it refers to.
using ResolvedMap = std::map<uint64_t, ResolvedData>;

}  // namespace corvalent
