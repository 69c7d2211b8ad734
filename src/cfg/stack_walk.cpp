// What instructions do to registers and the stack pointer: register numbers, the
// registers an instruction writes, and the stack walk along a straight run.
#include <algorithm>
#include <iterator>

#include "cfg/evaluator.h"

namespace corvalent::cfg {

using namespace detail;

namespace {

// The bytes the registers of a register list take, from operand `from` on.
int64_t list_bytes(const Insn& insn, size_t from) {
  int64_t total = 0;
  for (size_t k = from; k < insn.operands.size(); ++k) {
    if (insn.operands[k].kind == OpKind::REG) total += reg_bytes(insn, insn.operands[k].reg);
  }
  return total;
}

}  // namespace

int register_number(const Insn& insn, unsigned reg) {
  const int n = canon(insn, reg);
  return n >= 0 && n < ZERO_REG ? n : -1;
}

StackWalk::StackWalk(Architecture arch) : a64_(arch == Architecture::AARCH64) {
  regs_[a64_ ? 31 : 13] = {Known::STACK, 0};
}

void StackWalk::set(int r, Known k) {
  if (r < 0 || r >= ZERO_REG) return;
  if (!a64_ && k.kind != Known::UNKNOWN) k.v = static_cast<int32_t>(static_cast<uint32_t>(k.v));
  regs_[static_cast<size_t>(r)] = k;
}

std::optional<int64_t> StackWalk::offset() const {
  const Known k = get(a64_ ? 31 : 13);
  if (k.kind != Known::STACK) return std::nullopt;
  return k.v;
}

bool StackWalk::join(const StackWalk& other) {
  const size_t sp = a64_ ? 31 : 13;
  bool changed = false;
  for (size_t r = 0; r < regs_.size(); ++r) {
    Known& mine = regs_[r];
    const Known theirs = other.regs_[r];
    if (mine.kind == theirs.kind && mine.v == theirs.v) continue;
    Known joined{};
    if (r == sp && mine.kind == Known::STACK && theirs.kind == Known::STACK) joined = {Known::STACK, std::min(mine.v, theirs.v)};
    else if (r == sp && (mine.kind == Known::DYNAMIC || theirs.kind == Known::DYNAMIC)) joined = {Known::DYNAMIC, 0};
    if (joined.kind == mine.kind && joined.v == mine.v) continue;
    mine = joined;
    changed = true;
  }
  if (other.switched_ && !switched_) switched_ = changed = true;
  return changed;
}

StackWalk::Known StackWalk::sum(Known a, Known b, bool minus) {
  const bool stack_a = a.kind == Known::STACK || a.kind == Known::DYNAMIC;
  const bool stack_b = b.kind == Known::STACK || b.kind == Known::DYNAMIC;
  // A stack address moved by what is not known, or not known itself, is still in the stack.
  if (stack_a && (b.kind == Known::UNKNOWN || b.kind == Known::DYNAMIC)) return {Known::DYNAMIC, 0};
  if (stack_a && b.kind == Known::CONST && a.kind == Known::DYNAMIC) return {Known::DYNAMIC, 0};
  if (stack_b && !minus && (a.kind == Known::UNKNOWN || a.kind == Known::DYNAMIC)) return {Known::DYNAMIC, 0};
  if (a.kind == Known::UNKNOWN || b.kind == Known::UNKNOWN || a.kind == Known::DYNAMIC || b.kind == Known::DYNAMIC)
    return {};
  // (numbers wrap as the registers holding them do)
  auto add = [](int64_t x, int64_t y, bool sub) {
    return static_cast<int64_t>(sub ? static_cast<uint64_t>(x) - static_cast<uint64_t>(y)
                                    : static_cast<uint64_t>(x) + static_cast<uint64_t>(y));
  };
  if (minus) {
    if (b.kind == Known::CONST) return {a.kind, add(a.v, b.v, true)};
    if (a.kind == Known::STACK) return {Known::CONST, add(a.v, b.v, true)};
    return {};
  }
  if (a.kind == Known::STACK && b.kind == Known::STACK) return {};
  return {a.kind == Known::STACK || b.kind == Known::STACK ? Known::STACK : Known::CONST, add(a.v, b.v, false)};
}

StackWalk::Known StackWalk::operand(const Insn& insn, size_t k) const {
  const Operand& op = insn.operands[k];
  if (op.kind == OpKind::IMM) return {Known::CONST, static_cast<int64_t>(insn.uimm(k) << op.shift_value)};
  if (op.kind == OpKind::REG && op.shift_value == 0 && op.ext == 0) {
    if (!a64_ && op.reg == ARM_REG_PC) return {Known::CONST, static_cast<int64_t>(insn.address + 4)};
    return get(canon(insn, op.reg));
  }
  return {};
}

std::optional<StackWalk::Known> StackWalk::computed(const Insn& insn, std::string_view m) const {
  const auto& ops = insn.operands;
  const int d = canon(insn, ops[0].reg);
  if ((m == "mov" || m == "movs" || m == "movw" || m == "movz") && ops.size() == 2) return operand(insn, 1);
  if ((m == "mvn" || m == "mvns" || m == "movn") && ops.size() == 2 && ops[1].kind == OpKind::IMM)
    return Known{Known::CONST, ~static_cast<int64_t>(insn.uimm(1) << ops[1].shift_value)};
  if ((m == "movt" || m == "movk") && ops.size() == 2 && ops[1].kind == OpKind::IMM && get(d).kind == Known::CONST) {
    const unsigned sh = m == "movt" ? 16 : ops[1].shift_value;
    const uint64_t mask = uint64_t{0xffff} << sh;
    const uint64_t v = (static_cast<uint64_t>(get(d).v) & ~mask) | ((insn.uimm(1) & 0xffff) << sh);
    return Known{Known::CONST, static_cast<int64_t>(v)};
  }
  if ((m == "lsl" || m == "lsls" || m == "lsr" || m == "lsrs" || m == "asr" || m == "asrs") && ops.size() <= 3 &&
      ops.back().kind == OpKind::IMM) {
    // A constant shifted (`movs r3, #250; lsls r3, r3, #4; add sp, r3`).
    const Known a = ops.size() == 2 ? get(d) : operand(insn, 1);
    const uint64_t by = insn.uimm(ops.size() - 1);
    if (a.kind != Known::CONST || by >= 64) return std::nullopt;
    const bool wide = a64_ && reg_bytes(insn, ops[0].reg) == 8;
    const uint64_t v = static_cast<uint64_t>(a.v) & (wide ? ~uint64_t{0} : 0xffffffffu);
    const int64_t r = m.starts_with("lsl")   ? static_cast<int64_t>(v << by)
                      : m.starts_with("lsr") ? static_cast<int64_t>(v >> by)
                      : wide                 ? static_cast<int64_t>(v) >> by
                                             : static_cast<int64_t>(static_cast<int32_t>(v)) >> by;
    return Known{Known::CONST, r};
  }
  if (m == "adr" || m == "adrp") {
    const uint64_t v = a64_ ? insn.uimm(1) : align4(insn.address + 4) + static_cast<uint64_t>(ops[1].value);
    return Known{Known::CONST, static_cast<int64_t>(v)};
  }
  if (m == "add" || m == "adds" || m == "addw" || m == "sub" || m == "subs" || m == "subw") {
    const bool minus = m.starts_with("sub");
    // Thumb names the destination once when it is also the first source (`add sp, r4`).
    Known a = ops.size() == 2 ? get(d) : operand(insn, 1);
    if (!a64_ && ops.size() == 3 && ops[1].kind == OpKind::REG && ops[1].reg == ARM_REG_PC &&
        ops[2].kind == OpKind::IMM)
      a = {Known::CONST, static_cast<int64_t>(align4(insn.address + 4))};
    if (ops.size() <= 3) return sum(a, operand(insn, ops.size() - 1), minus);
  }
  return std::nullopt;
}

void StackWalk::step(const Insn& insn, const Image* image) {
  const int sp = a64_ ? 31 : 13;
  const auto& ops = insn.operands;
  const bool under_condition = !a64_ && insn.has_cc && insn.cc != ARM_CC_AL && insn.cc != ARM_CC_INVALID;
  std::string_view m = insn.mnemonic;
  if (m.ends_with(".w")) m.remove_suffix(2);
  // Thumb names an IT block's condition in the mnemonic (`popeq`, `addeq.w`): the
  // instruction is the one without it.
  if (under_condition) {
    static constexpr std::string_view kSuffixes[] = {"",   "eq", "ne", "hs", "lo", "mi", "pl", "vs",
                                                     "vc", "hi", "ls", "ge", "lt", "gt", "le"};
    const std::string_view c = insn.cc < std::size(kSuffixes) ? kSuffixes[insn.cc] : std::string_view();
    if (!c.empty() && m.size() > c.size() && m.ends_with(c)) m.remove_suffix(c.size());
  }
  const Flow f = classify(insn, false);
  if (f.kind == FlowKind::CALL || f.kind == FlowKind::INDIRECT_CALL) {
    for (int r = 0; r <= (a64_ ? 18 : 3); ++r) set(r, {});
    set(a64_ ? 30 : 14, {});
    if (!a64_) set(12, {});
    return;
  }
  // A jump or return under its condition (`popeq {r4, pc}`) goes on to the next only when
  // it did not run.
  if (under_condition && f.kind != FlowKind::NONE) return;
  // Any other instruction under a condition (an IT block's) may not run: what it would
  // change is no longer known, unless it changes nothing (below).
  const std::array<Known, 33> before = regs_;
  const RegisterSet written = written_registers(insn, f);
  const bool push = m == "push" || m == "vpush", pop = m == "pop" || m == "vpop";
  const bool multiple = !a64_ && (m.starts_with("ldm") || m.starts_with("stm")) && !ops.empty() &&
                        ops[0].kind == OpKind::REG;
  std::optional<Known> base_after;  // a writeback's new base
  int base = NO_REG;
  std::optional<Known> result;  // what the first operand gets, when it is known
  if (!a64_ && (push || pop)) {
    base = sp;
    base_after = sum(get(sp), {Known::CONST, list_bytes(insn, 0)}, push);
  } else if (multiple) {
    base = canon(insn, ops[0].reg);
    if (insn.writeback) {
      const bool down = m.ends_with("db") || m == "stmfd" || m == "ldmea";
      base_after = sum(get(base), {Known::CONST, list_bytes(insn, 1)}, down);
    } else {
      base = NO_REG;
    }
  } else if (const std::optional<size_t> mem = mem_operand(insn)) {
    const Operand& at = ops[*mem];
    if (insn.writeback) {
      base = canon(insn, at.base);
      const int64_t delta = post_indexed(insn, *mem) ? ops[*mem + 1].value : at.value;
      base_after = sum(get(base), {Known::CONST, delta}, false);
    }
    // A literal-pool word (`ldr r4, [pc, #k]`).
    if (m == "ldr" && !a64_ && *mem == 1 && at.base == ARM_REG_PC && at.index == 0 && image) {
      if (auto w = image->read_word(align4(insn.address + 4) + static_cast<uint64_t>(at.value), 4))
        result = Known{Known::CONST, static_cast<int64_t>(*w)};
    }
  } else if (a64_ && m == "ldr" && ops.size() == 2 && ops[1].kind == OpKind::IMM && image) {
    const uint8_t n = reg_bytes(insn, ops[0].reg);
    if (auto w = image->read_word(insn.uimm(1), n))
      result = Known{Known::CONST, n == 4 ? static_cast<int32_t>(*w) : static_cast<int64_t>(*w)};
  } else if (ops.size() >= 2 && ops[0].kind == OpKind::REG) {
    result = computed(insn, m);
  }
  for (int r = 0; r < ZERO_REG; ++r) {
    // (a register list moves the stack pointer only when it is the list's base)
    if (written.test(static_cast<size_t>(r)) && !(r == sp && multiple && canon(insn, ops[0].reg) != sp)) set(r, {});
  }
  if (base != NO_REG) set(base, base_after.value_or(Known{}));
  if (result && ops[0].kind == OpKind::REG) set(canon(insn, ops[0].reg), *result);
  if (under_condition) {
    for (size_t r = 0; r < regs_.size(); ++r) {
      if (regs_[r].kind == before[r].kind && regs_[r].v == before[r].v) continue;
      // The stack pointer at one of two offsets is as low as the lower one, at most.
      if (r == static_cast<size_t>(sp) && regs_[r].kind == Known::STACK && before[r].kind == Known::STACK)
        regs_[r].v = std::min(regs_[r].v, before[r].v);
      else
        regs_[r] = {};
    }
  }
  // A copy or a load into the stack pointer of what is no offset of it; not an add or a
  // subtract of a number not known (a frame of run-time size).
  if (before[static_cast<size_t>(sp)].kind != Known::UNKNOWN && regs_[static_cast<size_t>(sp)].kind == Known::UNKNOWN &&
      !under_condition && (m == "mov" || m.starts_with("ldr") || m.starts_with("ldm") || m == "ldp") && !ops.empty() &&
      ops[0].kind == OpKind::REG && canon(insn, ops[0].reg) == sp)
    switched_ = true;
}

RegisterSet written_registers(const Insn& insn) { return written_registers(insn, classify(insn, false)); }

RegisterSet written_registers(const Insn& insn, const Flow& f) {
  RegisterSet out;
  const bool a64 = insn.arch == Architecture::AARCH64;
  auto add = [&](int r) {
    if (r >= 0 && r < ZERO_REG) out.set(static_cast<size_t>(r));
  };
  // The floating-point context saved to or restored from the stack: no writeback.
  if (!a64 && (insn.mnemonic.view() == "vlstm" || insn.mnemonic.view() == "vlldm")) return out;
  if (f.kind == FlowKind::CALL || f.kind == FlowKind::INDIRECT_CALL) {
    for (int r = 0; r <= (a64 ? 18 : 3); ++r) add(r);
    add(a64 ? 30 : 14);
    if (!a64) add(12);
    out.set(FLAGS_REG);
    return out;
  }
  std::string_view m = insn.mnemonic;
  const bool lists = m.starts_with("push") || m.starts_with("pop") || m.starts_with("ldm") || m.starts_with("stm") ||
                     m.starts_with("vpush") || m.starts_with("vpop");
  if (lists) add(a64 ? 31 : 13);
  // Compares and stores write no register of theirs (capstone marks the first operand of
  // an alias such as `cmp` as written).
  const bool compares = is_store_or_compare(insn) || m.starts_with("ccm") || m.starts_with("fcm") ||
                        m.starts_with("fccm");
  for (const Operand& op : insn.operands) {
    if (op.kind == OpKind::REG && (op.access & ACCESS_WRITE) && !compares) add(canon(insn, op.reg));
  }
  if (m.starts_with("pop") || m.starts_with("ldm") || m.starts_with("ldp")) {
    for (const Operand& op : insn.operands) {
      if (op.kind == OpKind::REG) add(canon(insn, op.reg));
    }
  }
  if (const std::optional<size_t> mem = mem_operand(insn); mem && insn.writeback) add(canon(insn, insn.operands[*mem].base));
  if (!compares) add(written_reg(insn));
  if (sets_flags(insn)) out.set(FLAGS_REG);
  return out;
}

}  // namespace corvalent::cfg
