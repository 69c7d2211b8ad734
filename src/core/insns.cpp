#include "core/insns.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

namespace insns {

namespace {

// The rows of a table, written as groups of mnemonics (separated by spaces) that do the
// same thing.
struct Group {
  uint16_t bits;
  std::string_view mnemonics;
};

// Arm and Thumb. A pop or multiple load returns when its list holds pc, an ldr when it
// loads pc (from the stack, for the instruction model), a mov when it copies lr into pc;
// bx (and the secure state's bxns) returns when its register is lr and jumps otherwise.
// "ldmia" and "ldmfd" are the pre-UAL spellings of ldm, and "movs pc, lr" the A32
// exception return: capstone prints neither on Thumb, but texts from other disassemblers
// carry them.
constexpr Group ARM_GROUPS[] = {
    {JUMP, "b b.w"},
    {JUMP | RETURN | REGISTER, "bx bxns"},
    {JUMP | CONDITIONAL, "cbz cbnz"},
    {JUMP | REGISTER | TABLE, "tbb tbh"},
    {CALL, "bl"},
    {CALL | REGISTER, "blx blxns"},
    {RETURN | WRITES_PC, "pop ldm ldmia ldmfd ldmdb ldr mov movs"},
    {TRAP, "udf"},
    {TRAP | TEXT_BRANCH | REGISTER, "bkpt"},
};

// AArch64, with the pointer-authenticated forms (Armv8.3) and bc.cond (Armv8.8). b
// carries its condition after a dot ("b.eq"), as bc does.
constexpr Group AARCH64_GROUPS[] = {
    {JUMP, "b bc"},
    {JUMP | REGISTER, "br braa brab braaz brabz"},
    {JUMP | CONDITIONAL, "cbz cbnz tbz tbnz"},
    {CALL, "bl"},
    {CALL | REGISTER, "blr blraa blrab blraaz blrabz"},
    {RETURN, "ret retaa retab eret eretaa eretab"},
    {TRAP | TEXT_BRANCH, "brk"},
    {TRAP, "hlt udf"},
};

// TriCore: capstone puts few of these in a group, so the rows decide. The dotted forms
// are instructions of their own (address-register and bit tests, unsigned compares).
// call and fcall keep the return address in a11, as jl does.
constexpr Group TRICORE_GROUPS[] = {
    {JUMP, "j ja loopu"},
    {JUMP | REGISTER, "ji"},
    {JUMP | CONDITIONAL,
     "jeq jeq.a jne jne.a jge jge.u jlt jlt.u jgez jgtz jlez jltz jz jz.a jz.t jnz jnz.a jnz.t jned jnei loop"},
    {CALL, "jl jla call calla fcall fcalla"},
    {CALL | REGISTER, "jli calli fcalli"},
    {RETURN, "ret rfe rfm fret"},
};

// x86: conditional jumps are recognised by capstone's jump group.
constexpr Group X86_GROUPS[] = {
    {JUMP, "jmp ljmp"},
    {CALL, "call lcall"},
    {RETURN, "ret retf retfq iret iretd iretq"},
};

std::span<const Group> groups(Architecture arch) {
  switch (arch) {
    case Architecture::ARM:
    case Architecture::ARM_CORTEXM: return ARM_GROUPS;
    case Architecture::AARCH64: return AARCH64_GROUPS;
    case Architecture::TRICORE: return TRICORE_GROUPS;
    case Architecture::X86: return X86_GROUPS;
  }
  return {};
}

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
  Set(Category c, Architecture arch, std::span<const Row> rows) {
    for (const Row& r : rows)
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

// The rows of one architecture and everything derived from them, built once.
struct Views {
  std::vector<Row> rows;
  std::unordered_map<std::string_view, const Row*> by_mnemonic;
  std::vector<Set> sets;
  TextLists text;

  explicit Views(Architecture arch) {
    for (const Group& g : groups(arch)) {
      for (std::string_view rest = g.mnemonics; !rest.empty();) {
        const size_t space = rest.find(' ');
        rows.push_back({rest.substr(0, space), g.bits});
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      }
    }
    for (const Row& r : rows) by_mnemonic.emplace(r.mnemonic, &r);
    sets.reserve(CATEGORIES);
    for (size_t c = 0; c < CATEGORIES; ++c) sets.emplace_back(Category(c), arch, rows);
    auto add = [](std::vector<std::string_view>& list, std::string_view m) {
      m = m.substr(0, m.find('.'));
      for (std::string_view x : list)
        if (x == m) return;
      list.push_back(m);
    };
    for (const Row& r : rows) {
      if (r.has(CALL)) add(text.calls, r.mnemonic);
      if (r.has(JUMP) || r.has(TEXT_BRANCH)) add(text.branches, r.mnemonic);
      if (r.has(RETURN)) add(text.returns, r.mnemonic);
      if (r.has(REGISTER)) add(text.registers, r.mnemonic);
    }
  }
};

const Views& views(Architecture arch) {
  // Built once for every architecture, on first use; never changed afterwards.
  static const std::vector<Views> all(corvalent::ALL_ARCHITECTURES.begin(), corvalent::ALL_ARCHITECTURES.end());
  const auto& archs = corvalent::ALL_ARCHITECTURES;
  return all[static_cast<size_t>(std::find(archs.begin(), archs.end(), arch) - archs.begin())];
}

}  // namespace

std::span<const Row> table(Architecture arch) { return views(arch).rows; }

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
