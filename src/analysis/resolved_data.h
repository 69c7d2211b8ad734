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
  // that names nothing printable, and for an address formed (ADDRESS, by an `add`) that
  // names nothing. For a literal-pool load whose word holds no address (a plain constant
  // or a float's bits, on linked Arm code, or in a relocatable object a pool word without
  // a relocation) it is the loaded value itself: "0x" and its lowercase hexadecimal
  // digits, 64 bits wide for an 8-byte load, with offset 0 and `address` the word's
  // address; masking prints it, so a changed constant shows.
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
