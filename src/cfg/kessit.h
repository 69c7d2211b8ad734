// kessit: the two edits the CFG repair passes make to a function's graph, in place.
//
// `replace_local_block` gives the local block at `block.addr` the block's size; without a
// local block there nothing changes. `drop_local_blocks` takes addresses out of the
// function's own blocks. Both leave the transition graph (nodes, edges and their order)
// as it was: a dropped block keeps its node and edges. The function's views (`blocks()`,
// `graph()`, `size()`) are derived on demand, so nothing is left stale.
#pragma once

#include <set>

#include "cfg/function.h"

namespace kessit {

inline void replace_local_block(corvalent::cfg::Function& func, const corvalent::cfg::BlockNode& block) {
  func.replace_local_block(block);
}

template <class Addrs>
void drop_local_blocks(corvalent::cfg::Function& func, const Addrs& addrs) {
  func.drop_local_blocks(std::set<uint64_t>(std::begin(addrs), std::end(addrs)));
}

}  // namespace kessit
