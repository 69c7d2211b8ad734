#include "cfg/recovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <set>
#include <tuple>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <tsl/ordered_map.h>
#include <tsl/ordered_set.h>

#include "support/errors.h"

namespace corvalent::cfg {

bool is_known_noreturn(const std::string& name) {
  static const std::set<std::string, std::less<>> names = {
      "abort", "exit", "_exit", "_Exit", "quick_exit", "__assert_fail", "__assert_func", "__assert",
      "__stack_chk_fail", "__chk_fail", "__fortify_fail", "longjmp", "siglongjmp", "_longjmp",
      "__longjmp_chk", "pthread_exit", "__cxa_throw", "__cxa_rethrow", "__cxa_bad_cast",
      "__cxa_bad_typeid", "__cxa_call_unexpected", "__cxa_throw_bad_array_new_length",
      "__cxa_pure_virtual", "__cxa_deleted_virtual", "_Unwind_Resume", "_ZSt9terminatev",
      "__libc_fatal", "err", "errx", "verr", "verrx", "__stack_chk_fail_local", "__libc_start_main",
      "__longjmp", "__libc_longjmp", "__libc_siglongjmp", "__cxa_end_cleanup"};
  std::string_view n = name;
  if (n.ends_with("@plt")) n.remove_suffix(4);
  return names.count(n) != 0;
}

namespace {

constexpr uint64_t NONE = ~uint64_t{0};

// ld.lld's trap fill between functions: 0xd4 bytes.
bool is_trap_fill(std::span<const uint8_t> raw) {
  return !raw.empty() && std::all_of(raw.begin(), raw.end(), [](uint8_t b) { return b == 0xd4; });
}
constexpr int MAX_DEPTH = 48;
constexpr size_t TRACE_LENGTH = 512;
constexpr int MAX_ROUNDS = 6;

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
int64_t place(const Traversal& t, uint64_t a) {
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
  bool in_regions(uint64_t a) const;
  Function& ensure_function(uint64_t addr);
  bool callee_returns(uint64_t addr) const;
  void analyse(uint64_t addr, int depth);
  void traverse(Function& f, FuncState& fs, Traversal& t, int depth);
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
  void build_function(Function& f, const Traversal& t);
  void drain(int depth);
  void settle();
  // The registers that hold an address made by `adr` on the straight line being walked.
  using PoolBases = std::array<std::optional<uint64_t>, 16>;
  void mark_literal(const Insn& insn, PoolBases& bases);
  bool follows_function_end(uint64_t addr);
  bool looks_like_tail_call(uint64_t func, uint64_t jump, uint64_t target, const Traversal& t);
  // Whether the Arm return at `ret` (a pop of pc) pops from a stack that the path from the
  // function's entry switched to (libgcc's restore_core_regs: `mov sp, ip; pop {pc}`).
  bool pops_switched_stack(uint64_t ret, uint64_t func, const Traversal& t);
  // The stack walk from the entry of `func` along the path the traversal took to `at`, up
  // to `at` (not including it); none when that path does not start at the entry or an
  // instruction on it does not decode. Every 32nd state of such a path is kept, per
  // function, for the walks after it.
  std::optional<StackWalk> walk_to(uint64_t func, uint64_t at, const Traversal& t);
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
  void reset(uint64_t addr);
  // A call into the middle of the code that an Arm exception-index entry covers starts
  // another function there: such an entry covers the code up to the next entry, and code
  // without entries of its own may lie between (the C of a section that LTO made of C++
  // and C). The entry's range ends at the call's target.
  void end_unwind_range(uint64_t owner, uint64_t at);
  std::set<uint64_t> range_cut_;  // functions whose range ended while they were traversed
  std::map<std::pair<uint64_t, uint64_t>, std::optional<int64_t>> sp_at_jump_;  // (function, jump) → sp offset
  std::map<std::pair<uint64_t, uint64_t>, bool> switched_pops_;  // (function, pop of pc) → from a switched stack
  std::unordered_map<uint64_t, StackWalk> walk_memo_;  // instruction → the walk from the entry after it
  uint64_t walk_memo_func_ = NONE;                      // the function walk_memo_ is of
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
  std::map<uint64_t, uint64_t> midway_;  // an entry into the middle of a function's code → that function
  std::set<uint64_t> seeds_;             // starts the image gives (symbols, unwind entries, entry point, handlers)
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
  std::vector<Region> uncovered() const;
  bool is_padding(const Insn& insn) const;
  bool is_prologue(uint64_t addr) const;
  bool makes_frame(uint64_t addr) const;
  // Whether code at `addr` does not start as functions do: at their alignment, no-ops
  // aside (a case of a computed jump aligned with a no-op).
  bool not_aligned_start(uint64_t addr) {
    return addr % function_alignment() != 0 || (past_padding(addr) % function_alignment() != 0);
  }
  bool saves_registers(uint64_t addr) const;
  // Whether the straight line from `addr` reads, before writing it, what a call under the
  // calling convention leaves undefined: the flags, or a caller-saved register that carries
  // no result (AArch64 x2-x18; Arm r2, r3, r12).
  bool reads_clobbered(uint64_t addr);
  bool decodes_as_code(uint64_t addr);
  // Whether the straight line from `addr` carries on with a function's registers or frame,
  // or jumps into the middle of `func`'s code.
  bool continues_a_function(uint64_t addr, uint64_t func = NONE);
  bool continues_straight(uint64_t addr, uint64_t func);
  // Whether the code from `addr`, followed over its branches, raises the stack pointer
  // above its value at `addr` or uses what a callee-saved register held there (other than
  // to save or copy it): it runs on in a frame and with registers that a caller of a
  // function starting there would own. Decided once per address.
  bool uses_callers_frame(uint64_t addr);
  std::unordered_map<uint64_t, bool> callers_frame_;
  uint64_t past_padding(uint64_t addr);
  // The alignment compilers give functions: 16 bytes on AArch64, 4 on Arm.
  uint64_t function_alignment() const { return image_.arch() == Architecture::AARCH64 ? 16 : 4; }
  std::optional<uint64_t> adopter_of(uint64_t addr);
  void scan(bool prologues_only);
  void read_vector_table(std::set<uint64_t>& seeds);
  void seed_code_pointers();
  // Whether the uncovered `addr` lies in data that a pool word points at, with no code
  // recovered between (the scan's `covered` starts and ends).
  bool in_pointed_data(uint64_t addr, uint64_t gap_start, const std::map<uint64_t, uint64_t>& covered) const;
  bool is_covered(uint64_t addr) const {
    auto it = code_owner_.upper_bound(addr);
    return it != code_owner_.begin() && addr < std::prev(it)->second.first;
  }
  void adopt_unreached();
  // Whether a word of data (an AArch64 pointer, as the loaded program holds it) holds `addr`.
  bool pointed_at(uint64_t addr);
  std::optional<std::vector<uint64_t>> pointed_;  // sorted; made the first time it is asked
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
  // The cases a call of a callee that picks one goes on at; none when the call picks none or
  // their number is not bounded.
  bool picks_cases(uint64_t callee, uint64_t site, uint64_t ret);
  std::optional<std::vector<uint64_t>> dispatch_cases(uint64_t site, uint64_t func, uint64_t callee, Traversal& t);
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
  std::map<uint64_t, const Symbol*> func_symbols_;  // first function symbol per address
  std::map<uint64_t, const Symbol*> any_symbols_;
  std::set<uint64_t> noreturn_addrs_;  // where a function symbol of a name known never to return is
  std::set<uint64_t> plt_decodable_;            // PLT stubs the lifter decodes
  std::set<uint64_t> imports_;                  // PLT stubs of functions of other libraries
  std::map<uint64_t, Region> unwind_ranges_;  // FDE ranges that no function symbol decides, by start
  std::vector<std::pair<Region, uint64_t>> symbol_ranges_;  // sorted sized function symbols and FDEs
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

bool Recovery::in_regions(uint64_t a) const { return covers(out_.regions, a); }

Function& Recovery::ensure_function(uint64_t addr) {
  if (Function* f = out_.functions.get(addr)) return *f;
  std::string name;
  const Symbol* sym = nullptr;
  if (auto it = func_symbols_.find(addr); it != func_symbols_.end()) sym = it->second;
  else if (auto jt = any_symbols_.find(addr); jt != any_symbols_.end()) sym = jt->second;
  name = sym ? sym->name : fmt::format("sub_{:x}", addr);
  Function& f = out_.functions.create(addr, name, image_.binary_name());
  absorbed_.erase(addr);  // a start after all: whoever took its code gets it back
  // A function without bounds that ran on into the new start is recovered again, so that
  // its code there is not taken for its own.
  if (auto it = code_owner_.upper_bound(addr); it != code_owner_.begin() && addr < std::prev(it)->second.first) {
    const uint64_t runner = std::prev(it)->second.second;
    auto st = state_.find(runner);
    if (runner != addr && st != state_.end() && st->second.status == FuncState::DONE && !st->second.range &&
        out_.functions.contains(runner))
      reset(runner);
  }
  if (sym) f.set_symbol(*sym);
  FuncState& fs = state_[addr];
  if (auto it = func_symbols_.find(addr); it != func_symbols_.end() && it->second->size > 0) {
    fs.range = Region{addr, addr + it->second->size};
  } else if (auto u = unwind_ranges_.find(addr); u != unwind_ranges_.end()) {
    fs.range = u->second;
    fs.range_from_unwind = true;
  }
  fs.noreturn_name = is_known_noreturn(name) || noreturn_addrs_.count(addr);
  queue_.push_back(addr);
  return f;
}

bool Recovery::callee_returns(uint64_t addr) const {
  auto it = state_.find(addr);
  if (it == state_.end()) return true;
  if (it->second.noreturn_name) return false;
  // Being recovered: what the last fixed point said (a recursive call of a function that
  // never returns), else, the first time, that it does.
  if (it->second.status != FuncState::DONE) return it->second.returns;
  const Function* f = out_.functions.get(addr);
  return f ? f->returning() : true;
}

void Recovery::analyse(uint64_t addr, int depth) {
  FuncState& fs = state_[addr];
  if (fs.status != FuncState::NEW) return;
  Function* f = out_.functions.get(addr);
  if (!f) return;
  fs.status = FuncState::IN_PROGRESS;
  analysed_.push_back(addr);
  // Traversals keep addresses, never instruction records, from one function to the next:
  // the lifter may let its oldest records go here.
  lifter_.trim();
  if (!in_regions(addr) || (f->is_plt() && !plt_decodable_.count(addr))) {
    // A block-less function: a callee outside the regions keeps its name; a stub the
    // lifter cannot decode is a call of the function it is named after.
    f->set_returning(!fs.noreturn_name);
    fs.has_ret = f->is_plt() && f->returning();
    fs.status = FuncState::DONE;
    return;
  }
  if (traversals_.size() <= static_cast<size_t>(depth)) traversals_.resize(depth + 1);
  if (!traversals_[depth]) traversals_[depth] = std::make_unique<Traversal>();
  Traversal& t = *traversals_[depth];
  t.clear();
  traverse(*f, fs, t, depth);
  // A resolution that relied on what the whole code does not bear out is dropped, and the
  // function traversed again without it; so is one whose range ended on the way.
  for (;;) {
    const bool dropped = !claims_hold(*f, fs, t);
    if (range_cut_.erase(addr) == 0 && !dropped) break;
    t.clear();
    fs.exits.clear();
    traverse(*f, fs, t, depth);
  }
  build_function(*f, t);
  // Done growing for now: the room it kept goes back for the functions after it.
  f->shrink_to_fit();
  fs.status = FuncState::DONE;
  if (!t.taken.empty()) absorb(addr, t.taken);
  // Its own base case; tail calls are settled by the fixed point.
  f->set_returning(!fs.noreturn_name &&
                   (fs.has_ret || fs.unresolved ||
                    std::any_of(fs.exits.begin(), fs.exits.end(), [&](uint64_t e) { return callee_returns(e); })));
}

std::span<const Insn> Recovery::path_to(uint64_t addr, const Traversal& t, bool* from_entry) {
  // The path that reached the jump, oldest first. Each instruction's predecessor was
  // reached before it, so the path has no cycle.
  path_.clear();
  bool whole = false;  // back to where the traversal began
  for (uint64_t a = addr; a != NONE && path_.size() < TRACE_LENGTH;) {
    const Insn* insn = lifter_.insn_at(a);
    if (!insn) break;
    path_.push_back(insn);
    auto it = t.insns.find(a);
    if (it == t.insns.end()) break;
    a = it->second.pred;
    whole = a == NONE;
  }
  if (from_entry) *from_entry = whole && !path_.empty();
  // Copied into records kept from jump to jump, whose strings and operand lists keep their
  // room: a function is traversed again and again, and its jumps with it.
  if (trace_.size() < path_.size()) trace_.resize(path_.size());
  for (size_t i = 0; i < path_.size(); ++i) trace_[i] = *path_[path_.size() - 1 - i];
  return std::span<const Insn>(trace_.data(), path_.size());
}

// Whether the indirect jump at `addr` of function `func` goes back to its caller: the path
// to it, from the function's start, keeps the return address in the register jumped through.
bool Recovery::returns_through(uint64_t addr, uint64_t func, const Traversal& t) {
  bool from_entry = false;
  const std::span<const Insn> trace = path_to(addr, t, &from_entry);
  return from_entry && trace.front().address == func && jumps_to_return_address(trace);
}

std::optional<std::vector<uint64_t>> Recovery::resolve(uint64_t addr, uint64_t func, Traversal& t,
                                                       JumpKind kind) {
  if (!opts_.resolve_indirect_jumps || resolvers_.empty()) return std::nullopt;
  const Function* f = out_.functions.get(func);
  if (f && f->is_plt()) return std::nullopt;  // a stub jumps through its slot, nothing to learn
  const std::span<const Insn> trace = path_to(addr, t, nullptr);
  IndirectJumpSite site{addr, func, trace, kind};
  view_.set_function_range(state_[func].range);
  view_.set_loop(loop_around(addr, t, trace));
  for (auto& r : resolvers_) {
    view_.clear_table_data();
    if (!r->filter(&view_, site)) continue;
    Resolution res = r->resolve(&view_, site);
    if (!res.resolved) continue;
    if (!view_.claims().empty() && unproved_.count(addr)) continue;
    for (const Region& d : view_.table_data()) {
      lifter_.add_data(d.start, d.end);
      if (in_regions(d.start)) out_.tables.push_back({d, addr});
    }
    out_.indirect_jumps[addr] = res.targets;
    // Complete when the resolver gives the same answer from where another path joins, or
    // else when the registers the targets come from keep, on every path, what this one
    // put there (claims checked once the function's code is whole).
    std::vector<PathClaim> claims = view_.claims();
    const bool joined = res.complete && holds_on_every_path(*r, site, t, res.targets);
    if (joined || !res.proved) std::erase_if(claims, [](const PathClaim& c) { return c.completeness; });
    if (!claims.empty()) t.claims.emplace_back(addr, std::move(claims));
    if (res.complete && (joined || res.proved)) out_.complete_jumps.insert(addr);
    else out_.complete_jumps.erase(addr);
    return res.targets;
  }
  // What an earlier traversal found here no longer holds: the path to the jump changed.
  out_.indirect_jumps.erase(addr);
  out_.complete_jumps.erase(addr);
  return std::nullopt;
}

// The path a resolver read is one of those that reach the jump: its answer holds on all of
// them when the resolver gives it again from the last place where another path may join
// (an instruction with two or more predecessors: branches to it, and the instruction
// before it when that one falls through) on.
bool Recovery::holds_on_every_path(IndirectJumpResolver& resolver, const IndirectJumpSite& site, const Traversal& t,
                                   const std::vector<uint64_t>& targets) {
  std::unordered_map<uint64_t, int> branched_to;
  for (const auto& [branch, to] : t.local_targets)
    for (uint64_t target : to) ++branched_to[target];
  // Branches to `a`, and the instruction that ends at `a` (instructions are 2 or 4 bytes)
  // when it falls through: only the path's own instructions are asked.
  auto preds_of = [&](uint64_t a) {
    auto it = branched_to.find(a);
    int n = it == branched_to.end() ? 0 : it->second;
    for (uint64_t back : {uint64_t{2}, uint64_t{4}}) {
      if (a < back) continue;
      auto before = t.insns.find(a - back);
      if (before != t.insns.end() && before->second.size == back && lifter_.flow_at(a - back).falls_through() &&
          !t.jumping_calls.count(a - back))
        ++n;
    }
    return n;
  };
  size_t from = 0;
  for (size_t i = site.block.size(); i-- > 1;) {
    if (preds_of(site.block[i].address) > 1) {
      from = i;
      break;
    }
  }
  if (from == 0) return true;
  IndirectJumpSite cut = site;
  cut.block = site.block.subspan(from);
  // Resolving again must leave what the first resolution found in place.
  const std::vector<Region> tables = view_.table_data();
  const std::vector<PathClaim> claims = view_.claims();
  Resolution again = resolver.filter(&view_, cut) ? resolver.resolve(&view_, cut) : Resolution{};
  view_.clear_table_data();
  for (const Region& d : tables) view_.add_table_data(d);
  view_.add_claims(claims);
  return again.complete && again.targets == targets;
}

// The loop of the function's code (as traversed so far) that holds `site`: the
// instructions on a cycle through it, entered where the path to it first meets one of
// them. None when no cycle runs through it.
std::optional<LoopEffects> Recovery::loop_around(uint64_t site, const Traversal& t, std::span<const Insn> trace) {
  // Instructions are numbered by their place in the traversal, and marks and lists are
  // flat arrays kept from call to call: every jump of a function asks, each time the
  // function is traversed again.
  constexpr uint8_t FORWARD = 1, LOOP = 2;
  const size_t n = t.insns.size();
  auto index = [&](uint64_t a) { return place(t, a); };
  auto successors = [&](uint32_t i, std::vector<uint32_t>& out) { local_successors(t, i, out); };
  const int64_t root_at = index(site);
  if (root_at < 0) return std::nullopt;
  const auto root = static_cast<uint32_t>(root_at);
  LoopScratch& s = loop_scratch_;
  s.mark.assign(n, 0);
  s.work.assign(1, root);
  bool cycle = false;
  while (!s.work.empty()) {
    const uint32_t a = s.work.back();
    s.work.pop_back();
    successors(a, s.succ);
    for (uint32_t x : s.succ) {
      cycle = cycle || x == root;
      if (!(s.mark[x] & FORWARD)) {
        s.mark[x] |= FORWARD;
        s.work.push_back(x);
      }
    }
  }
  if (!cycle) return std::nullopt;
  // Backwards from the site, over the code it reaches.
  collect_predecessors(t, [&](uint32_t a) { return (s.mark[a] & FORWARD) != 0; });
  s.mark[root] |= LOOP;
  s.work.assign(1, root);
  while (!s.work.empty()) {
    const uint32_t a = s.work.back();
    s.work.pop_back();
    for (uint32_t k = s.start[a]; k < s.start[a + 1]; ++k) {
      const uint32_t p = s.preds[k];
      if (!(s.mark[p] & LOOP)) {
        s.mark[p] |= LOOP;
        s.work.push_back(p);
      }
    }
  }
  uint64_t entry = site;
  for (const Insn& i : trace) {
    if (const int64_t k = index(i.address); k >= 0 && (s.mark[k] & LOOP)) {
      entry = i.address;
      break;
    }
  }
  std::vector<uint64_t> addrs;
  for (uint32_t i = 0; i < n; ++i) {
    if (s.mark[i] & LOOP) addrs.push_back((t.insns.begin() + i)->first);
  }
  std::sort(addrs.begin(), addrs.end());
  std::vector<const Insn*> insns;
  for (uint64_t a : addrs) {
    if (const Insn* insn = lifter_.insn_at(a)) insns.push_back(insn);
  }
  return loop_effects(insns, entry);
}

// The instructions that the instruction at place `i` of the traversal leads to inside the
// function, by place.
void Recovery::local_successors(const Traversal& t, uint32_t i, std::vector<uint32_t>& out) {
  out.clear();
  const auto& [a, info] = *(t.insns.begin() + i);
  const Flow& f = lifter_.flow_at(a);
  bool falls = f.falls_through() && !t.jumping_calls.count(a);
  if (auto c = t.calls.find(a); c != t.calls.end()) falls = c->second.returns;
  if (const int64_t next = falls ? place(t, a + info.size) : -1; next >= 0) out.push_back(static_cast<uint32_t>(next));
  if (auto l = t.local_targets.find(a); l != t.local_targets.end()) {
    for (uint64_t x : l->second) {
      if (const int64_t k = place(t, x); k >= 0) out.push_back(static_cast<uint32_t>(k));
    }
  }
}

// The predecessors of the instructions of the traversal, among those `keep` admits (by
// place), grouped by instruction: those of place x are preds[start[x] .. start[x + 1]).
template <class Keep>
void Recovery::collect_predecessors(const Traversal& t, Keep keep) {
  LoopScratch& s = loop_scratch_;
  const size_t n = t.insns.size();
  s.edges.clear();
  for (uint32_t a = 0; a < n; ++a) {
    if (!keep(a)) continue;
    local_successors(t, a, s.succ);
    for (uint32_t x : s.succ) s.edges.push_back({x, a});
  }
  s.start.assign(n + 1, 0);
  for (const auto& [x, a] : s.edges) ++s.start[x + 1];
  for (size_t i = 0; i < n; ++i) s.start[i + 1] += s.start[i];
  s.fill.assign(s.start.begin(), s.start.end() - 1);
  s.preds.resize(s.edges.size());
  for (const auto& [x, a] : s.edges) s.preds[s.fill[x]++] = a;
}

// Whether the claims of the resolutions the traversal made hold on the function's whole
// code. A jump whose claims do not is unresolved from then on.
bool Recovery::claims_hold(const Function& f, const FuncState& fs, const Traversal& t) {
  if (t.claims.empty()) return true;
  LoopScratch& s = loop_scratch_;
  const size_t n = t.insns.size();
  collect_predecessors(t, [](uint32_t) { return true; });
  // Where the function is entered: its start, and the code of its symbol nothing reaches.
  std::vector<uint8_t> entry(n, 0);
  if (const int64_t k = place(t, f.addr()); k >= 0) entry[static_cast<size_t>(k)] = 1;
  for (uint64_t r : fs.roots) {
    if (const int64_t k = place(t, r); k >= 0) entry[static_cast<size_t>(k)] = 1;
  }
  s.writes.resize(n);
  s.known_writes.assign(n, 0);
  bool all = true;
  for (const auto& [site, claims] : t.claims) {
    bool found = true, whole = true;
    for (const PathClaim& c : claims) {
      if ((c.completeness ? whole : found) && !holds(c, t, entry)) (c.completeness ? whole : found) = false;
    }
    if (found) {
      // Targets the path gave that another path may not: some of the jump's, not all.
      if (!whole) out_.complete_jumps.erase(site);
      continue;
    }
    unproved_.insert(site);
    out_.indirect_jumps.erase(site);
    out_.complete_jumps.erase(site);
    call_targets_.erase(site);
    all = false;
  }
  return all;
}

// One claim, over the predecessor lists that claims_hold() collected.
bool Recovery::holds(const PathClaim& c, const Traversal& t, const std::vector<uint8_t>& entry) {
  LoopScratch& s = loop_scratch_;
  const int64_t use = place(t, c.use), anchor = place(t, c.anchor), from = c.edge_from ? place(t, *c.edge_from) : -1;
  if (use < 0 || anchor < 0 || (c.edge_from && from < 0)) return false;
  auto writes = [&](uint32_t p) -> const RegisterSet& {
    if (!s.known_writes[p]) {
      s.known_writes[p] = 1;
      const Insn* insn = lifter_.insn_at((t.insns.begin() + p)->first);
      s.writes[p] = insn ? written_registers(*insn) : RegisterSet().set();
    }
    return s.writes[p];
  };
  s.mark.assign(t.insns.size(), 0);
  s.work.assign(1, static_cast<uint32_t>(use));
  s.mark[static_cast<size_t>(use)] = 1;
  while (!s.work.empty()) {
    const uint32_t x = s.work.back();
    s.work.pop_back();
    if (entry[x]) return false;  // entered without passing the anchor
    for (uint32_t k = s.start[x]; k < s.start[x + 1]; ++k) {
      const uint32_t p = s.preds[k];
      if (c.edge_from ? (p == from && x == anchor) : p == anchor) continue;
      if (c.edge_from && bounds(t, p, x, c)) continue;
      if ((writes(p) & c.registers).any()) return false;
      if (!s.mark[p]) {
        s.mark[p] = 1;
        s.work.push_back(p);
      }
    }
  }
  return true;
}

// Whether the edge p → x (by place) bounds the register of edge claim `c` to its count or
// fewer entries: p is a conditional branch whose flags come from a compare of that
// register with an immediate, on the one way into p, with neither changed in between.
bool Recovery::bounds(const Traversal& t, uint32_t p, uint32_t x, const PathClaim& c) {
  LoopScratch& s = loop_scratch_;
  const uint64_t at = (t.insns.begin() + p)->first;
  const Insn* branch = lifter_.insn_at(at);
  const Flow& f = lifter_.flow_at(at);
  if (!branch || f.kind != FlowKind::JUMP || !f.conditional) return false;
  const bool taken = (t.insns.begin() + x)->first == f.target && f.target != branch->end();
  int reg = 0;
  while (reg < FLAGS_REG && !c.registers.test(static_cast<size_t>(reg))) ++reg;
  uint32_t q = p;
  for (int k = 0; k < 8; ++k) {
    if (s.start[q + 1] - s.start[q] != 1) return false;
    q = s.preds[s.start[q]];
    const Insn* insn = lifter_.insn_at((t.insns.begin() + q)->first);
    if (!insn) return false;
    if (auto n = edge_bound(*insn, *branch, taken, reg)) return *n <= c.count;
    const RegisterSet w = written_registers(*insn);
    if (w.test(FLAGS_REG) || w.test(static_cast<size_t>(reg))) return false;
  }
  return false;
}

// A pc-relative load reads a literal-pool word: data, which no scan may take for code; so
// does a load through a register that an `adr` on the straight line before it set (GCC
// reads a pool's doubles with `adr r3, pool; ldrd r2, r3, [r3]`).
void Recovery::mark_literal(const Insn& insn, PoolBases& bases) {
  if (insn.arch == Architecture::AARCH64 || insn.operands.size() < 2) return;
  const Operand& mem = insn.operands.back();
  // By instruction id: a mnemonic inside an IT block carries its condition ("ldrhi").
  unsigned n = 0;
  switch (insn.id) {
    case ARM_INS_LDR: n = 4; break;
    case ARM_INS_LDRD: n = 8; break;
    case ARM_INS_LDRH: case ARM_INS_LDRSH: n = 2; break;
    case ARM_INS_LDRB: case ARM_INS_LDRSB: n = 1; break;
    case ARM_INS_VLDR: n = insn.reg_name(insn.operands[0].reg).starts_with("d") ? 8 : 4; break;
    default: break;
  }
  std::optional<uint64_t> pool;
  // A table that an `adr` addresses and a register indexes (clang's `adr r1, table; ldrb r0,
  // [r1, r0]`): data among the code, of an extent nothing here tells; no scan starts code
  // there.
  if (n && mem.kind == OpKind::MEM && mem.index != 0 && !insn.writeback) {
    const int b = static_cast<int>(mem.base) - ARM_REG_R0;
    const Section* sec = b >= 0 && b < 13 && bases[b] && image_.is_thumb() ? image_.exec_section_at(*bases[b]) : nullptr;
    if (sec && !indexed_tables_.count(*bases[b])) {
      // Only the section's bytes in the file can hold a prologue: past them are zeros, up to
      // a size the file's header may make as large as it likes.
      const uint64_t end = sec->addr + std::min(sec->memsize, sec->filesize);
      uint64_t limit = *bases[b] + 2;
      while (limit < end && !is_prologue(limit)) limit += 2;
      indexed_tables_.emplace(*bases[b], limit < end ? limit : ~uint64_t{0});
    }
  }
  if (n && mem.kind == OpKind::MEM && mem.index == 0 && !insn.writeback) {
    if (mem.base == ARM_REG_PC) {
      pool = ((insn.address + 4) & ~uint64_t{3}) + static_cast<uint64_t>(mem.value);
    } else if (const int b = static_cast<int>(mem.base) - ARM_REG_R0; b >= 0 && b < 13 && bases[b]) {
      pool = *bases[b] + static_cast<uint64_t>(mem.value);
    }
  }
  // What the instruction writes no longer holds an `adr`'s address; an `adr` sets one.
  const RegisterSet written = written_registers(insn);
  for (int r = 0; r < 16; ++r) {
    if (written.test(static_cast<size_t>(r))) bases[r].reset();
  }
  if (insn.id == ARM_INS_ADR && insn.operands.size() == 2 && insn.operands[0].kind == OpKind::REG &&
      insn.operands[1].kind == OpKind::IMM) {
    if (const int d = static_cast<int>(insn.operands[0].reg) - ARM_REG_R0; d >= 0 && d < 13)
      bases[d] = ((insn.address + 4) & ~uint64_t{3}) + insn.uimm(1);
  }
  if (!pool) return;
  if (insn.operands[0].kind == OpKind::REG && insn.operands[0].reg == ARM_REG_PC) return;  // a veneer
  const uint64_t at = *pool;
  if (!image_.exec_section_at(at)) return;
  lifter_.add_data(at, at + n);
  // A Thumb image's pool word that holds an address in its code: odd, a function's (the
  // Thumb bit); even, data's (a string, a table) placed among the code.
  if (insn.id == ARM_INS_LDR && image_.is_thumb()) {
    auto bytes = image_.bytes_at(at);
    if (bytes.size() < 4) return;
    const uint64_t value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint64_t{bytes[3]} << 24;
    if (!image_.exec_section_at(value & ~uint64_t{1})) return;
    (value & 1 ? code_pointers_ : data_pointers_).insert(value & ~uint64_t{1});
  }
}

// Whether the code before `addr`, over a little padding, ends a function: a return, an
// unconditional branch, a trap or a literal pool. Thumb code read backwards is ambiguous;
// a 32-bit instruction that ends at `addr` is taken before the 16-bit reading of its
// second half.
bool Recovery::follows_function_end(uint64_t addr) {
  uint64_t before = addr;
  for (int k = 0; k < 8; ++k) {
    // A section starts with a function: no-ops there begin it (`.fini`'s first `nop`).
    if (const Section* sec = image_.exec_section_at(before); sec && sec->addr == before) return k == 0;
    if (before > 0 && lifter_.is_data(before - 1)) return true;  // pools follow the code of a function
    const Insn* prev = nullptr;
    for (unsigned back : {4u, 2u}) {
      if (before < back || (lifter_.alignment() == 4 && back == 2)) continue;
      const Insn* c = lifter_.insn_at(before - back);
      if (c && c->size == back && c->end() == before) {
        prev = c;
        break;
      }
    }
    if (!prev) return false;
    if (is_padding(*prev)) {
      before = prev->address;
      continue;
    }
    const Flow& f = lifter_.flow_at(prev->address);
    return !f.conditional && (f.kind == FlowKind::RET || f.kind == FlowKind::JUMP ||
                              f.kind == FlowKind::INDIRECT_JUMP || f.kind == FlowKind::TRAP);
  }
  return false;
}

// Whether `callee`, called from `site` to return to `ret`, returns instead to a place it
// computes from what follows the call: run once on index 0, it comes back elsewhere than
// `ret`. Decided once per callee.
bool Recovery::picks_cases(uint64_t callee, uint64_t site, uint64_t ret) {
  (void)site;
  if (auto known = case_callees_.find(callee); known != case_callees_.end()) return known->second;
  Region read;
  const std::optional<uint64_t> back = run_case_callee(image_, lifter_, callee, ret, 0, &read);
  const bool picks = back && *back != ret && read.start >= ret;
  case_callees_.emplace(callee, picks);
  return picks;
}

// The cases a dispatch call goes on at: the callee run on every index that the bound on r0
// at the call allows, each landing in the function's code. The table it reads is data.
std::optional<std::vector<uint64_t>> Recovery::dispatch_cases(uint64_t site, uint64_t func, uint64_t callee,
                                                              Traversal& t) {
  if (unproved_.count(site)) return std::nullopt;
  const Insn* call = lifter_.insn_at(site);
  if (!call) return std::nullopt;
  const uint64_t ret = call->end();
  const std::span<const Insn> trace = path_to(site, t, nullptr);
  auto bound = register_bound(&view_, trace, ARM_REG_R0);
  if (!bound || bound->first == 0 || bound->first > 4096) return std::nullopt;
  std::vector<uint64_t> cases;
  Region read;
  const std::optional<Region>& range = state_[func].range;
  for (uint64_t i = 0; i < bound->first; ++i) {
    const std::optional<uint64_t> c = run_case_callee(image_, lifter_, callee, ret, i, &read);
    if (!c || !in_regions(*c) || (range && !range->contains(*c))) return std::nullopt;
    if (std::find(cases.begin(), cases.end(), *c) == cases.end()) cases.push_back(*c);
  }
  if (read.start < ret) return std::nullopt;
  // The table, and the alignment before it (the word-aligned table of `_si`).
  read.start = ret;
  lifter_.add_data(read.start, read.end);
  out_.tables.push_back({read, site});
  out_.indirect_jumps[site] = cases;
  out_.complete_jumps.insert(site);
  if (!bound->second.empty()) t.claims.emplace_back(site, bound->second);
  return cases;
}

// Without a symbol to say where a function ends, a direct jump is taken for a tail call
// when it goes forward (or back before the function's start) to what looks like the start
// of a function (code after the end of another, a prologue, a push) and the stack is back
// where the function found it: the stack pointer, followed along the path from the
// function's entry to the jump, is back at its entry value.
bool Recovery::looks_like_tail_call(uint64_t func, uint64_t jump, uint64_t target, const Traversal& t) {
  if (target <= jump && target >= func) return false;
  if (!follows_function_end(target) && !is_prologue(target) && !saves_registers(target)) return false;
  if (auto known = sp_at_jump_.find({func, jump}); known != sp_at_jump_.end())
    return known->second == std::optional<int64_t>(0);
  // The nearest change of the stack pointer before the jump, read alone: one that lowers
  // it leaves a frame made (the stack cannot be back at the entry value there, since no
  // code of a function raises it above that value); one that raises it or one that only
  // values tell (`add sp, r4`) needs the whole path.
  int looked = 0;
  for (uint64_t a = t.insns.at(jump).pred; a != NONE && looked < 64; a = t.insns.at(a).pred, ++looked) {
    const Insn* insn = lifter_.insn_at(a);
    if (!insn) break;
    StackWalk alone(image_.arch());
    alone.step(*insn, &image_);
    const std::optional<int64_t> moved = alone.offset();
    if (moved && *moved < 0) return false;
    if (!moved || *moved > 0) break;
  }
  if (const std::optional<StackWalk> walk = walk_to(func, jump, t)) {
    // A stack pointer that no value tells (a frame of run-time size) is not back either.
    // Compiled code keeps the stack pointer the same on every path to an instruction: the
    // value found once for a jump of a function holds when the function is traversed again.
    sp_at_jump_.emplace(std::pair{func, jump}, walk->offset());
    return walk->offset() == std::optional<int64_t>(0);
  }
  std::vector<uint64_t> chain;
  for (uint64_t a = t.insns.at(jump).pred; a != NONE; a = t.insns.at(a).pred) chain.push_back(a);
  // The path does not start at the entry: the last change to the stack pointer on it says,
  // raised (a frame freed) or lowered; none says nothing.
  StackWalk walk(image_.arch());
  int last = 0;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Insn* insn = lifter_.insn_at(*it);
    if (!insn) return false;
    const std::optional<int64_t> before = walk.offset();
    walk.step(*insn, &image_);
    const std::optional<int64_t> after = walk.offset();
    if (!before || !after) return false;
    if (*after != *before) last = *after > *before ? 1 : -1;
  }
  return last > 0;
}

bool Recovery::pops_switched_stack(uint64_t ret, uint64_t func, const Traversal& t) {
  if (image_.arch() == Architecture::AARCH64) return false;
  const Insn* insn = lifter_.insn_at(ret);
  if (!insn || (insn->id != ARM_INS_POP && insn->id != ARM_INS_LDM && insn->id != ARM_INS_LDR)) return false;
  if (auto known = switched_pops_.find({func, ret}); known != switched_pops_.end()) return known->second;
  const std::optional<StackWalk> walk = walk_to(func, ret, t);
  if (!walk) return false;
  switched_pops_.emplace(std::pair{func, ret}, walk->switched());
  return walk->switched();
}

std::optional<StackWalk> Recovery::walk_to(uint64_t func, uint64_t at, const Traversal& t) {
  if (walk_memo_func_ != func) {
    walk_memo_.clear();
    walk_memo_func_ = func;
  }
  // Back to the entry, or to the nearest instruction whose state an earlier walk kept.
  std::vector<uint64_t> chain;
  const StackWalk* from = nullptr;
  for (uint64_t a = t.insns.at(at).pred; a != NONE; a = t.insns.at(a).pred) {
    if (auto m = walk_memo_.find(a); m != walk_memo_.end()) {
      from = &m->second;
      break;
    }
    chain.push_back(a);
  }
  if (!from && (chain.empty() ? at : chain.back()) != func) return std::nullopt;
  StackWalk walk = from ? *from : StackWalk(image_.arch());
  size_t n = 0;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it, ++n) {
    const Insn* insn = lifter_.insn_at(*it);
    if (!insn) return std::nullopt;
    walk.step(*insn, &image_);
    if (n % 32 == 31) walk_memo_.emplace(*it, walk);
  }
  return walk;
}

void Recovery::traverse(Function& f, FuncState& fs, Traversal& t, int depth) {
  std::vector<std::pair<uint64_t, uint64_t>> work;
  std::vector<uint64_t> pending_calls;
  for (auto r = fs.roots.rbegin(); r != fs.roots.rend(); ++r) {
    work.push_back({*r, NONE});
    t.leaders.insert(*r);
  }
  work.push_back({f.addr(), NONE});
  t.leaders.insert(f.addr());
  const uint64_t F = f.addr();
  auto leave_to = [&](uint64_t insn, uint64_t target) {
    const bool known = out_.functions.contains(target);
    ensure_function(target);
    if (fs.range) guessed_.erase(target);  // a bounded function's jump out of it: a start
    else if (!known) guessed_.insert(target);
    t.out_targets[insn].push_back(target);
    fs.exits.push_back(target);
  };
  auto stay_at = [&](uint64_t insn, uint64_t target) {
    t.local_targets[insn].push_back(target);
    t.leaders.insert(target);
    work.push_back({target, insn});
  };
  // Inside the function's own symbol only another symbol's start ends it: a function that
  // recovery made there (the target of a call within hand-written code) is shared code.
  auto own = [&](uint64_t target) {
    if (auto it = absorbed_.find(target); it != absorbed_.end() && it->second == F) return true;
    return fs.range && fs.range->contains(target) && !is_known_start(target);
  };
  // A conditional branch of a function without bounds to a start that only a scan made: the
  // body of a shrink-wrapped function (an early return before the prologue), which the
  // prologue scan took for a function of its own before this one was found. Compilers make
  // no conditional tail calls here, so the code is this function's and that start goes.
  auto takes_back = [&](uint64_t target, const Flow& flow) {
    if (fs.range || !flow.conditional || target == F || !guessed_.count(target)) return false;
    auto st = state_.find(target);
    return st != state_.end() && st->second.status == FuncState::DONE;
  };
  // Another function whose symbol range holds `target` past its start, or whose recovered
  // code does there and starts nearest before it.
  auto entered = [&](uint64_t target) -> std::optional<uint64_t> {
    if (std::optional<uint64_t> sym = symbol_owner(target); sym && *sym != F && *sym != target) return sym;
    if (std::optional<Holder> h = code_holder(target, F); h && h->nearest) return h->func;
    return std::nullopt;
  };
  auto is_tail = [&](uint64_t target) {
    if (target == F || own(target)) return false;
    if (out_.functions.contains(target)) return true;
    return opts_.detect_tail_calls && fs.range && !fs.range->contains(target) && is_known_start(target);
  };
  PoolBases bases;
  // `bl`s that may be far jumps, waiting for the rest of the function's code; those taken
  // for calls after all, walked again from there.
  std::vector<std::pair<uint64_t, uint64_t>> undecided;
  std::unordered_set<uint64_t> decided_calls;
  // Once the work runs dry: a far jump goes to code the function reaches otherwise too; any
  // other `bl` calls, and is walked again. Whether there is more work.
  auto decide = [&] {
    for (const auto& [a, p] : undecided) {
      const uint64_t target = lifter_.flow_at(a).target;
      if (t.insns.count(target)) {
        t.jumping_calls.insert(a);
        t.local_targets[a].push_back(target);
        t.leaders.insert(target);
      } else {
        decided_calls.insert(a);
        work.push_back({a, p});
      }
    }
    undecided.clear();
    return !work.empty();
  };
  while (!work.empty() || decide()) {
    auto [a, p] = work.back();
    work.pop_back();
    bases.fill(std::nullopt);
    for (;;) {
      if (t.insns.count(a) && !(decided_calls.count(a) && !t.calls.count(a))) {
        t.leaders.insert(a);
        break;
      }
      if (a != F && out_.functions.contains(a) && !own(a)) {
        if (p != NONE) {
          t.fall_out[p] = a;
          fs.exits.push_back(a);
        }
        break;
      }
      if (auto taker = absorbed_.find(a); taker != absorbed_.end() && taker->second != F) {
        if (p != NONE) {
          t.fall_out[p] = a;
          fs.exits.push_back(taker->second);
        }
        break;
      }
      // Padding between a call and the next function: the call does not return whatever its
      // callee's code says (compilers pad only where nothing runs), and the padding is no
      // code of this function. What follows it starts a function unless it carries on with
      // this one's registers and frame (a loop head aligned behind a call).
      if (!fs.range && p != NONE) {
        const uint64_t past = past_padding(a);
        if (const Function* next = past != a ? out_.functions.get(past) : nullptr; next && !next->is_alignment()) {
          t.fall_out[p] = past;
          fs.exits.push_back(past);
          break;
        }
        // A call followed by a frame being made: a function starts there (the call's callee
        // never returns, whatever its code says).
        const FlowKind kind = lifter_.flow_at(p).kind;
        const bool call = kind == FlowKind::CALL || kind == FlowKind::INDIRECT_CALL;
        if (call && ((past != a && past % function_alignment() == 0 && !continues_a_function(past)) ||
                     (past == a && makes_frame(a))))
          break;
      }
      if (std::optional<uint64_t> owner = fs.range || a == F ? std::nullopt : entered(a)) {
        if (p != NONE) {
          t.fall_out[p] = a;
          fs.exits.push_back(*owner);
          fs.enters.push_back(*owner);
        }
        break;
      }
      if (!in_regions(a)) {
        if (p != NONE) problem("{:#x}: flow leaves the code regions at {:#x}", p, a);
        break;
      }
      const Insn* insn = lifter_.insn_at(a);
      if (!insn) {
        if (p != NONE && !image_.exec_section_at(a)) {
          problem("{:#x}: {} runs off the end of its code at {:#x}", p, f.name(), a);
        }
        break;
      }
      t.insns[a] = {p, insn->size};
      mark_literal(*insn, bases);
      const Flow flow = lifter_.flow_at(a);
      const uint64_t next = insn->end();
      bool go_on = flow.falls_through();
      switch (flow.kind) {
        case FlowKind::NONE:
          break;
        case FlowKind::JUMP: {
          uint64_t target = flow.target;
          if (!in_regions(target)) {
            if (image_.exec_section_at(target)) leave_to(a, target);
            else problem("{:#x}: branch to {:#x} outside the code", a, target);
          } else if (own(target)) {
            stay_at(a, target);
          } else if (takes_back(target, flow)) {
            absorbed_[target] = F;
            t.taken.push_back(target);
            stay_at(a, target);
          } else if (auto taker = absorbed_.find(target);
                     taker != absorbed_.end() && taker->second != F && !(fs.range && fs.range->contains(target))) {
            t.out_targets[a].push_back(target);  // into code another function took back
            fs.exits.push_back(taker->second);
          } else if (std::optional<uint64_t> owner = fs.range ? std::nullopt : entered(target)) {
            // Past the start of another function's code: that function's, which this one
            // leaves to (a cold part going back to its function, a stub going back to the
            // instruction after the one it stands in for).
            t.out_targets[a].push_back(target);
            fs.exits.push_back(*owner);
            fs.enters.push_back(*owner);
          } else if (std::optional<uint64_t> g = fs.range ? std::nullopt : jumped_over_holder(a, target, F)) {
            // Over another function's start into code that function holds (an entry that
            // goes on in its sibling's loop): that function's code, which this one leaves to.
            t.out_targets[a].push_back(target);
            fs.exits.push_back(*g);
            fs.enters.push_back(*g);
          } else if (std::optional<Holder> h = fs.range ? std::nullopt : code_holder(target, F)) {
            // Code that a function starting further away jumped to as well: a tail both
            // share, which is a function of its own.
            leave_to(a, target);
          } else if (is_tail(target) ||
                     (opts_.detect_tail_calls && !fs.range && (target < F || jumps_over_start(a, target))) ||
                     (opts_.detect_tail_calls && !fs.range && !flow.conditional && !t.insns.count(target) &&
                      looks_like_tail_call(F, a, target, t))) {
            // Without bounds a function's code starts at its start: a jump below it leaves it
            // (a tail call, or a branch to a part split off as cold).
            leave_to(a, target);
            if (flow.conditional) fs.branches_out.push_back(target);
          } else if (std::optional<uint64_t> owner = unwind_owner(target); owner && *owner != F &&
                                                                             !(fs.range && fs.range->contains(target))) {
            // Into the middle of the code that another unwind-table entry describes (a cold
            // part going back to its function, an entry point of hand-written code jumping
            // past another's first instruction): that function's code, which this one leaves
            // to and which starts no function.
            t.out_targets[a].push_back(target);
            fs.exits.push_back(*owner);
          } else if (fs.range_from_unwind && !fs.range->contains(target)) {
            leave_to(a, target);  // an unwind-table entry holds all of its function
          } else if (std::optional<uint64_t> owner = fs.range && !fs.range->contains(target) ? symbol_owner(target)
                                                                                              : std::nullopt;
                     owner && *owner != F) {
            // Past the start of the function whose symbol holds the target (a hand-written
            // entry that goes on in a sibling, as GMP's __gmpn_add_nc does in
            // __gmpn_add_n): that function's code, which this one leaves to.
            t.out_targets[a].push_back(target);
            fs.exits.push_back(*owner);
            fs.enters.push_back(*owner);
          } else {
            stay_at(a, target);
          }
          break;
        }
        case FlowKind::CALL: {
          uint64_t target = flow.target;
          // A call of the next instruction only sets the link register: what ld.lld makes
          // of a call to a weak function that no object defines. No function starts there.
          if (target == next) break;
          // Armv6-M has no branch that reaches farther than 2 KB: GCC writes a longer jump
          // inside a function as an unconditional `bl` (its "far jump", lr saved first). Its
          // target is more of the function: inside its symbol, or, without bounds, code
          // that the function reaches otherwise too or that carries on with its registers
          // or frame. A target that is neither yet is decided once the rest of the
          // function's code is known.
          if (image_.is_thumb() && image_.has_short_branches_only() && !flow.conditional && target > F &&
              in_regions(target) && !decided_calls.count(a)) {
            bool jump = false, wait = false;
            if (fs.range) {
              jump = own(target);
            } else if (!out_.functions.contains(target) && !is_known_start(target)) {
              jump = t.insns.count(target) || continues_a_function(target, F);
              wait = !jump;
            }
            if (jump) {
              t.jumping_calls.insert(a);
              stay_at(a, target);
              go_on = false;
              break;
            }
            if (wait) {
              undecided.push_back({a, p});
              go_on = false;
              break;
            }
          }
          CallInfo ci;
          // A call into the middle of a function that a sized symbol bounds (an unrolled
          // routine entered at the offset that leaves the work wanted, Go's duffzero): a call
          // of that function, whose code there is a block of its own; no function starts.
          std::optional<uint64_t> holder = symbol_owner(target);
          if (auto m = midway_.find(target); m != midway_.end() && out_.functions.contains(m->second)) holder = m->second;
          if (holder && *holder != target && !is_known_start(target) &&
              (func_symbols_.count(*holder) || midway_.count(target)) && !out_.functions.contains(target)) {
            enter_midway(*holder, target);
            if (depth < MAX_DEPTH) analyse(*holder, depth + 1);
            ci.targets.push_back(target);
            ci.returns = callee_returns(*holder);
            t.calls[a] = ci;
            go_on = ci.returns;
            break;
          }
          if (image_.is_thumb() && in_regions(target) && picks_cases(target, a, next)) {
            // A call that returns to a case it picks from the table after it: the block
            // goes on at the cases, and nothing runs into the table.
            ensure_function(target);
            guessed_.erase(target);
            if (depth < MAX_DEPTH) analyse(target, depth + 1);
            out_.dispatch_calls.insert(a);
            t.calls[a] = CallInfo{{target}, false};
            if (auto cases = dispatch_cases(a, F, target, t)) {
              for (uint64_t c : *cases) stay_at(a, c);
            } else {
              t.unresolved = true;
              out_.unresolved_jumps.push_back(a);
            }
            go_on = false;
            break;
          }
          if (image_.exec_section_at(target) || in_regions(target)) {
            if (image_.is_thumb() && !is_known_start(target)) {
              if (std::optional<uint64_t> owner = unwind_owner(target)) end_unwind_range(*owner, target);
            }
            ensure_function(target);
            guessed_.erase(target);  // a call's target starts a function
            if (depth < MAX_DEPTH) analyse(target, depth + 1);
            ci.targets.push_back(target);
            ci.returns = callee_returns(target);
            // A function of another library, whose code is not here, follows the calling
            // convention: code after its call that reads what the call clobbers (a
            // caller-saved register, the flags) is not where it returns to, for it never
            // does (an imported `fatal_error`, which the compiler knew never returns).
            if (ci.returns) {
              if (imports_.count(target) && reads_clobbered(next)) ci.returns = false;
            }
            // A call at the very end of its function's symbol: what follows is another
            // function's, and the compiler put nothing after the call because it never
            // returns (a recursive call of an error thrower, a call the compiler knew).
            if (ci.returns && fs.range && !fs.range_from_unwind && next >= fs.range->end) ci.returns = false;
          } else {
            // The call keeps its target (callers classify it as unmapped); nothing to lift.
            problem("{:#x}: call to {:#x} outside the code", a, target);
            ci.targets.push_back(target);
          }
          t.calls[a] = ci;
          go_on = ci.returns;
          break;
        }
        case FlowKind::INDIRECT_CALL: {
          CallInfo ci;
          if (opts_.jumptable_resolver_resolves_calls) {
            // Resolved once the function's code is whole (a loop around the call is known
            // then); a later traversal takes that answer.
            if (auto known = call_targets_.find(a); known != call_targets_.end()) ci.targets = known->second;
            else pending_calls.push_back(a);
          }
          for (uint64_t target : ci.targets) {
            ensure_function(target);
            guessed_.erase(target);
            if (depth < MAX_DEPTH) analyse(target, depth + 1);
          }
          ci.returns = ci.targets.empty() ? opts_.indirect_calls_always_return
                                          : std::any_of(ci.targets.begin(), ci.targets.end(),
                                                        [&](uint64_t x) { return callee_returns(x); });
          t.calls[a] = ci;
          go_on = ci.returns;
          break;
        }
        case FlowKind::INDIRECT_JUMP: {
          if (returns_through(a, F, t)) {
            t.has_ret = true;
            break;
          }
          auto targets = resolve(a, F, t, JumpKind::BORING);
          if (!targets) {
            t.unresolved = true;
            out_.unresolved_jumps.push_back(a);
            break;
          }
          // A function without bounds that jumps to one computed address hands over to
          // another function (a thunk, a call through a pointer read from data); a table
          // of cases has more targets than one.
          const bool computed_tail = !fs.range && targets->size() == 1 && targets->front() != F &&
                                     !t.insns.count(targets->front());
          for (uint64_t target : *targets) {
            // Without bounds a function's code starts at its start and holds no other's: a
            // target below it, or past another function's start, is another function (a
            // table of handlers the jump hands over to).
            const bool elsewhere = !fs.range && (target < F || jumps_over_start(a, target));
            if (computed_tail || elsewhere || is_tail(target)) leave_to(a, target);
            else stay_at(a, target);
          }
          break;
        }
        case FlowKind::RET:
          if (pops_switched_stack(a, F, t)) {
            // What the other stack holds goes on: no return to this function's caller.
            problem("{:#x}: {} pops pc from a stack it switched to", a, f.name());
            break;
          }
          t.has_ret = true;
          break;
        case FlowKind::TRAP:
          break;
      }
      // Code runs on past the end of its unwind-table entry only into another function: a
      // call there does not return (the padding after a call of _Unwind_Resume is no code).
      if (go_on && fs.range_from_unwind && !fs.range->contains(next) && !out_.functions.contains(next)) break;
      if (!go_on) break;
      if (flow.ends_block()) t.leaders.insert(next);
      p = a;
      a = next;
    }
  }
  // The traversal went on past these calls as if they returned; whether they do counts
  // when the function is recovered again (settle() sees the difference).
  for (uint64_t a : pending_calls) {
    std::vector<uint64_t>& known = call_targets_[a];
    if (auto targets = resolve(a, F, t, JumpKind::CALL)) known = *targets;
    t.calls[a].targets = known;
    for (uint64_t target : known) {
      ensure_function(target);
      guessed_.erase(target);
      if (depth < MAX_DEPTH) analyse(target, depth + 1);
    }
  }
  fs.has_ret = t.has_ret;
  fs.unresolved = t.unresolved;
}

void Recovery::build_function(Function& f, const Traversal& t) {
  std::vector<uint64_t> addrs;
  addrs.reserve(t.insns.size());
  for (const auto& [a, i] : t.insns) addrs.push_back(a);
  std::sort(addrs.begin(), addrs.end());
  // Blocks: runs of adjacent instructions, cut at leaders (never inside an IT block) and
  // after every instruction that ends a block.
  struct B {
    uint64_t start, end, last;
  };
  std::vector<B> blocks;
  bool cut = true;
  for (uint64_t a : addrs) {
    const auto& info = t.insns.at(a);
    bool leader = t.leaders.count(a) && !lifter_.in_it_block(a);
    if (cut || blocks.back().end != a || leader) {
      blocks.push_back({a, a + info.size, a});
    } else {
      blocks.back().end = a + info.size;
      blocks.back().last = a;
    }
    const Flow& fl = lifter_.flow_at(a);
    cut = fl.ends_block() && !lifter_.in_it_block(a + info.size);
  }
  std::unordered_set<uint64_t> starts;
  // Functions that a symbol or an unwind entry bounds need no index of their code.
  const bool bounded = state_[f.addr()].range.has_value();
  for (const auto& b : blocks) {
    f.register_local({b.start, b.end - b.start});
    starts.insert(b.start);
    if (!bounded) code_owner_.try_emplace(b.start, b.end, f.addr());
  }
  auto& g = f.edit_transition_graph();
  for (const auto& b : blocks) {
    const uint64_t L = b.last, E = b.end;
    const Flow& fl = lifter_.flow_at(L);
    auto fall = [&](EdgeType type) {
      if (starts.count(E)) g.add_edge({b.start, E, type, false, L});
      else if (auto it = t.fall_out.find(L); it != t.fall_out.end())
        g.add_edge({b.start, it->second, type, true, L});
    };
    if (auto it = t.local_targets.find(L); it != t.local_targets.end()) {
      for (uint64_t target : it->second) {
        if (starts.count(target)) g.add_edge({b.start, target, EdgeType::TRANSITION, false, L});
      }
    }
    if (auto it = t.out_targets.find(L); it != t.out_targets.end()) {
      for (uint64_t target : it->second) {
        g.add_node(target, NodeKind::FUNCTION);
        g.add_edge({b.start, target, EdgeType::TRANSITION, true, L});
      }
    }
    if (auto it = t.calls.find(L); it != t.calls.end()) {
      const CallInfo& ci = it->second;
      for (uint64_t target : ci.targets) g.add_edge({b.start, target, EdgeType::CALL, false, L});
      std::optional<uint64_t> target = ci.targets.empty() ? std::nullopt : std::optional(ci.targets.front());
      f.add_call_site(b.start, target, ci.returns ? std::optional(E) : std::nullopt);
      if (!ci.returns && !out_.dispatch_calls.count(L)) noreturn_fall_[E] = f.addr();
      if (ci.returns) {
        fall(EdgeType::FAKE_RETURN);
        if (target && starts.count(E)) g.add_edge({*target, E, EdgeType::RETURN, false, std::nullopt});
      }
      continue;
    }
    if (!fl.ends_block() || fl.conditional || t.fall_out.count(L) || (fl.kind == FlowKind::CALL && fl.target == E))
      fall(EdgeType::TRANSITION);
  }
}

void Recovery::drain(int depth) {
  while (!queue_.empty()) {
    std::vector<uint64_t> batch;
    batch.swap(queue_);
    std::sort(batch.begin(), batch.end());
    for (uint64_t a : batch) {
      corvalent::throw_if_stopped(opts_.stop);
      analyse(a, depth);
    }
  }
}

// Functions whose start a guess made and that are more of a function before them: that
// function jumps past their start, or jumps to them while they jump back past its own
// start. What looked like a tail call went to a stretch of the jumping function's code (a
// forward branch over a return). Each goes into the function before; the takers are
// recovered again.
// Functions that only calls started, inside code another function runs straight into: an
// unrolled routine entered at an offset (Go's duffzero and duffcopy, stripped). The code
// before their start falls through into it, they make no frame and carry on with the
// registers of the code before. Each becomes an entry of that function; its callers are
// recovered again, to call that function there.
std::vector<uint64_t> Recovery::join_midway_entries() {
  std::vector<uint64_t> takers;
  std::vector<std::pair<uint64_t, uint64_t>> joins;  // entry -> function it is an entry of
  for (const auto& [x, f] : out_.functions.items()) {
    auto st = state_.find(x);
    if (st == state_.end() || st->second.range || st->second.status != FuncState::DONE || f->is_plt() ||
        f->is_alignment() || guessed_.count(x) || is_known_start(x) || seeds_.count(x) || f->local_blocks().empty())
      continue;
    // The block that ends at its start, of a function without bounds, falling through.
    auto it = code_owner_.lower_bound(x);
    if (it == code_owner_.begin() || std::prev(it)->second.first != x) continue;
    const uint64_t w = std::prev(it)->second.second;
    if (w == x || absorbed_.count(w) || !out_.functions.contains(w)) continue;
    // The block's last instruction, found from its start: decoding backwards from `x`
    // could read the second half of a Thumb instruction as one.
    const Insn* before = nullptr;
    for (uint64_t a = std::prev(it)->first; a < x;) {
      before = lifter_.insn_at(a);
      if (!before) break;
      a = before->end();
    }
    if (!before || before->end() != x || lifter_.flow_at(before->address).ends_block()) continue;
    if (is_prologue(x) || makes_frame(x) || saves_registers(x) || !continues_a_function(x, w)) continue;
    joins.emplace_back(x, w);
  }
  for (const auto& [x, w] : joins) {
    if (!out_.functions.contains(x) || !out_.functions.contains(w)) continue;
    midway_[x] = w;
    auto& roots = state_[w].roots;
    if (std::find(roots.begin(), roots.end(), x) == roots.end()) roots.push_back(x);
    forget_code(x);
    out_.functions.erase(x);
    state_.erase(x);
    for (auto& [g, gs] : state_) {
      if (gs.status != FuncState::DONE || !out_.functions.contains(g)) continue;
      const Function* gf = out_.functions.get(g);
      bool calls_it = std::find(gs.exits.begin(), gs.exits.end(), x) != gs.exits.end();
      for (const auto& [site, cs] : gf->call_sites()) calls_it = calls_it || cs.target == x;
      if (calls_it) takers.push_back(g);
    }
    takers.push_back(w);
  }
  std::sort(takers.begin(), takers.end());
  takers.erase(std::unique(takers.begin(), takers.end()), takers.end());
  return takers;
}

std::vector<uint64_t> Recovery::untangle() {
  auto unbounded = [&](uint64_t a) {
    auto st = state_.find(a);
    return st != state_.end() && !st->second.range && st->second.status == FuncState::DONE &&
           out_.functions.contains(a);
  };
  auto has = [](const std::vector<uint64_t>& v, uint64_t x) { return std::find(v.begin(), v.end(), x) != v.end(); };
  std::set<std::pair<uint64_t, uint64_t>> parts;  // (function, the guessed start that is more of it)
  for (uint64_t x : guessed_) {
    if (!unbounded(x)) continue;
    for (uint64_t f : state_[x].enters) {
      if (f < x && unbounded(f) && has(state_[f].exits, x)) parts.insert({f, x});
    }
  }
  for (const auto& [f, fs] : state_) {
    if (fs.range || fs.status != FuncState::DONE) continue;
    for (uint64_t x : fs.enters) {
      if (x > f && guessed_.count(x) && unbounded(x) && unbounded(f)) parts.insert({f, x});
    }
    // A conditional branch to a guessed start that was still being recovered then (the
    // shrink-wrapped body of a recursive function calls its own start).
    for (uint64_t x : fs.branches_out) {
      if (x != f && guessed_.count(x) && unbounded(x) && unbounded(f)) parts.insert({f, x});
    }
  }
  std::vector<uint64_t> takers;
  for (const auto& [f, x] : parts) {
    if (!out_.functions.contains(f) || !out_.functions.contains(x) || absorbed_.count(f)) continue;
    absorbed_[x] = f;
    absorb(f, {x});
    takers.push_back(f);
  }
  return takers;
}

// Settles which functions return, then recovers again the functions whose traversal
// assumed otherwise or into whose code another function's start now falls.
void Recovery::settle() {
  for (int round = 0; round < MAX_ROUNDS; ++round) {
    if (std::vector<uint64_t> takers = untangle(); !takers.empty()) {
      for (uint64_t a : takers) {
        if (out_.functions.contains(a)) reset(a);
      }
      drain(0);
    }
    if (std::vector<uint64_t> takers = join_midway_entries(); !takers.empty()) {
      for (uint64_t a : takers) {
        if (out_.functions.contains(a)) reset(a);
      }
      drain(0);
    }
    // Least fixed point: a function returns when it returns itself or leaves to one that does.
    for (auto& [a, fs] : state_) {
      fs.returns = !fs.noreturn_name &&
                   (fs.has_ret || fs.unresolved || (fs.status == FuncState::DONE && !in_regions(a)));
    }
    for (bool changed = true; changed;) {
      changed = false;
      for (auto& [a, fs] : state_) {
        if (fs.returns || fs.noreturn_name) continue;
        for (uint64_t e : fs.exits) {
          auto it = state_.find(e);
          if (it != state_.end() && it->second.returns) {
            fs.returns = true;
            changed = true;
            break;
          }
        }
      }
    }
    for (auto& [a, f] : out_.functions.items()) {
      auto it = state_.find(a);
      if (it != state_.end()) f->set_returning(it->second.returns);
    }
    std::vector<uint64_t> redo;
    for (const auto& [a, f] : out_.functions.items()) {
      bool again = false;
      for (const auto& [site, cs] : f->call_sites()) {
        if (!cs.target) continue;
        if (out_.dispatch_calls.count(site)) continue;  // goes on at its cases, whatever the callee does
        // A call returns when one of its callees does.
        bool r = false;
        for (const Edge& e : f->transition_graph().out_edges(site)) {
          if (e.type == EdgeType::CALL) r = r || callee_returns(e.dst);
        }
        if (r != cs.return_addr.has_value()) again = true;
      }
      const auto st = state_.find(a);
      const bool bounded = st == state_.end() || st->second.range;
      const auto& items = out_.functions.items();
      // Without bounds a function's jumps stay on its side of another's start: one found
      // since between a jump and its target (an entry that goes on in a sibling's loop).
      if (!bounded && !again) {
        for (const Edge& e : f->transition_graph().edges()) {
          if (e.type == EdgeType::TRANSITION && !e.outside && e.ins_addr && e.dst > *e.ins_addr &&
              jumps_over_start(*e.ins_addr, e.dst)) {
            again = true;
            break;
          }
        }
      }
      for (const auto& [b, size] : f->local_blocks()) {
        if (b != a && out_.functions.contains(b)) again = true;
        // Without bounds a function ends where another begins, also one found after it.
        if (bounded) continue;
        if (auto next = items.upper_bound(b); next != items.end() && next->first < b + size && !next->second->is_alignment())
          again = true;
      }
      if (again) redo.push_back(a);
    }
    if (redo.empty()) return;
    for (uint64_t a : redo) reset(a);
    drain(0);
  }
  problem("function returns did not settle");
}

// Forgets what a traversal of the function found and queues it again.
void Recovery::end_unwind_range(uint64_t owner, uint64_t at) {
  auto it = unwind_ranges_.find(owner);
  if (it == unwind_ranges_.end() || at <= owner || at >= it->second.end) return;
  it->second.end = at;
  for (auto& [r, a] : symbol_ranges_) {
    if (a == owner && r.start == owner) r.end = at;
  }
  std::sort(symbol_ranges_.begin(), symbol_ranges_.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  FuncState& fs = state_[owner];
  if (!fs.range || !fs.range_from_unwind) return;
  fs.range->end = at;
  std::erase_if(fs.roots, [&](uint64_t r) { return r >= at; });
  if (fs.status == FuncState::DONE && out_.functions.contains(owner)) reset(owner);
  if (fs.status == FuncState::IN_PROGRESS) range_cut_.insert(owner);  // traversed again once done
}

void Recovery::reset(uint64_t a) {
  forget_code(a);
  Function* f = out_.functions.get(a);
  Function fresh(a, f->name());
  fresh.set_binary_name(f->binary_name());
  fresh.set_plt(f->is_plt());
  fresh.set_symbol(f->symbol());
  fresh.set_returning(f->returning());
  *f = std::move(fresh);
  FuncState& fs = state_[a];
  fs.status = FuncState::NEW;
  fs.exits.clear();
  fs.enters.clear();
  fs.branches_out.clear();
  queue_.push_back(a);
}

void Recovery::forget_code(uint64_t func) {
  if (auto st = state_.find(func); st != state_.end() && st->second.range) return;  // never indexed
  if (const Function* f = out_.functions.get(func)) {
    for (const auto& [b, size] : f->local_blocks()) {
      if (auto it = code_owner_.find(b); it != code_owner_.end() && it->second.second == func) code_owner_.erase(it);
    }
  }
}

// The function other than `func` whose recovered code holds `addr` past its start, and
// whether it is the nearest function that starts before `addr` (padding aside). None when
// `addr` is `func`'s own stretch: `func` is the nearest start before it.
std::optional<Recovery::Holder> Recovery::code_holder(uint64_t addr, uint64_t func) const {
  auto it = code_owner_.upper_bound(addr);
  if (it == code_owner_.begin()) return std::nullopt;
  --it;
  const auto [end, owner] = it->second;
  if (addr >= end || owner == func || owner == addr || absorbed_.count(owner)) return std::nullopt;
  auto st = state_.find(owner);
  if (st == state_.end() || st->second.status != FuncState::DONE) return std::nullopt;
  const auto& items = out_.functions.items();
  auto below = items.upper_bound(addr);
  while (below != items.begin() && std::prev(below)->second->is_alignment()) --below;
  const uint64_t nearest = below == items.begin() ? NONE : std::prev(below)->first;
  // A start that only a guess made holds nothing that another function recovered first.
  if (nearest == func && !guessed_.count(func)) return std::nullopt;
  return Holder{owner, nearest == owner || nearest == func};
}

// The functions a scan started at `starts` are code of `func`: they go, and the functions
// that left to them are recovered again, now leaving into `func`'s code.
void Recovery::absorb(uint64_t func, const std::vector<uint64_t>& starts) {
  for (uint64_t x : starts) {
    if (!out_.functions.contains(x)) continue;
    forget_code(x);
    out_.functions.erase(x);
    state_.erase(x);
    guessed_.erase(x);
    for (auto& [g, gs] : state_) {
      if (g == func || gs.status != FuncState::DONE || !out_.functions.contains(g)) continue;
      if (std::find(gs.exits.begin(), gs.exits.end(), x) != gs.exits.end()) reset(g);
    }
  }
}

// The function whose symbol range holds `addr` (the lowest-starting one), if recovered.
std::optional<uint64_t> Recovery::symbol_owner(uint64_t addr) const {
  auto it = std::upper_bound(symbol_ranges_.begin(), symbol_ranges_.end(), addr,
                             [](uint64_t a, const auto& r) { return a < r.first.start; });
  // Ranges may nest; look back over a few starts.
  for (int k = 0; k < 8 && it != symbol_ranges_.begin(); ++k) {
    --it;
    if (it->first.contains(addr) && out_.functions.contains(it->second)) return it->second;
  }
  return std::nullopt;
}

std::vector<Region> Recovery::uncovered() const {
  std::vector<Region> covered;
  for (const auto& [a, f] : out_.functions.items()) {
    for (const auto& [b, s] : f->local_blocks()) covered.push_back({b, b + s});
  }
  std::sort(covered.begin(), covered.end());
  std::vector<Region> gaps;
  size_t k = 0;
  for (const Region& r : out_.regions) {
    uint64_t pos = r.start;
    while (k < covered.size() && covered[k].end <= pos) ++k;
    for (size_t j = k; j < covered.size() && covered[j].start < r.end; ++j) {
      if (covered[j].start > pos) gaps.push_back({pos, covered[j].start});
      pos = std::max(pos, covered[j].end);
    }
    if (pos < r.end) gaps.push_back({pos, r.end});
  }
  return gaps;
}

bool Recovery::is_padding(const Insn& insn) const {
  if (std::all_of(insn.raw().begin(), insn.raw().end(), [](uint8_t b) { return b == 0; })) return true;
  // ld.lld fills the gaps between Thumb functions with 0xd4d4 (a `bmi` back, which no
  // compiler puts where code only falls through).
  if (insn.arch != Architecture::AARCH64 && is_trap_fill(insn.raw())) return true;
  if (insn.mnemonic == "nop" || insn.mnemonic == "nop.w") return true;
  if (insn.arch == Architecture::AARCH64) return insn.id == ARM64_INS_UDF;
  if (insn.id == ARM_INS_UDF) return true;
  // `mov r8, r8`, the Thumb-1 nop.
  return insn.id == ARM_INS_MOV && insn.operands.size() == 2 && insn.operands[0].kind == OpKind::REG &&
         insn.operands[1].kind == OpKind::REG && insn.operands[0].reg == insn.operands[1].reg;
}

// The function that uncovered code at `addr` belongs to, when it starts none of its own:
// - code inside the stretch of a function without bounds that jumps where no resolver can
//   follow (a computed goto, a table without a bound): the cases it reaches;
// - code that only a call that never returns falls into (what only the exception tables,
//   or nothing at all, reach), unless it has what starts functions: their alignment, a
//   prologue.
std::optional<uint64_t> Recovery::adopter_of(uint64_t addr) {

  auto fresh = [&](uint64_t g) {
    const auto& roots = state_[g].roots;
    return std::find(roots.begin(), roots.end(), addr) == roots.end();
  };
  const auto& items = out_.functions.items();
  if (auto it = items.upper_bound(addr); it != items.begin()) {
    --it;
    const uint64_t g = it->first;
    const FuncState& fs = state_[g];
    if (!fs.range && fs.unresolved && fs.status == FuncState::DONE && !it->second->is_plt() && fresh(g)) {
      for (const auto& [b, size] : it->second->local_blocks()) {
        if (b > addr) return g;
      }
    }
  }
  if (is_prologue(addr) || saves_registers(addr)) return std::nullopt;
  // Code that nothing reaches right behind the code of a function without bounds: a
  // landing pad (which only the exception tables reach) or other code using what that
  // function keeps in its callee-saved registers or frame, or, behind one whose jumps no
  // resolver followed, code that does not start as functions do (their alignment).
  if (auto it = code_owner_.lower_bound(addr); it != code_owner_.begin()) {
    const auto [end, owner] = std::prev(it)->second;
    auto st = state_.find(owner);
    if (end == addr && st != state_.end() && !st->second.range && st->second.status == FuncState::DONE &&
        out_.functions.contains(owner) && !out_.functions.get(owner)->is_plt() && fresh(owner) &&
        (continues_a_function(addr, owner) || (st->second.unresolved && not_aligned_start(addr))))
      return owner;
  }
  // Behind a call that never returns, what continues its caller (a compiler that did not
  // know the callee never returns goes on after the call).
  if (auto fall = noreturn_fall_.find(addr); fall != noreturn_fall_.end() && out_.functions.contains(fall->second) &&
                                             fresh(fall->second) && continues_a_function(addr, fall->second))
    return fall->second;
  return std::nullopt;
}

// The end of the padding (no-ops, zeros) at `addr`: `addr` itself when there is none.
uint64_t Recovery::past_padding(uint64_t addr) {
  uint64_t a = addr;
  for (int n = 0; n < 16; ++n) {
    const Insn* insn = lifter_.insn_at(a);
    if (!insn || !is_padding(*insn)) break;
    a = insn->end();
  }
  return a;
}

// Whether the straight line from `addr` reads a callee-saved register (or the frame
// pointer, or the frame) before writing it, other than to store it, or undoes a frame it
// never made: what the middle of a function does, and never its start, which finds them
// holding its caller's values. A trap first, or a jump into the middle of `func`'s code,
// carries on with `func` too.
bool Recovery::continues_a_function(uint64_t addr, uint64_t func) {
  return continues_straight(addr, func) || uses_callers_frame(addr);
}

bool Recovery::uses_callers_frame(uint64_t addr) {
  if (auto known = callers_frame_.find(addr); known != callers_frame_.end()) return known->second;
  // Code that first makes a frame of its own (saves the return address) starts a function.
  if (makes_frame(addr)) return false;
  const bool a64 = image_.arch() == Architecture::AARCH64;
  // The callee-saved registers (x19-x29; r4-r8, r10, r11: r9 is the platform's), the
  // argument registers and the registers a call may change.
  const uint32_t saved = a64 ? 0x3ff80000u : 0xdf0u;
  const uint32_t arguments = a64 ? 0xffu : 0xfu;
  const uint32_t clobbered = a64 ? 0x4007ffffu : 0x500fu;
  struct Path {
    uint64_t at;
    StackWalk walk;
    uint32_t entry_values;  // the registers that hold what a callee-saved one held at `addr`
  };
  std::deque<Path> work;
  work.push_back({addr, StackWalk(image_.arch()), saved});
  std::unordered_set<uint64_t> seen{addr};
  constexpr int BUDGET = 4096;
  bool uses = false;
  auto bit = [](int r) { return r >= 0 && r < 32 ? uint32_t{1} << r : 0u; };
  for (int n = 0; n < BUDGET && !work.empty() && !uses; ++n) {
    Path path = std::move(work.front());
    work.pop_front();
    const Insn* insn = lifter_.insn_at(path.at);
    if (!insn || !in_regions(path.at)) continue;
    std::string_view m = insn->mnemonic;
    if (m.ends_with(".w")) m.remove_suffix(2);
    const auto& ops = insn->operands;
    const Flow& flow = lifter_.flow_at(path.at);
    size_t mem = ops.size();
    for (size_t k = 0; k < ops.size(); ++k) {
      if (ops[k].kind == OpKind::MEM) {
        mem = k;
        break;
      }
    }
    uint32_t reads = 0, writes = 0;
    auto reg = [&](size_t k) { return ops[k].kind == OpKind::REG ? register_number(*insn, ops[k].reg) : -1; };
    if (mem < ops.size()) {
      reads |= bit(register_number(*insn, ops[mem].base)) | bit(register_number(*insn, ops[mem].index));
    }
    const bool push = m == "push" || m == "vpush", pop = m == "pop" || m == "vpop";
    const bool copy = (m == "mov" || m == "movs") && ops.size() == 2 && ops[1].kind == OpKind::REG &&
                      ops[1].shift_value == 0 && reg(0) >= 0;
    if (flow.kind == FlowKind::CALL || flow.kind == FlowKind::INDIRECT_CALL) {
      // A call passes its arguments on: the caller's values among them are used.
      reads |= arguments;
      if (flow.kind == FlowKind::INDIRECT_CALL && !ops.empty()) reads |= bit(reg(0));
      writes |= clobbered;
    } else if (m.starts_with("st") || push || m.starts_with("vst")) {
      // What a store writes is saved, not used; a register list's base is used.
      if (m.starts_with("stm")) reads |= bit(reg(0));
    } else if (m.starts_with("ld") || pop || m.starts_with("vld")) {
      const size_t from = m.starts_with("ldm") ? 1 : 0;
      if (from) reads |= bit(reg(0));
      for (size_t k = from; k < std::min(mem, ops.size()); ++k) writes |= bit(reg(k));
    } else if (copy) {
      const int d = reg(0), src = reg(1);
      path.entry_values = (path.entry_values & ~bit(d)) | ((path.entry_values & bit(src)) ? bit(d) : 0u);
    } else {
      const bool compare = m == "cmp" || m == "cmn" || m == "tst" || m == "teq" || m == "ccmp" || m == "ccmn";
      const bool first_written = !compare && !flow.ends_block() && !ops.empty() && ops[0].kind == OpKind::REG;
      // Thumb names a destination once when it is also a source (`adds r4, #1`).
      const bool first_read = !first_written || (ops.size() == 2 && !m.starts_with("mov") && !m.starts_with("mvn") &&
                                                 !m.starts_with("adr") && m != "clz" && !m.starts_with("rev") &&
                                                 !m.starts_with("sxt") && !m.starts_with("uxt") && m != "negs" &&
                                                 m != "rsbs" && m != "vmov" && m != "vmrs" && m != "mrs");
      for (size_t k = 0; k < ops.size(); ++k) {
        if (ops[k].kind != OpKind::REG) continue;
        if (k > 0 || first_read) reads |= bit(reg(k));
      }
      if (first_written) writes |= bit(reg(0));
    }
    if (reads & path.entry_values) {
      uses = true;
      break;
    }
    path.entry_values &= ~writes;
    path.walk.step(*insn, &image_);
    if (const std::optional<int64_t> sp = path.walk.offset(); sp && *sp > 0) {
      uses = true;  // a frame freed that this code never made
      break;
    }
    auto go = [&](uint64_t next, const Path& from) {
      if (out_.functions.contains(next) && next != addr) return;  // another function's
      if (!seen.insert(next).second) return;
      work.push_back({next, from.walk, from.entry_values});
    };
    switch (flow.kind) {
      case FlowKind::NONE:
        go(insn->end(), path);
        break;
      case FlowKind::JUMP:
        go(flow.target, path);
        if (flow.conditional) go(insn->end(), path);
        break;
      case FlowKind::CALL:
        // Armv6-M writes a far jump as a `bl`: its target may be more of this code.
        if (image_.is_thumb() && image_.has_short_branches_only() && !flow.conditional &&
            !out_.functions.contains(flow.target))
          go(flow.target, path);
        [[fallthrough]];
      case FlowKind::INDIRECT_CALL: {
        const bool returns = flow.kind != FlowKind::CALL || !out_.functions.contains(flow.target) ||
                             callee_returns(flow.target);
        if (returns || flow.conditional) go(insn->end(), path);
        break;
      }
      case FlowKind::INDIRECT_JUMP:
      case FlowKind::RET:
      case FlowKind::TRAP:
        if (flow.conditional) go(insn->end(), path);
        break;
    }
  }
  callers_frame_.emplace(addr, uses);
  return uses;
}

bool Recovery::continues_straight(uint64_t addr, uint64_t func) {
  const bool a64 = image_.arch() == Architecture::AARCH64;
  auto callee_saved = [&](const Insn& insn, unsigned reg) -> int {
    std::string_view n = insn.reg_name(reg);
    if (a64) {
      if (n == "fp") return 29;  // x29, as capstone names it
      if (n.size() < 2 || (n[0] != 'x' && n[0] != 'w')) return -1;
      int k = 0;
      for (char c : n.substr(1)) {
        if (c < '0' || c > '9') return -1;
        k = k * 10 + (c - '0');
      }
      return k >= 19 && k <= 29 ? k : -1;
    }
    static constexpr std::array<std::string_view, 8> names = {"r4", "r5", "r6", "r7", "r8", "sb", "sl", "fp"};
    for (size_t i = 0; i < names.size(); ++i) {
      if (n == names[i]) return static_cast<int>(i);
    }
    return -1;
  };
  uint32_t written = 0, saved = 0;
  bool frame = false;  // the stack pointer was lowered: a frame of its own
  StackWalk walk(image_.arch());  // a stack switched to is no frame of a caller's
  uint64_t a = addr;
  for (int k = 0; k < 16; ++k) {
    const Insn* insn = lifter_.insn_at(a);
    if (!insn) return false;
    std::string_view m = insn->mnemonic;
    const bool store = m.starts_with("st") || m.starts_with("push") || m.starts_with("vpush") || m.starts_with("vst");
    const bool compare = m == "cmp" || m == "cmn" || m == "tst" || m == "ccmp" || m == "ccmn";
    // An epilogue: the return address or frame pointer loaded back, or a frame freed, that
    // this code never made.
    if (!frame && !store && !walk.switched()) {
      for (const Operand& op : insn->operands) {
        if (op.kind != OpKind::REG || !(op.access & ACCESS_WRITE)) continue;
        std::string_view n = insn->reg_name(op.reg);
        const bool loaded = m.starts_with("ld") || m.starts_with("pop");
        if (loaded && (a64 ? n == "fp" || n == "lr" || n == "x29" || n == "x30" : n == "pc" || n == "lr")) return true;
        if (n == "sp" && m.starts_with("add")) return true;
      }
    }
    frame = frame || m.starts_with("push") || m.starts_with("vpush") || m.starts_with("stmdb");
    if (store || m.starts_with("sub")) {
      for (const Operand& op : insn->operands) {
        const bool sp_written = (op.kind == OpKind::REG && (op.access & ACCESS_WRITE) && insn->reg_name(op.reg) == "sp") ||
                                (op.kind == OpKind::MEM && insn->writeback && insn->reg_name(op.base) == "sp");
        frame = frame || sp_written;
      }
    }
    for (const Operand& op : insn->operands) {
      // A load from the frame of the function this is the middle of (a start finds its
      // caller's frame there, or its stack arguments from offset 0).
      if (op.kind == OpKind::MEM && !frame && !store && m.starts_with("ld") && op.value >= 16 &&
          insn->reg_name(op.base) == "sp")
        return true;
      if (op.kind == OpKind::MEM) {
        for (const unsigned r : {unsigned{op.base}, unsigned{op.index}}) {
          if (int c = r ? callee_saved(*insn, r) : -1; c >= 0 && !(written >> c & 1)) return true;
        }
      } else if (op.kind == OpKind::REG && ((op.access & ACCESS_READ) || compare) && !store) {
        // (a compare reads its registers whatever capstone's flags say of an alias's)
        if (int c = callee_saved(*insn, op.reg); c >= 0 && !(written >> c & 1)) return true;
      }
    }
    for (const Operand& op : insn->operands) {
      if (op.kind == OpKind::REG && store) {
        if (int c = callee_saved(*insn, op.reg); c >= 0) saved |= 1u << c;
      }
      if (op.kind != OpKind::REG || !(op.access & ACCESS_WRITE) || store || compare) continue;
      const int c = callee_saved(*insn, op.reg);
      if (c < 0) continue;
      // Thumb: overwriting a callee-saved register it never saved is no function's start
      // (which must keep its caller's value), but the middle of one.
      if (!a64 && !(saved >> c & 1) && !m.starts_with("pop") && !m.starts_with("ldm")) return true;
      written |= 1u << c;
    }
    walk.step(*insn, &image_);
    if (const Flow& f = lifter_.flow_at(a); f.ends_block()) {
      if (f.kind == FlowKind::TRAP && a == addr) return true;  // what a compiler puts after a call that never returns
      // Thumb: a call of a function goes on after it; a `bl` to no function may be a far
      // jump (Armv6-M), whose target goes on with the same registers and frame.
      if (image_.is_thumb() && f.kind == FlowKind::CALL && !f.conditional) {
        a = out_.functions.contains(f.target) || !image_.has_short_branches_only() ? insn->end() : f.target;
        continue;
      }
      // A jump into the middle of `func`'s code; else the straight line goes on after a jump.
      if (f.kind != FlowKind::JUMP || f.conditional) return false;
      auto it = code_owner_.upper_bound(f.target);
      if (it != code_owner_.begin() && f.target < std::prev(it)->second.first)
        return func != NONE && f.target != func && std::prev(it)->second.second == func;
      a = f.target;
      continue;
    }
    a = insn->end();
  }
  return false;
}

// Whether the straight line from `addr` reads as code up to where it leaves: a return, an
// unconditional jump, a trap or a call that never returns. Data taken for code (a pool of
// constants no load was seen to read) runs into words that decode to nothing, or out of
// the code.
bool Recovery::decodes_as_code(uint64_t addr) {
  uint64_t a = addr;
  bool padding_only = true;  // a run of no-ops or zeros is no code either
  for (int n = 0; n < 64; ++n) {
    if (!in_regions(a)) return false;
    const Insn* insn = lifter_.insn_at(a);
    if (!insn) return false;
    padding_only = padding_only && is_padding(*insn);
    const Flow& f = lifter_.flow_at(a);
    if (!f.conditional && (f.kind == FlowKind::RET || f.kind == FlowKind::JUMP ||
                           f.kind == FlowKind::INDIRECT_JUMP || f.kind == FlowKind::TRAP))
      return !padding_only;
    if (f.kind == FlowKind::CALL && out_.functions.contains(f.target) && !callee_returns(f.target)) return true;
    a = insn->end();
  }
  return !padding_only;
}

bool Recovery::reads_clobbered(uint64_t addr) {
  const bool a64 = image_.arch() == Architecture::AARCH64;
  RegisterSet clobbered;
  if (a64) {
    for (int r = 2; r <= 18; ++r) clobbered.set(static_cast<size_t>(r));
  } else {
    for (int r : {2, 3, 12}) clobbered.set(static_cast<size_t>(r));
  }
  clobbered.set(FLAGS_REG);
  uint64_t a = addr;
  for (int k = 0; k < 8 && clobbered.any(); ++k) {
    const Insn* insn = lifter_.insn_at(a);
    if (!insn) return false;
    const bool conditional = insn->has_cc && (a64 ? insn->cc != ARM64_CC_AL && insn->cc != ARM64_CC_NV && insn->cc != ARM64_CC_INVALID
                                                   : insn->cc != ARM_CC_AL && insn->cc != ARM_CC_INVALID);
    if (conditional && clobbered.test(FLAGS_REG)) return true;
    const RegisterSet written = written_registers(*insn);
    // A first operand is read only by a store or a compare: capstone's access flags of an
    // instruction's destination are not to be relied on.
    std::string_view m = insn->mnemonic;
    const bool first_read = m.starts_with("st") || m.starts_with("cmp") || m.starts_with("cmn") ||
                            m.starts_with("tst") || m.starts_with("cb") || m.starts_with("tb");
    for (size_t k = 0; k < insn->operands.size(); ++k) {
      const Operand& op = insn->operands[k];
      std::vector<unsigned> read;
      if (op.kind == OpKind::REG && (op.access & ACCESS_READ) && (k > 0 || first_read)) read.push_back(op.reg);
      if (op.kind == OpKind::MEM) read.insert(read.end(), {unsigned{op.base}, unsigned{op.index}});
      for (unsigned r : read) {
        const int n = register_number(*insn, r);
        if (n >= 0 && clobbered.test(static_cast<size_t>(n))) return true;
      }
    }
    clobbered &= ~written;
    if (lifter_.flow_at(a).ends_block()) return false;
    a = insn->end();
  }
  return false;
}

bool Recovery::pointed_at(uint64_t addr) {
  if (image_.arch() != Architecture::AARCH64) return false;
  if (!pointed_) {
    pointed_.emplace();
    for (const Section& sec : image_.sections()) {
      if (sec.is_executable || sec.filesize < 8) continue;
      for (uint64_t a = (sec.addr + 7) & ~uint64_t{7}; a + 8 <= sec.addr + sec.filesize; a += 8) {
        const std::optional<uint64_t> w = image_.read_word(a, 8);
        if (w && *w % 4 == 0 && in_regions(*w)) pointed_->push_back(*w);
      }
    }
    std::sort(pointed_->begin(), pointed_->end());
    pointed_->erase(std::unique(pointed_->begin(), pointed_->end()), pointed_->end());
  }
  return std::binary_search(pointed_->begin(), pointed_->end(), addr);
}

// A Thumb `push` of any registers: how a function that calls nothing still saves what it uses.
bool Recovery::saves_registers(uint64_t addr) const {
  if (image_.arch() == Architecture::AARCH64) return false;
  auto bytes = image_.bytes_at(addr);
  if (bytes.size() < 2) return false;
  return (bytes[1] & 0xfe) == 0xb4 || (bytes[1] == 0xe9 && bytes[0] == 0x2d);  // push, push.w
}

// The frame a function makes first and nothing else does: AArch64 `paciasp`, `pacibsp`,
// `stp x29, x30, [sp, #-N]!`; Thumb `push {..., lr}`.
bool Recovery::makes_frame(uint64_t addr) const {
  auto bytes = image_.bytes_at(addr);
  if (image_.arch() == Architecture::AARCH64) {
    if (bytes.size() < 4) return false;
    uint32_t w = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
    return w == 0xd503233f || w == 0xd503237f || (w & 0xffc07fff) == 0xa9807bfd;
  }
  if (bytes.size() < 2) return false;
  uint16_t h = bytes[0] | bytes[1] << 8;
  if ((h & 0xff00) == 0xb500) return true;
  return h == 0xe92d && bytes.size() >= 4 && (bytes[3] & 0x40) != 0;
}

bool Recovery::is_prologue(uint64_t addr) const {
  auto bytes = image_.bytes_at(addr);
  if (image_.arch() == Architecture::AARCH64) {
    if (bytes.size() < 4) return false;
    uint32_t w = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
    if (w == 0xd503233f || w == 0xd503237f) return true;  // paciasp, pacibsp
    if ((w & 0xffc07fff) == 0xa9807bfd) return true;      // stp x29, x30, [sp, #-N]!
    return (w & 0xffc003ff) == 0xd10003ff;                // sub sp, sp, #N
  }
  if (bytes.size() < 2) return false;
  uint16_t h = bytes[0] | bytes[1] << 8;
  if ((h & 0xff00) == 0xb500) return true;  // push {..., lr}
  if (h == 0xe92d && bytes.size() >= 4) return (bytes[3] & 0x40) != 0;  // push.w {..., lr}
  return false;
}

// Code inside a function's symbol belongs to that function, reached from its start or
// not: the first instruction of every uncovered stretch inside a symbol becomes a further
// root of that function, which is then traversed once more with all its new roots.
void Recovery::adopt_unreached() {
  for (int pass = 0; pass < 16; ++pass) {
    std::set<uint64_t> owners;
    for (const auto& [range, fa] : symbol_ranges_) {
      const Function* f = out_.functions.get(fa);
      if (!f || !in_regions(fa)) continue;
      // The parts of the symbol that its own function's blocks leave out.
      std::vector<BlockNode> blocks = f->blocks();
      uint64_t pos = range.start;
      std::vector<Region> gaps;
      for (const auto& b : blocks) {
        if (b.addr + b.size <= pos || b.addr >= range.end) continue;
        if (b.addr > pos) gaps.push_back({pos, b.addr});
        pos = std::max(pos, b.addr + b.size);
      }
      if (pos < range.end) gaps.push_back({pos, range.end});
      for (const Region& gap : gaps) {
        // Roots: the gap's first instruction and every one that follows a block end.
        bool piece_start = true;
        for (uint64_t a = gap.start; a < gap.end;) {
          const Insn* insn = lifter_.insn_at(a);
          if (!insn) {
            // A symbol's size comes from the file and may run far past its code: step
            // over what cannot be decoded, and leap over what is not code at all.
            const uint64_t code = lifter_.next_code_address(a);
            a = code != a ? code : a + lifter_.alignment() - a % lifter_.alignment();
            piece_start = true;
            continue;
          }
          // ld.lld's trap fill where a routine aligns inside its own symbol is no code.
          if (is_trap_fill(insn->raw())) {
            a = insn->end();
            piece_start = true;
            continue;
          }
          if (piece_start && a != fa && symbol_owner(a) == fa && !is_known_start(a)) {
            auto& roots = state_[fa].roots;
            if (std::find(roots.begin(), roots.end(), a) == roots.end()) {
              roots.push_back(a);
              owners.insert(fa);
            }
          }
          // Calls count: a landing pad ends in a call that never returns.
          piece_start = lifter_.flow_at(a).ends_block();
          a = insn->end();
        }
      }
    }
    if (owners.empty()) return;
    for (uint64_t o : owners) reset(o);
    drain(0);
  }
}

// A Cortex-M image begins with its vector table: the initial stack pointer, then the
// handlers (Thumb addresses; the reset handler is the entry point) or zeros. The table is
// data, and each handler starts a function.
void Recovery::read_vector_table(std::set<uint64_t>& seeds) {
  const Section* first = nullptr;
  for (const Section& sec : image_.sections()) {
    if (sec.filesize >= 8 && (!first || sec.addr < first->addr)) first = &sec;
  }
  if (!first) return;
  auto word = [&](size_t i) -> uint64_t {
    const uint8_t* b = first->data.data() + 4 * i;
    return b[0] | b[1] << 8 | b[2] << 16 | uint64_t{b[3]} << 24;
  };
  if (word(1) != (image_.entry() | 1) || !in_regions(image_.entry())) return;
  size_t n = 1;
  std::vector<uint64_t> handlers;
  for (; n < 16 + 480 && 4 * (n + 1) <= first->filesize; ++n) {
    const uint64_t w = word(n);
    if (w == 0) continue;
    if (!(w & 1) || !in_regions(w & ~uint64_t{1})) break;
    handlers.push_back(w & ~uint64_t{1});
  }
  if (in_regions(first->addr)) {
    lifter_.add_data(first->addr, first->addr + 4 * n);
    out_.data.push_back({first->addr, first->addr + 4 * n});
  }
  seeds.insert(handlers.begin(), handlers.end());
}

// Functions that only pointers reach (handlers, callbacks, tables of operations): the odd
// words of literal pools, of the data among the code and of the other loaded sections that
// point at code that no function holds and no symbol covers yet.
void Recovery::seed_code_pointers() {
  std::set<uint64_t> targets = code_pointers_;
  auto words = [&](uint64_t start, uint64_t end) {
    for (uint64_t a = (start + 3) & ~uint64_t{3}; a + 4 <= end; a += 4) {
      auto b = image_.bytes_at(a);
      if (b.size() < 4) return;
      const uint64_t w = b[0] | b[1] << 8 | b[2] << 16 | uint64_t{b[3]} << 24;
      if ((w & 1) && image_.exec_section_at(w & ~uint64_t{1})) targets.insert(w & ~uint64_t{1});
    }
  };
  const std::vector<Region> gaps = uncovered();
  for (const Region& gap : gaps) {
    if (auto d = data_pointers_.lower_bound(gap.start); d != data_pointers_.end() && *d < gap.end) words(*d, gap.end);
  }
  // An odd address inside that data is a byte's in it, not a function's.
  const std::map<uint64_t, uint64_t> none;
  auto in_data = [&](uint64_t t) {
    auto g = std::upper_bound(gaps.begin(), gaps.end(), t, [](uint64_t a, const Region& r) { return a < r.start; });
    return g != gaps.begin() && std::prev(g)->contains(t) && in_pointed_data(t, std::prev(g)->start, none);
  };
  for (const Section& sec : image_.sections()) {
    if (!sec.is_executable && sec.filesize > 0) words(sec.addr, sec.addr + sec.filesize);
  }
  for (uint64_t t : targets) {
    if (!in_regions(t) || out_.functions.contains(t) || symbol_owner(t) || is_covered(t) || lifter_.is_data(t) ||
        in_data(t))
      continue;
    if (!decodes_as_code(t)) continue;
    ensure_function(t);
  }
  drain(0);
}

bool Recovery::in_pointed_data(uint64_t addr, uint64_t gap_start,
                               const std::map<uint64_t, uint64_t>& covered) const {
  auto d = data_pointers_.upper_bound(addr);
  if (d != data_pointers_.begin() && *std::prev(d) >= gap_start) {
    const uint64_t data = *std::prev(d);
    auto c = covered.lower_bound(data);
    if (c == covered.end() || c->first > addr) return true;
  }
  auto t = indexed_tables_.upper_bound(addr);
  if (t == indexed_tables_.begin() || std::prev(t)->first < gap_start) return false;
  const auto [table, prologue] = *std::prev(t);
  auto c = covered.lower_bound(table);
  if (c != covered.end() && c->first <= addr) return false;
  return addr < prologue;  // up to the first prologue after the table
}

void Recovery::scan(bool prologues_only) {
  const unsigned align = lifter_.alignment();
  // What the functions the scan starts recover is no gap any more: the scan steps over
  // their blocks (start → end, merged), whatever order they lie in.
  std::map<uint64_t, uint64_t> covered;
  auto cover = [&](uint64_t start, uint64_t end) {
    auto it = covered.upper_bound(start);
    if (it != covered.begin() && std::prev(it)->second >= start) {
      --it;
      start = it->first;
      end = std::max(end, it->second);
      it = covered.erase(it);
    }
    while (it != covered.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = covered.erase(it);
    }
    covered.emplace(start, end);
  };
  auto covered_end = [&](uint64_t a) -> std::optional<uint64_t> {
    auto it = covered.upper_bound(a);
    if (it == covered.begin() || std::prev(it)->second <= a) return std::nullopt;
    return std::prev(it)->second;
  };
  for (const Region& gap : uncovered()) {
    uint64_t a = (gap.start + align - 1) / align * align;
    while (a < gap.end) {
      if (auto end = covered_end(a)) {
        a = (*end + align - 1) / align * align;
        continue;
      }
      if (out_.functions.contains(a) && state_[a].status == FuncState::DONE) {
        a += align;
        continue;
      }
      // Data among the code (strings, tables) that the code points at: it runs on to the
      // next code recovered, or to the end of the gap.
      if (in_pointed_data(a, gap.start, covered)) {
        auto next = covered.upper_bound(a);
        const uint64_t end = next != covered.end() && next->first < gap.end ? next->first : gap.end;
        out_.data.push_back({a, end});
        a = end;
        continue;
      }
      const Insn* insn = lifter_.insn_at(a);
      if (!insn) {
        a += align;
        continue;
      }
      const unsigned insn_size = insn->size;  // the record may go while the functions found here are recovered
      if (auto owner = symbol_owner(a); owner && *owner != a) {
        a += insn->size;  // adopted by its function, or not code of any
        continue;
      }
      // A prologue that code runs into is the middle of a function (shrink-wrapped, or
      // after the pushes of a variadic one); the complete scan finds its start.
      if (prologues_only && (!is_prologue(a) || !follows_function_end(a))) {
        a += insn->size;
        continue;
      }
      // A no-op that a code pointer in data names starts a function (ld.lld leaves one where
      // it relaxed an adrp/add pair at a function's start): no padding.
      if (!prologues_only && is_padding(*insn) && !pointed_at(a)) {
        // The gap ends where code the scan has recovered since begins.
        uint64_t gap_end = gap.end;
        if (auto next = covered.upper_bound(a); next != covered.end()) gap_end = std::min(gap_end, next->first);
        uint64_t end = a;
        while (end < gap_end) {
          const Insn* p = lifter_.insn_at(end);
          if (!p || !is_padding(*p) || p->end() > gap_end) break;
          end = p->end();
        }
        if (end == a) {
          a += align;
          continue;
        }
        // Padding only ever reaches an alignment that its start lacks, so the run ends
        // at its most aligned address; what follows that is a function that begins with
        // no-ops. A run whose start is its most aligned address is no padding at all,
        // unless nothing but the gap's end follows it.
        uint64_t boundary = a;
        const Section* sec = image_.exec_section_at(a);
        if (!sec || sec->addr != a) {  // nothing before a section's start needs padding
          for (uint64_t b = a; b <= end; b += align) {
            if (std::countr_zero(b) > std::countr_zero(boundary)) boundary = b;
          }
        }
        if (boundary == a && end >= gap_end) boundary = end;
        // Zero fill (a linker's, between sections or stub areas) and ld.lld's trap fill
        // between functions are no code of anything.
        bool zeros = true, traps = image_.is_thumb();
        for (uint64_t z = a; z < boundary && (zeros || traps); ++z) {
          auto b = image_.bytes_at(z);
          zeros = zeros && !b.empty() && b[0] == 0;
          traps = traps && !b.empty() && b[0] == 0xd4;
        }
        zeros = zeros || traps;
        if (boundary != a && zeros) {
          out_.data.push_back({a, boundary});
          a = boundary;
          continue;
        }
        if (boundary != a && pads_inside_function(a, end)) {
          a = end;  // the alignment of a pool or a table inside the function before it
          continue;
        }
        if (boundary != a) {
          Function& f = out_.functions.create(a, fmt::format("sub_{:x}", a), image_.binary_name());
          f.mark_alignment();
          f.register_local({a, boundary - a});
          state_[a].status = FuncState::DONE;
          state_[a].has_ret = true;
          a = boundary;
          continue;
        }
      }
      if (!prologues_only && !decodes_as_code(a)) {
        a += insn->size;
        continue;
      }
      analysed_.clear();
      if (std::optional<uint64_t> owner = prologues_only ? std::nullopt : adopter_of(a)) {
        state_[*owner].roots.push_back(a);
        reset(*owner);
      } else if (!out_.functions.contains(a)) {
        ensure_function(a);
        guessed_.insert(a);
      }
      drain(0);
      for (uint64_t fa : analysed_) {
        if (const Function* f = out_.functions.get(fa)) {
          for (const auto& [b, size] : f->local_blocks()) cover(b, b + size);
        }
      }
      if (!covered_end(a)) a += insn_size;
    }
  }
}

void Recovery::run() {
  out_.regions = opts_.regions ? *opts_.regions : image_.default_code_regions();
  std::sort(out_.regions.begin(), out_.regions.end());
  if (opts_.resolve_indirect_jumps) {
    resolvers_ = opts_.resolvers
                     ? *opts_.resolvers
                     : default_indirect_jump_resolvers(image_.arch(), opts_.jumptable_resolver_resolves_calls);
  }
  for (const Symbol& s : image_.symbols()) {
    if (s.is_import || (s.addr == 0 && s.size == 0)) continue;
    if (s.is_function()) func_symbols_.try_emplace(s.addr, &s);
    // Any of the names an address has (libgcc's `___Unwind_Resume` is `_Unwind_Resume`).
    if (s.is_function() && is_known_noreturn(s.name)) noreturn_addrs_.insert(s.addr);
    if (!s.name.empty() && s.name[0] != '$' && s.type != elf::STT_OBJECT) any_symbols_.try_emplace(s.addr, &s);
  }
  std::vector<uint64_t> starts;
  for (const auto& [a, s] : func_symbols_) {
    if (s->size > 0) symbol_ranges_.push_back({Region{a, a + s->size}, a});
    starts.push_back(a);
  }
  view_.set_function_starts(std::move(starts));
  std::vector<uint64_t> reach;  // the largest end of symbol_ranges_[0..i]
  for (const auto& [r, a] : symbol_ranges_) reach.push_back(std::max(reach.empty() ? 0 : reach.back(), r.end));
  // Every FDE is a function, bounded by its range, unless a function symbol says more:
  // one that starts there, or one whose range holds its start.
  for (const Region& r : image_.unwind_ranges()) {
    if (!in_regions(r.start)) continue;
    if (auto it = func_symbols_.find(r.start); it != func_symbols_.end() && it->second->size > 0) continue;
    // The furthest end of the symbols that start before it.
    auto it = std::lower_bound(symbol_ranges_.begin(), symbol_ranges_.end(), r.start,
                               [](const auto& sr, uint64_t a) { return sr.first.start < a; });
    const size_t before = static_cast<size_t>(it - symbol_ranges_.begin());
    if (before > 0 && reach[before - 1] > r.start) continue;
    unwind_ranges_.emplace(r.start, r);
  }
  for (const auto& [a, r] : unwind_ranges_) symbol_ranges_.push_back({r, a});
  std::sort(symbol_ranges_.begin(), symbol_ranges_.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  // Seeds in ascending order: symbols, FDEs, IFUNC resolvers, the entry point, PLT stubs.
  std::set<uint64_t> seeds;
  for (const auto& [a, s] : func_symbols_) {
    if (in_regions(a)) seeds.insert(a);
  }
  for (const auto& [a, r] : unwind_ranges_) seeds.insert(a);
  for (uint64_t a : image_.ifunc_resolvers()) {
    if (in_regions(a)) seeds.insert(a);
  }
  if (in_regions(image_.entry())) seeds.insert(image_.entry());
  if (image_.arch() == Architecture::ARM_CORTEXM) read_vector_table(seeds);
  for (const PltStub& p : image_.plt_stubs()) {
    if (out_.functions.contains(p.addr)) continue;
    if (p.decodable) plt_decodable_.insert(p.addr);
    if (!p.irelative) imports_.insert(p.addr);
    out_.functions.create(p.addr, p.name, image_.binary_name(), true);
    state_[p.addr].noreturn_name = is_known_noreturn(p.name);
    queue_.push_back(p.addr);
  }
  seeds_ = seeds;
  for (uint64_t a : seeds) ensure_function(a);
  drain(0);
  settle();
  if (opts_.function_prologues) {
    scan(true);
    settle();
  }
  if (opts_.force_complete_scan) {
    adopt_unreached();
    settle();
    if (image_.is_thumb()) {
      seed_code_pointers();
      settle();
    }
    scan(false);
    settle();
  }
  if (opts_.normalize) {
    for (Function* f : out_.functions.values()) f->normalize();
  }
  // The tables of the jumps that stay resolved are data among the code too.
  std::sort(out_.tables.begin(), out_.tables.end());
  out_.tables.erase(std::unique(out_.tables.begin(), out_.tables.end()), out_.tables.end());
  std::erase_if(out_.tables, [&](const auto& t) { return !out_.indirect_jumps.count(t.second); });
  for (const auto& [table, site] : out_.tables) out_.data.push_back(table);
  // Data found in pieces (a table, then the zero fill after it) is one stretch.
  std::sort(out_.data.begin(), out_.data.end());
  std::vector<Region> data;
  for (const Region& d : out_.data) {
    if (!data.empty() && d.start <= data.back().end) data.back().end = std::max(data.back().end, d.end);
    else data.push_back(d);
  }
  out_.data = std::move(data);
  std::sort(out_.unresolved_jumps.begin(), out_.unresolved_jumps.end());
  out_.unresolved_jumps.erase(std::unique(out_.unresolved_jumps.begin(), out_.unresolved_jumps.end()),
                              out_.unresolved_jumps.end());
  for (const auto& r : resolvers_) {
    if (auto* t = dynamic_cast<const TimeLimitedResolver*>(r.get()); t && t->expired()) out_.cut_by_deadline = true;
  }
  for (Function* f : out_.functions.values()) f->shrink_to_fit();
  out_.model.build(out_.functions);
}

}  // namespace

std::unique_ptr<Cfg> recover(const Image& image, Lifter& lifter, const RecoveryOptions& options) {
  if (image.arch() != Architecture::AARCH64 && image.arch() != Architecture::ARM_CORTEXM &&
      image.arch() != Architecture::ARM) {
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                             image.filename() + ": the CFG engine recovers AArch64 and Arm code only, not " +
                                 std::string(to_string(image.arch())));
  }
  auto cfg = std::make_unique<Cfg>();
  Recovery(image, lifter, options, *cfg).run();
  return cfg;
}

std::vector<OpenJump> open_jumps(const Cfg& cfg, Lifter& lifter) {
  // Every indirect jump a traversal met went to the resolvers: it is resolved, or it was
  // left unresolved (perhaps by a traversal done again since).
  std::vector<uint64_t> sites = cfg.unresolved_jumps;
  for (const auto& [site, targets] : cfg.indirect_jumps) sites.push_back(site);
  std::sort(sites.begin(), sites.end());
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  std::erase_if(sites, [&](uint64_t s) { return cfg.complete_jumps.count(s) != 0; });
  std::map<uint64_t, OpenJump> open;
  if (sites.empty()) return {};
  for (const auto& [fa, f] : cfg.functions.items()) {
    if (f->is_plt() || f->is_alignment()) continue;
    for (const auto& [b, size] : f->local_blocks()) {
      for (auto it = std::lower_bound(sites.begin(), sites.end(), b); it != sites.end() && *it < b + size; ++it) {
        if (open.count(*it) || !lifter.insn_at(*it)) continue;
        if (lifter.flow_at(*it).kind != FlowKind::INDIRECT_JUMP && !cfg.dispatch_calls.count(*it)) continue;
        auto known = cfg.indirect_jumps.find(*it);
        open.emplace(*it, OpenJump{*it, fa, known == cfg.indirect_jumps.end() ? 0 : known->second.size()});
      }
    }
  }
  std::vector<OpenJump> out;
  out.reserve(open.size());
  for (const auto& [site, j] : open) out.push_back(j);
  return out;
}

bool recover_untrusted(std::string_view bytes, Architecture arch) {
  std::unique_ptr<ElfFile> elf;
  try {
    elf = ElfFile::from_bytes(bytes, "<input>");
  } catch (const std::exception&) {
    return false;
  }
  try {
    auto image = Image::from_elf(*elf, arch);
    Lifter lifter(*image);
    recover(*image, lifter);
  } catch (const CorvalentException&) {
    return false;
  }
  return true;
}

}  // namespace corvalent::cfg
