#include "disasm/elf_instruction.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/insns.h"
#include "support/text.h"

namespace corvalent {

std::string to_string(const InsnInfo& i) {
  auto opt = [](const std::optional<std::string>& s) {
    return s ? fmt::format("'{}'", *s) : std::string("None");
  };
  return fmt::format("InsnInfo(reg='{}', base={}, index={}, disp={})", i.reg, opt(i.base),
                     opt(i.index), i.disp);
}

namespace ElfInstruction {

namespace {

bool is_arm_family(Architecture a) {
  return a == Architecture::ARM || a == Architecture::ARM_CORTEXM;
}

using insns::Category;

bool in(Category c, Architecture a, std::string_view mnemonic) {
  return insns::INSTRUCTIONS(c, a).contains(mnemonic);
}

constexpr Category CONDITIONAL = Category::CONDITIONAL_BRANCHING_INSTRUCTIONS;
constexpr Category UNCONDITIONAL = Category::UNCONDITIONAL_BRANCHING_INSTRUCTIONS;
constexpr Category WITH_LINK = Category::BRANCH_WITH_LINK_INSTRUCTIONS;
constexpr Category RETURN = Category::RETURN_INSTRUCTIONS;

// Whether the table lists `mnemonic` with any of `bits`.
bool row_has(Architecture a, std::string_view mnemonic, uint16_t bits) {
  const insns::Row* row = insns::find(a, mnemonic);
  return row && row->has(bits);
}

// Membership in capstone's jump group. Capstone 5 puts AArch64's bc.cond in no group at
// all; the table knows it for a jump, as it knows b.cond.
bool jump_group(const Insn& i, Architecture a) {
  if (i.in_group(CS_GRP_JUMP)) return true;
  const std::string_view m = i.mnemonic.view();
  return a == Architecture::AARCH64 && row_has(a, m.substr(0, m.find('.')), insns::JUMP);
}

// The mnemonic without its condition suffix and without anything from its first dot.
std::string_view stem_of(std::string_view text) {
  for (std::string_view c : insns::conditions()) {
    if (text.ends_with(c)) {
      text.remove_suffix(c.size());
      break;
    }
  }
  return text.substr(0, text.find('.'));
}

std::vector<std::string> regs_with(const Insn* insn, uint8_t flag) {
  std::vector<std::string> out;
  if (!insn) return out;
  for (const auto& op : insn->operands) {
    if (op.kind == OpKind::REG && (op.access & flag) == flag) {
      out.emplace_back(insn->reg_name(op.reg));
    }
  }
  return out;
}

// A conditional Arm/Thumb condition code: neither invalid nor "always".
bool arm_conditional(const Insn& i) {
  return i.has_cc && i.cc != ARM_CC_INVALID && i.cc != ARM_CC_AL;
}

bool loads_from_sp(const Insn& insn) {
  for (const auto& op : insn.operands) {
    if (op.kind == OpKind::MEM && op.base != 0 && insn.reg_name(op.base) == "sp") return true;
  }
  return false;
}

}  // namespace

bool writes_reg(const Insn& insn, std::string_view reg) {
  for (const auto& op : insn.operands) {
    if (op.kind == OpKind::REG && (op.access & ACCESS_WRITE) && insn.reg_name(op.reg) == reg)
      return true;
  }
  return false;
}

bool reads_reg(const Insn& insn, std::string_view reg) {
  for (const auto& op : insn.operands) {
    if (op.kind == OpKind::REG && (op.access & ACCESS_READ) && insn.reg_name(op.reg) == reg)
      return true;
  }
  return false;
}

bool is_invalid(const Insn* insn) {
  if (!insn) return true;
  if (insn->id == 0) return true;
  if (insn->mnemonic == ".byte") return true;
  return insn->in_group(CS_GRP_INVALID);
}

bool is_raw_bytes(const Insn& insn) { return insn.mnemonic == ".byte"; }

std::vector<std::string> src_regs(const Insn* insn) { return regs_with(insn, ACCESS_READ); }
std::vector<std::string> dst_regs(const Insn* insn) { return regs_with(insn, ACCESS_WRITE); }

bool is_nop(const Insn& insn, Architecture a) {
  if (insn.mnemonic == "nop") return true;
  if (a != Architecture::ARM_CORTEXM && a != Architecture::ARM && a != Architecture::AARCH64)
    return false;
  if (insn.mnemonic == "nop.w") return true;
  if (insn.mnemonic != "mov") return false;
  std::vector<std::string_view> regs;
  for (const auto& op : insn.operands) {
    if (op.kind == OpKind::REG) regs.push_back(insn.reg_name(op.reg));
  }
  // AArch64 registers are never named r0 by capstone, so this keeps only "nop" and
  // "nop.w" there; the Arm filler is the pre-UAL `mov r8, r8`.
  std::string_view want = a == Architecture::AARCH64 ? "r0" : "r8";
  return regs.size() == 2 && regs[0] == want && regs[1] == want;
}

bool is_conditional_jump(const Insn* insn, Architecture a) {
  if (is_invalid(insn)) return false;
  const Insn& i = *insn;
  if (a == Architecture::TRICORE) {
    return in(CONDITIONAL, a, i.mnemonic);
  }
  const auto& m = i.mnemonic;
  // Compare-and-branch and test-and-branch, whatever capstone's groups say.
  if (row_has(a, m, insns::CONDITIONAL)) return true;
  if (!i.has_cc) return false;
  const bool jump = jump_group(i, a);
  if (a == Architecture::ARM_CORTEXM) {
    // A table branch has several successors, as a conditional jump has.
    if (row_has(a, m, insns::TABLE)) return true;
    if (jump && arm_conditional(i)) return true;
    // A conditional write of pc (in an IT block) branches as well.
    return arm_conditional(i) && writes_reg(i, "pc");
  }
  if (a == Architecture::ARM) {
    if (jump && arm_conditional(i)) return true;
    return arm_conditional(i) && writes_reg(i, "pc");
  }
  return jump && i.cc != ARM64_CC_INVALID && i.cc != ARM64_CC_AL && i.cc != ARM64_CC_NV;
}

bool is_unconditional_jump(const Insn* insn, Architecture a) {
  if (is_invalid(insn)) return false;
  const Insn& i = *insn;
  const auto& m = i.mnemonic;
  if (a == Architecture::ARM_CORTEXM && in(UNCONDITIONAL, a, m)) {
    if (m != "mov") return true;
    return writes_reg(i, "pc");
  }
  if (a == Architecture::TRICORE) {
    return in(UNCONDITIONAL, a, m);
  }
  if (in(UNCONDITIONAL, a, m) &&
      !in(WITH_LINK, a, m))
    return true;
  if (a != Architecture::AARCH64 && !is_arm_family(a)) return false;
  if (m == "b") return true;
  if (!i.has_cc) return false;
  const bool jump = jump_group(i, a);
  if (a == Architecture::AARCH64) {
    return jump && m.starts_with("b.") && i.cc == ARM64_CC_AL;
  }
  if (jump && m.starts_with("b") && i.cc == ARM_CC_AL) return true;
  // Any other unconditional write of pc (`ldr pc, [...]`, `add pc, ...`) branches.
  return !arm_conditional(i) && writes_reg(i, "pc");
}

bool is_jump(const Insn* insn, Architecture a) {
  if (is_invalid(insn)) return false;
  bool fallback = is_unconditional_jump(insn, a) || is_conditional_jump(insn, a);
  if (!insn->in_group(CS_GRP_JUMP) && !fallback) return false;
  return !is_return(insn, a);
}

bool is_return(const Insn* insn, Architecture a) {
  if (is_invalid(insn)) return false;
  const Insn& i = *insn;
  if (i.in_group(CS_GRP_RET)) return true;
  if (a == Architecture::AARCH64 && in(RETURN, a, i.mnemonic)) return true;
  const std::string_view stem = stem_of(i.mnemonic.view());
  // GCC pops a lone saved lr straight into pc: `ldr pc, [sp], #4` returns as a pop does.
  if (is_arm_family(a) && stem == "ldr") return writes_reg(i, "pc") && i.writeback && loads_from_sp(i);
  if (!in(RETURN, a, stem)) return false;
  if (!is_arm_family(a)) return true;
  if (stem == "bx") {
    if (a == Architecture::ARM_CORTEXM) return reads_reg(i, "lr");
    // Capstone 5 reports the A32 `bx` operand without access flags: read its register.
    for (const auto& op : i.operands) {
      if (op.kind == OpKind::REG && i.reg_name(op.reg) == "lr") return true;
    }
    return false;
  }
  if (stem == "mov") return writes_reg(i, "pc") && reads_reg(i, "lr");
  return writes_reg(i, "pc");
}

bool is_call(const Insn& insn, Architecture a) {
  return insn.in_group(CS_GRP_CALL) || in(WITH_LINK, a, insn.mnemonic);
}

bool is_trap(const Insn* insn, Architecture a) {
  if (is_invalid(insn)) return false;
  const auto m = insn->mnemonic.view();
  // Arm's udf has a wide form ("udf.w"); AArch64's hlt would lose its "lt" as a condition.
  return row_has(a, is_arm_family(a) ? stem_of(m) : m, insns::TRAP);
}

std::optional<std::string> get_mnemonic_stem(const Insn* insn) {
  if (!insn) return std::nullopt;
  return std::string(stem_of(insn->mnemonic.view()));
}

std::optional<InsnInfo> parse_memory_access(const Insn& insn, std::optional<InsnType> for_access,
                                            bool match_ldr_str) {
  const std::string m = text::lower(insn.mnemonic.view());
  InsnInfo info;
  auto matches = [&](std::string_view family) {
    return match_ldr_str ? m == family : m.starts_with(family);
  };
  if (matches("ldr")) {
    info.type = InsnType::LOAD;
  } else if (matches("str")) {
    info.type = InsnType::STORE;
  }
  if (info.type == InsnType::NONE) return std::nullopt;
  if (for_access && info.type != *for_access) return std::nullopt;
  auto name = [&](unsigned reg) -> std::optional<std::string> {
    auto n = insn.reg_name(reg);
    if (n.empty()) return std::nullopt;
    return std::string(n);
  };
  // TriCore memory operands have no index field.
  bool has_index_field = insn.arch != Architecture::TRICORE;
  for (const auto& op : insn.operands) {
    if (op.kind == OpKind::REG) {
      info.reg = std::string(insn.reg_name(op.reg));
    } else if (op.kind == OpKind::MEM) {
      info.disp = op.value;
      info.base = name(op.base);
      info.index = has_index_field ? name(op.index) : std::nullopt;
    }
  }
  return info;
}

}  // namespace ElfInstruction

}  // namespace corvalent
