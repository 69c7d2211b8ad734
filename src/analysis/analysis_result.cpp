#include "analysis/analysis_result.h"


#include "symbols/utility_elf_symbols.h"
#include "support/pyformat.h"

namespace corvalent {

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
