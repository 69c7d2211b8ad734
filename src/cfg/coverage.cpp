#include "cfg/coverage.h"

#include <algorithm>
#include <map>
#include <set>

namespace corvalent::cfg {

Coverage symbol_coverage(const Image& image, Lifter& lifter, const Cfg& cfg) {
  Coverage c;
  std::set<uint64_t> done;
  // Sized function symbols by start; where ranges overlap (entry points of hand-written
  // code sharing a body), an instruction belongs to the innermost: the latest start.
  std::map<uint64_t, uint64_t> ranges;
  for (const Symbol& s : image.symbols()) {
    if (s.is_function() && !s.is_import && s.size) ranges.try_emplace(s.addr, s.addr + s.size);
  }
  auto innermost = [&](uint64_t a) -> uint64_t {
    for (auto it = ranges.upper_bound(a); it != ranges.begin();) {
      --it;
      if (a < it->second) return it->first;
    }
    return ~uint64_t{0};
  };
  auto in_regions = [&](uint64_t a) {
    return std::any_of(cfg.regions.begin(), cfg.regions.end(), [&](const Region& r) { return r.contains(a); });
  };
  for (const Symbol& s : image.symbols()) {
    if (!s.is_function() || s.is_import || s.size == 0 || !in_regions(s.addr)) continue;
    if (!done.insert(s.addr).second) continue;
    ++c.symbols;
    const Function* f = cfg.functions.get(s.addr);
    std::vector<BlockNode> blocks = f ? f->blocks() : std::vector<BlockNode>{};
    uint64_t a = s.addr;
    const uint64_t end = s.addr + s.size;
    while (a < end) {
      if (lifter.is_data(a)) {
        ++a;
        continue;
      }
      const Insn* insn = lifter.insn_at(a);
      if (!insn) {
        a += lifter.alignment();
        continue;
      }
      if (innermost(a) != s.addr) {
        a = insn->end();
        continue;
      }
      ++c.instructions;
      // Blocks are sorted by start: those starting at or before `a` that reach past it.
      size_t n = 0;
      auto it = std::upper_bound(blocks.begin(), blocks.end(), a,
                                 [](uint64_t x, const BlockNode& b) { return x < b.addr; });
      while (it != blocks.begin()) {
        --it;
        if (it->addr + it->size > a) ++n;
        if (a - it->addr > 4096) break;
      }
      if (n == 1) {
        ++c.in_one;
      } else if (n == 0) {
        ++c.in_none;
        if (c.missed.size() < 1000) c.missed.push_back(a);
      } else {
        ++c.in_several;
      }
      a = insn->end();
    }
  }
  return c;
}

}  // namespace corvalent::cfg
