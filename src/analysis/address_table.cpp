/*
 * Keeps the variables of one ELF in three parallel arrays, all in ascending start order, and finds
 * by binary search which variable covers an address. The constructor fills the arrays in the map's
 * key order, and lookup depends on that order and on the running maximum of ends. An address that
 * no variable covers falls back to an exact match in the function map.
 */
#include "analysis/address_table.h"

#include <algorithm>
#include <limits>

namespace corvalent {

namespace {

constexpr WideAddr kAddressEnd = static_cast<WideAddr>(std::numeric_limits<uint64_t>::max()) + 1;

}  // namespace

std::string hex_text(WideAddr value) {
  const bool negative = value < 0;
  // Adding 1 before negating keeps the lowest 128-bit value representable; for -16 this gives 15 +
  // 1 = 16, printed as "-0x10".
  unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-(value + 1)) + 1
                                         : static_cast<unsigned __int128>(value);
  std::string digits;
  do {
    digits.push_back("0123456789abcdef"[static_cast<unsigned>(magnitude & 0xf)]);
    magnitude >>= 4;
  } while (magnitude != 0);
  std::reverse(digits.begin(), digits.end());
  return (negative ? "-0x" : "0x") + digits;
}

TrackerVariables tracker_variables_of(const SymbolsByAddress& variables) {
  TrackerVariables out;
  for (const auto& [addr, symbol] : variables) {
    if (!symbol) continue;
    out.emplace(addr, TrackerVariable{symbol->name(), symbol->name_id(), addr, symbol->size(), symbol});
  }
  return out;
}

std::string_view AddressTable::Entry::name() const {
  if (variable) return variable->name;
  if (function) return function->name();
  return {};
}

AddressTable::AddressTable(const SymbolsByAddress& functions, const TrackerVariables& variables)
    : functions_(functions) {
  starts_.reserve(variables.size());
  max_end_.reserve(variables.size());
  records_.reserve(variables.size());
  WideAddr highest = 0;
  for (const auto& [start, record] : variables) {
    // The sum is made in 128 bits, so a variable that reaches the top of the address space gets an
    // end of 2^64 instead of wrapping to 0.
    const WideAddr end = static_cast<WideAddr>(start) + static_cast<WideAddr>(std::max<uint64_t>(1, record.size));
    highest = std::max(highest, end);
    starts_.push_back(start);
    max_end_.push_back(highest);
    records_.push_back(record);
  }
}

std::optional<AddressTable::Entry> AddressTable::lookup(WideAddr eff_addr) const {
  if (eff_addr < 0 || eff_addr >= kAddressEnd) return std::nullopt;
  const auto addr = static_cast<uint64_t>(eff_addr);
  const auto last_start = std::upper_bound(starts_.begin(), starts_.end(), addr) - starts_.begin() - 1;
  if (last_start >= 0) {
    // The first running end above the address belongs to the lowest-starting variable
    // whose own range reaches past it; no earlier variable covers the address.
    const auto i = std::upper_bound(max_end_.begin(), max_end_.end(), eff_addr) - max_end_.begin();
    // With variables [0x100, 0x200) and [0x140, 0x150) both running ends are 0x200, so 0x180 gives
    // i = 0 and offset 0x80. An i past last_start means the address lies in a gap.
    if (i <= last_start) {
      const TrackerVariable& record = records_[static_cast<size_t>(i)];
      return Entry{record.name_id, addr - starts_[static_cast<size_t>(i)], &record, nullptr};
    }
  }
  auto f = functions_.find(addr);
  if (f != functions_.end() && f->second) return Entry{f->second->name_id(), 0, nullptr, f->second.get()};
  return std::nullopt;
}

}  // namespace corvalent
