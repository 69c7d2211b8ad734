/*
 * Holds the addresses known for registers and stack offsets, and combines base, index and
 * displacement into one address for the table to name. Tracked values enter the register map,
 * stores copy them into the slot map, and `resolve` reads either one. Two side sets carry the
 * loaded marks under the same keys as the values, so both must change together. `resolve` uses the
 * values as they stand at the call, so an access has to be resolved before the register its
 * instruction overwrites is tracked or dropped.
 */
#include "analysis/register_tracker.h"

#include <algorithm>

namespace corvalent {

RegisterTracker::RegisterTracker(const SymbolsByAddress& functions, const TrackerVariables& variables,
                                 const AddressTable* table, bool alias_wx, logging::Logger& log)
    : table_(table), alias_wx_(alias_wx), log_(&log) {
  // `table_` points at the caller's table or at the owned one, so lookups need no case for it.
  if (!table_) {
    own_table_ = std::make_unique<AddressTable>(functions, variables);
    table_ = own_table_.get();
  }
}

// With aliasing on, "w8" gives "x8", while "wzr" and "wsp" fail the digit test and keep their
// names.
std::string RegisterTracker::canonical(std::string_view reg) const {
  // "w" followed by one or two decimal digits and nothing else.
  const bool w_register = reg.size() >= 2 && reg.size() <= 3 && reg[0] == 'w' &&
                          std::all_of(reg.begin() + 1, reg.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (alias_wx_ && w_register) return "x" + std::string(reg.substr(1));
  return std::string(reg);
}

void RegisterTracker::track(std::string_view reg, WideAddr addr) {
  LOG_DEBUG(*log_, "track reg {} -> {}", reg.empty() ? std::string_view("None") : reg, hex_text(addr));
  if (reg.empty()) return;
  std::string name = canonical(reg);
  // A fresh value drops the mark of an earlier load. `track_loaded` therefore has to set its mark
  // after calling this, and the erase must come before `name` is moved from.
  loaded_regs_.erase(name);
  active_regs_[std::move(name)] = addr;
}

void RegisterTracker::track_loaded(std::string_view reg, WideAddr addr) {
  track(reg, addr);
  if (!reg.empty()) loaded_regs_.insert(canonical(reg));
}

void RegisterTracker::stop_tracking(std::string_view reg) {
  if (reg.empty()) return;
  auto it = active_regs_.find(canonical(reg));
  if (it == active_regs_.end()) return;
  LOG_DEBUG(*log_, "stop tracking reg {}", it->first);
  // `it->first` is the key used here, so the map entry that owns it must be erased last.
  loaded_regs_.erase(it->first);
  active_regs_.erase(it);
}

bool RegisterTracker::is_tracking(std::string_view reg) const {
  return !reg.empty() && active_regs_.count(canonical(reg)) != 0;
}

std::optional<WideAddr> RegisterTracker::get_value(std::string_view reg) const {
  if (reg.empty()) return std::nullopt;
  auto it = active_regs_.find(canonical(reg));
  if (it == active_regs_.end()) return std::nullopt;
  return it->second;
}

void RegisterTracker::track_stack_store(std::string_view src_reg, int64_t offset) {
  auto value = get_value(src_reg);
  if (!value) return;
  stack_memory_[offset] = *value;
  // A slot can be reused, so the mark is set or cleared with each recorded store; otherwise a
  // formed address would inherit the mark of an older loaded value.
  if (holds_loaded_value(src_reg))
    loaded_slots_.insert(offset);
  else
    loaded_slots_.erase(offset);
}

bool RegisterTracker::holds_loaded_value(std::string_view reg) const {
  return !reg.empty() && loaded_regs_.count(canonical(reg)) != 0;
}

bool RegisterTracker::slot_holds_loaded_value(int64_t offset) const { return loaded_slots_.count(offset) != 0; }

std::optional<uint64_t> RegisterTracker::resolve(uint64_t insn_addr, std::string_view base_reg, InsnType access,
                                                 int64_t disp, std::string_view indx_reg) {
  // The recorded address is returned even if the registers have changed since; only after `forget`
  // is it computed anew.
  if (auto known = resolved_data_.find(insn_addr); known != resolved_data_.end()) return known->second.address;

  WideAddr eff_addr = 0;
  const bool stack_access = base_reg == "sp";
  // The displacement is the slot's key here and is not added to anything: after a store of 0x1000
  // at offset 16, an access at sp with 16 yields 0x1000. The index register is not consulted.
  if (stack_access) {
    auto slot = stack_memory_.find(disp);
    if (slot == stack_memory_.end()) {
      LOG_DEBUG(*log_, "stack pointer offset {} not tracked - skipping effective address resolution", hex_text(disp));
      return std::nullopt;
    }
    eff_addr = slot->second;
  } else {
    auto base = get_value(base_reg);
    if (!base) {
      LOG_DEBUG(*log_, "base register {} not tracked - skipping effective address resolution", base_reg);
      return std::nullopt;
    }
    WideAddr index = 0;
    if (!indx_reg.empty()) {
      auto value = get_value(indx_reg);
      if (!value) {
        LOG_DEBUG(*log_, "indx register {} not tracked - skipping effective address resolution", indx_reg);
        return std::nullopt;
      }
      index = *value;
    }
    // A base of 0x2000, an index of 0x10 and a displacement of -8 give 0x2008.
    eff_addr = *base + index + disp;
  }

  auto entry = table_->lookup(eff_addr);
  if (!entry) return std::nullopt;
  const auto address = static_cast<uint64_t>(eff_addr);  // in range: the table named it
  // A stack access touches the slot, not the object whose address the slot holds.
  if (!stack_access)
    resolved_data_[insn_addr] =
        ResolvedData{std::string(entry->name_id), static_cast<int64_t>(entry->offset), address, access, false};
  return address;
}

}  // namespace corvalent
