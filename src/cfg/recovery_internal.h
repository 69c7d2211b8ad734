// The state of one recovery run, shared by the files that carry out its parts (see
// recovery.h for what each part decides):
// - recovery.cpp: the run, the functions' bookkeeping (made, traversed, recovered again)
//   and the blocks and edges a traversal leaves;
// - recovery_seeds.cpp: the function starts the image gives (symbols, unwind entries,
//   IRELATIVE resolvers, the entry point, a vector table, PLT stubs, code pointers), the
//   literal pools the code reads, and what function starts look like;
// - recovery_traversal.cpp: the traversal of one function, one handler per kind of
//   instruction flow and per rule that ends a straight line, and the stack walks that
//   tell a tail call;
// - recovery_jumps.cpp: indirect jumps and dispatch calls handed to the resolvers, the
//   loop around a jump, and the claims a resolution relies on, checked on the whole code;
// - recovery_ownership.cpp: which function owns code that no symbol or unwind entry
//   bounds, and what carries on with a function's registers or frame;
// - recovery_settle.cpp: the fixed point of which functions return, the functions
//   recovered again, code inside symbols that nothing reaches, and the complete scan.
// Nothing here is seen outside the CFG engine.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>
#include <tsl/ordered_set.h>

#include "cfg/recovery.h"
#include "support/ordered_containers.h"

namespace corvalent::cfg::detail {

inline constexpr uint64_t NONE = ~uint64_t{0};

// ld.lld's trap fill between functions: 0xd4 bytes.
inline bool is_trap_fill(std::span<const uint8_t> raw) {
  return !raw.empty() && std::all_of(raw.begin(), raw.end(), [](uint8_t b) { return b == 0xd4; });
}
inline constexpr int MAX_DEPTH = 48;
inline constexpr size_t TRACE_LENGTH = 512;
inline constexpr int MAX_ROUNDS = 6;

struct CallInfo {
  std::vector<uint64_t> targets;  // empty: unresolved
  bool returns = true;
};

// What one traversal of a function found, by instruction address.
struct Traversal {
  struct Info {
    uint64_t pred = NONE;
    uint16_t size = 0;
  };
  // Open-addressing tables: a traversal is redone often, and these keep their memory.
  OrderedMap<uint64_t, Info> insns;
  tsl::ordered_set<uint64_t> leaders;
  std::unordered_map<uint64_t, std::vector<uint64_t>> local_targets;  // branch → local targets
  std::unordered_map<uint64_t, std::vector<uint64_t>> out_targets;    // branch → functions left to
  std::unordered_map<uint64_t, uint64_t> fall_out;                    // last insn → function fallen into
  std::unordered_map<uint64_t, CallInfo> calls;
  std::unordered_set<uint64_t> jumping_calls;  // calls that are jumps inside the function (far jumps)
  std::vector<uint64_t> taken;  // functions of the scans that turned out to be this one's code
  std::vector<std::pair<uint64_t, std::vector<PathClaim>>> claims;  // resolved jump → what it relies on
  bool has_ret = false;
  bool unresolved = false;
  void clear() {
    insns.clear();
    leaders.clear();
    local_targets.clear();
    out_targets.clear();
    fall_out.clear();
    calls.clear();
    jumping_calls.clear();
    taken.clear();
    claims.clear();
    has_ret = unresolved = false;
  }
};

// The place of the instruction at `a` in the traversal, or -1.
inline int64_t place(const Traversal& t, uint64_t a) {
  auto it = t.insns.find(a);
  return it == t.insns.end() ? -1 : it - t.insns.begin();
}

struct FuncState {
  enum Status { NEW, IN_PROGRESS, DONE } status = NEW;
  bool has_ret = false, unresolved = false;
  std::vector<uint64_t> exits;  // functions this one leaves to (tail calls, fall-throughs)
  std::vector<uint64_t> enters;  // of those, the ones it leaves to past their start
  std::vector<uint64_t> branches_out;  // of those, the ones a conditional branch leaves to
  std::optional<Region> range;  // its symbol's range, or its unwind-table entry's
  bool range_from_unwind = false;
  std::vector<uint64_t> roots;  // code inside its symbol that nothing reaches from the start
  bool noreturn_name = false;   // a function known by name never to return
  bool returns = true;          // the fixed point's answer
};

class Recovery {
 public:
  Recovery(const Image& image, Lifter& lifter, const RecoveryOptions& options, Cfg& out)
      : image_(image), lifter_(lifter), opts_(options), out_(out), view_(image, out.regions) {}

  void run();

 private:
  // recovery.cpp
  bool in_regions(uint64_t a) const { return covers(out_.regions, a); }
  Function& ensure_function(uint64_t addr);
  bool callee_returns(uint64_t addr) const;
  void analyse(uint64_t addr, int depth);
  void build_function(Function& f, const Traversal& t);
  void drain(int depth);
  void reset(uint64_t addr);
  // The tables, data and jumps of the finished run, in the order the result keeps them.
  void finish();

  // recovery_seeds.cpp
  // The function symbols, the unwind entries no symbol decides and the starts they give,
  // seeded in ascending order with the PLT stubs.
  void seed();
  void read_vector_table(std::set<uint64_t>& seeds);
  void seed_code_pointers();
  // Whether a word of data (an AArch64 pointer, as the loaded program holds it) holds `addr`.
  bool pointed_at(uint64_t addr);
  // Whether the uncovered `addr` lies in data that a pool word points at, with no code
  // recovered between (the scan's `covered` starts and ends).
  bool in_pointed_data(uint64_t addr, uint64_t gap_start, const std::map<uint64_t, uint64_t>& covered) const;
  // The registers that hold an address made by `adr` on the straight line being walked.
  using PoolBases = std::array<std::optional<uint64_t>, 16>;
  void mark_literal(const Insn& insn, PoolBases& bases);
  bool follows_function_end(uint64_t addr);
  bool is_padding(const Insn& insn) const;
  bool is_prologue(uint64_t addr) const;
  bool makes_frame(uint64_t addr) const;
  bool saves_registers(uint64_t addr) const;
  // The end of the padding (no-ops, zeros) at `addr`: `addr` itself when there is none.
  uint64_t past_padding(uint64_t addr);
  // The alignment compilers give functions: 16 bytes on AArch64, 4 on Arm.
  uint64_t function_alignment() const { return image_.arch() == Architecture::AARCH64 ? 16 : 4; }
  // Whether code at `addr` does not start as functions do: at their alignment, no-ops
  // aside (a case of a computed jump aligned with a no-op).
  bool not_aligned_start(uint64_t addr) {
    return addr % function_alignment() != 0 || (past_padding(addr) % function_alignment() != 0);
  }
  bool decodes_as_code(uint64_t addr);

  // recovery_traversal.cpp
  // One traversal of a function under way: the straight lines still to walk (an
  // instruction and the one it was reached from) and what waits for the rest of the code.
  struct Walk {
    Function& f;
    FuncState& fs;
    Traversal& t;
    const int depth;
    const uint64_t F;  // the function's start
    std::vector<std::pair<uint64_t, uint64_t>> work;
    std::vector<uint64_t> pending_calls;  // calls through a register, resolved once the code is whole
    PoolBases bases;
    // `bl`s that may be far jumps, waiting for the rest of the function's code; those taken
    // for calls after all, walked again from there.
    std::vector<std::pair<uint64_t, uint64_t>> undecided;
    std::unordered_set<uint64_t> decided_calls;
  };
  void traverse(Function& f, FuncState& fs, Traversal& t, int depth);
  void walk_line(Walk& w, uint64_t a, uint64_t p);
  bool ends_before(Walk& w, uint64_t a, uint64_t p);
  bool ends_after_call(Walk& w, uint64_t a, uint64_t p);
  bool decide(Walk& w);
  void follow_jump(Walk& w, uint64_t a, const Flow& flow);
  bool follow_call(Walk& w, uint64_t a, uint64_t p, const Flow& flow, uint64_t next);
  bool takes_far_jump(Walk& w, uint64_t a, uint64_t p, uint64_t target);
  std::optional<uint64_t> midway_holder(uint64_t target) const;
  bool call_midway(Walk& w, uint64_t a, uint64_t target, uint64_t holder);
  bool call_dispatch(Walk& w, uint64_t a, uint64_t target);
  bool call_function(Walk& w, uint64_t a, uint64_t target, uint64_t next);
  bool follow_indirect_call(Walk& w, uint64_t a);
  void follow_indirect_jump(Walk& w, uint64_t a);
  void follow_return(Walk& w, uint64_t a);
  void resolve_pending_calls(Walk& w);
  void leave_to(Walk& w, uint64_t insn, uint64_t target);
  void stay_at(Walk& w, uint64_t insn, uint64_t target);
  bool own(const Walk& w, uint64_t target) const;
  bool takes_back(const Walk& w, uint64_t target, const Flow& flow) const;
  std::optional<uint64_t> entered(const Walk& w, uint64_t target) const;
  bool is_tail(const Walk& w, uint64_t target) const;
  bool looks_like_tail_call(uint64_t func, uint64_t jump, uint64_t target, const Traversal& t);
  // Whether the Arm return at `ret` (a pop of pc) pops from a stack that the path from the
  // function's entry switched to (libgcc's restore_core_regs: `mov sp, ip; pop {pc}`).
  bool pops_switched_stack(uint64_t ret, uint64_t func, const Traversal& t);
  // The stack walk from the entry of `func` along the path the traversal took to `at`, up
  // to `at` (not including it); none when that path does not start at the entry or an
  // instruction on it does not decode. Every 32nd state of such a path is kept, per
  // function, for the walks after it.
  std::optional<StackWalk> walk_to(uint64_t func, uint64_t at, const Traversal& t);

  // recovery_jumps.cpp
  std::optional<std::vector<uint64_t>> resolve(uint64_t addr, uint64_t func, Traversal& t, JumpKind kind);
  // The path the traversal took to `addr`, oldest first (at most TRACE_LENGTH instructions);
  // `from_entry`, when given, says whether it starts where the traversal began.
  std::span<const Insn> path_to(uint64_t addr, const Traversal& t, bool* from_entry);
  bool returns_through(uint64_t addr, uint64_t func, const Traversal& t);
  std::optional<LoopEffects> loop_around(uint64_t site, const Traversal& t, std::span<const Insn> trace);
  bool holds_on_every_path(IndirectJumpResolver& resolver, const IndirectJumpSite& site, const Traversal& t,
                           const std::vector<uint64_t>& targets);
  void local_successors(const Traversal& t, uint32_t i, std::vector<uint32_t>& out);
  template <class Keep>
  void collect_predecessors(const Traversal& t, Keep keep);
  bool claims_hold(const Function& f, const FuncState& fs, const Traversal& t);
  bool holds(const PathClaim& c, const Traversal& t, const std::vector<uint8_t>& entry);
  bool bounds(const Traversal& t, uint32_t p, uint32_t x, const PathClaim& c);
  // The cases a call of a callee that picks one goes on at; none when the call picks none or
  // their number is not bounded.
  bool picks_cases(uint64_t callee, uint64_t site, uint64_t ret);
  std::optional<std::vector<uint64_t>> dispatch_cases(uint64_t site, uint64_t func, uint64_t callee, Traversal& t);

  // recovery_ownership.cpp
  // Whether a function that a guess did not make starts between a jump and its target: a
  // function's code never holds another's.
  bool jumps_over_start(uint64_t jump, uint64_t target) const {
    const auto& items = out_.functions.items();
    for (auto it = items.upper_bound(std::min(jump, target)); it != items.end() && it->first < std::max(jump, target);
         ++it) {
      if (!it->second->is_alignment() && !guessed_.count(it->first)) return true;
    }
    return false;
  }
  // A call into the middle of the code that an Arm exception-index entry covers starts
  // another function there: such an entry covers the code up to the next entry, and code
  // without entries of its own may lie between (the C of a section that LTO made of C++
  // and C). The entry's range ends at the call's target.
  void end_unwind_range(uint64_t owner, uint64_t at);
  // The function whose start lies between jump `jump` of `func` and its target, nearest
  // below the target, when its own blocks hold the target.
  std::optional<uint64_t> jumped_over_holder(uint64_t jump, uint64_t target, uint64_t func) const {
    const auto& items = out_.functions.items();
    auto it = items.upper_bound(target);
    while (it != items.begin() && std::prev(it)->second->is_alignment()) --it;
    if (it == items.begin()) return std::nullopt;
    --it;
    const uint64_t g = it->first;
    if (g == func || g <= std::min(jump, target) || g >= std::max(jump, target) || guessed_.count(g)) return std::nullopt;
    for (const auto& [b, size] : it->second->local_blocks()) {
      if (target >= b && target < b + size) return g;
    }
    return std::nullopt;
  }
  // Makes `entry`, inside `func`'s symbol, a place its code is entered at: a root of its
  // traversal, so that a block starts there.
  void enter_midway(uint64_t func, uint64_t entry) {
    auto& roots = state_[func].roots;
    if (std::find(roots.begin(), roots.end(), entry) != roots.end()) return;
    roots.push_back(entry);
    if (state_[func].status == FuncState::DONE) reset(func);
  }
  void absorb(uint64_t func, const std::vector<uint64_t>& starts);
  void forget_code(uint64_t func);
  struct Holder {
    uint64_t func;
    bool nearest;
  };
  std::optional<Holder> code_holder(uint64_t addr, uint64_t func) const;
  std::vector<uint64_t> untangle();
  std::vector<uint64_t> join_midway_entries();
  std::optional<uint64_t> symbol_owner(uint64_t addr) const;
  // The start of the unwind-table entry (one no symbol decides) that holds `addr` past its start.
  std::optional<uint64_t> unwind_owner(uint64_t addr) const {
    auto it = unwind_ranges_.upper_bound(addr);
    if (it == unwind_ranges_.begin()) return std::nullopt;
    --it;
    if (it->first == addr || addr >= it->second.end) return std::nullopt;
    return it->first;
  }
  // A start that a function symbol or an unwind table gives: where another function begins.
  bool is_known_start(uint64_t addr) const { return func_symbols_.count(addr) || unwind_ranges_.count(addr); }
  // Whether the straight line from `addr` reads, before writing it, what a call under the
  // calling convention leaves undefined: the flags, or a caller-saved register that carries
  // no result (AArch64 x2-x18; Arm r2, r3, r12).
  bool reads_clobbered(uint64_t addr);
  // Whether the straight line from `addr` carries on with a function's registers or frame,
  // or jumps into the middle of `func`'s code.
  bool continues_a_function(uint64_t addr, uint64_t func = NONE);
  bool continues_straight(uint64_t addr, uint64_t func);
  // Whether the code from `addr`, followed over its branches, raises the stack pointer
  // above its value at `addr` or uses what a callee-saved register held there (other than
  // to save or copy it): it runs on in a frame and with registers that a caller of a
  // function starting there would own. Decided once per address.
  bool uses_callers_frame(uint64_t addr);
  std::optional<uint64_t> adopter_of(uint64_t addr);

  // recovery_settle.cpp
  void settle();
  void adopt_unreached();
  void scan(bool prologues_only);
  // Steps over the padding at `a`, found by the complete scan in the gap that ends at
  // `gap_end`: where the scan goes on, or none when `a` is no padding to step over.
  std::optional<uint64_t> step_over_padding(uint64_t a, uint64_t gap_end, const std::map<uint64_t, uint64_t>& covered);
  std::vector<Region> uncovered() const;
  bool is_covered(uint64_t addr) const {
    auto it = code_owner_.upper_bound(addr);
    return it != code_owner_.begin() && addr < std::prev(it)->second.first;
  }
  // Whether the padding [start, end) lies inside the code of the function whose block ends
  // at `start`: that function has code past it, or a literal pool or a table it reads
  // follows it.
  bool pads_inside_function(uint64_t start, uint64_t end) const {
    auto it = code_owner_.lower_bound(start);
    if (it == code_owner_.begin() || std::prev(it)->second.first != start) return false;
    const uint64_t owner = std::prev(it)->second.second;
    if (lifter_.is_data(end)) return true;
    for (auto later = code_owner_.lower_bound(end); later != code_owner_.end() && later->first < end + 4096; ++later) {
      if (later->second.second == owner) return true;
    }
    auto t = std::find_if(out_.tables.begin(), out_.tables.end(), [&](const auto& x) { return x.first.start == end; });
    if (t == out_.tables.end()) return false;
    const Function* f = out_.functions.get(owner);
    if (!f) return false;
    for (const auto& [b, size] : f->local_blocks()) {
      if (t->second >= b && t->second < b + size) return true;
    }
    return false;
  }

  // Formatted only while there is room: a traversal done again repeats its problems.
  template <class... Args>
  void problem(fmt::format_string<Args...> format, Args&&... args) {
    if (out_.problems.size() < 10000) out_.problems.push_back(fmt::format(format, std::forward<Args>(args)...));
  }

  const Image& image_;
  Lifter& lifter_;
  const RecoveryOptions& opts_;
  Cfg& out_;
  CfgView view_;
  std::vector<std::shared_ptr<IndirectJumpResolver>> resolvers_;
  std::map<uint64_t, FuncState> state_;
  std::vector<uint64_t> queue_;
  std::vector<uint64_t> analysed_;  // functions traversed since the scan last looked
  std::map<uint64_t, std::vector<uint64_t>> call_targets_;  // call through a register → its targets
  std::set<uint64_t> unproved_;  // jumps whose resolution relied on what does not hold on every path
  std::map<uint64_t, bool> case_callees_;  // callee → whether it returns to a case it picks
  std::map<uint64_t, uint64_t> noreturn_fall_;  // the address after a call that never returns → caller
  // Functions whose start only a guess made (a scan, a jump that looked like a tail call);
  // a call or a bounded function's jump to one makes it a start for certain.
  std::set<uint64_t> guessed_;
  // Addresses in the code that literal-pool words hold (Thumb images): functions' and data's.
  std::set<uint64_t> code_pointers_, data_pointers_;
  // Tables that an `adr` addresses and a register indexes: data up to a function's
  // prologue at most, since their extent is not known. Start → the first prologue after it
  // in its section (none: the largest address).
  std::map<uint64_t, uint64_t> indexed_tables_;
  std::map<uint64_t, uint64_t> absorbed_;       // a scan start found inside another function → that function
  // The blocks of the functions without bounds recovered so far: start → (end, function).
  // The first function to recover a block owns it.
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> code_owner_;
  std::map<uint64_t, uint64_t> midway_;  // an entry into the middle of a function's code → that function
  std::set<uint64_t> seeds_;             // starts the image gives (symbols, unwind entries, entry point, handlers)
  std::map<uint64_t, const Symbol*> func_symbols_;  // first function symbol per address
  std::map<uint64_t, const Symbol*> any_symbols_;
  std::set<uint64_t> noreturn_addrs_;  // where a function symbol of a name known never to return is
  std::set<uint64_t> plt_decodable_;            // PLT stubs the lifter decodes
  std::set<uint64_t> imports_;                  // PLT stubs of functions of other libraries
  std::map<uint64_t, Region> unwind_ranges_;  // FDE ranges that no function symbol decides, by start
  std::vector<std::pair<Region, uint64_t>> symbol_ranges_;  // sorted sized function symbols and FDEs
  std::set<uint64_t> range_cut_;  // functions whose range ended while they were traversed
  std::map<std::pair<uint64_t, uint64_t>, std::optional<int64_t>> sp_at_jump_;  // (function, jump) → sp offset
  std::map<std::pair<uint64_t, uint64_t>, bool> switched_pops_;  // (function, pop of pc) → from a switched stack
  std::unordered_map<uint64_t, StackWalk> walk_memo_;  // instruction → the walk from the entry after it
  uint64_t walk_memo_func_ = NONE;                      // the function walk_memo_ is of
  std::unordered_map<uint64_t, bool> callers_frame_;   // uses_callers_frame()'s answers
  std::optional<std::vector<uint64_t>> pointed_;  // sorted; made the first time it is asked
  std::vector<std::unique_ptr<Traversal>> traversals_;      // one per call depth, reused
  std::vector<const Insn*> path_;                           // resolve()'s buffers, reused
  std::vector<Insn> trace_;
  struct LoopScratch {  // loop_around()'s and claims_hold()'s, by instruction number in the traversal
    std::vector<uint8_t> mark;
    std::vector<uint32_t> work, succ, start, fill, preds;
    std::vector<std::pair<uint32_t, uint32_t>> edges;  // (successor, predecessor)
    std::vector<RegisterSet> writes;
    std::vector<uint8_t> known_writes;
  } loop_scratch_;
};

}  // namespace corvalent::cfg::detail
