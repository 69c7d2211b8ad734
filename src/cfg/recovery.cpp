#include "cfg/recovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <tsl/ordered_map.h>
#include <tsl/ordered_set.h>

namespace corvalent::cfg {

bool is_known_noreturn(const std::string& name) {
  static const std::set<std::string, std::less<>> names = {
      "abort", "exit", "_exit", "_Exit", "quick_exit", "__assert_fail", "__assert_func", "__assert",
      "__stack_chk_fail", "__chk_fail", "__fortify_fail", "longjmp", "siglongjmp", "_longjmp",
      "__longjmp_chk", "pthread_exit", "__cxa_throw", "__cxa_rethrow", "__cxa_bad_cast",
      "__cxa_bad_typeid", "__cxa_call_unexpected", "__cxa_throw_bad_array_new_length",
      "__cxa_pure_virtual", "__cxa_deleted_virtual", "_Unwind_Resume", "_ZSt9terminatev",
      "__libc_fatal", "err", "errx", "verr", "verrx", "__stack_chk_fail_local"};
  std::string_view n = name;
  if (n.ends_with("@plt")) n.remove_suffix(4);
  return names.count(n) != 0;
}

namespace {

constexpr uint64_t NONE = ~uint64_t{0};
constexpr int MAX_DEPTH = 48;
constexpr size_t TRACE_LENGTH = 64;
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
  bool has_ret = false;
  bool unresolved = false;
  void clear() {
    insns.clear();
    leaders.clear();
    local_targets.clear();
    out_targets.clear();
    fall_out.clear();
    calls.clear();
    has_ret = unresolved = false;
  }
};

struct FuncState {
  enum Status { NEW, IN_PROGRESS, DONE } status = NEW;
  bool has_ret = false, unresolved = false;
  std::vector<uint64_t> exits;  // functions this one leaves to (tail calls, fall-throughs)
  std::optional<Region> range;  // its symbol's range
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
  std::optional<std::vector<uint64_t>> resolve(uint64_t addr, uint64_t func, const Traversal& t, JumpKind kind);
  void build_function(Function& f, const Traversal& t);
  void drain(int depth);
  void settle();
  void mark_literal(const Insn& insn);
  bool looks_like_tail_call(uint64_t func, uint64_t jump, uint64_t target, const Traversal& t);
  void reset(uint64_t addr);
  std::optional<uint64_t> symbol_owner(uint64_t addr) const;
  std::vector<Region> uncovered() const;
  bool is_padding(const Insn& insn) const;
  bool is_prologue(uint64_t addr) const;
  void scan(bool prologues_only);
  void adopt_unreached();
  void problem(std::string text) {
    if (out_.problems.size() < 10000) out_.problems.push_back(std::move(text));
  }

  const Image& image_;
  Lifter& lifter_;
  const RecoveryOptions& opts_;
  Cfg& out_;
  CfgView view_;
  std::vector<std::shared_ptr<IndirectJumpResolver>> resolvers_;
  std::map<uint64_t, FuncState> state_;
  std::vector<uint64_t> queue_;
  std::map<uint64_t, const Symbol*> func_symbols_;  // first function symbol per address
  std::map<uint64_t, const Symbol*> any_symbols_;
  std::vector<std::pair<Region, uint64_t>> symbol_ranges_;  // sorted sized function symbols
  std::vector<std::unique_ptr<Traversal>> traversals_;      // one per call depth, reused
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
  if (sym) f.symbol = *sym;
  FuncState& fs = state_[addr];
  if (auto it = func_symbols_.find(addr); it != func_symbols_.end() && it->second->size > 0) {
    fs.range = Region{addr, addr + it->second->size};
  }
  fs.noreturn_name = is_known_noreturn(name);
  queue_.push_back(addr);
  return f;
}

bool Recovery::callee_returns(uint64_t addr) const {
  auto it = state_.find(addr);
  if (it == state_.end()) return true;
  if (it->second.noreturn_name) return false;
  if (it->second.status != FuncState::DONE) return true;  // unknown yet
  const Function* f = out_.functions.get(addr);
  return f ? f->returning : true;
}

void Recovery::analyse(uint64_t addr, int depth) {
  FuncState& fs = state_[addr];
  if (fs.status != FuncState::NEW) return;
  Function* f = out_.functions.get(addr);
  if (!f) return;
  fs.status = FuncState::IN_PROGRESS;
  if (!in_regions(addr)) {
    // A block-less function: a callee outside the regions keeps its name.
    f->returning = !is_known_noreturn(f->name);
    fs.status = FuncState::DONE;
    return;
  }
  if (traversals_.size() <= static_cast<size_t>(depth)) traversals_.resize(depth + 1);
  if (!traversals_[depth]) traversals_[depth] = std::make_unique<Traversal>();
  Traversal& t = *traversals_[depth];
  t.clear();
  traverse(*f, fs, t, depth);
  build_function(*f, t);
  fs.status = FuncState::DONE;
  // Its own base case; tail calls are settled by the fixed point.
  f->returning = !is_known_noreturn(f->name) &&
                 (fs.has_ret || fs.unresolved ||
                  std::any_of(fs.exits.begin(), fs.exits.end(), [&](uint64_t e) { return callee_returns(e); }));
}

std::optional<std::vector<uint64_t>> Recovery::resolve(uint64_t addr, uint64_t func, const Traversal& t,
                                                       JumpKind kind) {
  if (!opts_.resolve_indirect_jumps || resolvers_.empty()) return std::nullopt;
  const Function* f = out_.functions.get(func);
  if (f && f->is_plt) return std::nullopt;  // a stub jumps through its slot, nothing to learn
  // The path that reached the jump, oldest first.
  std::vector<Insn> trace;
  for (uint64_t a = addr; a != NONE && trace.size() < TRACE_LENGTH;) {
    const Insn* insn = lifter_.insn_at(a);
    if (!insn) break;
    trace.push_back(*insn);
    auto it = t.insns.find(a);
    if (it == t.insns.end()) break;
    a = it->second.pred;
    if (a != NONE && std::any_of(trace.begin(), trace.end(), [&](const Insn& i) { return i.address == a; })) break;
  }
  std::reverse(trace.begin(), trace.end());
  IndirectJumpSite site{addr, func, trace, kind};
  view_.function_range = state_[func].range;
  for (auto& r : resolvers_) {
    view_.table_data.clear();
    if (!r->filter(&view_, site)) continue;
    Resolution res = r->resolve(&view_, site);
    if (!res.resolved) continue;
    for (const Region& d : view_.table_data) lifter_.add_data(d.start, d.end);
    out_.indirect_jumps[addr] = res.targets;
    return res.targets;
  }
  return std::nullopt;
}

// A pc-relative load reads a literal-pool word: data, which no scan may take for code.
void Recovery::mark_literal(const Insn& insn) {
  if (insn.arch == Architecture::AARCH64 || insn.operands.size() < 2) return;
  const Operand& mem = insn.operands.back();
  if (mem.kind != OpKind::MEM || mem.base != ARM_REG_PC || mem.index != 0) return;
  std::string_view m = insn.mnemonic;
  if (!m.starts_with("ldr") && !m.starts_with("vldr")) return;
  if (insn.operands[0].kind == OpKind::REG && insn.operands[0].reg == ARM_REG_PC) return;  // a veneer
  uint64_t at = ((insn.address + 4) & ~uint64_t{3}) + static_cast<uint64_t>(mem.value);
  unsigned n = 4;
  if (m.starts_with("ldrd")) n = 8;
  else if (m.starts_with("ldrh") || m.starts_with("ldrsh")) n = 2;
  else if (m.starts_with("ldrb") || m.starts_with("ldrsb")) n = 1;
  else if (m.starts_with("vldr") && insn.reg_name(insn.operands[0].reg).starts_with("d")) n = 8;
  if (image_.exec_section_at(at)) lifter_.add_data(at, at + n);
}

// Without a symbol to say where a function ends, a direct jump is taken for a tail call
// when it goes forward (or back before the function's start) to code that follows a return or an unconditional branch (the end
// of a function) and the stack is back where the function found it: nothing on the path
// to the jump lowered the stack pointer without restoring it.
bool Recovery::looks_like_tail_call(uint64_t func, uint64_t jump, uint64_t target, const Traversal& t) {
  if (target <= jump && target >= func) return false;
  // What precedes the target, over a little padding, must end a function's code.
  uint64_t before = target;
  bool ends = false;
  for (int k = 0; k < 8 && !ends; ++k) {
    if (before > 0 && lifter_.is_data(before - 1)) {
      ends = true;  // a literal pool: pools follow the code of a function
      break;
    }
    const Insn* prev = nullptr;
    for (unsigned back : {2u, 4u}) {
      if (before < back || (lifter_.alignment() == 4 && back == 2)) continue;
      const Insn* c = lifter_.insn_at(before - back);
      if (c && c->end() == before) {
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
    ends = !f.conditional && (f.kind == FlowKind::RET || f.kind == FlowKind::JUMP ||
                              f.kind == FlowKind::INDIRECT_JUMP || f.kind == FlowKind::TRAP);
    if (!ends) return false;
  }
  if (!ends) return false;
  // The stack on the path to the jump.
  int depth = 0;
  for (uint64_t a = t.insns.at(jump).pred; a != NONE; a = t.insns.at(a).pred) {
    const Insn* insn = lifter_.insn_at(a);
    if (!insn || ++depth > 256) return false;
    std::string_view m = insn->mnemonic;
    bool writes_sp = false;
    for (const auto& op : insn->operands) {
      bool sp_reg = op.kind == OpKind::REG && insn->reg_name(op.reg) == "sp" && (op.access & ACCESS_WRITE);
      bool sp_wb = op.kind == OpKind::MEM && insn->writeback && insn->reg_name(op.base) == "sp";
      writes_sp = writes_sp || sp_reg || sp_wb;
    }
    if (m.starts_with("push") || m.starts_with("stmdb")) return false;  // lowered, not restored
    if (m.starts_with("pop") || m.starts_with("ldm")) return true;        // restored
    if (!writes_sp) continue;
    if (m.starts_with("ldp") || m.starts_with("ldr") || m.starts_with("add")) return true;
    return false;  // stp with writeback, sub sp, ...
  }
  return true;  // the stack was never touched
}

void Recovery::traverse(Function& f, FuncState& fs, Traversal& t, int depth) {
  std::vector<std::pair<uint64_t, uint64_t>> work;
  for (auto r = fs.roots.rbegin(); r != fs.roots.rend(); ++r) {
    work.push_back({*r, NONE});
    t.leaders.insert(*r);
  }
  work.push_back({f.addr, NONE});
  t.leaders.insert(f.addr);
  const uint64_t F = f.addr;
  auto leave_to = [&](uint64_t insn, uint64_t target) {
    ensure_function(target);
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
    return fs.range && fs.range->contains(target) && !func_symbols_.count(target);
  };
  auto is_tail = [&](uint64_t target) {
    if (target == F || own(target)) return false;
    if (out_.functions.contains(target)) return true;
    return opts_.detect_tail_calls && fs.range && !fs.range->contains(target) && func_symbols_.count(target);
  };
  while (!work.empty()) {
    auto [a, p] = work.back();
    work.pop_back();
    for (;;) {
      if (t.insns.count(a)) {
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
      if (!in_regions(a)) {
        if (p != NONE) problem(fmt::format("{:#x}: flow leaves the code regions at {:#x}", p, a));
        break;
      }
      const Insn* insn = lifter_.insn_at(a);
      if (!insn) {
        if (p != NONE && !image_.exec_section_at(a)) {
          problem(fmt::format("{:#x}: {} runs off the end of its code at {:#x}", p, f.name, a));
        }
        break;
      }
      t.insns[a] = {p, insn->size};
      mark_literal(*insn);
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
            else problem(fmt::format("{:#x}: branch to {:#x} outside the code", a, target));
          } else if (is_tail(target) ||
                     (opts_.detect_tail_calls && !fs.range && !flow.conditional && !t.insns.count(target) &&
                      looks_like_tail_call(F, a, target, t))) {
            leave_to(a, target);
          } else {
            stay_at(a, target);
          }
          break;
        }
        case FlowKind::CALL: {
          uint64_t target = flow.target;
          CallInfo ci;
          if (image_.exec_section_at(target) || in_regions(target)) {
            ensure_function(target);
            if (depth < MAX_DEPTH) analyse(target, depth + 1);
            ci.targets.push_back(target);
            ci.returns = callee_returns(target);
          } else {
            // The call keeps its target (callers classify it as unmapped); nothing to lift.
            problem(fmt::format("{:#x}: call to {:#x} outside the code", a, target));
            ci.targets.push_back(target);
          }
          t.calls[a] = ci;
          go_on = ci.returns;
          break;
        }
        case FlowKind::INDIRECT_CALL: {
          CallInfo ci;
          if (opts_.jumptable_resolver_resolves_calls) {
            if (auto targets = resolve(a, F, t, JumpKind::CALL)) ci.targets = *targets;
          }
          for (uint64_t target : ci.targets) {
            ensure_function(target);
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
          auto targets = resolve(a, F, t, JumpKind::BORING);
          if (!targets) {
            t.unresolved = true;
            out_.unresolved_jumps.push_back(a);
            break;
          }
          for (uint64_t target : *targets) {
            if (is_tail(target)) leave_to(a, target);
            else stay_at(a, target);
          }
          break;
        }
        case FlowKind::RET:
          t.has_ret = true;
          break;
        case FlowKind::TRAP:
          break;
      }
      if (!go_on) break;
      if (flow.ends_block()) t.leaders.insert(next);
      p = a;
      a = next;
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
  for (const auto& b : blocks) {
    f.register_local({b.start, b.end - b.start});
    starts.insert(b.start);
  }
  auto& g = f.transition_graph;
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
      if (ci.returns) {
        fall(EdgeType::FAKE_RETURN);
        if (target && starts.count(E)) g.add_edge({*target, E, EdgeType::RETURN, false, std::nullopt});
      }
      continue;
    }
    if (!fl.ends_block() || fl.conditional || t.fall_out.count(L)) fall(EdgeType::TRANSITION);
  }
}

void Recovery::drain(int depth) {
  while (!queue_.empty()) {
    std::vector<uint64_t> batch;
    batch.swap(queue_);
    std::sort(batch.begin(), batch.end());
    for (uint64_t a : batch) analyse(a, depth);
  }
}

// Settles which functions return, then recovers again the functions whose traversal
// assumed otherwise or into whose code another function's start now falls.
void Recovery::settle() {
  for (int round = 0; round < MAX_ROUNDS; ++round) {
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
      if (it != state_.end()) f->returning = it->second.returns;
    }
    std::vector<uint64_t> redo;
    for (const auto& [a, f] : out_.functions.items()) {
      bool again = false;
      for (const auto& [site, cs] : f->call_sites()) {
        if (!cs.target) continue;
        bool r = callee_returns(*cs.target);
        if (r != cs.return_addr.has_value()) again = true;
      }
      for (const auto& [b, size] : f->local_blocks()) {
        if (b != a && out_.functions.contains(b)) again = true;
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
void Recovery::reset(uint64_t a) {
  Function* f = out_.functions.get(a);
  Function fresh(a, f->name);
  fresh.binary_name = f->binary_name;
  fresh.is_plt = f->is_plt;
  fresh.symbol = f->symbol;
  fresh.returning = f->returning;
  *f = std::move(fresh);
  FuncState& fs = state_[a];
  fs.status = FuncState::NEW;
  fs.exits.clear();
  queue_.push_back(a);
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
  if (insn.mnemonic == "nop" || insn.mnemonic == "nop.w") return true;
  if (insn.arch == Architecture::AARCH64) return insn.id == ARM64_INS_UDF;
  if (insn.id == ARM_INS_UDF) return true;
  // `mov r8, r8`, the Thumb-1 nop.
  return insn.id == ARM_INS_MOV && insn.operands.size() == 2 && insn.operands[0].kind == OpKind::REG &&
         insn.operands[1].kind == OpKind::REG && insn.operands[0].reg == insn.operands[1].reg;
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
          if (piece_start && a != fa && symbol_owner(a) == fa && !func_symbols_.count(a)) {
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

void Recovery::scan(bool prologues_only) {
  const unsigned align = lifter_.alignment();
  // Where the scan goes on after the function at `a`: past its first block, or `end`.
  auto past_first_block = [](const Function& f, uint64_t a, uint64_t end) {
    auto it = f.local_blocks().find(a);
    return it == f.local_blocks().end() ? end : std::max(end, a + it->second);
  };
  for (const Region& gap : uncovered()) {
    uint64_t a = (gap.start + align - 1) / align * align;
    while (a < gap.end) {
      if (out_.functions.contains(a) && state_[a].status == FuncState::DONE) {
        a = past_first_block(*out_.functions.get(a), a, a + align);
        continue;
      }
      const Insn* insn = lifter_.insn_at(a);
      if (!insn) {
        a += align;
        continue;
      }
      if (auto owner = symbol_owner(a); owner && *owner != a) {
        a += insn->size;  // adopted by its function, or not code of any
        continue;
      }
      if (prologues_only && !is_prologue(a)) {
        a += insn->size;
        continue;
      }
      if (!prologues_only && is_padding(*insn)) {
        uint64_t end = a;
        while (end < gap.end) {
          const Insn* p = lifter_.insn_at(end);
          if (!p || !is_padding(*p) || p->end() > gap.end) break;
          end = p->end();
        }
        if (end == a) {
          a += align;
          continue;
        }
        Function& f = out_.functions.create(a, fmt::format("sub_{:x}", a), image_.binary_name());
        f.is_alignment = true;
        f.register_local({a, end - a});
        state_[a].status = FuncState::DONE;
        state_[a].has_ret = true;
        a = end;
        continue;
      }
      ensure_function(a);
      drain(0);
      a = past_first_block(*out_.functions.get(a), a, a + insn->size);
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
    if (!s.name.empty() && s.name[0] != '$' && s.type != elf::STT_OBJECT) any_symbols_.try_emplace(s.addr, &s);
  }
  for (const auto& [a, s] : func_symbols_) {
    if (s->size > 0) symbol_ranges_.push_back({Region{a, a + s->size}, a});
  }
  // Seeds in ascending order: symbols, the entry point, PLT stubs.
  std::set<uint64_t> seeds;
  for (const auto& [a, s] : func_symbols_) {
    if (in_regions(a)) seeds.insert(a);
  }
  if (in_regions(image_.entry())) seeds.insert(image_.entry());
  for (const PltStub& p : image_.plt_stubs()) {
    if (out_.functions.contains(p.addr)) continue;
    out_.functions.create(p.addr, p.name, image_.binary_name(), true);
    state_[p.addr].noreturn_name = is_known_noreturn(p.name);
    queue_.push_back(p.addr);
  }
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
    scan(false);
    settle();
  }
  if (opts_.normalize) {
    for (Function* f : out_.functions.values()) f->normalize();
  }
  std::sort(out_.unresolved_jumps.begin(), out_.unresolved_jumps.end());
  out_.unresolved_jumps.erase(std::unique(out_.unresolved_jumps.begin(), out_.unresolved_jumps.end()),
                              out_.unresolved_jumps.end());
  for (const auto& r : resolvers_) {
    if (auto* t = dynamic_cast<const TimeLimitedResolver*>(r.get()); t && t->expired()) out_.cut_by_deadline = true;
  }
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
