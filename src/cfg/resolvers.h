// Indirect-jump resolvers of the CFG engine, and the view of the run they work on.
//
// Every resolver reads the instructions that lead to the jump along the path recovery
// took to reach it (`IndirectJumpSite::block`, oldest first, the jump last) and follows
// the data flow of that path with a small evaluator: constants from `adrp`/`add`/`adr`,
// `movw`/`movt`, `mov`/`movk` and literal-pool loads, register copies, values spilled to
// the stack and read back (the stack pointer followed as an offset from its value where
// the path starts), table loads (base, index register, element size and signedness,
// shift), and the bound that a `cmp` with its conditional branch puts on the index: the
// index itself, a register copied from it or to it, compared with an immediate or with a
// register that holds a constant. A bound holds for a value, and what makes it hold on
// every path (the compare and its branch lie on all of them, and neither the index nor the
// constant changes between) is handed back as claims that recovery checks on the whole
// function.
// Where the path enters a loop that holds the jump, whatever the loop writes (registers,
// stack slots) is no longer known: a pointer walked over a table is no constant. A table
// ends at its bound, never at a guess; every target
// must lie in code and, for jump tables, inside the function's symbol range when it has
// one. The table bytes are handed back as data so that nothing lifts them as code.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cfg/image.h"
#include "cfg/lifter.h"
#include "disasm/resolver.h"

namespace corvalent {

namespace cfg {

// What one pass around the loop that holds a jump may change: the registers its
// instructions write and the stack slots they store to (base register and displacement:
// an offset from the stack pointer or a register holding one, as it is where the path
// enters the loop). `entry` is the first instruction of the path that lies in the loop.
struct LoopEffects {
  uint64_t entry = 0;
  std::bitset<33> registers;  // numbered as the evaluator numbers them (sp 31 or 13)
  struct Store {
    int base;
    int64_t disp;
    uint8_t size;
  };
  std::vector<Store> stores;
  bool any_slot = false;  // a store whose slot cannot be told: every stack slot goes
};

// The effects of the instructions of a loop.
LoopEffects loop_effects(const std::vector<const Insn*>& loop, uint64_t entry);

// Registers as the evaluator numbers them (x/w/r registers by number, sp 31 on AArch64 and
// 13 on Arm, the frame pointer and the link register by theirs), and the condition flags
// after them. -1 for any other register (floating point, vector, the zero register).
int register_number(const Insn& insn, unsigned reg);
inline constexpr int FLAGS_REG = 33;
using RegisterSet = std::bitset<34>;

// What an instruction may write: registers (a call every register its callee may change),
// the base of a writeback access, and the condition flags.
RegisterSet written_registers(const Insn& insn);
// The same with the instruction's flow as classify(insn, false) gives it.
RegisterSet written_registers(const Insn& insn, const Flow& flow);

// The stack pointer along a straight run of instructions, as an offset from its value
// where the run starts, worked out from values: pushes and pops, writeback accesses, adds
// and subtracts of immediates or of registers that hold constants (`ldr r4, =-1032; add
// sp, r4`), and frame registers set from it and copied back (`add r7, sp, #8` ... `mov
// sp, r7`). Registers the run has not set are unknown; a write to the stack pointer from
// anything unknown leaves its offset unknown for the rest of the run.
class StackWalk {
 public:
  explicit StackWalk(Architecture arch);
  // The effect of one instruction; `image`, when given, is read for literal-pool constants.
  void step(const Insn& insn, const Image* image = nullptr);
  // The stack pointer's offset from its value where the run started, when known.
  std::optional<int64_t> offset() const;
  // Whether the run put into the stack pointer a value that is no offset of it (`mov sp,
  // ip` after loading ip): the stack is another one from there on.
  bool switched() const { return switched_; }
  // Takes in what another path brings to the same place: a register the two disagree on is
  // no longer known, and a stack pointer at two offsets is at the deeper one. Whether
  // anything here changed.
  bool join(const StackWalk& other);

 private:
  struct Known {
    // DYNAMIC: an address in the stack at an offset not known (the stack pointer less a
    // size computed at run time).
    enum Kind : uint8_t { UNKNOWN, CONST, STACK, DYNAMIC } kind = UNKNOWN;
    int64_t v = 0;
  };
  Known get(int r) const { return r >= 0 && r < 33 ? regs_[static_cast<size_t>(r)] : Known{}; }
  void set(int r, Known k);
  // What adding `b` to `a` (subtracting it, when `minus`) gives.
  static Known sum(Known a, Known b, bool minus);
  // The value of operand `k`: an immediate, or a register's (pc the instruction's address
  // plus 4).
  Known operand(const Insn& insn, size_t k) const;
  // What an instruction that computes its first operand (a move, a shift of a constant, an
  // address, an add or a subtract) puts there, when it is known.
  std::optional<Known> computed(const Insn& insn, std::string_view m) const;
  bool a64_;
  bool switched_ = false;
  std::array<Known, 33> regs_{};
};

// A fact about every path of the function that a resolution relies on, where the one path
// the evaluator followed is not enough: a table's bound. It is checked once the function's
// code is whole: going back from `use` (before it runs) along every path, `anchor` is
// reached (through the edge edge_from → anchor, when there is `edge_from`) before the
// function's entry and before any instruction that writes one of `registers`. For an
// edge, any other edge that bounds the one register of `registers` to at most `count`
// entries (a compare of it with an immediate, then a branch; compilers repeat the check
// on each way into a shared dispatch) does as well.
struct PathClaim {
  uint64_t use = 0;
  uint64_t anchor = 0;
  std::optional<uint64_t> edge_from;
  RegisterSet registers;
  uint64_t count = 0;
  // What only the targets' being all there are relies on (the registers they were computed
  // from keep their values on every path): where it does not hold the targets found stay,
  // as some of the jump's targets.
  bool completeness = false;
  bool operator==(const PathClaim&) const = default;
};

// The entries that the edge of conditional branch `branch` (`taken` or not) leaves
// register `reg` with, when the flags it reads are those of `cmp`, a compare of `reg`
// with an immediate; none when the edge bounds nothing.
std::optional<uint64_t> edge_bound(const Insn& cmp, const Insn& branch, bool taken, int reg);

}  // namespace cfg

// What recovery shows a resolver: the image, the code regions, the function being
// recovered, and a place to put the table bytes it read.
class CfgView {
 public:
  CfgView(const cfg::Image& image, const std::vector<cfg::Region>& regions) : image_(image), regions_(regions) {}
  const cfg::Image& image() const { return image_; }
  // Inside a code region of the run.
  bool is_code(uint64_t addr) const;
  // The symbol range of the function being recovered, when it has one.
  const std::optional<cfg::Region>& function_range() const { return function_range_; }
  void set_function_range(std::optional<cfg::Region> range) { function_range_ = std::move(range); }
  // Whether a function symbol starts at `addr` (the target of a table of handlers).
  bool is_function_start(uint64_t addr) const {
    return std::binary_search(function_starts_.begin(), function_starts_.end(), addr);
  }
  void set_function_starts(std::vector<uint64_t> sorted) { function_starts_ = std::move(sorted); }
  // The loop that holds the jump, when the path to it enters one.
  const std::optional<cfg::LoopEffects>& loop() const { return loop_; }
  void set_loop(std::optional<cfg::LoopEffects> loop) { loop_ = std::move(loop); }

  // Data that a resolution read (its table): recovery marks it once the jump resolves.
  // Resolvers see the view const, yet hand the table back through it.
  void add_table_data(const cfg::Region& table) const { table_data_.push_back(table); }
  const std::vector<cfg::Region>& table_data() const { return table_data_; }
  // What a resolution relies on beyond the path to the jump: recovery checks it once the
  // function's code is whole, and drops the resolution when it does not hold.
  void add_claims(const std::vector<cfg::PathClaim>& claims) const {
    claims_.insert(claims_.end(), claims.begin(), claims.end());
  }
  const std::vector<cfg::PathClaim>& claims() const { return claims_; }
  void clear_table_data() {
    table_data_.clear();
    claims_.clear();
  }

 private:
  const cfg::Image& image_;
  const std::vector<cfg::Region>& regions_;
  std::optional<cfg::Region> function_range_;
  std::vector<uint64_t> function_starts_;
  std::optional<cfg::LoopEffects> loop_;
  mutable std::vector<cfg::Region> table_data_;
  mutable std::vector<cfg::PathClaim> claims_;
};

namespace cfg {

// Whether the indirect jump that ends `path` goes back to where its function was called
// from: `path` runs from the function's entry to the jump, and the register jumped through
// holds the link register's value at the entry, copied or saved on the stack and loaded
// back (Thumb-1's `push {r4, lr}` ... `pop {r4}; pop {r3}; bx r3`). Such a jump returns.
bool jumps_to_return_address(std::span<const Insn> path);

// Where a callee that picks a case returns to when called from a call site returning to
// `return_address` with `index` in r0, worked out by running its code on those values: a
// straight run of moves, shifts, adds, loads and stack pushes and pops ending in a return
// through the register it computed (libgcc's `__gnu_thumb1_case_uqi`, `_sqi`, `_uhi`,
// `_shi`, `_si` read the table that follows the call). None when the callee is no such run
// or needs anything else. `read` grows by the bytes it read outside the stack.
std::optional<uint64_t> run_case_callee(const Image& image, Lifter& lifter, uint64_t callee, uint64_t return_address,
                                        uint64_t index, Region* read);

// The number of values a register can hold before the last instruction of `path` (the
// bound a compare and its branch put on it, or the range the instruction that made it
// gives), with the claims that bound relies on.
std::optional<std::pair<uint64_t, std::vector<PathClaim>>> register_bound(const CfgView* cfg,
                                                                          std::span<const Insn> path, unsigned reg);

// Thumb `tbb [pc, rN]` / `tbh [pc, rN, lsl #1]` tables.
class ThumbTableResolver final : public IndirectJumpResolver {
 public:
  ThumbTableResolver() : IndirectJumpResolver(false) {}
  bool filter(const CfgView* cfg, const IndirectJumpSite& site) override;
  Resolution resolve(const CfgView* cfg, const IndirectJumpSite& site) override;
};

// Thumb/Arm `ldr pc, [rB, rN, lsl #2]` tables of absolute addresses (rB pc or a constant).
class ArmLoadPcTableResolver final : public IndirectJumpResolver {
 public:
  ArmLoadPcTableResolver() : IndirectJumpResolver(false) {}
  bool filter(const CfgView* cfg, const IndirectJumpSite& site) override;
  Resolution resolve(const CfgView* cfg, const IndirectJumpSite& site) override;
};

// AArch64 `br` through a table: relative entries (`ldr{b,h,sw}` then `add` with a shift
// or extension onto an `adr` base) or absolute ones (`ldr x, [xB, xI, lsl #3]`).
class A64TableResolver final : public IndirectJumpResolver {
 public:
  explicit A64TableResolver(bool resolves_calls = false)
      : IndirectJumpResolver(false), resolves_calls_(resolves_calls) {}
  bool filter(const CfgView* cfg, const IndirectJumpSite& site) override;
  Resolution resolve(const CfgView* cfg, const IndirectJumpSite& site) override;

 private:
  bool resolves_calls_;
};

// Thumb/Arm `bx rN`, `mov pc, rN` (and `blx rN`) through a table: absolute entries read
// into the register (`ldr r3, =table; lsls r0, r0, #2; ldr r3, [r3, r0]; mov pc, r3`, GCC's
// Armv6-M switches at -O2) or relative ones added to a base.
class ArmRegisterTableResolver final : public IndirectJumpResolver {
 public:
  explicit ArmRegisterTableResolver(bool resolves_calls = false)
      : IndirectJumpResolver(false), resolves_calls_(resolves_calls) {}
  bool filter(const CfgView* cfg, const IndirectJumpSite& site) override;
  Resolution resolve(const CfgView* cfg, const IndirectJumpSite& site) override;

 private:
  bool resolves_calls_;
};

// A register that holds a constant code address at `br`/`blr`/`bx`/`blx`/`mov pc`.
class ConstantTargetResolver final : public IndirectJumpResolver {
 public:
  ConstantTargetResolver() : IndirectJumpResolver(false) {}
  bool filter(const CfgView* cfg, const IndirectJumpSite& site) override;
  Resolution resolve(const CfgView* cfg, const IndirectJumpSite& site) override;
};

// Arm veneers `ldr pc, [pc, #imm]`: exact and cheap, so never under a deadline.
class ArmVeneerResolver final : public IndirectJumpResolver {
 public:
  ArmVeneerResolver() : IndirectJumpResolver(true) {}
  bool filter(const CfgView* cfg, const IndirectJumpSite& site) override;
  Resolution resolve(const CfgView* cfg, const IndirectJumpSite& site) override;
};

// The resolvers of an architecture, in the order they are asked.
std::vector<std::shared_ptr<IndirectJumpResolver>> default_indirect_jump_resolvers(
    Architecture arch, bool resolves_calls = true);

}  // namespace cfg
}  // namespace corvalent
