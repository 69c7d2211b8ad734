#include "cfg/frames.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <set>
#include <unordered_map>

#include "cfg/resolvers.h"

namespace corvalent::cfg {

namespace {

// How often a block is walked again before its stack pointer is taken for one that keeps
// going down (pushes in a loop): far more than any join of real frames needs.
constexpr unsigned kRevisits = 24;

}  // namespace

StackFrame measure_frame(const Function& f, Lifter& lifter, const Image& image) {
  StackFrame out;
  const LocalGraph graph = f.graph();
  if (graph.nodes.empty()) return out;
  std::unordered_map<uint64_t, uint64_t> sizes;
  for (const BlockNode& b : graph.nodes) sizes.emplace(b.addr, b.size);
  // (The local graph's edges are its transitions and the fall-throughs after calls.)
  std::unordered_map<uint64_t, std::vector<uint64_t>> successors;
  for (const Edge& e : graph.edges) successors[e.src].push_back(e.dst);

  std::unordered_map<uint64_t, StackWalk> in;  // block -> the state it is entered with
  std::unordered_map<uint64_t, unsigned> visits;
  std::set<uint64_t> dynamic;
  int64_t deepest = 0;
  auto run = [&](uint64_t root, bool from_entry) {
    std::deque<uint64_t> work{root};
    in.insert_or_assign(root, StackWalk(image.arch()));
    while (!work.empty()) {
      const uint64_t block = work.front();
      work.pop_front();
      StackWalk walk = in.at(block);
      if (++visits[block] > kRevisits) {
        // Lower each time round: no bound from values.
        if (walk.offset()) dynamic.insert(block);
        continue;
      }
      const uint64_t end = block + sizes.at(block);
      for (uint64_t a = block; a < end;) {
        const Insn* insn = lifter.insn_at(a);
        if (!insn) break;
        const bool known = walk.offset().has_value();
        walk.step(*insn, &image);
        if (const std::optional<int64_t> offset = walk.offset()) deepest = std::max(deepest, -*offset);
        else if (known && from_entry) dynamic.insert(a);
        a += insn->size;
      }
      auto next = successors.find(block);
      if (next == successors.end()) continue;
      for (uint64_t s : next->second) {
        auto [it, fresh] = in.try_emplace(s, walk);
        if (fresh || it->second.join(walk)) work.push_back(s);
      }
    }
  };
  if (sizes.count(f.addr())) run(f.addr(), true);
  std::set<uint64_t> from_entry;
  for (const auto& [block, walk] : in) from_entry.insert(block);
  for (const BlockNode& b : graph.nodes)
    if (!in.count(b.addr)) run(b.addr, false);
  out.frame = deepest;
  out.dynamic.assign(dynamic.begin(), dynamic.end());
  std::set<uint64_t> reaches;
  for (const auto& [site, call] : f.call_sites())
    if (call.target && from_entry.count(site) && *call.target != f.addr()) reaches.insert(*call.target);
  for (const Edge& e : f.transition_graph().edges()) {
    if (!e.outside || e.type != EdgeType::TRANSITION || e.dst == f.addr() || f.is_local(e.dst) ||
        !from_entry.count(e.src))
      continue;
    // An indirect jump's targets are its own matter: all proved, or not all known.
    if (e.ins_addr && lifter.insn_at(*e.ins_addr) && lifter.flow_at(*e.ins_addr).kind == FlowKind::INDIRECT_JUMP)
      continue;
    reaches.insert(e.dst);
  }
  out.reaches.assign(reaches.begin(), reaches.end());
  return out;
}

}  // namespace corvalent::cfg
