// Ownership of code that no symbol or unwind entry bounds: which function's code an
// address is, the functions that turn out to be more of another, and what carries on with
// a function's registers or frame.
#include <algorithm>
#include <deque>
#include <unordered_set>

#include "cfg/recovery_internal.h"

namespace corvalent::cfg::detail {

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

// Functions whose start a guess made and that are more of a function before them: that
// function jumps past their start, or jumps to them while they jump back past its own
// start. What looked like a tail call went to a stretch of the jumping function's code (a
// forward branch over a return). Each goes into the function before; the takers are
// recovered again.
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

}  // namespace corvalent::cfg::detail
