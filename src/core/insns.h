// Per-architecture mnemonic tables of the instruction model.
//
// `INSTRUCTIONS` is looked up by a category key and then by the text of an architecture
// ("arm", "aarch64", "armcortexm", "tricore", "x86"); the answer is a set of mnemonics as
// capstone 5 prints them ("b.w", "pop.w", "retaa"). `CONDITIONS` is one ordered list of
// condition suffixes for every architecture: the first suffix a mnemonic ends with is its
// condition. The tables are constant; lookups are safe from any thread.
//
// Calls count as jumps: the instruction model ends a block at every call, so the tables
// list calls where that makes them jumps (TriCore's `call`, `calla`, `calli`, `fcall*`
// and `jl*` among the unconditional branches; x86 has no branch-with-link entries, so its
// `call` is an unconditional branch like `jmp`).
#pragma once

#include <string_view>
#include <vector>

namespace insns {

inline constexpr std::string_view CONDITIONAL_BRANCHING_INSTRUCTIONS =
    "CONDITIONAL_BRANCHING_INSTRUCTIONS";
inline constexpr std::string_view UNCONDITIONAL_BRANCHING_INSTRUCTIONS =
    "UNCONDITIONAL_BRANCHING_INSTRUCTIONS";
inline constexpr std::string_view BRANCH_WITH_LINK_INSTRUCTIONS = "BRANCH_WITH_LINK_INSTRUCTIONS";
inline constexpr std::string_view RETURN_INSTRUCTIONS = "RETURN_INSTRUCTIONS";
inline constexpr std::string_view CONDITIONS = "CONDITIONS";

// The mnemonic set of one category and architecture; throws std::out_of_range when the
// table has no entry for that pair.
class MnemonicSet {
 public:
  virtual ~MnemonicSet() = default;
  virtual bool contains(std::string_view mnemonic) const = 0;
  virtual const std::vector<std::string_view>& items() const = 0;
};
const MnemonicSet& INSTRUCTIONS(std::string_view category, std::string_view architecture);

// Whether `mnemonic` is in the set of that category and architecture.
inline bool contains(std::string_view category, std::string_view architecture,
                     std::string_view mnemonic) {
  return INSTRUCTIONS(category, architecture).contains(mnemonic);
}

// The ordered condition suffixes.
const std::vector<std::string_view>& conditions();

}  // namespace insns
