// Settling: the fixed point of which functions return and the functions recovered again
// after it, the code inside symbols that nothing reaches, and the complete scan of the
// code no block covers.
#include <algorithm>
#include <bit>

#include "cfg/recovery_internal.h"

namespace corvalent::cfg::detail {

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
        if (std::optional<uint64_t> past = step_over_padding(a, gap.end, covered)) {
          a = *past;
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

std::optional<uint64_t> Recovery::step_over_padding(uint64_t a, uint64_t gap_end,
                                                    const std::map<uint64_t, uint64_t>& covered) {
  const unsigned align = lifter_.alignment();
  // The gap ends where code the scan has recovered since begins.
  if (auto next = covered.upper_bound(a); next != covered.end()) gap_end = std::min(gap_end, next->first);
  uint64_t end = a;
  while (end < gap_end) {
    const Insn* p = lifter_.insn_at(end);
    if (!p || !is_padding(*p) || p->end() > gap_end) break;
    end = p->end();
  }
  if (end == a) return a + align;
  // Padding only ever reaches an alignment that its start lacks, so the run ends at its
  // most aligned address; what follows that is a function that begins with no-ops. A run
  // whose start is its most aligned address is no padding at all, unless nothing but the
  // gap's end follows it.
  uint64_t boundary = a;
  const Section* sec = image_.exec_section_at(a);
  if (!sec || sec->addr != a) {  // nothing before a section's start needs padding
    for (uint64_t b = a; b <= end; b += align) {
      if (std::countr_zero(b) > std::countr_zero(boundary)) boundary = b;
    }
  }
  if (boundary == a && end >= gap_end) boundary = end;
  if (boundary == a) return std::nullopt;
  // Zero fill (a linker's, between sections or stub areas) and ld.lld's trap fill between
  // functions are no code of anything.
  bool zeros = true, traps = image_.is_thumb();
  for (uint64_t z = a; z < boundary && (zeros || traps); ++z) {
    auto b = image_.bytes_at(z);
    zeros = zeros && !b.empty() && b[0] == 0;
    traps = traps && !b.empty() && b[0] == 0xd4;
  }
  zeros = zeros || traps;
  if (zeros) {
    out_.data.push_back({a, boundary});
    return boundary;
  }
  // The alignment of a pool or a table inside the function before it.
  if (pads_inside_function(a, end)) return end;
  Function& f = out_.functions.create(a, fmt::format("sub_{:x}", a), image_.binary_name());
  f.mark_alignment();
  f.register_local({a, boundary - a});
  state_[a].status = FuncState::DONE;
  state_[a].has_ret = true;
  return boundary;
}

}  // namespace corvalent::cfg::detail
