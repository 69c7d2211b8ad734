// The traversal of one function: straight lines walked from its start and roots, one
// handler per kind of instruction flow, the rules that end a straight line before an
// instruction, and the stack walks that tell a tail call from a jump inside the function.
#include <algorithm>

#include "cfg/recovery_internal.h"

namespace corvalent::cfg::detail {

void Recovery::traverse(Function& f, FuncState& fs, Traversal& t, int depth) {
  Walk w{f, fs, t, depth, f.addr()};
  for (auto r = fs.roots.rbegin(); r != fs.roots.rend(); ++r) {
    w.work.push_back({*r, NONE});
    t.leaders.insert(*r);
  }
  w.work.push_back({f.addr(), NONE});
  t.leaders.insert(f.addr());
  while (!w.work.empty() || decide(w)) {
    auto [a, p] = w.work.back();
    w.work.pop_back();
    w.bases.fill(std::nullopt);
    walk_line(w, a, p);
  }
  resolve_pending_calls(w);
  fs.has_ret = t.has_ret;
  fs.unresolved = t.unresolved;
}

// Walks the straight line from `a`, reached from `p`, up to where it ends or leaves the
// function, handing each instruction to the handler of its kind of flow.
void Recovery::walk_line(Walk& w, uint64_t a, uint64_t p) {
  for (;;) {
    if (ends_before(w, a, p)) break;
    const Insn* insn = lifter_.insn_at(a);
    if (!insn) {
      if (p != NONE && !image_.exec_section_at(a)) {
        problem("{:#x}: {} runs off the end of its code at {:#x}", p, w.f.name(), a);
      }
      break;
    }
    w.t.insns[a] = {p, insn->size};
    mark_literal(*insn, w.bases);
    const Flow flow = lifter_.flow_at(a);
    const uint64_t next = insn->end();
    bool go_on = flow.falls_through();
    switch (flow.kind) {
      case FlowKind::NONE:
        break;
      case FlowKind::JUMP:
        follow_jump(w, a, flow);
        break;
      case FlowKind::CALL:
        go_on = follow_call(w, a, p, flow, next);
        break;
      case FlowKind::INDIRECT_CALL:
        go_on = follow_indirect_call(w, a);
        break;
      case FlowKind::INDIRECT_JUMP:
        follow_indirect_jump(w, a);
        break;
      case FlowKind::RET:
        follow_return(w, a);
        break;
      case FlowKind::TRAP:
        break;
    }
    // Code runs on past the end of its unwind-table entry only into another function: a
    // call there does not return (the padding after a call of _Unwind_Resume is no code).
    if (go_on && w.fs.range_from_unwind && !w.fs.range->contains(next) && !out_.functions.contains(next)) break;
    if (!go_on) break;
    if (flow.ends_block()) w.t.leaders.insert(next);
    p = a;
    a = next;
  }
}

// Whether the straight line ends before the instruction at `a`, reached from `p`: the
// traversal has been there, or it is another function's code or outside the code regions.
bool Recovery::ends_before(Walk& w, uint64_t a, uint64_t p) {
  Traversal& t = w.t;
  FuncState& fs = w.fs;
  if (t.insns.count(a) && !(w.decided_calls.count(a) && !t.calls.count(a))) {
    t.leaders.insert(a);
    return true;
  }
  if (a != w.F && out_.functions.contains(a) && !own(w, a)) {
    if (p != NONE) {
      t.fall_out[p] = a;
      fs.exits.push_back(a);
    }
    return true;
  }
  if (auto taker = absorbed_.find(a); taker != absorbed_.end() && taker->second != w.F) {
    if (p != NONE) {
      t.fall_out[p] = a;
      fs.exits.push_back(taker->second);
    }
    return true;
  }
  if (!fs.range && p != NONE && ends_after_call(w, a, p)) return true;
  if (std::optional<uint64_t> owner = fs.range || a == w.F ? std::nullopt : entered(w, a)) {
    if (p != NONE) {
      t.fall_out[p] = a;
      fs.exits.push_back(*owner);
      fs.enters.push_back(*owner);
    }
    return true;
  }
  if (!in_regions(a)) {
    if (p != NONE) problem("{:#x}: flow leaves the code regions at {:#x}", p, a);
    return true;
  }
  return false;
}

// Padding between a call and the next function: the call does not return whatever its
// callee's code says (compilers pad only where nothing runs), and the padding is no code
// of this function. What follows it starts a function unless it carries on with this
// one's registers and frame (a loop head aligned behind a call). Whether the function
// without bounds ends before `a`, reached from `p`.
bool Recovery::ends_after_call(Walk& w, uint64_t a, uint64_t p) {
  const uint64_t past = past_padding(a);
  if (const Function* next = past != a ? out_.functions.get(past) : nullptr; next && !next->is_alignment()) {
    w.t.fall_out[p] = past;
    w.fs.exits.push_back(past);
    return true;
  }
  // A call followed by a frame being made: a function starts there (the call's callee
  // never returns, whatever its code says).
  const FlowKind kind = lifter_.flow_at(p).kind;
  const bool call = kind == FlowKind::CALL || kind == FlowKind::INDIRECT_CALL;
  return call && ((past != a && past % function_alignment() == 0 && !continues_a_function(past)) ||
                  (past == a && makes_frame(a)));
}

// Once the work runs dry: a far jump goes to code the function reaches otherwise too; any
// other `bl` calls, and is walked again. Whether there is more work.
bool Recovery::decide(Walk& w) {
  for (const auto& [a, p] : w.undecided) {
    const uint64_t target = lifter_.flow_at(a).target;
    if (w.t.insns.count(target)) {
      w.t.jumping_calls.insert(a);
      w.t.local_targets[a].push_back(target);
      w.t.leaders.insert(target);
    } else {
      w.decided_calls.insert(a);
      w.work.push_back({a, p});
    }
  }
  w.undecided.clear();
  return !w.work.empty();
}

// A direct jump: to more of the function, or out of it to another function's start or code.
void Recovery::follow_jump(Walk& w, uint64_t a, const Flow& flow) {
  Traversal& t = w.t;
  FuncState& fs = w.fs;
  const uint64_t F = w.F;
  uint64_t target = flow.target;
  if (!in_regions(target)) {
    if (image_.exec_section_at(target)) leave_to(w, a, target);
    else problem("{:#x}: branch to {:#x} outside the code", a, target);
  } else if (own(w, target)) {
    stay_at(w, a, target);
  } else if (takes_back(w, target, flow)) {
    absorbed_[target] = F;
    t.taken.push_back(target);
    stay_at(w, a, target);
  } else if (auto taker = absorbed_.find(target);
             taker != absorbed_.end() && taker->second != F && !(fs.range && fs.range->contains(target))) {
    t.out_targets[a].push_back(target);  // into code another function took back
    fs.exits.push_back(taker->second);
  } else if (std::optional<uint64_t> owner = fs.range ? std::nullopt : entered(w, target)) {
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
    leave_to(w, a, target);
  } else if (is_tail(w, target) ||
             (opts_.detect_tail_calls && !fs.range && (target < F || jumps_over_start(a, target))) ||
             (opts_.detect_tail_calls && !fs.range && !flow.conditional && !t.insns.count(target) &&
              looks_like_tail_call(F, a, target, t))) {
    // Without bounds a function's code starts at its start: a jump below it leaves it
    // (a tail call, or a branch to a part split off as cold).
    leave_to(w, a, target);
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
    leave_to(w, a, target);  // an unwind-table entry holds all of its function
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
    stay_at(w, a, target);
  }
}

// A direct call at `a`, reached from `p`, whose return address is `next`. Whether the
// straight line goes on after it.
bool Recovery::follow_call(Walk& w, uint64_t a, uint64_t p, const Flow& flow, uint64_t next) {
  const uint64_t target = flow.target;
  // A call of the next instruction only sets the link register: what ld.lld makes
  // of a call to a weak function that no object defines. No function starts there.
  if (target == next) return flow.falls_through();
  // Armv6-M has no branch that reaches farther than 2 KB: GCC writes a longer jump
  // inside a function as an unconditional `bl` (its "far jump", lr saved first). Its
  // target is more of the function: inside its symbol, or, without bounds, code
  // that the function reaches otherwise too or that carries on with its registers
  // or frame. A target that is neither yet is decided once the rest of the
  // function's code is known.
  if (image_.is_thumb() && image_.has_short_branches_only() && !flow.conditional && target > w.F &&
      in_regions(target) && !w.decided_calls.count(a) && takes_far_jump(w, a, p, target))
    return false;
  if (std::optional<uint64_t> holder = midway_holder(target)) return call_midway(w, a, target, *holder);
  if (image_.is_thumb() && in_regions(target) && picks_cases(target, a, next)) return call_dispatch(w, a, target);
  return call_function(w, a, target, next);
}

// Whether the `bl` at `a` to `target` is a far jump inside the function, taken now or
// once the rest of its code is known.
bool Recovery::takes_far_jump(Walk& w, uint64_t a, uint64_t p, uint64_t target) {
  bool jump = false, wait = false;
  if (w.fs.range) {
    jump = own(w, target);
  } else if (!out_.functions.contains(target) && !is_known_start(target)) {
    jump = w.t.insns.count(target) || continues_a_function(target, w.F);
    wait = !jump;
  }
  if (jump) {
    w.t.jumping_calls.insert(a);
    stay_at(w, a, target);
    return true;
  }
  if (wait) {
    w.undecided.push_back({a, p});
    return true;
  }
  return false;
}

// The function whose code a call of `target` enters in the middle, when a sized symbol
// bounds it (an unrolled routine entered at the offset that leaves the work wanted, Go's
// duffzero) or recovery joined the entry to it.
std::optional<uint64_t> Recovery::midway_holder(uint64_t target) const {
  std::optional<uint64_t> holder = symbol_owner(target);
  if (auto m = midway_.find(target); m != midway_.end() && out_.functions.contains(m->second)) holder = m->second;
  if (holder && *holder != target && !is_known_start(target) &&
      (func_symbols_.count(*holder) || midway_.count(target)) && !out_.functions.contains(target))
    return holder;
  return std::nullopt;
}

// A call into the middle of a function: a call of that function, whose code there is a
// block of its own; no function starts.
bool Recovery::call_midway(Walk& w, uint64_t a, uint64_t target, uint64_t holder) {
  CallInfo ci;
  enter_midway(holder, target);
  if (w.depth < MAX_DEPTH) analyse(holder, w.depth + 1);
  ci.targets.push_back(target);
  ci.returns = callee_returns(holder);
  w.t.calls[a] = ci;
  return ci.returns;
}

// A call that returns to a case it picks from the table after it: the block goes on at the
// cases, and nothing runs into the table.
bool Recovery::call_dispatch(Walk& w, uint64_t a, uint64_t target) {
  ensure_function(target);
  guessed_.erase(target);
  if (w.depth < MAX_DEPTH) analyse(target, w.depth + 1);
  out_.dispatch_calls.insert(a);
  w.t.calls[a] = CallInfo{{target}, false};
  if (auto cases = dispatch_cases(a, w.F, target, w.t)) {
    for (uint64_t c : *cases) stay_at(w, a, c);
  } else {
    w.t.unresolved = true;
    out_.unresolved_jumps.push_back(a);
  }
  return false;
}

// A call of the function that starts at `target`, recovered before the caller goes on.
bool Recovery::call_function(Walk& w, uint64_t a, uint64_t target, uint64_t next) {
  CallInfo ci;
  FuncState& fs = w.fs;
  if (image_.exec_section_at(target) || in_regions(target)) {
    if (image_.is_thumb() && !is_known_start(target)) {
      if (std::optional<uint64_t> owner = unwind_owner(target)) end_unwind_range(*owner, target);
    }
    ensure_function(target);
    guessed_.erase(target);  // a call's target starts a function
    if (w.depth < MAX_DEPTH) analyse(target, w.depth + 1);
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
  w.t.calls[a] = ci;
  return ci.returns;
}

// A call through a register. Whether the straight line goes on after it.
bool Recovery::follow_indirect_call(Walk& w, uint64_t a) {
  CallInfo ci;
  if (opts_.jumptable_resolver_resolves_calls) {
    // Resolved once the function's code is whole (a loop around the call is known
    // then); a later traversal takes that answer.
    if (auto known = call_targets_.find(a); known != call_targets_.end()) ci.targets = known->second;
    else w.pending_calls.push_back(a);
  }
  for (uint64_t target : ci.targets) {
    ensure_function(target);
    guessed_.erase(target);
    if (w.depth < MAX_DEPTH) analyse(target, w.depth + 1);
  }
  ci.returns = ci.targets.empty() ? opts_.indirect_calls_always_return
                                  : std::any_of(ci.targets.begin(), ci.targets.end(),
                                                [&](uint64_t x) { return callee_returns(x); });
  w.t.calls[a] = ci;
  return ci.returns;
}

// An indirect jump: a return through a register that holds the return address, the
// targets the resolvers find, or a jump left unresolved.
void Recovery::follow_indirect_jump(Walk& w, uint64_t a) {
  Traversal& t = w.t;
  const uint64_t F = w.F;
  if (returns_through(a, F, t)) {
    t.has_ret = true;
    return;
  }
  auto targets = resolve(a, F, t, JumpKind::BORING);
  if (!targets) {
    t.unresolved = true;
    out_.unresolved_jumps.push_back(a);
    return;
  }
  // A function without bounds that jumps to one computed address hands over to
  // another function (a thunk, a call through a pointer read from data); a table
  // of cases has more targets than one.
  const bool computed_tail = !w.fs.range && targets->size() == 1 && targets->front() != F &&
                             !t.insns.count(targets->front());
  for (uint64_t target : *targets) {
    // Without bounds a function's code starts at its start and holds no other's: a
    // target below it, or past another function's start, is another function (a
    // table of handlers the jump hands over to).
    const bool elsewhere = !w.fs.range && (target < F || jumps_over_start(a, target));
    if (computed_tail || elsewhere || is_tail(w, target)) leave_to(w, a, target);
    else stay_at(w, a, target);
  }
}

void Recovery::follow_return(Walk& w, uint64_t a) {
  if (pops_switched_stack(a, w.F, w.t)) {
    // What the other stack holds goes on: no return to this function's caller.
    problem("{:#x}: {} pops pc from a stack it switched to", a, w.f.name());
    return;
  }
  w.t.has_ret = true;
}

// The traversal went on past these calls as if they returned; whether they do counts
// when the function is recovered again (settle() sees the difference).
void Recovery::resolve_pending_calls(Walk& w) {
  for (uint64_t a : w.pending_calls) {
    std::vector<uint64_t>& known = call_targets_[a];
    if (auto targets = resolve(a, w.F, w.t, JumpKind::CALL)) known = *targets;
    w.t.calls[a].targets = known;
    for (uint64_t target : known) {
      ensure_function(target);
      guessed_.erase(target);
      if (w.depth < MAX_DEPTH) analyse(target, w.depth + 1);
    }
  }
}

// The instruction at `insn` leaves the function for the one that starts at `target`.
void Recovery::leave_to(Walk& w, uint64_t insn, uint64_t target) {
  const bool known = out_.functions.contains(target);
  ensure_function(target);
  if (w.fs.range) guessed_.erase(target);  // a bounded function's jump out of it: a start
  else if (!known) guessed_.insert(target);
  w.t.out_targets[insn].push_back(target);
  w.fs.exits.push_back(target);
}

// The instruction at `insn` goes on at `target`, more of the function.
void Recovery::stay_at(Walk& w, uint64_t insn, uint64_t target) {
  w.t.local_targets[insn].push_back(target);
  w.t.leaders.insert(target);
  w.work.push_back({target, insn});
}

// Inside the function's own symbol only another symbol's start ends it: a function that
// recovery made there (the target of a call within hand-written code) is shared code.
bool Recovery::own(const Walk& w, uint64_t target) const {
  if (auto it = absorbed_.find(target); it != absorbed_.end() && it->second == w.F) return true;
  return w.fs.range && w.fs.range->contains(target) && !is_known_start(target);
}

// A conditional branch of a function without bounds to a start that only a scan made: the
// body of a shrink-wrapped function (an early return before the prologue), which the
// prologue scan took for a function of its own before this one was found. Compilers make
// no conditional tail calls here, so the code is this function's and that start goes.
bool Recovery::takes_back(const Walk& w, uint64_t target, const Flow& flow) const {
  if (w.fs.range || !flow.conditional || target == w.F || !guessed_.count(target)) return false;
  auto st = state_.find(target);
  return st != state_.end() && st->second.status == FuncState::DONE;
}

// Another function whose symbol range holds `target` past its start, or whose recovered
// code does there and starts nearest before it.
std::optional<uint64_t> Recovery::entered(const Walk& w, uint64_t target) const {
  if (std::optional<uint64_t> sym = symbol_owner(target); sym && *sym != w.F && *sym != target) return sym;
  if (std::optional<Holder> h = code_holder(target, w.F); h && h->nearest) return h->func;
  return std::nullopt;
}

bool Recovery::is_tail(const Walk& w, uint64_t target) const {
  if (target == w.F || own(w, target)) return false;
  if (out_.functions.contains(target)) return true;
  return opts_.detect_tail_calls && w.fs.range && !w.fs.range->contains(target) && is_known_start(target);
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

}  // namespace corvalent::cfg::detail
