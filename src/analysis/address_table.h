// What lives at an effective address of one ELF.
//
// The address table names the object an address falls in: a variable (on a relocatable
// object also an extern slot, see ref_resolver.h) by its address range, a function only at
// its exact start. Register tracking and the relocation resolver ask the same table, so
// the two can never name one place differently.
//
// Variable ranges are half-open, [start, start + max(1, size)): a variable of size 0
// covers its start byte. Where ranges overlap (a table and a symbol inside it, as in
// hand-written start-up code) the covering variable with the lowest start wins, so
// offsets of a nested symbol are offsets into the outer object. A variable range takes
// precedence over a function that starts inside it; an address inside a function's body
// but not at its start names nothing.
//
// Addresses are asked as `WideAddr`, signed and wider than 64 bits, so that arithmetic on
// tracked values never wraps: an address below 0 or at 2^64 and above names nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/resolved_data.h"
#include "symbols/elf_symbol.h"

namespace corvalent {

// An address or a sum of addresses and displacements, without wrap-around.
using WideAddr = __int128;

// "0x" and lowercase hexadecimal digits, "-0x" for a negative value.
std::string hex_text(WideAddr value);

// One entry of the variables the tracker and the table see: a variable of the ELF
// (`symbol` set) or the synthetic slot of an extern of a relocatable object (`symbol`
// null). `name` is what the relocation resolver checks for compiler-private names
// (".L..."), `name_id` what is printed. The names are copied when the record is made, so
// records are made once an ELF's Rust keys are settled.
struct TrackerVariable {
  std::string name;
  std::string name_id;
  uint64_t addr = 0;
  uint64_t size = 0;
  ELFSymbolPtr symbol;

  bool is_extern_slot() const { return symbol == nullptr; }
  bool operator==(const TrackerVariable&) const = default;
};

// Variables (and extern slots) keyed by start address.
using TrackerVariables = std::map<uint64_t, TrackerVariable>;

// The variables of a linked ELF as the tracker sees them: every symbol under its key.
TrackerVariables tracker_variables_of(const SymbolsByAddress& variables);

class AddressTable {
 public:
  // What covers an address. Exactly one of `variable` and `function` is set; both point
  // into the table.
  struct Entry {
    std::string_view name_id;
    uint64_t offset = 0;  // from the start of the object; 0 for a function
    const TrackerVariable* variable = nullptr;
    const ELFSymbol* function = nullptr;

    // The record's own name (empty for a record without one).
    std::string_view name() const;
  };

  // Keeps its own copy of both maps: a table outlives the maps it was built from.
  AddressTable(const SymbolsByAddress& functions, const TrackerVariables& variables);

  // The variable whose range covers `eff_addr`, else the function that starts exactly
  // there, else nothing. Two binary searches and one map look-up.
  std::optional<Entry> lookup(WideAddr eff_addr) const;

  const SymbolsByAddress& functions() const { return functions_; }

 private:
  SymbolsByAddress functions_;
  std::vector<uint64_t> starts_;          // variable starts, ascending
  std::vector<WideAddr> max_end_;         // running maximum of the exclusive ends
  std::vector<TrackerVariable> records_;  // the variable at each start
};

}  // namespace corvalent
