// The evaluator that the indirect-jump resolvers follow a path's data flow with (see
// resolvers.h): the values registers and stack slots hold along one path, the bounds that
// compares and their branches put on them, and what those bounds rely on beyond the path.
// Also the reading of instructions that the evaluator, the stack walk and the loop effects
// share. Nothing here is seen outside the CFG engine.
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "cfg/resolvers.h"

namespace corvalent::cfg::detail {

inline constexpr int NO_REG = -1;
inline constexpr int ZERO_REG = 32;
inline constexpr uint64_t MAX_TABLE_ENTRIES = 1 << 16;

// Register number of a name: x/w/r registers by number, the AArch64 and Arm aliases, sp
// as 31 (AArch64) or 13 (Arm), the zero registers as ZERO_REG.
int canon_by_name(Architecture arch, unsigned reg);

// The same, looked up in a table per architecture made once: the evaluator and the stack
// walk ask for every operand of every instruction they follow.
inline int canon(const Insn& insn, unsigned reg) {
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
inline std::optional<uint64_t> read_uint(const Image& image, uint64_t addr, unsigned n) {
  return image.read_word(addr, n);
}

inline uint64_t sign_extend(uint64_t v, unsigned bytes) {
  if (bytes >= 8) return v;
  unsigned bits = bytes * 8;
  uint64_t m = uint64_t{1} << (bits - 1);
  v &= (uint64_t{1} << bits) - 1;
  return (v ^ m) - m;
}

inline bool is_store_or_compare(const Insn& insn) {
  std::string_view m = insn.mnemonic;
  return m.starts_with("st") || m.starts_with("cmp") || m.starts_with("cmn") || m.starts_with("tst") ||
         m.starts_with("teq") || m.starts_with("push") || m.starts_with("b") || m.starts_with("cb") ||
         m.starts_with("tb") || m.starts_with("it") || m.starts_with("nop");
}

// The register an instruction writes as its first operand, or NO_REG.
inline int written_reg(const Insn& insn) {
  if (insn.operands.empty() || insn.operands[0].kind != OpKind::REG) return NO_REG;
  const Operand& op = insn.operands[0];
  if ((op.access & ACCESS_WRITE) || (op.access == 0 && !is_store_or_compare(insn))) {
    return canon(insn, op.reg);
  }
  return NO_REG;
}

inline uint64_t align4(uint64_t a) { return a & ~uint64_t{3}; }

// The bytes a register holds, from its name (x/d 8, w/s/r 4, q 16, h 2, b 1).
inline uint8_t reg_bytes(const Insn& insn, unsigned reg) {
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
std::pair<uint8_t, bool> load_kind(const Insn& insn);

// The index of the memory operand, if the instruction has one.
inline std::optional<size_t> mem_operand(const Insn& insn) {
  for (size_t i = 0; i < insn.operands.size(); ++i) {
    if (insn.operands[i].kind == OpKind::MEM) return i;
  }
  return std::nullopt;
}

// A post-indexed access names its increment after the memory operand, and reads or writes
// at the base itself.
inline bool post_indexed(const Insn& insn, size_t mem) {
  return insn.writeback && mem + 1 < insn.operands.size() && insn.operands[mem + 1].kind == OpKind::IMM;
}

// The condition flags written by anything but a compare the evaluator follows: what
// leaves a branch after it reading something else.
bool sets_flags(const Insn& insn);

// The entries that a compare of an index with `k` (`cmp index, k`, or `cmp k, index` when
// `reversed`) leaves it with on the edge of `branch`, taken or not.
std::optional<uint64_t> count_after(const Insn& branch, bool taken, bool reversed, uint64_t k);

// Follows the data flow of `trace` up to (not including) its last instruction. With
// `from_entry`, the trace starts at its function's entry, where the link register holds the
// return address. Without a view nothing is read from memory (but stack slots) and no loop
// is known.
State evaluate(const CfgView* view, std::span<const Insn> trace, bool from_entry = false);

}  // namespace corvalent::cfg::detail
