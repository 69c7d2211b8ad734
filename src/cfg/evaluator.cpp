// The evaluator of the indirect-jump resolvers: a path's data flow followed one
// instruction at a time, with a handler per kind of instruction (conditional exits, calls,
// compares, pushes and pops, stores, loads, and the instructions that compute a register),
// and the effects of the loop that holds a jump.
#include "cfg/evaluator.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace corvalent::cfg {

namespace detail {

int canon_by_name(Architecture arch, unsigned reg) {
  if (reg == 0) return NO_REG;
  std::string_view n = register_name(arch, reg);
  if (n.empty()) return NO_REG;
  static constexpr std::array<std::pair<std::string_view, int>, 13> aliases{{
      {"fp", -2}, {"lr", -3}, {"sp", -4}, {"wsp", 31}, {"xzr", ZERO_REG}, {"wzr", ZERO_REG},
      {"sb", 9}, {"sl", 10}, {"ip", 12}, {"pc", 15}, {"r15", 15}, {"r13", 13}, {"r14", 14}}};
  bool a64 = arch == Architecture::AARCH64;
  for (const auto& [name, v] : aliases) {
    if (n != name) continue;
    if (v == -2) return a64 ? 29 : 11;
    if (v == -3) return a64 ? 30 : 14;
    if (v == -4) return a64 ? 31 : 13;
    return v;
  }
  if (n[0] == 'x' || n[0] == 'w' || n[0] == 'r') {
    int v = 0;
    auto r = std::from_chars(n.data() + 1, n.data() + n.size(), v);
    if (r.ec == std::errc() && r.ptr == n.data() + n.size()) return v;
  }
  return NO_REG;
}

std::pair<uint8_t, bool> load_kind(const Insn& insn) {
  std::string_view m = insn.mnemonic;
  if (m.ends_with(".w")) m.remove_suffix(2);
  if (m == "ldrb" || m == "ldurb") return {1, false};
  if (m == "ldrsb" || m == "ldursb") return {1, true};
  if (m == "ldrh" || m == "ldurh") return {2, false};
  if (m == "ldrsh" || m == "ldursh") return {2, true};
  if (m == "ldrsw" || m == "ldursw") return {4, true};
  if (m == "ldr" || m == "ldur" || m == "ldp") {
    if (insn.arch == Architecture::AARCH64 && !insn.operands.empty()) return {reg_bytes(insn, insn.operands[0].reg), false};
    return {4, false};
  }
  return {0, false};
}

bool sets_flags(const Insn& insn) {
  std::string_view m = insn.mnemonic;
  if (insn.arch == Architecture::AARCH64) {
    static constexpr std::array<std::string_view, 24> names{
        "cmp",  "cmn",  "tst",   "ccmp",   "ccmn", "fcmp",  "fcmpe", "fccmp", "fccmpe", "adds", "subs",  "ands",
        "bics", "negs", "ngcs",  "adcs",   "sbcs", "setf8", "setf16", "rmif", "cfinv",  "msr",  "axflag", "xaflag"};
    return std::find(names.begin(), names.end(), m) != names.end();
  }
  if (m.ends_with(".w")) m.remove_suffix(2);
  static constexpr std::array<std::string_view, 31> names{
      "cmp",  "cmn",  "tst",  "teq",  "msr",  "vmrs", "adds",   "subs",   "movs",   "mvns",   "ands",
      "orrs", "orns", "eors", "bics", "lsls", "lsrs", "asrs",   "rors",   "rrxs",   "rsbs",   "rscs",
      "adcs", "sbcs", "muls", "mlas", "negs", "smulls", "umulls", "smlals", "umlals"};
  return std::find(names.begin(), names.end(), m) != names.end();
}

namespace {

// The Arm condition that holds exactly where `cc` does not (EQ/NE, HS/LO, ... GT/LE).
unsigned negate_cc(arm_cc cc) {
  if (cc <= ARM_CC_INVALID || cc >= ARM_CC_AL) return ARM_CC_INVALID;
  return (cc - ARM_CC_EQ) % 2 == 0 ? cc + 1 : cc - 1;
}

// An unsigned condition of a branch after a compare of a with b: a > b, a <= b, a >= b,
// a < b.
enum class Cond { OTHER, HI, LS, HS, LO };

Cond unsigned_cond(const Insn& insn) {
  if (insn.arch == Architecture::AARCH64) {
    switch (insn.cc) {
      case ARM64_CC_HI: return Cond::HI;
      case ARM64_CC_LS: return Cond::LS;
      case ARM64_CC_HS: return Cond::HS;
      case ARM64_CC_LO: return Cond::LO;
      default: return Cond::OTHER;
    }
  }
  switch (insn.cc) {
    case ARM_CC_HI: return Cond::HI;
    case ARM_CC_LS: return Cond::LS;
    case ARM_CC_HS: return Cond::HS;
    case ARM_CC_LO: return Cond::LO;
    default: return Cond::OTHER;
  }
}

// What holds when the branch is not taken.
Cond negate(Cond c) {
  switch (c) {
    case Cond::HI: return Cond::LS;
    case Cond::LS: return Cond::HI;
    case Cond::HS: return Cond::LO;
    case Cond::LO: return Cond::HS;
    default: return Cond::OTHER;
  }
}

// The condition read with the operands the other way round: a > b is b < a.
Cond swap_operands(Cond c) {
  switch (c) {
    case Cond::HI: return Cond::LO;
    case Cond::LS: return Cond::HS;
    case Cond::HS: return Cond::LS;
    case Cond::LO: return Cond::HI;
    default: return Cond::OTHER;
  }
}

}  // namespace

std::optional<uint64_t> count_after(const Insn& branch, bool taken, bool reversed, uint64_t k) {
  Cond c = unsigned_cond(branch);
  if (!taken) c = negate(c);
  if (reversed) c = swap_operands(c);
  if (c == Cond::LS) return k + 1;
  if (c == Cond::LO) return k;
  return std::nullopt;
}

namespace {

// The stack offset that the memory operand addresses, when its base holds one.
std::optional<int64_t> stack_address(const State& st, const Insn& insn, size_t mem) {
  const Operand& op = insn.operands[mem];
  if (op.index != 0) return std::nullopt;
  Value base = st.get(canon(insn, op.base));
  if (base.kind != Value::STACK) return std::nullopt;
  return static_cast<int64_t>(base.c) + (post_indexed(insn, mem) ? 0 : op.value);
}

// The base register moved by a writeback access.
void write_back(State& st, const Insn& insn, size_t mem) {
  if (!insn.writeback) return;
  const Operand& op = insn.operands[mem];
  int b = canon(insn, op.base);
  Value base = st.get(b);
  const int64_t delta = post_indexed(insn, mem) ? insn.operands[mem + 1].value : op.value;
  if (base.kind == Value::CONST || base.kind == Value::STACK) {
    base.c += static_cast<uint64_t>(delta);
    st.set(b, base);
  } else {
    st.set(b, {});
  }
}

// What the loop that holds the jump may change is unknown from where the path enters it.
void enter_loop(State& st, const LoopEffects& loop) {
  std::vector<std::pair<int64_t, uint8_t>> stored;
  for (const auto& s : loop.stores) {
    Value base = st.get(s.base);
    if (base.kind != Value::STACK) continue;  // only the stack's slots are followed
    stored.emplace_back(static_cast<int64_t>(base.c) + s.disp, s.size);
  }
  if (loop.any_slot) st.slots.clear();
  for (const auto& [offset, size] : stored) st.forget(offset, size);
  for (int r = 0; r < 33; ++r) {
    if (loop.registers.test(r)) st.set(r, {});
  }
}

// A push (`push`, `vpush`) lowers the stack by the registers it stores, in ascending
// order; a pop loads them and raises it again.
void push_or_pop(State& st, const Insn& insn, int sp, bool push) {
  Value top = st.get(sp);
  int64_t total = 0;
  for (const auto& op : insn.operands) {
    if (op.kind == OpKind::REG) total += reg_bytes(insn, op.reg);
  }
  if (top.kind != Value::STACK) {
    for (const auto& op : insn.operands) {
      if (!push && op.kind == OpKind::REG) st.set(canon(insn, op.reg), {});
    }
    return;
  }
  const int64_t low = static_cast<int64_t>(top.c) - (push ? total : 0);
  int64_t at = low;
  for (const auto& op : insn.operands) {
    if (op.kind != OpKind::REG) continue;
    const int r = canon(insn, op.reg);
    const uint8_t n = reg_bytes(insn, op.reg);
    if (push) st.store(at, n, st.get(r));
    else if (r != sp) st.set(r, st.load(at, n));
    at += n;
  }
  st.set(sp, {Value::STACK, static_cast<uint64_t>(push ? low : low + total)});
}

// Whether `r` holds a constant that the instruction which made it sets whatever ran before
// (`mov #K`, a literal-pool load): then every path on which that instruction made the
// value gives the same constant.
bool holds_constant(const State& st, int r) {
  if (r == ZERO_REG) return true;
  if (r < 0 || r >= ZERO_REG || st.get(r).kind != Value::CONST) return false;
  const int32_t o = st.chain(r, st.at, nullptr);
  if (o < 0) return false;
  const Insn& maker = st.trace[static_cast<size_t>(o)];
  std::string_view m = maker.mnemonic;
  if (m.ends_with(".w")) m.remove_suffix(2);
  const auto& ops = maker.operands;
  if ((m == "mov" || m == "movs" || m == "movz" || m == "movw") && ops.size() == 2) return ops[1].kind == OpKind::IMM;
  return maker.arch != Architecture::AARCH64 && m == "ldr" && ops.size() == 2 && ops[1].kind == OpKind::MEM &&
         ops[1].base == ARM_REG_PC && ops[1].index == 0;
}

// How an extension in an operand (`add x0, x1, w2, sxtb`) says the entry is read.
void read_as(Value& v, unsigned ext) {
  switch (ext) {
    case ARM64_EXT_SXTB: v.elem = 1; v.is_signed = true; break;
    case ARM64_EXT_SXTH: v.elem = 2; v.is_signed = true; break;
    case ARM64_EXT_SXTW: v.elem = std::min<uint8_t>(v.elem, 4); v.is_signed = true; break;
    case ARM64_EXT_UXTB: v.elem = 1; v.is_signed = false; break;
    case ARM64_EXT_UXTH: v.elem = 2; v.is_signed = false; break;
    default: break;
  }
}

// Whether an operand's extension leaves a number below `count` as it is.
bool extends_unchanged(unsigned ext, uint64_t count) {
  switch (ext) {
    case 0: case ARM64_EXT_UXTW: case ARM64_EXT_UXTX: case ARM64_EXT_SXTX: return true;
    case ARM64_EXT_SXTW: return count <= (uint64_t{1} << 31);
    case ARM64_EXT_UXTB: case ARM64_EXT_SXTB: return count <= (ext == ARM64_EXT_UXTB ? 256u : 128u);
    case ARM64_EXT_UXTH: case ARM64_EXT_SXTH: return count <= (ext == ARM64_EXT_UXTH ? 65536u : 32768u);
    default: return false;
  }
}

// The number of limited range an instruction makes, from what it does alone (a mask, a
// right shift, a count of leading zeros, a field taken out) or from a number of limited
// range it shifts left or extends; none for anything else.
std::optional<Value> narrowed(State& st, const Insn& insn, std::string_view m) {
  const auto& ops = insn.operands;
  if (ops.size() < 2 || ops[0].kind != OpKind::REG) return std::nullopt;
  const unsigned bits = 8u * reg_bytes(insn, ops[0].reg);
  auto made = [&](uint64_t count) {
    Value v;
    v.count = count;
    v.proof = st.inherent();
    return v;
  };
  const Operand& last = ops.back();
  const bool imm = last.kind == OpKind::IMM;
  if ((m == "and" || m == "ands") && imm) {
    const uint64_t mask = insn.uimm(ops.size() - 1);
    if (mask < (uint64_t{1} << 32)) return made(mask + 1);
    return std::nullopt;
  }
  if ((m == "uxtb" || m == "uxth") && ops.size() == 2 && ops[1].shift_value == 0) return made(m == "uxtb" ? 256 : 65536);
  if (m == "ubfx" && ops.size() == 4 && ops[3].kind == OpKind::IMM) {
    const uint64_t width = insn.uimm(3);
    if (width >= 1 && width <= 32) return made(uint64_t{1} << width);
    return std::nullopt;
  }
  if (m == "clz" && ops.size() == 2) return made(bits + 1);
  if ((m == "lsr" || m == "lsrs") && imm && ops.size() == 3 && ops[1].kind == OpKind::REG) {
    const uint64_t k = insn.uimm(2);
    if (k == 0 || k >= bits) return std::nullopt;
    // The shifted value keeps what it was shifted from, for a bound a compare puts on it.
    Value v;
    if (bits - k <= 32) {
      v.count = uint64_t{1} << (bits - k);
      v.proof = st.inherent();
    }
    v.shifted_reg = canon(insn, ops[1].reg);
    if (v.shifted_reg < 0 || v.shifted_reg >= ZERO_REG) return std::nullopt;
    v.shifted_id = st.id[static_cast<size_t>(v.shifted_reg)];
    v.shifted_by = static_cast<uint8_t>(k);
    v.shifted_at = st.at;
    return v;
  }
  if ((m == "lsl" || m == "lsls") && imm && ops.size() == 3 && ops[1].kind == OpKind::REG) {
    const int r = canon(insn, ops[1].reg);
    Value x = st.get(r);
    const uint64_t k = insn.uimm(2);
    if (x.kind == Value::ENTRY && !x.is_signed && k <= 2 && x.shift + k <= 3) {
      // An entry scaled to the distance it counts in (`lsls r1, r1, #1` after `ldrh`).
      x.shift = static_cast<uint8_t>(x.shift + k);
      return x;
    }
    int32_t proof = -1;
    if (auto b = st.bounded(r, st.at)) {
      // An index a compare bounded, scaled to the table's stride.
      x = Value{};
      std::tie(x.count, proof) = *b;
    } else if (x.kind == Value::UNKNOWN && x.count) {
      proof = st.carry(r, st.at);
    }
    if (proof < 0 || !x.count || k > 16 || x.stride_shift + k > 16) return std::nullopt;
    Value v = x;
    v.stride_shift = static_cast<uint8_t>(x.stride_shift + k);
    v.proof = proof;
    v.shifted_at = -1;
    return v;
  }
  if ((m == "sxtw" || m == "sxth" || m == "sxtb" || m == "uxtw") && ops.size() == 2 && ops[1].kind == OpKind::REG) {
    const int r = canon(insn, ops[1].reg);
    const Value x = st.get(r);
    const uint64_t keeps = m == "sxtw" ? uint64_t{1} << 31 : m == "sxth" ? 32768 : m == "sxtb" ? 128 : uint64_t{1} << 32;
    if (x.kind != Value::UNKNOWN || !x.count || x.stride_shift != 0 || *x.count > keeps) return std::nullopt;
    const int32_t proof = st.carry(r, st.at);
    if (proof < 0) return std::nullopt;
    Value v = x;
    v.proof = proof;
    v.shifted_at = -1;
    return v;
  }
  return std::nullopt;
}

// The evaluation of one path: the state it builds, the compare that set the flags last and
// the writes of an IT block's conditional instructions, with a handler per kind of
// instruction.
class Evaluator {
 public:
  Evaluator(const CfgView* view, std::span<const Insn> trace, bool from_entry);
  State run();

 private:
  // The compare that set the flags last, when it compares a register with a constant.
  struct Compare {
    int32_t at = -1;
    int reg = NO_REG;
    uint32_t id = 0;  // the value compared
    uint64_t k = 0;
    bool reversed = false;  // `cmp K, index`
    std::vector<PathClaim> claims;
    Value compared;  // the value compared, with what it was shifted from
  };
  // The writes of an IT block's conditional instructions, undone until a conditional exit
  // on the same flags tells whether they ran.
  struct Guarded {
    int32_t at;
    unsigned cc;
    int reg;
    Value before, after;
    uint32_t id_before;
  };
  struct PendingGuard {
    int32_t at = -1;
    unsigned cc = 0;
    RegisterSet regs;
    std::array<Value, 33> before;
    std::array<uint32_t, 33> ids;
    size_t writes = 0;
  };
  // What an instruction puts into the register it writes, and whether that is computed
  // from the registers `in` alone, and constants.
  struct Made {
    Value v;
    bool derived = false;
    std::array<int, 2> in{NO_REG, NO_REG};
  };
  const Insn& widened(const Insn& insn);
  void close_pending();
  int32_t settle_guarded(unsigned cc, bool holds);
  void drop_guarded();
  void step(const Insn& insn, size_t i);
  void conditional_exit(const Insn& insn, const Flow& f, size_t i);
  void call();
  void compare(const Insn& insn);
  void store(const Insn& insn, std::string_view m, size_t mem);
  void load_pair(const Insn& insn, size_t mem);
  void write(const Insn& insn, std::string_view m, std::optional<size_t> mem, int d);
  Made inserted(const Insn& insn, std::string_view m, int d);
  Made subtracted(const Insn& insn);
  Made added(const Insn& insn);
  void added_to_pc(const Insn& insn, Made& made);
  void added_registers(const Insn& insn, Value a, Made& made);
  Made loaded(const Insn& insn, uint8_t elem, bool sgn);
  void loaded_through_base(const Insn& insn, uint8_t elem, bool sgn, Made& made);
  int reg_of(const Insn& insn, size_t k) const {
    return insn.operands[k].kind == OpKind::REG ? canon(insn, insn.operands[k].reg) : NO_REG;
  }

  State st_;
  const CfgView* view_;
  const Image* image_;
  bool a64_;
  int sp_;
  Compare cmp_;
  std::vector<Guarded> guarded_;
  PendingGuard pending_;
  Insn widened_;
};

Evaluator::Evaluator(const CfgView* view, std::span<const Insn> trace, bool from_entry)
    : st_(trace),
      view_(view),
      image_(view ? &view->image() : nullptr),
      a64_(!trace.empty() && trace.front().arch == Architecture::AARCH64),
      sp_(a64_ ? 31 : 13) {
  st_.reg[sp_] = {Value::STACK, 0};
  if (from_entry) st_.reg[a64_ ? 30 : 14] = {Value::RETURN};
}

State Evaluator::run() {
  const std::span<const Insn> trace = st_.trace;
  for (size_t i = 0; i + 1 < trace.size(); ++i) step(widened(trace[i]), i);
  close_pending();
  if (!guarded_.empty()) drop_guarded();
  return std::move(st_);
}

// Thumb names the destination of an add once when it is also the first source (`add r1,
// pc`, `adds r3, #4`): read as the three operands it stands for.
const Insn& Evaluator::widened(const Insn& insn) {
  if (a64_ || insn.id != ARM_INS_ADD || insn.operands.size() != 2 || insn.operands[0].kind != OpKind::REG ||
      insn.operands[0].reg == ARM_REG_PC)
    return insn;
  widened_ = insn;
  Operand first = insn.operands[0];
  first.access = ACCESS_READ;
  widened_.operands.clear();
  widened_.operands.push_back(insn.operands[0]);
  widened_.operands.push_back(first);
  widened_.operands.push_back(insn.operands[1]);
  return widened_;
}

// Takes the last instruction's writes back when it was a conditional one of an IT block.
void Evaluator::close_pending() {
  if (pending_.at < 0) return;
  for (int r = 0; r < ZERO_REG; ++r) {
    if (!pending_.regs.test(static_cast<size_t>(r))) continue;
    guarded_.push_back({pending_.at, pending_.cc, r, pending_.before[r], st_.reg[r], pending_.ids[r]});
    st_.reg[r] = pending_.before[r];
    st_.id[r] = pending_.ids[r];
  }
  st_.writes.resize(pending_.writes);
  pending_.at = -1;
}

// What the guarded writes did, once an exit on condition `cc` showed whether `cc` held;
// the first guarded instruction that ran only where the exit left, or -1.
int32_t Evaluator::settle_guarded(unsigned cc, bool holds) {
  int32_t first = -1;
  for (const Guarded& g : guarded_) {
    const bool same = g.cc == cc, opposite = negate_cc(static_cast<arm_cc>(g.cc)) == cc;
    if (same && !holds) {
      if (first < 0) first = g.at;
      continue;  // it did not run
    }
    const int32_t at = st_.at;
    st_.at = g.at;
    if ((same && holds) || (opposite && !holds)) st_.set(g.reg, g.after);
    else st_.set(g.reg, {});  // ran or not, nothing says
    st_.at = at;
  }
  guarded_.clear();
  return first;
}

// Guarded writes that no exit settles may have run or not.
void Evaluator::drop_guarded() {
  for (const Guarded& g : guarded_) st_.set(g.reg, {});
  guarded_.clear();
}

void Evaluator::step(const Insn& insn, size_t i) {
  close_pending();
  st_.at = static_cast<int32_t>(i);
  if (view_ && view_->loop() && insn.address == view_->loop()->entry) enter_loop(st_, *view_->loop());
  const Flow f = classify(insn, false);
  const auto& ops = insn.operands;
  std::string_view m = insn.mnemonic;
  if (m.ends_with(".w")) m.remove_suffix(2);
  const bool conditional = insn.has_cc && (a64_ ? insn.cc != ARM64_CC_AL && insn.cc != ARM64_CC_NV && insn.cc != ARM64_CC_INVALID
                                                : insn.cc != ARM_CC_AL && insn.cc != ARM_CC_INVALID);
  const bool exit = conditional && f.conditional &&
                    (f.kind == FlowKind::JUMP || f.kind == FlowKind::RET || f.kind == FlowKind::INDIRECT_JUMP);
  if (exit) return conditional_exit(insn, f, i);
  if (!a64_ && conditional && f.kind == FlowKind::NONE) {
    // A conditional instruction of an IT block: its writes are taken back once it has
    // been evaluated, and settled by the exit that shows whether it ran.
    pending_.at = st_.at;
    pending_.cc = insn.cc;
    pending_.regs = written_registers(insn);
    pending_.regs.reset(FLAGS_REG);
    pending_.before = st_.reg;
    pending_.ids = st_.id;
    pending_.writes = st_.writes.size();
  } else if (!guarded_.empty()) {
    drop_guarded();
  }
  if (f.kind == FlowKind::CALL || f.kind == FlowKind::INDIRECT_CALL) return call();
  if (m == "cmp" && ops.size() == 2 && ops[0].kind == OpKind::REG) return compare(insn);
  if (sets_flags(insn)) {
    cmp_.at = -1;
    if (!guarded_.empty() && pending_.at < 0) drop_guarded();
  }
  if (!a64_ && (m == "push" || m == "pop" || m == "vpush" || m == "vpop"))
    return push_or_pop(st_, insn, sp_, m == "push" || m == "vpush");
  const std::optional<size_t> mem = mem_operand(insn);
  if (m.starts_with("st") && mem) return store(insn, m, *mem);
  if (m == "ldp" && mem) return load_pair(insn, *mem);
  const int d = written_reg(insn);
  if (d == NO_REG) {
    if (mem) write_back(st_, insn, *mem);
    return;
  }
  write(insn, m, mem, d);
}

// The path goes on past a conditional exit: a jump went to its target or not; a return or
// a computed jump under a condition did not run. The edge taken bounds what the compare
// before it compared.
void Evaluator::conditional_exit(const Insn& insn, const Flow& f, size_t i) {
  const bool taken = f.kind == FlowKind::JUMP && st_.trace[i + 1].address == f.target && f.target != insn.end();
  const int32_t guarded_from = a64_ ? -1 : settle_guarded(insn.cc, taken);
  if (cmp_.at < 0) return;
  const std::optional<uint64_t> count = count_after(insn, taken, cmp_.reversed, cmp_.k);
  if (!count) return;
  State::Bound b{cmp_.id, *count, cmp_.reg, cmp_.at, st_.at, cmp_.claims};
  b.guarded_from = guarded_from;
  // The flags the branch reads are the compare's, on every path between them.
  b.claims.push_back(st_.unchanged(RegisterSet().set(FLAGS_REG), cmp_.at, st_.at));
  // The compared value shifted another one right: that one is bounded too, as long as
  // it keeps its value from the shift to the compare.
  const Value& c = cmp_.compared;
  if (c.shifted_at >= 0 && c.shifted_reg >= 0 && *count <= (uint64_t{1} << 32) && c.shifted_by < 32) {
    State::Bound w = b;
    w.id = c.shifted_id;
    w.count = *count << c.shifted_by;
    w.compared = c.shifted_reg;
    st_.chain(cmp_.reg, cmp_.at, &w.claims);
    w.claims.push_back(st_.unchanged(State::regs(c.shifted_reg), c.shifted_at, cmp_.at));
    st_.bounds.push_back(std::move(w));
  }
  st_.bounds.push_back(std::move(b));
}

// The callee may change every caller-saved register and the flags; the caller's stack
// slots stay.
void Evaluator::call() {
  int last = a64_ ? 18 : 3;
  for (int r = 0; r <= last; ++r) st_.set(r, {});
  st_.set(a64_ ? 30 : 14, {});
  if (!a64_) st_.set(12, {});
  cmp_.at = -1;
}

// A compare of a register with an immediate, or with a register that holds a constant on
// either side.
void Evaluator::compare(const Insn& insn) {
  const auto& ops = insn.operands;
  cmp_ = {};
  if (!guarded_.empty()) drop_guarded();
  int reg = canon(insn, ops[0].reg);
  if (ops[1].kind == OpKind::IMM) {
    cmp_.k = insn.uimm(1) << ops[1].shift_value;
  } else if (ops[1].kind == OpKind::REG && ops[1].shift_value == 0 && ops[1].ext == 0) {
    int other = canon(insn, ops[1].reg);
    if (!holds_constant(st_, other)) {
      std::swap(reg, other);
      cmp_.reversed = true;
    }
    if (!holds_constant(st_, other)) return;
    cmp_.k = st_.get(other).c;
    if (reg_bytes(insn, ops[0].reg) == 4) cmp_.k &= 0xffffffff;
    if (other != ZERO_REG) st_.chain(other, st_.at, &cmp_.claims);
  } else {
    return;
  }
  if (reg < 0 || reg >= ZERO_REG) return;
  cmp_.at = st_.at;
  cmp_.reg = reg;
  cmp_.id = st_.id[static_cast<size_t>(reg)];
  cmp_.compared = st_.get(reg);
}

// A store: into a stack slot when its address is one, each register in turn.
void Evaluator::store(const Insn& insn, std::string_view m, size_t mem) {
  const auto& ops = insn.operands;
  if (auto at = stack_address(st_, insn, mem)) {
    uint8_t size = m.starts_with("strb") || m.starts_with("sturb") ? 1
                   : m.starts_with("strh") || m.starts_with("sturh") ? 2
                                                                     : 0;
    int64_t offset = *at;
    for (size_t k = 0; k < mem; ++k) {
      if (ops[k].kind != OpKind::REG) continue;
      uint8_t n = size ? size : reg_bytes(insn, ops[k].reg);
      Value v = st_.get(canon(insn, ops[k].reg));
      // Only whole registers keep their value in a slot.
      st_.store(offset, n, n == reg_bytes(insn, ops[k].reg) ? v : Value{});
      offset += n;
    }
  }
  write_back(st_, insn, mem);
}

void Evaluator::load_pair(const Insn& insn, size_t mem) {
  const auto& ops = insn.operands;
  auto at = stack_address(st_, insn, mem);
  int64_t offset = at.value_or(0);
  for (size_t k = 0; k < mem; ++k) {
    if (ops[k].kind != OpKind::REG) continue;
    uint8_t n = reg_bytes(insn, ops[k].reg);
    st_.set(canon(insn, ops[k].reg), at ? st_.load(offset, n) : Value{});
    offset += n;
  }
  write_back(st_, insn, mem);
}

// An instruction that writes register `d`: what it puts there, by the kind of instruction.
void Evaluator::write(const Insn& insn, std::string_view m, std::optional<size_t> mem, int d) {
  const auto& ops = insn.operands;
  Made made;
  if ((m == "adrp" || m == "adr") && ops.size() == 2 && ops[1].kind == OpKind::IMM) {
    made.v = {Value::CONST, insn.uimm(1)};
    if (!a64_ && m == "adr") made.v.c = align4(insn.address + 4) + static_cast<uint64_t>(ops[1].value);
    made.derived = true;
  } else if ((m == "mov" || m == "movs" || m == "movz" || m == "movw") && ops.size() == 2) {
    if (ops[1].kind == OpKind::IMM) {
      made.v = {Value::CONST, insn.uimm(1) << ops[1].shift_value};
      if (!a64_) made.v.c &= 0xffffffff;
      made.derived = true;
    } else if (ops[1].kind == OpKind::REG && ops[1].shift_value == 0) {
      st_.copy(d, canon(insn, ops[1].reg));
      return;
    }
  } else if ((m == "movk" || m == "movt") && ops.size() == 2 && ops[1].kind == OpKind::IMM) {
    made = inserted(insn, m, d);
  } else if ((m == "sub" || m == "subs" || m == "subw") && ops.size() >= 2) {
    made = subtracted(insn);
  } else if ((m == "add" || m == "adds" || m == "addw") && ops.size() == 3) {
    made = added(insn);
  } else if (auto [elem, sgn] = load_kind(insn); elem && mem && *mem == 1) {
    made = loaded(insn, elem, sgn);
  } else if (auto limited = narrowed(st_, insn, m)) {
    made.v = *limited;
  }
  st_.set(d, made.v);
  if (made.derived && d >= 0 && d < ZERO_REG) {
    State::Write& w = st_.writes.back();
    w.derived = true;
    w.inputs = {static_cast<int8_t>(made.in[0]), static_cast<int8_t>(made.in[1])};
  }
  if (mem) write_back(st_, insn, *mem);
}

// `movk`/`movt`: a half of a constant replaced.
Evaluator::Made Evaluator::inserted(const Insn& insn, std::string_view m, int d) {
  const auto& ops = insn.operands;
  Made made;
  Value old = st_.get(d);
  if (old.kind == Value::CONST) {
    unsigned sh = m == "movt" ? 16 : ops[1].shift_value;
    uint64_t mask = uint64_t{0xffff} << sh;
    made.v = {Value::CONST, (old.c & ~mask) | ((insn.uimm(1) & 0xffff) << sh)};
    made.v.writable = old.writable;
    made.derived = true;
    made.in = {d, NO_REG};
  }
  return made;
}

Evaluator::Made Evaluator::subtracted(const Insn& insn) {
  const auto& ops = insn.operands;
  Made made;
  // The stack pointer lowered by a constant (Thumb `sub sp, #N` names it once); pc
  // less an immediate counts from its word-aligned value (`adr.w` back, `subw rd, pc`).
  const size_t from = ops.size() == 2 ? 0 : 1;
  Value a = ops[from].kind == OpKind::REG && ops[from].reg == ARM_REG_PC && !a64_
                ? Value{Value::CONST, align4(insn.address + 4)}
                : st_.get(canon(insn, ops[from].reg));
  const Operand& by = ops.back();
  Value k = by.kind == OpKind::IMM ? Value{Value::CONST, insn.uimm(ops.size() - 1) << by.shift_value}
            : by.kind == OpKind::REG && ops.size() == 3 ? st_.get(canon(insn, by.reg))
                                                         : Value{};
  made.in = {ops[from].kind == OpKind::REG && ops[from].reg == ARM_REG_PC ? NO_REG : reg_of(insn, from),
             by.kind == OpKind::REG ? canon(insn, by.reg) : NO_REG};
  if ((a.kind == Value::STACK || a.kind == Value::CONST) && k.kind == Value::CONST && ops[0].kind == OpKind::REG &&
      (ops.size() == 3 || by.kind == OpKind::IMM)) {
    made.v = {a.kind, a.c - k.c};
    made.v.writable = a.writable || k.writable;
    if (made.v.kind == Value::CONST && reg_bytes(insn, ops[0].reg) == 4) made.v.c &= 0xffffffff;
    made.derived = a.kind == Value::CONST;
  } else if (a.kind == Value::CONST && k.kind == Value::ENTRY && ops.size() == 3) {
    // A table of offsets back from its base (`sub x3, x5, w3, uxtw`).
    made.v = k;
    made.v.kind = Value::SUM;
    made.v.c = a.c;
    made.v.negated = true;
    made.v.writable = a.writable || k.writable;
    made.v.shift = by.shift_value;
    read_as(made.v, by.ext);
    made.derived = true;
  }
  return made;
}

Evaluator::Made Evaluator::added(const Insn& insn) {
  const auto& ops = insn.operands;
  Made made;
  Value a = ops[1].kind == OpKind::REG ? st_.get(canon(insn, ops[1].reg)) : Value{};
  const bool from_pc = ops[1].kind == OpKind::REG && ops[1].reg == ARM_REG_PC && !a64_;
  // An immediate added to pc counts from its word-aligned value (`adr.w`, read as
  // `addw r1, pc, #12`); a register added to it, from pc itself.
  if (from_pc) a = {Value::CONST, ops[2].kind == OpKind::IMM ? align4(insn.address + 4) : insn.address + 4};
  made.in = {from_pc ? NO_REG : reg_of(insn, 1), reg_of(insn, 2)};
  if (ops[2].kind == OpKind::IMM && (a.kind == Value::CONST || a.kind == Value::STACK)) {
    made.v = {a.kind, a.c + (insn.uimm(2) << ops[2].shift_value)};
    if (!a64_ && made.v.kind == Value::CONST) made.v.c &= 0xffffffff;
    made.v.writable = a.writable;
    made.derived = a.kind == Value::CONST;
  } else if (!a64_ && ops[2].kind == OpKind::REG && ops[2].reg == ARM_REG_PC && ops[1].kind == OpKind::REG) {
    added_to_pc(insn, made);
  } else if (ops[2].kind == OpKind::REG) {
    added_registers(insn, a, made);
  }
  return made;
}

// Thumb-1 `add rI, pc` (clang's tables): an index of limited range added to pc, the add's
// own address plus 4; the table lies past it.
void Evaluator::added_to_pc(const Insn& insn, Made& made) {
  const int idx = canon(insn, insn.operands[1].reg);
  const Value x = st_.get(idx);
  Value index;
  int32_t proof = -1;
  if (auto b = st_.bounded(idx, st_.at)) {
    std::tie(index.count, proof) = *b;
  } else if (x.kind == Value::UNKNOWN && x.count) {
    index = x;
    proof = st_.carry(idx, st_.at);
  }
  if (proof >= 0) {
    made.v = {Value::ADDRESS, 0, insn.address + 4};
    made.v.stride_shift = index.stride_shift;
    made.v.count = index.count;
    made.v.proof = proof;
    made.derived = true;
    made.in = {NO_REG, NO_REG};
  }
}

// A register added to `a`: a table's base and an entry read from it, a base and an index
// of limited range, two constants, or the stack pointer moved by a constant.
void Evaluator::added_registers(const Insn& insn, Value a, Made& made) {
  const auto& ops = insn.operands;
  Value b = st_.get(canon(insn, ops[2].reg));
  if (a.kind == Value::ENTRY && b.kind == Value::CONST) std::swap(a, b);
  if (a.kind == Value::CONST && b.kind == Value::ENTRY) {
    made.v = b;
    made.v.kind = Value::SUM;
    made.v.c = a.c;
    made.v.writable = a.writable || b.writable;
    made.v.shift = static_cast<uint8_t>(b.shift + ops[2].shift_value);
    read_as(made.v, ops[2].ext);
    made.derived = true;
  } else if (a.kind == Value::CONST && b.kind == Value::UNKNOWN && b.count && b.stride_shift == 0 &&
             extends_unchanged(ops[2].ext, *b.count)) {
    // Where an entry of a table lies: its base and an index of limited range.
    const int32_t proof = st_.carry(canon(insn, ops[2].reg), st_.at);
    if (proof >= 0) {
      made.v = {Value::ADDRESS, 0, a.c};
      made.v.stride_shift = ops[2].shift_value;
      made.v.count = b.count;
      made.v.proof = proof;
      made.v.writable = a.writable;
      made.derived = true;
      made.in = {reg_of(insn, 1), NO_REG};  // the index's range is the proof's
    }
  } else if (a.kind == Value::CONST && b.kind == Value::UNKNOWN && b.count && ops[2].shift_value == 0 &&
             ops[2].ext == 0) {
    const int32_t proof = st_.carry(canon(insn, ops[2].reg), st_.at);
    if (proof >= 0) {
      made.v = {Value::ADDRESS, 0, a.c};
      made.v.stride_shift = b.stride_shift;
      made.v.count = b.count;
      made.v.proof = proof;
      made.v.writable = a.writable;
      made.derived = true;
      made.in = {reg_of(insn, 1), NO_REG};
    }
  } else if (a.kind == Value::CONST && b.kind == Value::CONST) {
    made.v = {Value::CONST, a.c + b.c};
    made.v.writable = a.writable || b.writable;
    made.derived = true;
  } else if (a.kind == Value::STACK && b.kind == Value::CONST && ops[2].shift_value == 0 && ops[2].ext == 0) {
    // (an Arm register holds a 32-bit offset: `ldr r4, =-1032; add sp, r4`)
    made.v = {Value::STACK, a.c + (a64_ ? b.c : sign_extend(b.c, 4))};
    made.v.writable = b.writable;
  }
}

// A load of `elem` bytes (sign-extended when `sgn`): a literal-pool word, a stack slot, or
// what a register addresses.
Evaluator::Made Evaluator::loaded(const Insn& insn, uint8_t elem, bool sgn) {
  const auto& ops = insn.operands;
  Made made;
  const Operand& op = ops[1];
  if (!a64_ && op.base == ARM_REG_PC && op.index == 0) {
    const uint64_t at_addr = align4(insn.address + 4) + static_cast<uint64_t>(op.value);
    if (auto w = image_ ? read_uint(*image_, at_addr, elem) : std::nullopt) {
      made.v = {Value::CONST, *w};
      made.v.writable = image_->is_writable(at_addr);
      made.derived = !made.v.writable;
    }
  } else if (auto at = stack_address(st_, insn, 1)) {
    Value slot = st_.load(*at, elem);
    // A slot read whole gives back what was stored.
    if (!sgn && elem == reg_bytes(insn, ops[0].reg)) made.v = slot;
  } else {
    loaded_through_base(insn, elem, sgn, made);
  }
  // A byte or halfword read from memory nothing here knows is a number of its width.
  if (made.v.kind == Value::UNKNOWN && !sgn && elem <= 2) {
    made.v.count = uint64_t{1} << (8 * elem);
    made.v.proof = st_.inherent();
  }
  return made;
}

// A load through a base register: a constant address, an entry of a table the index
// register picks, or an entry where an add put the table's base and its index together.
void Evaluator::loaded_through_base(const Insn& insn, uint8_t elem, bool sgn, Made& made) {
  const Operand& op = insn.operands[1];
  Value base = st_.get(canon(insn, op.base));
  if (base.kind == Value::CONST && op.index == 0 && !post_indexed(insn, 1) && image_) {
    const uint64_t at_addr = base.c + static_cast<uint64_t>(op.value);
    // A slot the loader fills holds in the file what it overwrites.
    if (!image_->is_loader_slot(at_addr)) {
      if (auto w = read_uint(*image_, at_addr, elem)) {
        made.v = {Value::CONST, sgn ? sign_extend(*w, elem) : *w};
        made.v.writable = base.writable || image_->is_writable(at_addr);
        made.derived = !made.v.writable;
        made.in = {canon(insn, op.base), NO_REG};
      }
    }
  } else if (base.kind == Value::CONST && op.index != 0 && op.value == 0 && !insn.writeback && image_) {
    int idx = canon(insn, op.index);
    made.v = {Value::ENTRY, 0, base.c, elem, sgn, op.shift_value, idx, 0, std::nullopt};
    made.v.writable = base.writable || image_->is_writable(base.c);
    made.derived = true;  // the index's range is the bound's, or the table's extent
    made.in = {canon(insn, op.base), NO_REG};
    // The load often overwrites its own index: keep the bound it had, or the range the
    // index was made with.
    if (auto b = st_.bounded(idx, st_.at)) {
      std::tie(made.v.count, made.v.proof) = *b;
    } else if (const Value x = st_.get(idx); x.kind == Value::UNKNOWN && x.count &&
                                            extends_unchanged(op.ext, *x.count)) {
      if (const int32_t proof = st_.carry(idx, st_.at); proof >= 0) {
        made.v.count = x.count;
        made.v.proof = proof;
        made.v.stride_shift = static_cast<uint8_t>(made.v.stride_shift + x.stride_shift);
      }
    }
  } else if (base.kind == Value::ADDRESS && op.index == 0 && !post_indexed(insn, 1)) {
    // An entry read where an add put the table's base and its index together.
    if (const int32_t proof = st_.carry(canon(insn, op.base), st_.at); proof >= 0) {
      made.v = {Value::ENTRY, 0, base.table + static_cast<uint64_t>(op.value), elem, sgn, base.stride_shift, NO_REG, 0,
                base.count};
      made.v.proof = proof;
      made.v.writable = base.writable || (image_ && image_->is_writable(base.table));
      made.derived = true;
      made.in = {canon(insn, op.base), NO_REG};
    }
  }
}

}  // namespace

State evaluate(const CfgView* view, std::span<const Insn> trace, bool from_entry) {
  return Evaluator(view, trace, from_entry).run();
}

}  // namespace detail

using namespace detail;

LoopEffects loop_effects(const std::vector<const Insn*>& loop, uint64_t entry) {
  LoopEffects out;
  out.entry = entry;
  auto reg = [](const Insn& insn, unsigned r) { return canon(insn, r); };
  bool moves_frame = false;  // the stack pointer or a store's base changes in the loop
  std::bitset<33> bases;
  for (const Insn* insn : loop) {
    const bool a64 = insn->arch == Architecture::AARCH64;
    const int sp = a64 ? 31 : 13;
    const auto& ops = insn->operands;
    std::string_view m = insn->mnemonic;
    auto kill = [&](int r) {
      if (r >= 0 && r < 33) out.registers.set(static_cast<size_t>(r));
    };
    const Flow f = classify(*insn, false);
    if (f.kind == FlowKind::CALL || f.kind == FlowKind::INDIRECT_CALL) {
      for (int r = 0; r <= (a64 ? 18 : 3); ++r) kill(r);
      kill(a64 ? 30 : 14);
      if (!a64) kill(12);
      continue;
    }
    const std::optional<size_t> mem = mem_operand(*insn);
    if (mem && insn->writeback) {
      kill(reg(*insn, ops[*mem].base));
      moves_frame = moves_frame || reg(*insn, ops[*mem].base) == sp;
    }
    if (m == "push" || m.starts_with("stm") || m == "pop" || m.starts_with("ldm") || m == "vpush" || m == "vpop") {
      // Register lists move the stack; what they store cannot be placed from here.
      out.any_slot = true;
      for (const auto& op : ops) {
        if (op.kind == OpKind::REG && m != "push" && !m.starts_with("stm")) kill(reg(*insn, op.reg));
      }
      kill(sp);
      continue;
    }
    if (m.starts_with("st") && mem) {
      const Operand& at = ops[*mem];
      if (at.index != 0 || post_indexed(*insn, *mem)) {
        out.any_slot = out.any_slot || reg(*insn, at.base) == sp;
        continue;
      }
      uint8_t total = 0;
      for (size_t k = 0; k < *mem; ++k) {
        if (ops[k].kind == OpKind::REG) total = static_cast<uint8_t>(total + std::max<uint8_t>(reg_bytes(*insn, ops[k].reg), 1));
      }
      out.stores.push_back({reg(*insn, at.base), at.value, total});
      if (int b = reg(*insn, at.base); b >= 0 && b < 33) bases.set(static_cast<size_t>(b));
      continue;
    }
    if (m == "ldp" && mem) {
      for (size_t k = 0; k < *mem; ++k) {
        if (ops[k].kind == OpKind::REG) kill(reg(*insn, ops[k].reg));
      }
      continue;
    }
    const int w = written_reg(*insn);
    kill(w);
    moves_frame = moves_frame || w == sp;
  }
  // A loop that moves the stack pointer, or the base of one of its stores, places none.
  if (moves_frame || (out.registers & bases).any()) out.any_slot = true;
  return out;
}

std::optional<uint64_t> edge_bound(const Insn& cmp, const Insn& branch, bool taken, int reg) {
  std::string_view m = cmp.mnemonic;
  if (m.ends_with(".w")) m.remove_suffix(2);
  const auto& ops = cmp.operands;
  if (m != "cmp" || ops.size() != 2 || ops[0].kind != OpKind::REG || ops[1].kind != OpKind::IMM ||
      canon(cmp, ops[0].reg) != reg || !branch.has_cc)
    return std::nullopt;
  return count_after(branch, taken, false, cmp.uimm(1) << ops[1].shift_value);
}

}  // namespace corvalent::cfg
