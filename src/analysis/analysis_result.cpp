#include "analysis/analysis_result.h"

#include <algorithm>
#include <map>
#include <vector>


#include "symbols/utility_elf_symbols.h"
#include "support/pyformat.h"

namespace corvalent {

void tell_twins_apart(RelevantFunctions& functions) {
  std::map<std::string, std::vector<uint64_t>> by_name_id;
  for (const auto& [addr, s] : functions) by_name_id[s->name_id()].push_back(addr);
  for (auto& [name_id, addrs] : by_name_id) {
    std::sort(addrs.begin(), addrs.end());
    for (size_t i = 1; i < addrs.size(); ++i) {
      auto it = functions.find(addrs[i]);
      auto twin = std::make_shared<ELFSymbol>(it->second->copy_without_aliases());
      twin->set_name_id(name_id + "#" + std::to_string(i + 1));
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
  auto sym = std::make_shared<ELFSymbol>(name, name, name, address, 0, std::nullopt, std::nullopt, std::nullopt, "", "",
                                         false, false, is_rust);
  return CustomElfSymbolData::empty_for(sym);
}

bool is_stub_symbol(std::string_view name) { return name == NON_USER_CODE_IDENTIFIER; }

}  // namespace corvalent
