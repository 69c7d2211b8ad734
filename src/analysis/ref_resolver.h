// What the relocations of a relocatable object name.
//
// In an object file the bytes of a call target, of an adrp/add or movw/movt pair and of a
// literal-pool word are placeholders; the reference lives in a relocation. `RefResolver`
// decides what one relocation names, so that an instruction can be masked by the symbol
// it refers to instead of by a field that is zero in every object:
// - an undefined or common symbol (an extern) is named by its key (Rust names keyed like
//   the defined ones) and gets an `ExternSlot`, a synthetic address range above every
//   section, so that field offsets through a register holding it resolve
//   (`ldr r3, =st; ldr r0, [r3, #4]` names st+0x4);
// - a defined function or object, or a non-local untyped symbol, is named through its
//   address by the address table, as register tracking names it, and falls back to its
//   own name;
// - a section symbol or a local label (`.LANCHOR0`) is named through S + A, or not at
//   all, and flagged as an anchor: a bare materialisation of it is tracked, not printed;
// - an object the compiler named privately (".L.str.1") is flagged unnamed: its name is an
//   emission-order counter, neither printed nor tracked.
// The resolver never gives a section name, a label or an address as a name.
//
// It also supplies the variables the per-function passes see on relocatable input (the
// variables and the extern slots, `tracker_variables`) and the address table over them.
// Built once per object, read-only afterwards.
#pragma once

#include <tsl/ordered_map.h>
#include <tsl/ordered_set.h>

#include <cstdint>
#include <optional>
#include <string>

#include "analysis/address_table.h"
#include "analysis/arm_code_modes.h"
#include "analysis/resolved_data.h"
#include "core/insn.h"
#include "symbols/hadrix.h"

namespace corvalent {

// The synthetic address range of an extern; only its name is ever printed.
struct ExternSlot {
  std::string name;     // the extern's key
  std::string name_id;  // the same text: what masking prints
  uint64_t addr = 0;
  uint64_t size = 0;  // 1 to RefResolver::SLOT_STRIDE

  bool operator==(const ExternSlot&) const = default;
};

class RefResolver {
 public:
  // Distance between two slots, alignment of the first one, and the largest slot size.
  static constexpr uint64_t SLOT_STRIDE = 0x100000;
  // Size of the slot of an extern whose symbol size is 0.
  static constexpr uint64_t DEFAULT_SLOT_SIZE = 4096;

  // What one relocation names.
  struct Hit {
    std::string symbol;  // what masking prints; empty for an unnamed target
    int64_t offset = 0;
    std::optional<uint64_t> target;  // the effective address pointed at, when known
    hadrix::RelocRef ref;
    bool anchor = false;   // against a section symbol or a local label
    bool unnamed = false;  // a compiler-private object: neither printed nor tracked

    bool operator==(const Hit&) const = default;
  };

  // `address_ceiling` is an address at or above the end of every section; the slots
  // start at least one stride above it. `code_modes` tells Thumb from A32 code in an Arm
  // object (empty for other machines).
  RefResolver(const SymbolsByAddress& functions, const SymbolsByAddress& variables, hadrix::RelocationIndex index,
              uint64_t address_ceiling, bool is_rust = false,
              const tsl::ordered_set<std::string>& rust_hashed_keys = {}, ArmCodeModes code_modes = {});
  RefResolver(const RefResolver&) = delete;
  RefResolver& operator=(const RefResolver&) = delete;

  // The key of an extern name: the name itself, or for a Rust object its Rust key.
  std::string extern_name(const std::string& sym_name) const;

  std::optional<AddressTable::Entry> resolve_target(WideAddr eff_addr) const { return table_.lookup(eff_addr); }
  std::optional<Hit> resolve_ref(const hadrix::RelocRef& ref) const;
  // The first hit among the relocations whose field lies in the instruction's bytes.
  std::optional<Hit> resolve_instruction(const Insn& insn) const;
  // The hit of the relocation whose field starts exactly at `addr`.
  std::optional<Hit> resolve_word(uint64_t addr) const;

  const SymbolsByAddress& functions() const { return functions_; }
  const SymbolsByAddress& variables() const { return variables_; }
  const hadrix::RelocationIndex& index() const { return index_; }
  bool is_rust() const { return is_rust_; }
  // One slot per extern name that a relocation references, keyed by the symbol's own
  // name, in allocation order.
  const tsl::ordered_map<std::string, ExternSlot>& extern_slots() const { return extern_slots_; }
  // The variables, then every extern slot under its address.
  const TrackerVariables& tracker_variables() const { return tracker_variables_; }
  const AddressTable& table() const { return table_; }
  const ArmCodeModes& code_modes() const { return code_modes_; }

 private:
  tsl::ordered_map<std::string, ExternSlot> allocate_extern_slots(uint64_t address_ceiling) const;

  SymbolsByAddress functions_;
  SymbolsByAddress variables_;
  hadrix::RelocationIndex index_;
  bool is_rust_;
  tsl::ordered_map<std::string, std::string> extern_keys_;
  tsl::ordered_map<std::string, ExternSlot> extern_slots_;
  TrackerVariables tracker_variables_;
  AddressTable table_;
  ArmCodeModes code_modes_;
};

}  // namespace corvalent
