#include "core/insns.h"

#include <map>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

namespace insns {

namespace {

class Set final : public MnemonicSet {
 public:
  explicit Set(std::vector<std::string_view> items)
      : items_(std::move(items)), set_(items_.begin(), items_.end()) {}
  bool contains(std::string_view m) const override { return set_.count(m) != 0; }
  const std::vector<std::string_view>& items() const override { return items_; }

 private:
  std::vector<std::string_view> items_;
  std::unordered_set<std::string_view> set_;
};

using Key = std::pair<std::string_view, std::string_view>;

std::map<Key, Set> build() {
  std::map<Key, Set> t;
  auto add = [&t](std::string_view cat, std::string_view arch, std::vector<std::string_view> m) {
    t.emplace(Key{cat, arch}, Set(std::move(m)));
  };

  // Cortex-M (Thumb). A `mov` in the unconditional set is a jump only when it writes pc;
  // `pop`, `ldm` and `mov` in the return set are returns only when they write pc (`mov`
  // from lr), and `bx` only when it reads lr.
  add(CONDITIONAL_BRANCHING_INSTRUCTIONS, "armcortexm", {"cbz", "cbnz", "tbb", "tbh"});
  add(UNCONDITIONAL_BRANCHING_INSTRUCTIONS, "armcortexm", {"b", "b.w", "bx", "bl", "blx", "mov"});
  add(BRANCH_WITH_LINK_INSTRUCTIONS, "armcortexm", {"bl", "blx"});
  add(RETURN_INSTRUCTIONS, "armcortexm", {"bx", "pop", "ldm", "mov"});

  // Arm (A32), judged with the same return conditions as Thumb.
  add(CONDITIONAL_BRANCHING_INSTRUCTIONS, "arm", {});
  add(UNCONDITIONAL_BRANCHING_INSTRUCTIONS, "arm", {"b", "bx", "bl", "blx"});
  add(BRANCH_WITH_LINK_INSTRUCTIONS, "arm", {"bl", "blx"});
  add(RETURN_INSTRUCTIONS, "arm", {"bx", "pop", "ldm", "mov"});

  // AArch64, with the pointer-authenticated forms (Armv8.3).
  add(CONDITIONAL_BRANCHING_INSTRUCTIONS, "aarch64", {"cbz", "cbnz", "tbz", "tbnz"});
  add(UNCONDITIONAL_BRANCHING_INSTRUCTIONS, "aarch64",
      {"b", "br", "braa", "brab", "braaz", "brabz", "bl", "blr", "blraa", "blrab", "blraaz",
       "blrabz"});
  add(BRANCH_WITH_LINK_INSTRUCTIONS, "aarch64",
      {"bl", "blr", "blraa", "blrab", "blraaz", "blrabz"});
  add(RETURN_INSTRUCTIONS, "aarch64", {"ret", "retaa", "retab", "eret", "eretaa", "eretab"});

  // TriCore: capstone puts few of these in a group, so the sets decide. Calls and
  // jump-and-link end blocks like jumps.
  add(CONDITIONAL_BRANCHING_INSTRUCTIONS, "tricore",
      {"jeq", "jeq.a", "jne", "jne.a", "jge", "jge.u", "jlt", "jlt.u", "jgez", "jgtz", "jlez",
       "jltz", "jz", "jz.a", "jz.t", "jnz", "jnz.a", "jnz.t", "jned", "jnei", "loop"});
  add(UNCONDITIONAL_BRANCHING_INSTRUCTIONS, "tricore",
      {"j", "ja", "ji", "jl", "jla", "jli", "call", "calla", "calli", "fcall", "fcalla", "fcalli",
       "loopu"});
  add(BRANCH_WITH_LINK_INSTRUCTIONS, "tricore",
      {"jl", "jla", "jli", "call", "calla", "calli", "fcall", "fcalla", "fcalli"});
  add(RETURN_INSTRUCTIONS, "tricore", {"ret", "rfe", "rfm", "fret"});

  // x86: conditional jumps are recognised by capstone's jump group.
  add(CONDITIONAL_BRANCHING_INSTRUCTIONS, "x86", {});
  add(UNCONDITIONAL_BRANCHING_INSTRUCTIONS, "x86", {"jmp", "ljmp", "call", "lcall"});
  add(BRANCH_WITH_LINK_INSTRUCTIONS, "x86", {});
  add(RETURN_INSTRUCTIONS, "x86", {"ret", "retf", "retfq", "iret", "iretd", "iretq"});
  return t;
}

}  // namespace

const MnemonicSet& INSTRUCTIONS(std::string_view category, std::string_view architecture) {
  static const std::map<Key, Set> table = build();
  auto it = table.find(Key{category, architecture});
  if (it == table.end()) {
    throw std::out_of_range("no instruction table for " + std::string(category) + "/" +
                            std::string(architecture));
  }
  return it->second;
}

const std::vector<std::string_view>& conditions() {
  static const std::vector<std::string_view> list = {
      "eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs", "vc",
      "hi", "ls", "ge", "lt", "gt", "le", "al"};
  return list;
}

}  // namespace insns
