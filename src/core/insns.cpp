#include "core/insns.h"

#include <iterator>
#include <unordered_map>
#include <unordered_set>

namespace insns {

namespace {

// Arm and Thumb. A pop or multiple load returns when its list holds pc, an ldr when it
// loads pc (from the stack, for the instruction model), a mov when it copies lr into pc;
// bx returns when its register is lr and jumps otherwise. "ldmia" and "ldmfd" are the
// pre-UAL spellings of ldm, and "movs pc, lr" the A32 exception return: capstone prints
// neither on Thumb, but texts from other disassemblers carry them.
constexpr Row ARM_ROWS[] = {
    {"b", JUMP},
    {"b.w", JUMP},
    {"bx", JUMP | RETURN | REGISTER},
    {"cbz", JUMP | CONDITIONAL},
    {"cbnz", JUMP | CONDITIONAL},
    {"tbb", JUMP | REGISTER | TABLE},
    {"tbh", JUMP | REGISTER | TABLE},
    {"bl", CALL},
    {"blx", CALL | REGISTER},
    {"blxns", CALL | REGISTER},
    {"pop", RETURN | WRITES_PC},
    {"ldm", RETURN | WRITES_PC},
    {"ldmia", RETURN | WRITES_PC},
    {"ldmfd", RETURN | WRITES_PC},
    {"ldmdb", RETURN | WRITES_PC},
    {"ldr", RETURN | WRITES_PC},
    {"mov", RETURN | WRITES_PC},
    {"movs", RETURN | WRITES_PC},
    {"udf", TRAP},
    {"bkpt", TRAP | TEXT_BRANCH | REGISTER},
};

// AArch64, with the pointer-authenticated forms (Armv8.3) and bc.cond (Armv8.8). b
// carries its condition after a dot ("b.eq"), as bc does.
constexpr Row AARCH64_ROWS[] = {
    {"b", JUMP},
    {"bc", JUMP},
    {"br", JUMP | REGISTER},
    {"braa", JUMP | REGISTER},
    {"brab", JUMP | REGISTER},
    {"braaz", JUMP | REGISTER},
    {"brabz", JUMP | REGISTER},
    {"cbz", JUMP | CONDITIONAL},
    {"cbnz", JUMP | CONDITIONAL},
    {"tbz", JUMP | CONDITIONAL},
    {"tbnz", JUMP | CONDITIONAL},
    {"bl", CALL},
    {"blr", CALL | REGISTER},
    {"blraa", CALL | REGISTER},
    {"blrab", CALL | REGISTER},
    {"blraaz", CALL | REGISTER},
    {"blrabz", CALL | REGISTER},
    {"ret", RETURN},
    {"retaa", RETURN},
    {"retab", RETURN},
    {"eret", RETURN},
    {"eretaa", RETURN},
    {"eretab", RETURN},
    {"brk", TRAP | TEXT_BRANCH},
    {"hlt", TRAP},
    {"udf", TRAP},
};

// TriCore: capstone puts few of these in a group, so the rows decide. The dotted forms
// are instructions of their own (address-register and bit tests, unsigned compares).
// call and fcall keep the return address in a11, as jl does.
constexpr Row TRICORE_ROWS[] = {
    {"j", JUMP},
    {"ja", JUMP},
    {"ji", JUMP | REGISTER},
    {"loopu", JUMP},
    {"jeq", JUMP | CONDITIONAL},
    {"jeq.a", JUMP | CONDITIONAL},
    {"jne", JUMP | CONDITIONAL},
    {"jne.a", JUMP | CONDITIONAL},
    {"jge", JUMP | CONDITIONAL},
    {"jge.u", JUMP | CONDITIONAL},
    {"jlt", JUMP | CONDITIONAL},
    {"jlt.u", JUMP | CONDITIONAL},
    {"jgez", JUMP | CONDITIONAL},
    {"jgtz", JUMP | CONDITIONAL},
    {"jlez", JUMP | CONDITIONAL},
    {"jltz", JUMP | CONDITIONAL},
    {"jz", JUMP | CONDITIONAL},
    {"jz.a", JUMP | CONDITIONAL},
    {"jz.t", JUMP | CONDITIONAL},
    {"jnz", JUMP | CONDITIONAL},
    {"jnz.a", JUMP | CONDITIONAL},
    {"jnz.t", JUMP | CONDITIONAL},
    {"jned", JUMP | CONDITIONAL},
    {"jnei", JUMP | CONDITIONAL},
    {"loop", JUMP | CONDITIONAL},
    {"jl", CALL},
    {"jla", CALL},
    {"jli", CALL | REGISTER},
    {"call", CALL},
    {"calla", CALL},
    {"calli", CALL | REGISTER},
    {"fcall", CALL},
    {"fcalla", CALL},
    {"fcalli", CALL | REGISTER},
    {"ret", RETURN},
    {"rfe", RETURN},
    {"rfm", RETURN},
    {"fret", RETURN},
};

// x86: conditional jumps are recognised by capstone's jump group.
constexpr Row X86_ROWS[] = {
    {"jmp", JUMP},  {"ljmp", JUMP},  {"call", CALL},   {"lcall", CALL},  {"ret", RETURN},
    {"retf", RETURN}, {"retfq", RETURN}, {"iret", RETURN}, {"iretd", RETURN}, {"iretq", RETURN},
};

constexpr std::string_view CONDITION_CODES[] = {"eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs",
                                                "vc", "hi", "ls", "ge", "lt", "gt", "le", "al", "nv"};

bool in_category(Category c, Architecture arch, const Row& r) {
  switch (c) {
    case Category::CONDITIONAL_BRANCHING_INSTRUCTIONS:
      return r.has(JUMP) && r.has(CONDITIONAL);
    case Category::UNCONDITIONAL_BRANCHING_INSTRUCTIONS:
      return r.has(JUMP | CALL) && !r.has(CONDITIONAL | TABLE);
    case Category::BRANCH_WITH_LINK_INSTRUCTIONS:
      return r.has(CALL) && arch != Architecture::X86;
    case Category::RETURN_INSTRUCTIONS:
      return r.has(RETURN);
  }
  return false;
}

class Set final : public MnemonicSet {
 public:
  Set(Category c, Architecture arch) {
    for (const Row& r : table(arch))
      if (in_category(c, arch, r)) items_.push_back(r.mnemonic);
    set_.insert(items_.begin(), items_.end());
  }
  bool contains(std::string_view m) const override { return set_.count(m) != 0; }
  const std::vector<std::string_view>& items() const override { return items_; }

 private:
  std::vector<std::string_view> items_;
  std::unordered_set<std::string_view> set_;
};

constexpr size_t CATEGORIES = 4;

// Everything derived from the rows of one architecture, built once.
struct Views {
  std::unordered_map<std::string_view, const Row*> by_mnemonic;
  std::vector<Set> sets;
  TextLists text;

  explicit Views(Architecture arch) {
    for (const Row& r : table(arch)) by_mnemonic.emplace(r.mnemonic, &r);
    sets.reserve(CATEGORIES);
    for (size_t c = 0; c < CATEGORIES; ++c) sets.emplace_back(Category(c), arch);
    auto add = [](std::vector<std::string_view>& list, std::string_view m) {
      m = m.substr(0, m.find('.'));
      for (std::string_view x : list)
        if (x == m) return;
      list.push_back(m);
    };
    for (const Row& r : table(arch)) {
      if (r.has(CALL)) add(text.calls, r.mnemonic);
      if (r.has(JUMP) || r.has(TEXT_BRANCH)) add(text.branches, r.mnemonic);
      if (r.has(RETURN)) add(text.returns, r.mnemonic);
      if (r.has(REGISTER)) add(text.registers, r.mnemonic);
    }
  }
};

const Views& views(Architecture arch) {
  // Function-local statics: built once, thread-safe, never changed afterwards.
  switch (arch) {
    case Architecture::ARM: {
      static const Views v(Architecture::ARM);
      return v;
    }
    case Architecture::ARM_CORTEXM: {
      static const Views v(Architecture::ARM_CORTEXM);
      return v;
    }
    case Architecture::AARCH64: {
      static const Views v(Architecture::AARCH64);
      return v;
    }
    case Architecture::TRICORE: {
      static const Views v(Architecture::TRICORE);
      return v;
    }
    case Architecture::X86:
    default: {
      static const Views v(Architecture::X86);
      return v;
    }
  }
}

}  // namespace

std::span<const Row> table(Architecture arch) {
  switch (arch) {
    case Architecture::ARM:
    case Architecture::ARM_CORTEXM: return ARM_ROWS;
    case Architecture::AARCH64: return AARCH64_ROWS;
    case Architecture::TRICORE: return TRICORE_ROWS;
    case Architecture::X86: return X86_ROWS;
  }
  return {};
}

const Row* find(Architecture arch, std::string_view mnemonic) {
  const auto& m = views(arch).by_mnemonic;
  auto it = m.find(mnemonic);
  return it == m.end() ? nullptr : it->second;
}

const MnemonicSet& INSTRUCTIONS(Category category, Architecture architecture) {
  return views(architecture).sets[static_cast<size_t>(category)];
}

static_assert(std::size(CONDITION_CODES) == 18 && CONDITION_CODES[17] == "nv");
std::span<const std::string_view> conditions() { return std::span(CONDITION_CODES).first(17); }

std::span<const std::string_view> condition_codes() { return CONDITION_CODES; }

const TextLists& text_lists(Architecture arch) { return views(arch).text; }

}  // namespace insns
