// The analysis result of one run, as the block builders return it and every writer reads it.
//
// `AnalysisResult` (the data model's `CustomElfData`) holds the run's functions, each with
// its blocks, local transition graph, control-flow graph and per-block callee sets, the
// ELF-wide call graph by name, the variables and the statistics. Functions come in the
// order the builder analysed them, followed by one "non-user-code" placeholder per branch
// target that no relevant function starts.
//
// Unresolved branch targets carry the address UNRESOLVED_ADDR (written "-1") in every
// graph and call graph.
#pragma once

#include <tsl/ordered_map.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/constants.h"
#include "analysis/data_model.h"
#include "symbols/elf_symbol.h"

namespace corvalent {

using AnalysisResult = CustomElfData;

// The address an unresolved branch target carries in graphs and call graphs; printed as
// "-1" wherever it is written out.
inline constexpr uint64_t UNRESOLVED_ADDR = ~uint64_t{0};

// Relevant functions: address -> symbol, in the symbol manager's order, skip rule applied.
using RelevantFunctions = tsl::ordered_map<uint64_t, ELFSymbolPtr>;
// Addresses of every function symbol, skip rule not applied.
using AllFunctions = std::unordered_set<uint64_t>;

// Static functions of one name in units of one file name share a name_id, under which
// every output would join their blocks and calls: the second and later, by address, are
// told apart as "<name_id>#2", "#3", ... (copies of their symbols, so the run's symbol
// manager keeps its own).
void tell_twins_apart(RelevantFunctions& functions);

// "0x" and lower-case hexadecimal digits; "-1" for UNRESOLVED_ADDR.
std::string hex_addr(uint64_t value);

// The placeholder record of a branch target that no relevant function starts.
SymbolDataPtr gen_stub_target_symbol(uint64_t address, JumpTarget jump_target, bool is_rust);
bool is_stub_symbol(std::string_view name);

}  // namespace corvalent
