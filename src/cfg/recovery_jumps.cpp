// Indirect jumps and dispatch calls: the path that reached them handed to the resolvers,
// the loop around a jump, and the claims a resolution relies on, checked once the
// function's code is whole.
#include <algorithm>
#include <unordered_map>

#include "cfg/recovery_internal.h"

namespace corvalent::cfg::detail {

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

}  // namespace corvalent::cfg::detail
