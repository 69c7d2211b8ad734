/*
 * Gives functions and branch targets the names and address texts under which results are written.
 * Twins are found by sorting (name_id, address) pairs, so equal names become neighbours and the
 * suffix follows the address, whatever the order of the map. Placeholders are built and recognised
 * through one shared identifier.
 */
#include "analysis/analysis_result.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>


#include "symbols/utility_elf_symbols.h"
#include "support/pyformat.h"

namespace corvalent {

void tell_twins_apart(RelevantFunctions& functions) {
  // (name_id, address) of every function, sorted: twins come together, by address.
  std::vector<std::pair<std::string_view, uint64_t>> by_name_id;
  by_name_id.reserve(functions.size());
  for (const auto& [addr, s] : functions) by_name_id.emplace_back(s->name_id(), addr);
  std::sort(by_name_id.begin(), by_name_id.end());
  for (size_t first = 0, next = 1; first < by_name_id.size(); first = next++) {
    while (next < by_name_id.size() && by_name_id[next].first == by_name_id[first].first) ++next;
    if (next - first == 1) continue;
    // The views go with the records the twins replace: the group is read before.
    const std::string name_id(by_name_id[first].first);
    std::vector<uint64_t> addrs;
    for (size_t i = first; i < next; ++i) addrs.push_back(by_name_id[i].second);
    for (size_t i = 1; i < addrs.size(); ++i) {
      auto it = functions.find(addrs[i]);
      auto twin = std::make_shared<ELFSymbol>(it->second->copy_without_aliases());
      // Three functions named f at 0x10, 0x20 and 0x30 become f, f#2 and f#3.
      twin->set_name_id(name_id + "#" + std::to_string(i + 1));
      // Replacing the value in place keeps the function's key and its position in the ordered map.
      it.value() = std::move(twin);
    }
  }
}

std::string hex_addr(uint64_t value) {
  if (value == UNRESOLVED_ADDR) return "-1";
  return pyformat::hex(value);
}

SymbolDataPtr gen_stub_target_symbol(uint64_t address, JumpTarget, bool is_rust) {
  const std::string name(NON_USER_CODE_IDENTIFIER);
  // The identifier fills all three name arguments and the size is 0, so is_stub_symbol recognises
  // the record by its name.
  auto sym = std::make_shared<ELFSymbol>(name, name, name, address, 0, std::nullopt, std::nullopt, std::nullopt, "", "",
                                         false, false, is_rust);
  return CustomElfSymbolData::empty_for(sym);
}

bool is_stub_symbol(std::string_view name) { return name == NON_USER_CODE_IDENTIFIER; }

}  // namespace corvalent
