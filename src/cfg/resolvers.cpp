#include "cfg/resolvers.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include "symbols/utility_elf_symbols.h"

namespace corvalent {

bool CfgView::is_code(uint64_t addr) const {
  return cfg::covers(regions_, addr) && image_.exec_section_at(addr);
}

namespace cfg {

namespace {

constexpr int NO_REG = -1;
constexpr int ZERO_REG = 32;
constexpr uint64_t MAX_TABLE_ENTRIES = 1 << 16;

// Register number of a name: x/w/r registers by number, the AArch64 and Arm aliases, sp
// as 31 (AArch64) or 13 (Arm), the zero registers as ZERO_REG.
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

// The same, looked up in a table per architecture made once: the evaluator and the stack
// walk ask for every operand of every instruction they follow.
int canon(const Insn& insn, unsigned reg) {
  auto make = [](Architecture arch, unsigned n) {
    std::vector<int8_t> t(n);
    for (unsigned r = 0; r < n; ++r) t[r] = static_cast<int8_t>(canon_by_name(arch, r));
    return t;
  };
  if (insn.arch == Architecture::AARCH64) {
    static const std::vector<int8_t> a64 = make(Architecture::AARCH64, ARM64_REG_ENDING);
    return reg < a64.size() ? a64[reg] : canon_by_name(insn.arch, reg);
  }
  if (insn.arch == Architecture::ARM || insn.arch == Architecture::ARM_CORTEXM) {
    static const std::vector<int8_t> arm = make(Architecture::ARM_CORTEXM, ARM_REG_ENDING);
    return reg < arm.size() ? arm[reg] : canon_by_name(insn.arch, reg);
  }
  return canon_by_name(insn.arch, reg);
}

struct Value {
  // RETURN: the return address the function was called with (the link register at its entry).
  enum Kind { UNKNOWN, CONST, ENTRY, SUM, STACK, RETURN, ADDRESS } kind = UNKNOWN;
  uint64_t c = 0;       // CONST: the value; SUM: the base added to the entry; STACK: the offset
  uint64_t table = 0;   // ENTRY/SUM: table address
  uint8_t elem = 0;     // entry size in bytes
  bool is_signed = false;
  uint8_t stride_shift = 0;  // entry i lies at table + (i << stride_shift)
  int index = NO_REG;
  uint8_t shift = 0;    // SUM: target = c + (entry << shift)
  std::optional<uint64_t> count;  // ENTRY/SUM: the index's bound when the entry was read
  int32_t proof = -1;   // ENTRY/SUM: what the bound relies on (State::proofs)
  // Read from memory the program may write (or made from such a value): the file holds
  // only where it starts.
  bool writable = false;
  // SUM: the entry is subtracted from the base (target = c - (entry << shift)).
  bool negated = false;
  // A right shift of another value (`lsr r1, r0, #2`): a bound on this one bounds that one
  // too. The register shifted, the value's identity there, the shift and where it ran.
  int shifted_reg = NO_REG;
  uint32_t shifted_id = 0;
  uint8_t shifted_by = 0;
  int32_t shifted_at = -1;
};
// Besides: an UNKNOWN value with a `count` is a number below it, shifted left by
// `stride_shift` (a byte loaded, a masked or shifted value, a count of leading zeros); its
// `proof` says what keeps it so. An ADDRESS is `table` plus such a number shifted left by
// `stride_shift`: where an entry of a table lies.

// The evaluator's one path, instruction by instruction: which instructions wrote each
// register, and which of them copied another register. A value keeps its identity through
// copies, so that a bound put on one register holds for its copies too.
struct State {
  std::array<Value, 33> reg{};
  std::array<uint32_t, 33> id{};  // value identity; copies share it
  uint32_t next_id = 64;          // ids below are the values the path starts with
  int32_t at = -1;                // path index of the instruction being evaluated
  std::span<const Insn> trace;
  struct Write {
    int8_t reg;
    int8_t from;  // the register a copy read; NO_REG for any other write
    int32_t at;
    // The value was computed from these registers alone (and constants of the code or of
    // read-only memory): it is the same wherever they are.
    bool derived = false;
    std::array<int8_t, 2> inputs{NO_REG, NO_REG};
  };
  std::vector<Write> writes;  // in path order
  // A bound the path proved for a value: the compare of register `compared`, its branch,
  // and what the compare relies on (the flags the branch reads, a constant's register).
  struct Bound {
    uint32_t id;
    uint64_t count;
    int compared;
    int32_t cmp, branch;
    std::vector<PathClaim> claims;
    // The first of the instructions an IT block makes conditional on the branch's own
    // condition, just before it: they run only where the branch leaves, so the compared
    // register needs to hold only up to there.
    int32_t guarded_from = -1;
  };
  std::vector<Bound> bounds;
  std::vector<std::vector<PathClaim>> proofs;
  // Stack slots by offset from the stack pointer where the path starts.
  struct Slot {
    int64_t offset;
    uint8_t size;
    Value value;
  };
  std::vector<Slot> slots;

  explicit State(std::span<const Insn> path) : trace(path) {
    for (uint32_t r = 0; r < 33; ++r) id[r] = r;
  }
  Value get(int r) const {
    if (r == ZERO_REG) return Value{Value::CONST, 0};
    return r >= 0 && r < 33 ? reg[r] : Value{};
  }
  void set(int r, Value v) {
    if (r >= 0 && r < ZERO_REG) {
      reg[r] = v;
      id[r] = next_id++;
      writes.push_back({static_cast<int8_t>(r), NO_REG, at});
    }
  }
  // `d` takes the value of `s`, and with it whatever was proved of it.
  void copy(int d, int s) {
    if (d < 0 || d >= ZERO_REG) return;
    if (s < 0 || s >= ZERO_REG) return set(d, get(s));
    reg[d] = reg[s];
    id[d] = id[s];
    writes.push_back({static_cast<int8_t>(d), static_cast<int8_t>(s), at});
  }
  // The last write of `r` before path index `u`, if the path has one.
  const Write* last_write(int r, int32_t u) const {
    for (auto w = writes.rbegin(); w != writes.rend(); ++w) {
      if (w->reg == r && w->at < u) return &*w;
    }
    return nullptr;
  }
  const Bound* bound_of(int r) const {
    if (r < 0 || r >= ZERO_REG) return nullptr;
    for (auto b = bounds.rbegin(); b != bounds.rend(); ++b) {
      if (b->id == id[r]) return &*b;
    }
    return nullptr;
  }
  uint64_t address(int32_t k) const { return trace[static_cast<size_t>(k)].address; }
  // A claim that `registers` keep, before `use`, what they held after `anchor`.
  PathClaim unchanged(RegisterSet registers, int32_t anchor, int32_t use) const {
    PathClaim c;
    c.use = address(use);
    c.anchor = address(anchor);
    c.registers = registers;
    return c;
  }
  static RegisterSet regs(int a, int b = NO_REG) {
    RegisterSet out;
    if (a >= 0) out.set(static_cast<size_t>(a));
    if (b >= 0) out.set(static_cast<size_t>(b));
    return out;
  }
  // Follows the value in `r` before `u` back over the copies the path made after index
  // `limit`, with a claim for each: on every path the copy is met going back, with no
  // other write of its register between. False when the register was made after `limit`
  // otherwise. `r` and `u` end as the register and the point of the last copy's claim.
  bool back_over_copies(int& r, int32_t& u, int32_t limit, std::vector<PathClaim>& out) const {
    for (const Write* w = last_write(r, u); w && w->at > limit; w = last_write(r, u)) {
      if (w->from == NO_REG) return false;
      out.push_back(unchanged(regs(r), w->at, u));
      r = w->from;
      u = w->at;
    }
    return true;
  }
  // Whether registers `a` and `b` hold one value before path index `c` because one was
  // copied from the other (over further copies) with neither written since, as a claim.
  bool equal_before(int a, int b, int32_t c, std::vector<PathClaim>& out) const {
    if (a == b) return true;
    for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
      std::vector<PathClaim> links;
      int r = x;
      int32_t u = c;
      for (int steps = 0; steps < 8; ++steps) {
        const Write* w = last_write(r, u);
        if (!w || w->from == NO_REG) break;
        links.push_back(unchanged(regs(r), w->at, u));
        if (w->from == y) {
          const Write* wy = last_write(y, c);
          if (wy && wy->at >= w->at) break;
          links.push_back(unchanged(regs(y), w->at, c));
          out.insert(out.end(), links.begin(), links.end());
          return true;
        }
        r = w->from;
        u = w->at;
      }
    }
    return false;
  }
  // What makes `r` hold, before `use`, the value that its maker put there: each copy
  // since, then the maker, met on every path back with nothing else writing the register.
  // Returns the maker's path index, or -1 when the path starts with the value.
  int32_t chain(int r, int32_t use, std::vector<PathClaim>* out) const {
    for (;;) {
      const Write* w = last_write(r, use);
      if (!w) return -1;
      if (out) out->push_back(unchanged(regs(r), w->at, use));
      if (w->from == NO_REG) return w->at;
      r = w->from;
      use = w->at;
    }
  }
  // The bound of the value in `r` before path index `use`, with all it relies on kept as
  // a proof: the compare's claims; the register that carries the value from the compare
  // to the use, unchanged on every path from the compare to the branch and from the
  // branch's edge (met on every path back) to the use, over the copies the path made.
  std::optional<std::pair<uint64_t, int32_t>> bounded(int r, int32_t use) {
    const Bound* b = bound_of(r);
    if (!b) return std::nullopt;
    std::vector<PathClaim> proof = b->claims;
    int carrier = r;
    int32_t u = use;
    if (!back_over_copies(carrier, u, b->branch, proof)) return std::nullopt;
    PathClaim edge;
    edge.use = address(u);
    edge.anchor = address(b->branch + 1);
    edge.edge_from = address(b->branch);
    edge.registers = regs(carrier);
    edge.count = b->count;
    proof.push_back(edge);
    u = b->guarded_from >= 0 ? b->guarded_from : b->branch;
    if (!back_over_copies(carrier, u, b->cmp, proof)) return std::nullopt;
    proof.push_back(unchanged(regs(carrier), b->cmp, u));
    if (!equal_before(carrier, b->compared, b->cmp, proof)) return std::nullopt;
    const uint64_t count = b->count;
    proofs.push_back(std::move(proof));
    return std::pair{count, static_cast<int32_t>(proofs.size() - 1)};
  }
  // The proof that `r` holds before `use` the number of limited range the path made: what
  // that number's own bound relies on, and the register's chain back to its maker on every
  // path. -1 when the value has no such bound or the path starts with it.
  int32_t carry(int r, int32_t use) {
    const Value v = get(r);
    if (!v.count || v.proof < 0) return -1;
    std::vector<PathClaim> claims = proofs[static_cast<size_t>(v.proof)];
    if (chain(r, use, &claims) < 0) return -1;
    proofs.push_back(std::move(claims));
    return static_cast<int32_t>(proofs.size() - 1);
  }
  // Claims that `r` holds before `use`, on every path, the value this path gave it: its chain
  // back to the instruction that made it, and the same for each register that instruction
  // computed it from. False when a value on the way came from elsewhere (memory the
  // program writes, a stack slot, the path's start).
  bool provenance(int r, int32_t use, std::vector<PathClaim>& out, int depth = 0) const {
    if (r == ZERO_REG) return true;
    if (depth > 16) return false;
    for (;;) {
      const Write* w = last_write(r, use);
      if (!w) return false;
      out.push_back(unchanged(regs(r), w->at, use));
      if (w->from != NO_REG) {
        r = w->from;
        use = w->at;
        continue;
      }
      if (!w->derived) return false;
      for (int8_t in : w->inputs) {
        if (in != NO_REG && !provenance(in, w->at, out, depth + 1)) return false;
      }
      return true;
    }
  }
  // A new proof of nothing: a number whose maker alone bounds it.
  int32_t inherent() {
    proofs.emplace_back();
    return static_cast<int32_t>(proofs.size() - 1);
  }
  void forget(int64_t offset, uint64_t size) {
    std::erase_if(slots, [&](const Slot& s) {
      return s.offset < offset + static_cast<int64_t>(size) && offset < s.offset + s.size;
    });
  }
  void store(int64_t offset, uint8_t size, const Value& v) {
    forget(offset, size);
    if (v.kind != Value::UNKNOWN) slots.push_back({offset, size, v});
  }
  Value load(int64_t offset, uint8_t size) const {
    for (const Slot& s : slots) {
      if (s.offset == offset && s.size == size) return s.value;
    }
    return {};
  }
};

// A word as the loaded program holds it: relocated when a relocation fills it.
std::optional<uint64_t> read_uint(const Image& image, uint64_t addr, unsigned n) { return image.read_word(addr, n); }

uint64_t sign_extend(uint64_t v, unsigned bytes) {
  if (bytes >= 8) return v;
  unsigned bits = bytes * 8;
  uint64_t m = uint64_t{1} << (bits - 1);
  v &= (uint64_t{1} << bits) - 1;
  return (v ^ m) - m;
}

bool is_store_or_compare(const Insn& insn) {
  std::string_view m = insn.mnemonic;
  return m.starts_with("st") || m.starts_with("cmp") || m.starts_with("cmn") || m.starts_with("tst") ||
         m.starts_with("teq") || m.starts_with("push") || m.starts_with("b") || m.starts_with("cb") ||
         m.starts_with("tb") || m.starts_with("it") || m.starts_with("nop");
}

// The register an instruction writes as its first operand, or NO_REG.
int written_reg(const Insn& insn) {
  if (insn.operands.empty() || insn.operands[0].kind != OpKind::REG) return NO_REG;
  const Operand& op = insn.operands[0];
  if ((op.access & ACCESS_WRITE) || (op.access == 0 && !is_store_or_compare(insn))) {
    return canon(insn, op.reg);
  }
  return NO_REG;
}

uint64_t align4(uint64_t a) { return a & ~uint64_t{3}; }

// The bytes a register holds, from its name (x/d 8, w/s/r 4, q 16, h 2, b 1).
uint8_t reg_bytes(const Insn& insn, unsigned reg) {
  std::string_view n = insn.reg_name(reg);
  if (n.empty()) return 0;
  if (insn.arch != Architecture::AARCH64) return n[0] == 'd' ? 8 : n[0] == 'q' ? 16 : 4;
  if (n == "sp" || n[0] == 'x' || n[0] == 'd') return 8;
  if (n[0] == 'w' || n[0] == 's') return 4;
  if (n[0] == 'q') return 16;
  if (n[0] == 'h') return 2;
  return n[0] == 'b' ? 1 : 8;
}

// Element size and signedness of a load mnemonic; 0 when it is no plain load.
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

// The index of the memory operand, if the instruction has one.
std::optional<size_t> mem_operand(const Insn& insn) {
  for (size_t i = 0; i < insn.operands.size(); ++i) {
    if (insn.operands[i].kind == OpKind::MEM) return i;
  }
  return std::nullopt;
}

// A post-indexed access names its increment after the memory operand, and reads or writes
// at the base itself.
bool post_indexed(const Insn& insn, size_t mem) {
  return insn.writeback && mem + 1 < insn.operands.size() && insn.operands[mem + 1].kind == OpKind::IMM;
}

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

// The condition flags written by anything but a compare the evaluator follows: what
// leaves a branch after it reading something else.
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

// The entries that a compare of an index with `k` (`cmp index, k`, or `cmp k, index` when
// `reversed`) leaves it with on the edge of `branch`, taken or not.
std::optional<uint64_t> count_after(const Insn& branch, bool taken, bool reversed, uint64_t k) {
  Cond c = unsigned_cond(branch);
  if (!taken) c = negate(c);
  if (reversed) c = swap_operands(c);
  if (c == Cond::LS) return k + 1;
  if (c == Cond::LO) return k;
  return std::nullopt;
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

// Follows the data flow of `trace` up to (not including) its last instruction. With
// `from_entry`, the trace starts at its function's entry, where the link register holds the
// return address. Without a view nothing is read from memory (but stack slots) and no loop
// is known.
State evaluate(const CfgView* view, std::span<const Insn> trace, bool from_entry = false) {
  State st(trace);
  const Image* image = view ? &view->image() : nullptr;
  bool a64 = !trace.empty() && trace.front().arch == Architecture::AARCH64;
  const int sp = a64 ? 31 : 13;
  st.reg[sp] = {Value::STACK, 0};
  if (from_entry) st.reg[a64 ? 30 : 14] = {Value::RETURN};
  // The compare that set the flags last, when it compares a register with a constant.
  struct Compare {
    int32_t at = -1;
    int reg = NO_REG;
    uint32_t id = 0;  // the value compared
    uint64_t k = 0;
    bool reversed = false;  // `cmp K, index`
    std::vector<PathClaim> claims;
    Value compared;  // the value compared, with what it was shifted from
  } cmp;
  // The writes of an IT block's conditional instructions, undone until a conditional exit
  // on the same flags tells whether they ran.
  struct Guarded {
    int32_t at;
    unsigned cc;
    int reg;
    Value before, after;
    uint32_t id_before;
  };
  std::vector<Guarded> guarded;
  struct PendingGuard {
    int32_t at = -1;
    unsigned cc = 0;
    RegisterSet regs;
    std::array<Value, 33> before;
    std::array<uint32_t, 33> ids;
    size_t writes = 0;
  } pending;
  // Takes the last instruction's writes back when it was a conditional one of an IT block.
  auto close_pending = [&] {
    if (pending.at < 0) return;
    for (int r = 0; r < ZERO_REG; ++r) {
      if (!pending.regs.test(static_cast<size_t>(r))) continue;
      guarded.push_back({pending.at, pending.cc, r, pending.before[r], st.reg[r], pending.ids[r]});
      st.reg[r] = pending.before[r];
      st.id[r] = pending.ids[r];
    }
    st.writes.resize(pending.writes);
    pending.at = -1;
  };
  // What the guarded writes did, once an exit on condition `cc` showed whether `cc` held;
  // the first guarded instruction that ran only where the exit left, or -1.
  auto settle_guarded = [&](unsigned cc, bool holds) {
    int32_t first = -1;
    for (const Guarded& g : guarded) {
      const bool same = g.cc == cc, opposite = negate_cc(static_cast<arm_cc>(g.cc)) == cc;
      if (same && !holds) {
        if (first < 0) first = g.at;
        continue;  // it did not run
      }
      const int32_t at = st.at;
      st.at = g.at;
      if ((same && holds) || (opposite && !holds)) st.set(g.reg, g.after);
      else st.set(g.reg, {});  // ran or not, nothing says
      st.at = at;
    }
    guarded.clear();
    return first;
  };
  // Guarded writes that no exit settles may have run or not.
  auto drop_guarded = [&] {
    for (const Guarded& g : guarded) st.set(g.reg, {});
    guarded.clear();
  };
  Insn widened;
  for (size_t i = 0; i + 1 < trace.size(); ++i) {
    // Thumb names the destination of an add once when it is also the first source (`add
    // r1, pc`, `adds r3, #4`): read as the three operands it stands for.
    const Insn* at = &trace[i];
    if (!a64 && (at->id == ARM_INS_ADD) && at->operands.size() == 2 && at->operands[0].kind == OpKind::REG &&
        at->operands[0].reg != ARM_REG_PC) {
      widened = *at;
      Operand first = at->operands[0];
      first.access = ACCESS_READ;
      widened.operands.clear();
      widened.operands.push_back(at->operands[0]);
      widened.operands.push_back(first);
      widened.operands.push_back(at->operands[1]);
      at = &widened;
    }
    const Insn& insn = *at;
    close_pending();
    st.at = static_cast<int32_t>(i);
    if (view && view->loop() && insn.address == view->loop()->entry) enter_loop(st, *view->loop());
    const Flow f = classify(insn, false);
    const auto& ops = insn.operands;
    std::string_view m = insn.mnemonic;
    if (m.ends_with(".w")) m.remove_suffix(2);
    const bool conditional = insn.has_cc && (a64 ? insn.cc != ARM64_CC_AL && insn.cc != ARM64_CC_NV && insn.cc != ARM64_CC_INVALID
                                                 : insn.cc != ARM_CC_AL && insn.cc != ARM_CC_INVALID);
    const bool exit = conditional && f.conditional &&
                      (f.kind == FlowKind::JUMP || f.kind == FlowKind::RET || f.kind == FlowKind::INDIRECT_JUMP);
    if (exit) {
      // The path goes on past the exit: a jump went to its target or not; a return or a
      // computed jump under a condition did not run.
      const bool taken = f.kind == FlowKind::JUMP && trace[i + 1].address == f.target && f.target != insn.end();
      const int32_t guarded_from = a64 ? -1 : settle_guarded(insn.cc, taken);
      if (cmp.at < 0) continue;
      const std::optional<uint64_t> count = count_after(insn, taken, cmp.reversed, cmp.k);
      if (!count) continue;
      State::Bound b{cmp.id, *count, cmp.reg, cmp.at, st.at, cmp.claims};
      b.guarded_from = guarded_from;
      // The flags the branch reads are the compare's, on every path between them.
      b.claims.push_back(st.unchanged(RegisterSet().set(FLAGS_REG), cmp.at, st.at));
      // The compared value shifted another one right: that one is bounded too, as long as
      // it keeps its value from the shift to the compare.
      const Value& c = cmp.compared;
      if (c.shifted_at >= 0 && c.shifted_reg >= 0 && *count <= (uint64_t{1} << 32) && c.shifted_by < 32) {
        State::Bound w = b;
        w.id = c.shifted_id;
        w.count = *count << c.shifted_by;
        w.compared = c.shifted_reg;
        st.chain(cmp.reg, cmp.at, &w.claims);
        w.claims.push_back(st.unchanged(State::regs(c.shifted_reg), c.shifted_at, cmp.at));
        st.bounds.push_back(std::move(w));
      }
      st.bounds.push_back(std::move(b));
      continue;
    }
    if (!a64 && conditional && f.kind == FlowKind::NONE) {
      // A conditional instruction of an IT block: its writes are taken back once it has
      // been evaluated, and settled by the exit that shows whether it ran.
      pending.at = st.at;
      pending.cc = insn.cc;
      pending.regs = written_registers(insn);
      pending.regs.reset(FLAGS_REG);
      pending.before = st.reg;
      pending.ids = st.id;
      pending.writes = st.writes.size();
    } else if (!guarded.empty()) {
      drop_guarded();
    }
    if (f.kind == FlowKind::CALL || f.kind == FlowKind::INDIRECT_CALL) {
      // The callee may change every caller-saved register and the flags; the caller's
      // stack slots stay.
      int last = a64 ? 18 : 3;
      for (int r = 0; r <= last; ++r) st.set(r, {});
      st.set(a64 ? 30 : 14, {});
      if (!a64) st.set(12, {});
      cmp.at = -1;
      continue;
    }
    if (m == "cmp" && ops.size() == 2 && ops[0].kind == OpKind::REG) {
      cmp = {};
      if (!guarded.empty()) drop_guarded();
      int reg = canon(insn, ops[0].reg);
      if (ops[1].kind == OpKind::IMM) {
        cmp.k = insn.uimm(1) << ops[1].shift_value;
      } else if (ops[1].kind == OpKind::REG && ops[1].shift_value == 0 && ops[1].ext == 0) {
        // A register that holds a constant, on either side.
        int other = canon(insn, ops[1].reg);
        if (!holds_constant(st, other)) {
          std::swap(reg, other);
          cmp.reversed = true;
        }
        if (!holds_constant(st, other)) continue;
        cmp.k = st.get(other).c;
        if (reg_bytes(insn, ops[0].reg) == 4) cmp.k &= 0xffffffff;
        if (other != ZERO_REG) st.chain(other, st.at, &cmp.claims);
      } else {
        continue;
      }
      if (reg < 0 || reg >= ZERO_REG) continue;
      cmp.at = st.at;
      cmp.reg = reg;
      cmp.id = st.id[static_cast<size_t>(reg)];
      cmp.compared = st.get(reg);
      continue;
    }
    if (sets_flags(insn)) {
      cmp.at = -1;
      if (!guarded.empty() && pending.at < 0) drop_guarded();
    }
    if (!a64 && (m == "push" || m == "pop" || m == "vpush" || m == "vpop")) {
      push_or_pop(st, insn, sp, m == "push" || m == "vpush");
      continue;
    }
    const std::optional<size_t> mem = mem_operand(insn);
    if (m.starts_with("st") && mem) {
      // A store: into a stack slot when its address is one, each register in turn.
      if (auto at = stack_address(st, insn, *mem)) {
        uint8_t size = m.starts_with("strb") || m.starts_with("sturb") ? 1
                       : m.starts_with("strh") || m.starts_with("sturh") ? 2
                                                                         : 0;
        int64_t offset = *at;
        for (size_t k = 0; k < *mem; ++k) {
          if (ops[k].kind != OpKind::REG) continue;
          uint8_t n = size ? size : reg_bytes(insn, ops[k].reg);
          Value v = st.get(canon(insn, ops[k].reg));
          // Only whole registers keep their value in a slot.
          st.store(offset, n, n == reg_bytes(insn, ops[k].reg) ? v : Value{});
          offset += n;
        }
      }
      write_back(st, insn, *mem);
      continue;
    }
    if (m == "ldp" && mem) {
      auto at = stack_address(st, insn, *mem);
      int64_t offset = at.value_or(0);
      for (size_t k = 0; k < *mem; ++k) {
        if (ops[k].kind != OpKind::REG) continue;
        uint8_t n = reg_bytes(insn, ops[k].reg);
        st.set(canon(insn, ops[k].reg), at ? st.load(offset, n) : Value{});
        offset += n;
      }
      write_back(st, insn, *mem);
      continue;
    }
    int d = written_reg(insn);
    if (d == NO_REG) {
      if (mem) write_back(st, insn, *mem);
      continue;
    }
    Value v;
    // Whether the value is computed from the registers `in` alone, and constants.
    bool derived = false;
    std::array<int, 2> in{NO_REG, NO_REG};
    auto reg_of = [&](size_t k) { return ops[k].kind == OpKind::REG ? canon(insn, ops[k].reg) : NO_REG; };
    if ((m == "adrp" || m == "adr") && ops.size() == 2 && ops[1].kind == OpKind::IMM) {
      v = {Value::CONST, insn.uimm(1)};
      if (!a64 && m == "adr") v.c = align4(insn.address + 4) + static_cast<uint64_t>(ops[1].value);
      derived = true;
    } else if ((m == "mov" || m == "movs" || m == "movz" || m == "movw") && ops.size() == 2) {
      if (ops[1].kind == OpKind::IMM) {
        v = {Value::CONST, insn.uimm(1) << ops[1].shift_value};
        if (!a64) v.c &= 0xffffffff;
        derived = true;
      } else if (ops[1].kind == OpKind::REG && ops[1].shift_value == 0) {
        st.copy(d, canon(insn, ops[1].reg));
        continue;
      }
    } else if ((m == "movk" || m == "movt") && ops.size() == 2 && ops[1].kind == OpKind::IMM) {
      Value old = st.get(d);
      if (old.kind == Value::CONST) {
        unsigned sh = m == "movt" ? 16 : ops[1].shift_value;
        uint64_t mask = uint64_t{0xffff} << sh;
        v = {Value::CONST, (old.c & ~mask) | ((insn.uimm(1) & 0xffff) << sh)};
        v.writable = old.writable;
        derived = true;
        in = {d, NO_REG};
      }
    } else if ((m == "sub" || m == "subs" || m == "subw") && ops.size() >= 2) {
      // The stack pointer lowered by a constant (Thumb `sub sp, #N` names it once); pc
      // less an immediate counts from its word-aligned value (`adr.w` back, `subw rd, pc`).
      const size_t from = ops.size() == 2 ? 0 : 1;
      Value a = ops[from].kind == OpKind::REG && ops[from].reg == ARM_REG_PC && !a64
                    ? Value{Value::CONST, align4(insn.address + 4)}
                    : st.get(canon(insn, ops[from].reg));
      const Operand& by = ops.back();
      Value k = by.kind == OpKind::IMM ? Value{Value::CONST, insn.uimm(ops.size() - 1) << by.shift_value}
                : by.kind == OpKind::REG && ops.size() == 3 ? st.get(canon(insn, by.reg))
                                                             : Value{};
      in = {ops[from].kind == OpKind::REG && ops[from].reg == ARM_REG_PC ? NO_REG : reg_of(from),
            by.kind == OpKind::REG ? canon(insn, by.reg) : NO_REG};
      if ((a.kind == Value::STACK || a.kind == Value::CONST) && k.kind == Value::CONST && ops[0].kind == OpKind::REG &&
          (ops.size() == 3 || by.kind == OpKind::IMM)) {
        v = {a.kind, a.c - k.c};
        v.writable = a.writable || k.writable;
        if (v.kind == Value::CONST && reg_bytes(insn, ops[0].reg) == 4) v.c &= 0xffffffff;
        derived = a.kind == Value::CONST;
      } else if (a.kind == Value::CONST && k.kind == Value::ENTRY && ops.size() == 3) {
        // A table of offsets back from its base (`sub x3, x5, w3, uxtw`).
        v = k;
        v.kind = Value::SUM;
        v.c = a.c;
        v.negated = true;
        v.writable = a.writable || k.writable;
        v.shift = by.shift_value;
        read_as(v, by.ext);
        derived = true;
      }
    } else if ((m == "add" || m == "adds" || m == "addw") && ops.size() == 3) {
      Value a = ops[1].kind == OpKind::REG ? st.get(canon(insn, ops[1].reg)) : Value{};
      const bool from_pc = ops[1].kind == OpKind::REG && ops[1].reg == ARM_REG_PC && !a64;
      // An immediate added to pc counts from its word-aligned value (`adr.w`, read as
      // `addw r1, pc, #12`); a register added to it, from pc itself.
      if (from_pc) a = {Value::CONST, ops[2].kind == OpKind::IMM ? align4(insn.address + 4) : insn.address + 4};
      in = {from_pc ? NO_REG : reg_of(1), reg_of(2)};
      if (ops[2].kind == OpKind::IMM && (a.kind == Value::CONST || a.kind == Value::STACK)) {
        v = {a.kind, a.c + (insn.uimm(2) << ops[2].shift_value)};
        if (!a64 && v.kind == Value::CONST) v.c &= 0xffffffff;
        v.writable = a.writable;
        derived = a.kind == Value::CONST;
      } else if (!a64 && ops[2].kind == OpKind::REG && ops[2].reg == ARM_REG_PC && ops[1].kind == OpKind::REG) {
        // Thumb-1 `add rI, pc` (clang's tables): an index of limited range added to pc, the
        // add's own address plus 4; the table lies past it.
        const int idx = canon(insn, ops[1].reg);
        const Value x = st.get(idx);
        Value index;
        int32_t proof = -1;
        if (auto b = st.bounded(idx, st.at)) {
          std::tie(index.count, proof) = *b;
        } else if (x.kind == Value::UNKNOWN && x.count) {
          index = x;
          proof = st.carry(idx, st.at);
        }
        if (proof >= 0) {
          v = {Value::ADDRESS, 0, insn.address + 4};
          v.stride_shift = index.stride_shift;
          v.count = index.count;
          v.proof = proof;
          derived = true;
          in = {NO_REG, NO_REG};
        }
      } else if (ops[2].kind == OpKind::REG) {
        Value b = st.get(canon(insn, ops[2].reg));
        if (a.kind == Value::ENTRY && b.kind == Value::CONST) std::swap(a, b);
        if (a.kind == Value::CONST && b.kind == Value::ENTRY) {
          v = b;
          v.kind = Value::SUM;
          v.c = a.c;
          v.writable = a.writable || b.writable;
          v.shift = static_cast<uint8_t>(b.shift + ops[2].shift_value);
          read_as(v, ops[2].ext);
          derived = true;
        } else if (a.kind == Value::CONST && b.kind == Value::UNKNOWN && b.count && b.stride_shift == 0 &&
                   extends_unchanged(ops[2].ext, *b.count)) {
          // Where an entry of a table lies: its base and an index of limited range.
          const int32_t proof = st.carry(canon(insn, ops[2].reg), st.at);
          if (proof >= 0) {
            v = {Value::ADDRESS, 0, a.c};
            v.stride_shift = ops[2].shift_value;
            v.count = b.count;
            v.proof = proof;
            v.writable = a.writable;
            derived = true;
            in = {reg_of(1), NO_REG};  // the index's range is the proof's
          }
        } else if (a.kind == Value::CONST && b.kind == Value::UNKNOWN && b.count && ops[2].shift_value == 0 &&
                   ops[2].ext == 0) {
          const int32_t proof = st.carry(canon(insn, ops[2].reg), st.at);
          if (proof >= 0) {
            v = {Value::ADDRESS, 0, a.c};
            v.stride_shift = b.stride_shift;
            v.count = b.count;
            v.proof = proof;
            v.writable = a.writable;
            derived = true;
            in = {reg_of(1), NO_REG};
          }
        } else if (a.kind == Value::CONST && b.kind == Value::CONST) {
          v = {Value::CONST, a.c + b.c};
          v.writable = a.writable || b.writable;
          derived = true;
        } else if (a.kind == Value::STACK && b.kind == Value::CONST && ops[2].shift_value == 0 && ops[2].ext == 0) {
          // (an Arm register holds a 32-bit offset: `ldr r4, =-1032; add sp, r4`)
          v = {Value::STACK, a.c + (a64 ? b.c : sign_extend(b.c, 4))};
          v.writable = b.writable;
        }
      }
    } else if (auto [elem, sgn] = load_kind(insn); elem && mem && *mem == 1) {
      const Operand& op = ops[1];
      if (!a64 && op.base == ARM_REG_PC && op.index == 0) {
        const uint64_t at_addr = align4(insn.address + 4) + static_cast<uint64_t>(op.value);
        if (auto w = image ? read_uint(*image, at_addr, elem) : std::nullopt) {
          v = {Value::CONST, *w};
          v.writable = image->is_writable(at_addr);
          derived = !v.writable;
        }
      } else if (auto at = stack_address(st, insn, 1)) {
        Value slot = st.load(*at, elem);
        // A slot read whole gives back what was stored.
        if (!sgn && elem == reg_bytes(insn, ops[0].reg)) v = slot;
      } else {
        Value base = st.get(canon(insn, op.base));
        if (base.kind == Value::CONST && op.index == 0 && !post_indexed(insn, 1) && image) {
          const uint64_t at_addr = base.c + static_cast<uint64_t>(op.value);
          // A slot the loader fills holds in the file what it overwrites.
          if (!image->is_loader_slot(at_addr)) {
            if (auto w = read_uint(*image, at_addr, elem)) {
              v = {Value::CONST, sgn ? sign_extend(*w, elem) : *w};
              v.writable = base.writable || image->is_writable(at_addr);
              derived = !v.writable;
              in = {canon(insn, op.base), NO_REG};
            }
          }
        } else if (base.kind == Value::CONST && op.index != 0 && op.value == 0 && !insn.writeback && image) {
          int idx = canon(insn, op.index);
          v = {Value::ENTRY, 0, base.c, elem, sgn, op.shift_value, idx, 0, std::nullopt};
          v.writable = base.writable || image->is_writable(base.c);
          derived = true;  // the index's range is the bound's, or the table's extent
          in = {canon(insn, op.base), NO_REG};
          // The load often overwrites its own index: keep the bound it had, or the range the
          // index was made with.
          if (auto b = st.bounded(idx, st.at)) {
            std::tie(v.count, v.proof) = *b;
          } else if (const Value x = st.get(idx); x.kind == Value::UNKNOWN && x.count &&
                                                  extends_unchanged(op.ext, *x.count)) {
            if (const int32_t proof = st.carry(idx, st.at); proof >= 0) {
              v.count = x.count;
              v.proof = proof;
              v.stride_shift = static_cast<uint8_t>(v.stride_shift + x.stride_shift);
            }
          }
        } else if (base.kind == Value::ADDRESS && op.index == 0 && !post_indexed(insn, 1)) {
          // An entry read where an add put the table's base and its index together.
          if (const int32_t proof = st.carry(canon(insn, op.base), st.at); proof >= 0) {
            v = {Value::ENTRY, 0, base.table + static_cast<uint64_t>(op.value), elem, sgn, base.stride_shift, NO_REG, 0,
                 base.count};
            v.proof = proof;
            v.writable = base.writable || (image && image->is_writable(base.table));
            derived = true;
            in = {canon(insn, op.base), NO_REG};
          }
        }
      }
      // A byte or halfword read from memory nothing here knows is a number of its width.
      if (v.kind == Value::UNKNOWN && !sgn && elem <= 2) {
        v.count = uint64_t{1} << (8 * elem);
        v.proof = st.inherent();
      }
    } else if (auto limited = narrowed(st, insn, m)) {
      v = *limited;
    }
    st.set(d, v);
    if (derived && d >= 0 && d < ZERO_REG) {
      State::Write& w = st.writes.back();
      w.derived = true;
      w.inputs = {static_cast<int8_t>(in[0]), static_cast<int8_t>(in[1])};
    }
    if (mem) write_back(st, insn, *mem);
  }
  close_pending();
  if (!guarded.empty()) drop_guarded();
  return st;
}

}  // namespace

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
  auto sum = [](Known a, Known b, bool minus) -> Known {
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
  };
  auto operand = [&](size_t k) -> Known {
    const Operand& op = ops[k];
    if (op.kind == OpKind::IMM) return {Known::CONST, static_cast<int64_t>(insn.uimm(k) << op.shift_value)};
    if (op.kind == OpKind::REG && op.shift_value == 0 && op.ext == 0) {
      if (!a64_ && op.reg == ARM_REG_PC) return {Known::CONST, static_cast<int64_t>(insn.address + 4)};
      return get(canon(insn, op.reg));
    }
    return {};
  };
  auto list_bytes = [&](size_t from) {
    int64_t total = 0;
    for (size_t k = from; k < ops.size(); ++k) {
      if (ops[k].kind == OpKind::REG) total += reg_bytes(insn, ops[k].reg);
    }
    return total;
  };
  const RegisterSet written = written_registers(insn, f);
  const bool push = m == "push" || m == "vpush", pop = m == "pop" || m == "vpop";
  const bool multiple = !a64_ && (m.starts_with("ldm") || m.starts_with("stm")) && !ops.empty() &&
                        ops[0].kind == OpKind::REG;
  std::optional<Known> base_after;  // a writeback's new base
  int base = NO_REG;
  std::optional<Known> result;  // what the first operand gets, when it is known
  if (!a64_ && (push || pop)) {
    base = sp;
    base_after = sum(get(sp), {Known::CONST, list_bytes(0)}, push);
  } else if (multiple) {
    base = canon(insn, ops[0].reg);
    if (insn.writeback) {
      const bool down = m.ends_with("db") || m == "stmfd" || m == "ldmea";
      base_after = sum(get(base), {Known::CONST, list_bytes(1)}, down);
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
    const int d = canon(insn, ops[0].reg);
    if ((m == "mov" || m == "movs" || m == "movw" || m == "movz") && ops.size() == 2) {
      result = operand(1);
    } else if ((m == "mvn" || m == "mvns" || m == "movn") && ops.size() == 2 && ops[1].kind == OpKind::IMM) {
      result = Known{Known::CONST, ~static_cast<int64_t>(insn.uimm(1) << ops[1].shift_value)};
    } else if ((m == "movt" || m == "movk") && ops.size() == 2 && ops[1].kind == OpKind::IMM &&
               get(d).kind == Known::CONST) {
      const unsigned sh = m == "movt" ? 16 : ops[1].shift_value;
      const uint64_t mask = uint64_t{0xffff} << sh;
      const uint64_t v = (static_cast<uint64_t>(get(d).v) & ~mask) | ((insn.uimm(1) & 0xffff) << sh);
      result = Known{Known::CONST, static_cast<int64_t>(v)};
    } else if ((m == "lsl" || m == "lsls" || m == "lsr" || m == "lsrs" || m == "asr" || m == "asrs") &&
               ops.size() <= 3 && ops.back().kind == OpKind::IMM) {
      // A constant shifted (`movs r3, #250; lsls r3, r3, #4; add sp, r3`).
      const Known a = ops.size() == 2 ? get(d) : operand(1);
      const uint64_t by = insn.uimm(ops.size() - 1);
      if (a.kind == Known::CONST && by < 64) {
        const bool wide = a64_ && reg_bytes(insn, ops[0].reg) == 8;
        const uint64_t v = static_cast<uint64_t>(a.v) & (wide ? ~uint64_t{0} : 0xffffffffu);
        const int64_t r = m.starts_with("lsl")   ? static_cast<int64_t>(v << by)
                          : m.starts_with("lsr") ? static_cast<int64_t>(v >> by)
                          : wide                 ? static_cast<int64_t>(v) >> by
                                                 : static_cast<int64_t>(static_cast<int32_t>(v)) >> by;
        result = Known{Known::CONST, r};
      }
    } else if (m == "adr" || m == "adrp") {
      const uint64_t v = a64_ ? insn.uimm(1) : align4(insn.address + 4) + static_cast<uint64_t>(ops[1].value);
      result = Known{Known::CONST, static_cast<int64_t>(v)};
    } else if (m == "add" || m == "adds" || m == "addw" || m == "sub" || m == "subs" || m == "subw") {
      const bool minus = m.starts_with("sub");
      // Thumb names the destination once when it is also the first source (`add sp, r4`).
      Known a = ops.size() == 2 ? get(d) : operand(1);
      if (!a64_ && ops.size() == 3 && ops[1].kind == OpKind::REG && ops[1].reg == ARM_REG_PC &&
          ops[2].kind == OpKind::IMM)
        a = {Known::CONST, static_cast<int64_t>(align4(insn.address + 4))};
      if (ops.size() <= 3) result = sum(a, operand(ops.size() - 1), minus);
    }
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

namespace {

// Reads `n` entries and turns them into targets; none when the table leaves the file.
std::optional<std::vector<uint64_t>> read_table(const Image& image, const Value& v, uint64_t n,
                                                bool relative) {
  if (n == 0 || n > MAX_TABLE_ENTRIES) return std::nullopt;
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < n; ++i) {
    auto e = read_uint(image, v.table + (i << v.stride_shift), v.elem);
    if (!e) return std::nullopt;
    uint64_t entry = v.is_signed ? sign_extend(*e, v.elem) : *e;
    out.push_back(!relative ? entry : v.negated ? v.c - (entry << v.shift) : v.c + (entry << v.shift));
  }
  return out;
}

// The targets that lie in code (an Arm target without its Thumb bit), and for a jump table
// inside the function's symbol or at another function's start (a table of handlers the
// jump hands over to); the table's bytes become data, and what the targets rely on becomes
// claims, once the jump resolves. The targets are complete when none was left out and none
// was read from writable memory.
Resolution accept(const CfgView* cfg, const std::vector<uint64_t>& targets, bool jump_table, Region table,
                  bool writable, const std::vector<PathClaim>& claims = {},
                  const std::optional<std::vector<PathClaim>>& same_everywhere = std::nullopt) {
  Resolution r;
  bool dropped = false;
  for (uint64_t t : targets) {
    t = utility::normalize_addr(t, cfg->image().arch());
    if (!cfg->is_code(t) ||
        (jump_table && cfg->function_range() && !cfg->function_range()->contains(t) && !cfg->is_function_start(t))) {
      dropped = true;
      continue;
    }
    if (std::find(r.targets.begin(), r.targets.end(), t) == r.targets.end()) r.targets.push_back(t);
  }
  r.resolved = !r.targets.empty();
  r.complete = r.resolved && !dropped && !writable;
  if (r.resolved && table.start < table.end) cfg->add_table_data(table);
  if (r.resolved) cfg->add_claims(claims);
  if (r.complete && same_everywhere) {
    cfg->add_claims(*same_everywhere);
    r.proved = true;
  }
  return r;
}

// Claims that the registers `regs` hold at the jump (the path's last instruction), on every
// path, what this path computed them from: constants, read-only memory and the index a
// bound or the table's extent covers. None when the path does not show it.
std::optional<std::vector<PathClaim>> same_everywhere(const State& st, std::initializer_list<int> regs) {
  std::vector<PathClaim> out;
  const int32_t use = static_cast<int32_t>(st.trace.size() - 1);
  for (int r : regs) {
    if (r == NO_REG || !st.provenance(r, use, out)) return std::nullopt;
  }
  for (PathClaim& c : out) c.completeness = true;
  return out;
}

// The bound of the value in index register `idx` at the jump (the path's last
// instruction), and its proof.
std::optional<std::pair<uint64_t, int32_t>> bound_at_jump(State& st, int idx) {
  if (idx < 0 || idx >= ZERO_REG) return std::nullopt;
  return st.bounded(idx, static_cast<int32_t>(st.trace.size() - 1));
}

uint8_t log2_size(uint8_t n) { return n == 8 ? 3 : n == 4 ? 2 : n == 2 ? 1 : 0; }

// The entries of a table of addresses that the code reads under no bound (a computed
// goto's labels, indexed by an opcode): up to the end of the data symbol that holds it, or
// of the run of words that relocations fill (a position-independent program's table), or,
// where neither tells, of the words that are addresses of the function's own code. None
// when nothing tells.
std::optional<uint64_t> table_extent(const CfgView& cfg, const Value& v) {
  const Image& image = cfg.image();
  const uint64_t stride = uint64_t{1} << v.stride_shift;
  if (stride < v.elem) return std::nullopt;
  if (const Symbol* sym = image.data_symbol_at(v.table)) {
    const uint64_t n = (sym->addr + sym->size - v.table) / stride;
    if (n > 0) return n;
  }
  // Without a symbol, tables of one program may lie side by side: the table ends where its
  // words stop being addresses of the function's own code.
  const uint64_t relocated = image.relocated_run(v.table, static_cast<unsigned>(stride));
  const std::optional<Region>& range = cfg.function_range();
  if (!range) return relocated > 0 ? std::optional(relocated) : std::nullopt;
  uint64_t n = 0;
  for (; n < (relocated > 0 ? relocated : MAX_TABLE_ENTRIES); ++n) {
    auto w = read_uint(image, v.table + n * stride, v.elem);
    if (!w || !range->contains(utility::normalize_addr(*w, image.arch())) || !cfg.is_code(*w)) break;
  }
  if (n > 0) return n;
  return std::nullopt;
}

// How many entries a table read has: the bound its index has (with its proof), else, for a
// table of addresses, its extent. The proof is -1 when the extent alone tells.
std::optional<std::pair<uint64_t, int32_t>> table_entries(const CfgView& cfg, const Value& v, bool relative) {
  std::optional<uint64_t> extent = relative ? std::nullopt : table_extent(cfg, v);
  if (v.count && v.proof >= 0) {
    if (extent && *extent < *v.count) return std::pair{*extent, -1};
    return std::pair{*v.count, v.proof};
  }
  if (extent) return std::pair{*extent, -1};
  return std::nullopt;
}

const Insn* jump_of(const IndirectJumpSite& site) { return site.block.empty() ? nullptr : &site.block.back(); }

}  // namespace

bool ThumbTableResolver::filter(const CfgView*, const IndirectJumpSite& site) {
  const Insn* j = jump_of(site);
  return j && j->arch != Architecture::AARCH64 && (j->id == ARM_INS_TBB || j->id == ARM_INS_TBH);
}

Resolution ThumbTableResolver::resolve(const CfgView* cfg, const IndirectJumpSite& site) {
  const Insn& j = site.block.back();
  if (j.operands.empty() || j.operands[0].kind != OpKind::MEM) return {};
  State st = evaluate(cfg, site.block);
  const int idx = canon(j, j.operands[0].index);
  auto bound = bound_at_jump(st, idx);
  if (!bound) {
    // The index's own range, when the code made it so (a masked or shifted value).
    const Value x = st.get(idx);
    if (x.kind != Value::UNKNOWN || !x.count || x.stride_shift != 0) return {};
    const int32_t proof = st.carry(idx, static_cast<int32_t>(st.trace.size() - 1));
    if (proof < 0) return {};
    bound = std::pair{*x.count, proof};
  }
  Value v;
  // The table lies after the instruction, or where a register points (`adr.w r1, table;
  // tbh [r1, r0, lsl #1]`); the targets count from the instruction either way.
  v.table = j.address + 4;
  if (j.operands[0].base != ARM_REG_PC) {
    const Value b = st.get(canon(j, j.operands[0].base));
    if (b.kind != Value::CONST) return {};
    v.table = b.c;
  }
  v.elem = j.id == ARM_INS_TBB ? 1 : 2;
  v.stride_shift = log2_size(v.elem);
  v.c = j.address + 4;
  v.shift = 1;
  auto targets = read_table(cfg->image(), v, bound->first, true);
  if (!targets) return {};
  uint64_t end = v.table + (bound->first << v.stride_shift);
  const int base = j.operands[0].base == ARM_REG_PC ? ZERO_REG : canon(j, j.operands[0].base);
  return accept(cfg, *targets, true, {v.table, (end + 1) & ~uint64_t{1}}, cfg->image().is_writable(v.table),
                st.proofs[static_cast<size_t>(bound->second)], same_everywhere(st, {base}));
}

bool ArmLoadPcTableResolver::filter(const CfgView*, const IndirectJumpSite& site) {
  const Insn* j = jump_of(site);
  return j && j->arch != Architecture::AARCH64 && j->id == ARM_INS_LDR && j->operands.size() == 2 &&
         j->operands[0].kind == OpKind::REG && j->operands[0].reg == ARM_REG_PC &&
         j->operands[1].kind == OpKind::MEM && j->operands[1].index != 0;
}

Resolution ArmLoadPcTableResolver::resolve(const CfgView* cfg, const IndirectJumpSite& site) {
  const Insn& j = site.block.back();
  const Operand& mem = j.operands[1];
  if (mem.shift_value != 2) return {};
  State st = evaluate(cfg, site.block);
  Value v;
  v.elem = 4;
  v.stride_shift = 2;
  if (mem.base == ARM_REG_PC) {
    v.table = align4(j.address + 4);
  } else {
    Value b = st.get(canon(j, mem.base));
    if (b.kind != Value::CONST) return {};
    v.table = b.c;
    v.writable = b.writable;
  }
  const int idx = canon(j, mem.index);
  std::optional<std::pair<uint64_t, int32_t>> bound = bound_at_jump(st, idx);
  if (!bound) {
    // The index's own range, or the table's extent.
    const Value x = st.get(idx);
    Value entries = v;
    if (x.kind == Value::UNKNOWN && x.count && x.stride_shift == 0) {
      entries.count = x.count;
      entries.proof = st.carry(idx, static_cast<int32_t>(st.trace.size() - 1));
    }
    bound = table_entries(*cfg, entries, false);
  }
  if (!bound) return {};
  auto targets = read_table(cfg->image(), v, bound->first, false);
  if (!targets) return {};
  static const std::vector<PathClaim> none;
  return accept(cfg, *targets, true, {v.table, v.table + 4 * bound->first},
                v.writable || cfg->image().is_writable(v.table),
                bound->second >= 0 ? st.proofs[static_cast<size_t>(bound->second)] : none,
                same_everywhere(st, {mem.base == ARM_REG_PC ? ZERO_REG : canon(j, mem.base)}));
}

bool A64TableResolver::filter(const CfgView*, const IndirectJumpSite& site) {
  const Insn* j = jump_of(site);
  if (!j || j->arch != Architecture::AARCH64) return false;
  return j->id == ARM64_INS_BR || (resolves_calls_ && j->id == ARM64_INS_BLR);
}

Resolution A64TableResolver::resolve(const CfgView* cfg, const IndirectJumpSite& site) {
  const Insn& j = site.block.back();
  if (j.operands.empty() || j.operands[0].kind != OpKind::REG) return {};
  State st = evaluate(cfg, site.block);
  Value v = st.get(canon(j, j.operands[0].reg));
  bool relative = v.kind == Value::SUM;
  if (!relative && !(v.kind == Value::ENTRY && v.elem == 8)) return {};
  if (v.stride_shift == 0) v.stride_shift = log2_size(v.elem);
  const auto entries = table_entries(*cfg, v, relative);
  if (!entries) return {};
  uint64_t n = entries->first;
  auto targets = read_table(cfg->image(), v, n, relative);
  if (!targets) return {};
  bool is_call = j.id == ARM64_INS_BLR;
  static const std::vector<PathClaim> none;
  return accept(cfg, *targets, !is_call, {v.table, v.table + (n << v.stride_shift)},
                v.writable || cfg->image().is_writable(v.table),
                entries->second >= 0 ? st.proofs[static_cast<size_t>(entries->second)] : none,
                same_everywhere(st, {canon(j, j.operands[0].reg)}));
}

bool ArmRegisterTableResolver::filter(const CfgView*, const IndirectJumpSite& site) {
  const Insn* j = jump_of(site);
  if (!j || j->arch == Architecture::AARCH64 || j->operands.empty()) return false;
  if (j->id == ARM_INS_BX) return j->operands[0].kind == OpKind::REG;
  if (j->id == ARM_INS_BLX) return resolves_calls_ && j->operands[0].kind == OpKind::REG;
  return (j->id == ARM_INS_MOV || j->id == ARM_INS_ADD) && j->operands.size() == 2 &&
         j->operands[0].kind == OpKind::REG && j->operands[0].reg == ARM_REG_PC && j->operands[1].kind == OpKind::REG;
}

Resolution ArmRegisterTableResolver::resolve(const CfgView* cfg, const IndirectJumpSite& site) {
  const Insn& j = site.block.back();
  const Operand& op = j.id == ARM_INS_MOV || j.id == ARM_INS_ADD ? j.operands[1] : j.operands[0];
  State st = evaluate(cfg, site.block);
  const int reg = canon(j, op.reg);
  Value v = st.get(reg);
  if (j.id == ARM_INS_ADD) {
    // `add pc, rN`: the entry counts from pc, the jump's own address plus 4.
    if (v.kind != Value::ENTRY) return {};
    v.kind = Value::SUM;
    v.c = j.address + 4;
  }
  const bool relative = v.kind == Value::SUM;
  if (!relative && !(v.kind == Value::ENTRY && v.elem == 4)) return {};
  if (v.stride_shift == 0) v.stride_shift = log2_size(v.elem);
  const auto entries = table_entries(*cfg, v, relative);
  if (!entries) return {};
  const uint64_t n = entries->first;
  auto targets = read_table(cfg->image(), v, n, relative);
  if (!targets) return {};
  static const std::vector<PathClaim> none;
  return accept(cfg, *targets, j.id != ARM_INS_BLX, {v.table, v.table + (n << v.stride_shift)},
                v.writable || cfg->image().is_writable(v.table),
                entries->second >= 0 ? st.proofs[static_cast<size_t>(entries->second)] : none,
                same_everywhere(st, {reg}));
}

bool ConstantTargetResolver::filter(const CfgView*, const IndirectJumpSite& site) {
  const Insn* j = jump_of(site);
  if (!j || j->operands.empty() || j->operands[0].kind != OpKind::REG) return false;
  if (j->arch == Architecture::AARCH64) return j->id == ARM64_INS_BR || j->id == ARM64_INS_BLR;
  return j->id == ARM_INS_BX || j->id == ARM_INS_BLX || j->id == ARM_INS_MOV;
}

Resolution ConstantTargetResolver::resolve(const CfgView* cfg, const IndirectJumpSite& site) {
  const Insn& j = site.block.back();
  State st = evaluate(cfg, site.block);
  // `mov pc, rN` names the target second.
  const Operand& op = j.id == ARM_INS_MOV && j.arch != Architecture::AARCH64 && j.operands.size() == 2
                          ? j.operands[1]
                          : j.operands[0];
  if (op.kind != OpKind::REG) return {};
  Value v = st.get(canon(j, op.reg));
  const bool call = j.arch == Architecture::AARCH64 ? j.id == ARM64_INS_BLR : j.id == ARM_INS_BLX;
  if (v.kind == Value::ADDRESS && !call && v.count && *v.count <= MAX_TABLE_ENTRIES && v.proof >= 0 &&
      v.stride_shift >= (j.arch == Architecture::AARCH64 ? 2 : 1)) {
    // A jump into a table of code: a base and an index of limited range scaled to the
    // entries' size (libffi's `adr x5, 1f; and w4, w4, #0x1f; add x5, x5, x4, lsl #3; br x5`).
    std::vector<uint64_t> targets;
    for (uint64_t i = 0; i < *v.count; ++i) targets.push_back(v.table + (i << v.stride_shift));
    return accept(cfg, targets, true, {}, v.writable, st.proofs[static_cast<size_t>(v.proof)],
                  same_everywhere(st, {canon(j, op.reg)}));
  }
  if (v.kind != Value::CONST) return {};
  return accept(cfg, {v.c}, false, {}, v.writable, {}, same_everywhere(st, {canon(j, op.reg)}));
}

std::optional<std::pair<uint64_t, std::vector<PathClaim>>> register_bound(const CfgView* cfg,
                                                                          std::span<const Insn> path, unsigned reg) {
  if (path.empty()) return std::nullopt;
  State st = evaluate(cfg, path);
  const int r = canon(path.back(), reg);
  const int32_t use = static_cast<int32_t>(path.size() - 1);
  if (auto b = st.bounded(r, use)) return std::pair{b->first, st.proofs[static_cast<size_t>(b->second)]};
  const Value x = st.get(r);
  if (x.kind != Value::UNKNOWN || !x.count || x.stride_shift != 0) return std::nullopt;
  const int32_t proof = st.carry(r, use);
  if (proof < 0) return std::nullopt;
  return std::pair{*x.count, st.proofs[static_cast<size_t>(proof)]};
}

std::optional<uint64_t> run_case_callee(const Image& image, Lifter& lifter, uint64_t callee, uint64_t return_address,
                                        uint64_t index, Region* read) {
  if (image.arch() == Architecture::AARCH64) return std::nullopt;
  constexpr uint64_t STACK_TOP = 0x80000000u;  // where the stack is, for the run: no code lies there
  std::array<std::optional<uint32_t>, 16> r{};
  r[0] = static_cast<uint32_t>(index);
  r[13] = STACK_TOP;
  r[14] = static_cast<uint32_t>(return_address | 1);  // a Thumb return address
  std::map<uint32_t, std::optional<uint32_t>> stack;
  auto reg = [&](const Insn& insn, const Operand& op) { return canon(insn, op.reg); };
  auto value = [&](const Insn& insn, const Operand& op) -> std::optional<uint32_t> {
    if (op.kind == OpKind::IMM) return static_cast<uint32_t>(op.value);
    if (op.kind != OpKind::REG) return std::nullopt;
    const int n = reg(insn, op);
    if (n < 0 || n > 14) return std::nullopt;
    return r[n];
  };
  auto set = [&](const Insn& insn, const Operand& op, std::optional<uint32_t> v) {
    const int n = reg(insn, op);
    if (n < 0 || n > 14) return false;
    r[n] = v;
    return true;
  };
  uint64_t a = callee;
  for (int steps = 0; steps < 24; ++steps) {
    const Insn* insn = lifter.insn_at(a);
    if (!insn) return std::nullopt;
    const Flow f = lifter.flow_at(a);
    std::string_view m = insn->mnemonic;
    if (m.ends_with(".w")) m.remove_suffix(2);
    const auto& ops = insn->operands;
    if (m == "push" || m == "pop") {
      const bool push = m == "push";
      if (!r[13]) return std::nullopt;
      uint32_t at = push ? *r[13] - 4 * static_cast<uint32_t>(ops.size()) : *r[13];
      if (push) r[13] = at;
      std::optional<uint32_t> target;
      for (const Operand& op : ops) {
        const int n = reg(*insn, op);
        if (n < 0 || n > 15) return std::nullopt;
        if (push) stack[at] = n == 15 ? std::nullopt : r[n];
        else if (n == 15) target = stack[at];
        else if (n != 13) r[n] = stack[at];
        at += 4;
      }
      if (!push) r[13] = at;
      if (!push && f.kind == FlowKind::RET) return target ? std::optional<uint64_t>(*target & ~1u) : std::nullopt;
    } else if (f.kind == FlowKind::RET || f.kind == FlowKind::INDIRECT_JUMP) {
      // `bx lr`, `mov pc, lr`: where the register it computed says.
      if (f.conditional || ops.empty()) return std::nullopt;
      const auto target = value(*insn, ops.back());
      return target ? std::optional<uint64_t>(*target & ~1u) : std::nullopt;
    } else if (f.ends_block()) {
      return std::nullopt;  // a branch or a call: no straight run
    } else if ((m == "mov" || m == "movs") && ops.size() == 2) {
      if (!set(*insn, ops[0], value(*insn, ops[1]))) return std::nullopt;
    } else if ((m == "lsl" || m == "lsls" || m == "lsr" || m == "lsrs") && (ops.size() == 3 || ops.size() == 2)) {
      const auto x = value(*insn, ops[ops.size() - 2]), k = value(*insn, ops.back());
      std::optional<uint32_t> out;
      if (x && k && *k < 32) out = m.starts_with("lsl") ? *x << *k : *x >> *k;
      if (!set(*insn, ops[0], out)) return std::nullopt;
    } else if ((m == "add" || m == "adds" || m == "sub" || m == "subs") && (ops.size() == 3 || ops.size() == 2)) {
      const auto x = value(*insn, ops[ops.size() - 2]), y = value(*insn, ops.back());
      std::optional<uint32_t> out;
      if (x && y) out = m.starts_with("add") ? *x + *y : *x - *y;
      if (!set(*insn, ops[0], out)) return std::nullopt;
    } else if (auto [elem, sgn] = load_kind(*insn); elem && elem <= 4 && ops.size() == 2 && ops[1].kind == OpKind::MEM &&
                                                     !insn->writeback) {
      const Operand& mem = ops[1];
      const int base = canon(*insn, mem.base), idx = mem.index ? canon(*insn, mem.index) : NO_REG;
      if (base < 0 || base > 14 || !r[base] || (idx != NO_REG && (idx < 0 || idx > 14 || !r[idx]))) return std::nullopt;
      const uint32_t at = *r[base] + static_cast<uint32_t>(mem.value) + (idx != NO_REG ? *r[idx] << mem.shift_value : 0);
      std::optional<uint32_t> loaded;
      if (auto s = stack.find(at); s != stack.end()) {
        loaded = s->second;
      } else {
        auto w = read_uint(image, at, elem);
        if (!w || image.is_writable(at)) return std::nullopt;
        loaded = static_cast<uint32_t>(sgn ? sign_extend(*w, elem) : *w);
        if (read) {
          if (read->start == read->end) *read = {at, at + elem};
          read->start = std::min<uint64_t>(read->start, at);
          read->end = std::max<uint64_t>(read->end, at + elem);
        }
      }
      if (!set(*insn, ops[0], loaded)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    a = insn->end();
  }
  return std::nullopt;
}

bool jumps_to_return_address(std::span<const Insn> path) {
  if (path.empty()) return false;
  const Insn& j = path.back();
  // The register jumped through: `bx rN`, `br xN`, `mov pc, rN`.
  const Operand* op = nullptr;
  if (j.arch == Architecture::AARCH64) {
    if (j.id == ARM64_INS_BR && !j.operands.empty()) op = &j.operands[0];
  } else if ((j.id == ARM_INS_BX || j.id == ARM_INS_MOV) && !j.operands.empty()) {
    op = &j.operands[j.id == ARM_INS_MOV && j.operands.size() == 2 ? 1 : 0];
  }
  if (!op || op->kind != OpKind::REG) return false;
  const State st = evaluate(nullptr, path, true);
  return st.get(canon(j, op->reg)).kind == Value::RETURN;
}

bool ArmVeneerResolver::filter(const CfgView*, const IndirectJumpSite& site) {
  const Insn* j = jump_of(site);
  return j && j->arch != Architecture::AARCH64 && j->id == ARM_INS_LDR && j->operands.size() == 2 &&
         j->operands[0].kind == OpKind::REG && j->operands[0].reg == ARM_REG_PC &&
         j->operands[1].kind == OpKind::MEM && j->operands[1].base == ARM_REG_PC &&
         j->operands[1].index == 0;
}

Resolution ArmVeneerResolver::resolve(const CfgView* cfg, const IndirectJumpSite& site) {
  const Insn& j = site.block.back();
  uint64_t at = align4(j.address + 4) + static_cast<uint64_t>(j.operands[1].value);
  auto w = read_uint(cfg->image(), at, 4);
  if (!w) return {};
  return accept(cfg, {*w}, false, {at, at + 4}, cfg->image().is_writable(at));
}

std::vector<std::shared_ptr<IndirectJumpResolver>> default_indirect_jump_resolvers(Architecture arch,
                                                                                   bool resolves_calls) {
  std::vector<std::shared_ptr<IndirectJumpResolver>> out;
  if (arch == Architecture::AARCH64) {
    out.push_back(std::make_shared<A64TableResolver>(resolves_calls));
  } else {
    out.push_back(std::make_shared<ArmVeneerResolver>());
    out.push_back(std::make_shared<ThumbTableResolver>());
    out.push_back(std::make_shared<ArmLoadPcTableResolver>());
    out.push_back(std::make_shared<ArmRegisterTableResolver>(resolves_calls));
  }
  out.push_back(std::make_shared<ConstantTargetResolver>());
  return out;
}

}  // namespace cfg
}  // namespace corvalent
