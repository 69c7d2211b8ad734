// Which registers and stack slots of one function hold a known address.
//
// A tracker serves one resolution pass over one function: the pass feeds it the values
// that address-forming instructions produce (`track`), drops registers that are
// overwritten (`stop_tracking`) and asks it to name each memory access and register jump
// (`resolve`). A named access becomes a `ResolvedData` record under the instruction's
// address in `resolved_data`, the pass's result. The tracker knows nothing of
// instructions or architectures: it works on register names as the disassembler prints
// them, addresses, and the ELF's address table.
//
// Values are `WideAddr`: base plus index plus displacement never wraps, and an address
// outside [0, 2^64) names nothing.
//
// Besides its value the tracker keeps where a register's value came from: formed by
// address arithmetic or a relocation (`track`), or read from memory through a named
// address (`track_loaded`), which may be a pointer or a plain value. Stack slots keep the
// mark of the register stored into them. The resolution pass uses the mark to tell an
// `add` that completes an address from one that adds to a loaded value.
//
// With `alias_wx` (relocatable input) the AArch64 names w<n> and x<n> denote one register;
// otherwise (linked input) they stay apart, so a value tracked under one is not found
// under the other.
//
// Every tracking decision is logged at debug level.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "analysis/address_table.h"
#include "analysis/resolved_data.h"
#include "support/log.h"

namespace corvalent {

class RegisterTracker {
 public:
  // Uses `table` when given (it must outlive the tracker), else builds one from
  // `functions` and `variables`.
  RegisterTracker(const SymbolsByAddress& functions, const TrackerVariables& variables, const AddressTable* table,
                  bool alias_wx, logging::Logger& log);
  RegisterTracker(const RegisterTracker&) = delete;
  RegisterTracker& operator=(const RegisterTracker&) = delete;

  // The name a register is tracked under: with alias_wx, "w" and one or two digits
  // become "x" and the same digits (w05 gives x05); every other name is unchanged.
  std::string canonical(std::string_view reg) const;

  // An empty register name stands for no register: it is never tracked.
  void track(std::string_view reg, WideAddr addr);
  // The same for a value read from memory.
  void track_loaded(std::string_view reg, WideAddr addr);
  void stop_tracking(std::string_view reg);
  bool is_tracking(std::string_view reg) const;
  std::optional<WideAddr> get_value(std::string_view reg) const;
  // Records a store of `src_reg` to the stack slot at `offset` from sp; a store of an
  // untracked register leaves the slot as it was.
  void track_stack_store(std::string_view src_reg, int64_t offset);
  // Whether a tracked register, or a tracked stack slot, holds a value read from memory.
  bool holds_loaded_value(std::string_view reg) const;
  bool slot_holds_loaded_value(int64_t offset) const;

  // The effective address of an access through `base_reg` (plus `indx_reg`, empty for
  // none, plus `disp`), when the table names it. An entry already recorded for
  // `insn_addr` answers at once. An access based on "sp" reads a tracked stack slot and
  // records nothing; any other named access is recorded under `insn_addr`.
  std::optional<uint64_t> resolve(uint64_t insn_addr, std::string_view base_reg, InsnType access, int64_t disp = 0,
                                  std::string_view indx_reg = {});

  const AddressTable& table() const { return *table_; }
  bool alias_wx() const { return alias_wx_; }
  const std::map<std::string, WideAddr>& active_regs() const { return active_regs_; }
  const std::map<int64_t, WideAddr>& stack_memory() const { return stack_memory_; }

  // What each instruction refers to, keyed by instruction address: the pass's result.
  const ResolvedMap& resolved_data() const { return resolved_data_; }
  // The naming steps outside the tracker (literal pools, relocations) record through
  // these: `record` keeps an entry already there, `replace` overwrites it.
  void record(uint64_t insn_addr, ResolvedData data) { resolved_data_.emplace(insn_addr, std::move(data)); }
  void replace(uint64_t insn_addr, ResolvedData data) { resolved_data_.insert_or_assign(insn_addr, std::move(data)); }
  void forget(uint64_t insn_addr) { resolved_data_.erase(insn_addr); }
  // Hands the result over at the end of the pass.
  ResolvedMap take_resolved_data() { return std::move(resolved_data_); }

 private:
  ResolvedMap resolved_data_;
  std::unique_ptr<AddressTable> own_table_;
  const AddressTable* table_;
  bool alias_wx_;
  logging::Logger* log_;
  std::map<std::string, WideAddr> active_regs_;
  std::map<int64_t, WideAddr> stack_memory_;
  std::set<std::string> loaded_regs_;
  std::set<int64_t> loaded_slots_;
};

}  // namespace corvalent
