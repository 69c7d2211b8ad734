/*
 * Holds the storage and edits behind a function's graphs, and flattens all functions into one
 * address-keyed block model. Graph lookups turn an address into a node number, and edges refer to
 * nodes by that number, so nodes are added but never taken out. Local blocks point to graph nodes
 * and the nodes point back by place, two links that registering and dropping blocks must change
 * together. Normalizing rewrites both the edges and the block sizes until block ends are unique.
 * The model copies blocks and edges when it is built, so later edits to a function show up only
 * after another build.
 */
#include "cfg/function.h"

#include <algorithm>

namespace corvalent::cfg {

// FAKE_RETURN has no case of its own: it falls to the default, as would any value added to the
// enum without a case here.
std::string_view to_string(EdgeType t) {
  switch (t) {
    case EdgeType::TRANSITION: return "transition";
    case EdgeType::CALL: return "call";
    case EdgeType::RETURN: return "return";
    default: return "fake_return";
  }
}

namespace {

// Spreads an address over the whole word before the index masks it. The mask keeps low bits only,
// and aligned addresses share those, so the high bits are folded down before and after the
// multiplication.
uint64_t mix(uint64_t a) {
  a ^= a >> 33;
  a *= 0xff51afd7ed558ccdull;
  a ^= a >> 33;
  return a;
}

}  // namespace

// Gives the node's number, or kNone. Small graphs have no index and are scanned; larger ones are
// probed linearly from the hashed slot.
uint32_t TransitionGraph::find(uint64_t addr) const {
  if (index_.empty()) {
    for (uint32_t n = 0; n < nodes_.size(); ++n) {
      if (nodes_[n].addr == addr) return n;
    }
    return kNone;
  }
  const size_t mask = index_.size() - 1;
  // The probe has no bound of its own: it ends because `ensure` keeps at least half of the slots
  // empty. Nodes are never deleted, so an empty slot proves that the address is absent.
  for (size_t i = mix(addr) & mask;; i = (i + 1) & mask) {
    const uint32_t k = index_[i];
    if (k == 0) return kNone;
    if (nodes_[k - 1].addr == addr) return k - 1;
  }
}

// Rebuilds the index from `nodes_` at twice its size, or at 32 slots the first time. Doubling from
// 32 keeps the size a power of two, which the masking relies on.
void TransitionGraph::grow_index() {
  std::vector<uint32_t> index(std::max<size_t>(32, index_.size() * 2), 0);
  const size_t mask = index.size() - 1;
  for (uint32_t n = 0; n < nodes_.size(); ++n) {
    size_t i = mix(nodes_[n].addr) & mask;
    while (index[i] != 0) i = (i + 1) & mask;
    // Stored plus one, since 0 marks an empty slot; `find` takes the one off again.
    index[i] = n + 1;
  }
  index_ = std::move(index);
}

// Finds or appends the node and returns its number. Numbers stay good as the graph grows, but a
// reference into `nodes_` does not survive an append.
uint32_t TransitionGraph::ensure(uint64_t addr, NodeKind kind, uint64_t size) {
  if (const uint32_t n = find(addr); n != kNone) return n;
  const auto n = static_cast<uint32_t>(nodes_.size());
  NodeEntry& entry = nodes_.emplace_back();
  entry.addr = addr;
  entry.node = {static_cast<uint32_t>(size), kind};
  // Up to eight nodes the index stays empty and `find` scans. The ninth node makes 9 * 2 > 0 true
  // below, which builds the first index.
  if (nodes_.size() <= kScanned) return n;
  // Keeps the index at most half full: with 32 slots the 17th node gives 34 > 32 and it grows to
  // 64. The new node is already in `nodes_`, so the rebuild enters it and nothing is left to
  // insert.
  if (nodes_.size() * 2 > index_.size()) {
    grow_index();
    return n;
  }
  const size_t mask = index_.size() - 1;
  size_t i = mix(addr) & mask;
  while (index_[i] != 0) i = (i + 1) & mask;
  index_[i] = n + 1;
  return n;
}

void TransitionGraph::add_node(uint64_t addr, NodeKind kind, uint64_t size) { ensure(addr, kind, size); }

const TransitionGraph::Node* TransitionGraph::node(uint64_t addr) const {
  const uint32_t n = find(addr);
  return n == kNone ? nullptr : &nodes_[n].node;
}

void TransitionGraph::set_node_size(uint64_t addr, uint64_t size) {
  if (const uint32_t n = find(addr); n != kNone) nodes_[n].node.size = static_cast<uint32_t>(size);
}

bool TransitionGraph::has_edge(uint64_t src, uint64_t dst) const {
  const uint32_t s = find(src);
  if (s == kNone) return false;
  bool found = false;
  each_out_edge(s, [&](const EdgeEntry& e) { found = found || nodes_[e.dst].addr == dst; });
  return found;
}

bool TransitionGraph::has_edge(uint64_t src, uint64_t dst, EdgeType type) const {
  const uint32_t s = find(src);
  if (s == kNone) return false;
  bool found = false;
  each_out_edge(s, [&](const EdgeEntry& e) { found = found || (nodes_[e.dst].addr == dst && e.type == type); });
  return found;
}

// A second edge of the same type between the same ends is dropped even if its `outside` or
// `ins_addr` differs: the first one's values stand.
void TransitionGraph::add_edge(const Edge& e) {
  // One walk of the source's chain: an edge of that type to `dst` ends the call, and the
  // chain's last edge (removed ones included) is where the new one goes.
  uint32_t last = kNone;
  if (const uint32_t s = find(e.src); s != kNone) {
    for (uint32_t k = nodes_[s].first_out; k != kNone; k = edges_[k].next_out) {
      const EdgeEntry& entry = edges_[k];
      if (!entry.removed && entry.type == e.type && nodes_[entry.dst].addr == e.dst) return;
      last = k;
    }
  }
  // Both ends are held as numbers, because the second `ensure` may move `nodes_`. The kind chosen
  // for the target counts only when its node is new.
  const uint32_t s = ensure(e.src, NodeKind::BLOCK, 0);
  const uint32_t d = ensure(e.dst, e.type == EdgeType::CALL ? NodeKind::FUNCTION : NodeKind::BLOCK, 0);
  const auto k = static_cast<uint32_t>(edges_.size());
  EdgeEntry& entry = edges_.emplace_back();
  entry.src = s;
  entry.dst = d;
  entry.type = e.type;
  entry.outside = e.outside;
  entry.has_ins_addr = e.ins_addr.has_value();
  entry.ins_addr = e.ins_addr.value_or(0);
  // Appending at the tail rather than the head is what keeps outgoing edges in insertion order.
  if (last == kNone) nodes_[s].first_out = k;
  else edges_[last].next_out = k;
  ++live_edges_;
}

// Takes out edges of every type between the two addresses. The entries stay in `edges_`, so edge
// numbers and chain links remain valid; adding the same edge later appends a new entry at the end
// of the order.
void TransitionGraph::remove_edge(uint64_t src, uint64_t dst) {
  const uint32_t s = find(src);
  const uint32_t d = find(dst);
  if (s == kNone || d == kNone) return;
  // Marked, left in their chains: the walks step over them.
  for (uint32_t e = nodes_[s].first_out; e != kNone; e = edges_[e].next_out) {
    EdgeEntry& entry = edges_[e];
    if (entry.dst != d || entry.removed) continue;
    entry.removed = true;
    --live_edges_;
  }
}

std::vector<Edge> TransitionGraph::out_edges(uint64_t addr) const {
  std::vector<Edge> out;
  if (const uint32_t n = find(addr); n != kNone) each_out_edge(n, [&](const EdgeEntry& e) { out.push_back(edge(e)); });
  return out;
}

// Incoming edges are not chained: they are asked for seldom, and a walk over the edges in
// insertion order meets them in their order.
std::vector<Edge> TransitionGraph::in_edges(uint64_t addr) const {
  std::vector<Edge> out;
  const uint32_t n = find(addr);
  if (n == kNone) return out;
  for (const EdgeEntry& e : edges_) {
    if (!e.removed && e.dst == n) out.push_back(edge(e));
  }
  return out;
}

// Each target once, in the order of its first live edge, even when edges of several types lead to
// it.
std::vector<uint64_t> TransitionGraph::successors(uint64_t addr) const {
  std::vector<uint64_t> out;
  if (const uint32_t n = find(addr); n != kNone) {
    each_out_edge(n, [&](const EdgeEntry& e) {
      const uint64_t a = nodes_[e.dst].addr;
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    });
  }
  return out;
}

std::vector<uint64_t> TransitionGraph::predecessors(uint64_t addr) const {
  std::vector<uint64_t> out;
  for (const Edge& e : in_edges(addr)) {
    if (std::find(out.begin(), out.end(), e.src) == out.end()) out.push_back(e.src);
  }
  return out;
}

std::vector<uint64_t> TransitionGraph::nodes() const {
  std::vector<uint64_t> out;
  out.reserve(nodes_.size());
  for (const NodeEntry& n : nodes_) out.push_back(n.addr);
  return out;
}

// The index is left alone: its length must stay a power of two for the mask.
void TransitionGraph::shrink_to_fit() {
  nodes_.shrink_to_fit();
  edges_.shrink_to_fit();
}

std::vector<Edge> TransitionGraph::edges() const {
  std::vector<Edge> out;
  out.reserve(live_edges_);
  for (const EdgeEntry& e : edges_) {
    if (!e.removed) out.push_back(edge(e));
  }
  return out;
}

std::vector<uint64_t> LocalGraph::successors(uint64_t addr) const {
  std::vector<uint64_t> out;
  for (const auto& e : edges) {
    if (e.src == addr && std::find(out.begin(), out.end(), e.dst) == out.end()) out.push_back(e.dst);
  }
  return out;
}

std::vector<BlockNode> Function::blocks() const {
  std::vector<BlockNode> out;
  out.reserve(local_.size());
  for (const auto& [a, s] : local_blocks()) out.push_back({a, s});
  std::sort(out.begin(), out.end(), [](const BlockNode& x, const BlockNode& y) { return x.addr < y.addr; });
  return out;
}

std::set<uint64_t> Function::block_addrs_set() const {
  std::set<uint64_t> out;
  for (const auto& [a, s] : local_blocks()) out.insert(a);
  return out;
}

uint64_t Function::size() const {
  uint64_t n = 0;
  for (const LocalBlock& b : local_) n += b.size;
  return n;
}

// Calls and returns are left out while fake returns stay, so a block ending in a call is still
// joined to the block after it. An edge marked `outside` is skipped even if both its ends are
// local.
LocalGraph Function::graph() const {
  LocalGraph g;
  g.nodes = blocks();
  for (const auto& e : transition_graph_.edges()) {
    if (e.outside || e.type == EdgeType::CALL || e.type == EdgeType::RETURN) continue;
    if (is_local(e.src) && is_local(e.dst)) g.edges.push_back(e);
  }
  return g;
}

void Function::register_local(const BlockNode& block) {
  // A node there already keeps its kind and size; the local block has its own size.
  const uint32_t n = transition_graph_.ensure(block.addr, NodeKind::BLOCK, block.size);
  // Refers into `nodes_`, which nothing below changes; only `local_` grows. A nonzero number means
  // the block is already registered, so only its size is renewed and its place is kept.
  uint32_t& number = transition_graph_.nodes_[n].local;
  if (number != 0) {
    local_[number - 1].size = static_cast<uint32_t>(block.size);
    return;
  }
  local_.push_back({n, static_cast<uint32_t>(block.size)});
  // The size after the append is the new block's place plus one: the first block gets 1, leaving 0
  // to mean no local block.
  number = static_cast<uint32_t>(local_.size());
}

void Function::shrink_to_fit() {
  transition_graph_.shrink_to_fit();
  local_.shrink_to_fit();
  call_sites_.shrink_to_fit();
}

void Function::replace_local_block(const BlockNode& block) {
  if (const uint32_t k = local_number(block.addr)) local_[k - 1].size = static_cast<uint32_t>(block.size);
}

void Function::drop_local_blocks(const std::set<uint64_t>& addrs) {
  bool dropped = false;
  for (uint64_t a : addrs) {
    // Places stay valid throughout this loop, since entries are only marked here and removed
    // together afterwards.
    const uint32_t k = local_number(a);
    if (k == 0) continue;
    transition_graph_.nodes_[local_[k - 1].node].local = 0;
    local_[k - 1].node = TransitionGraph::kNone;
    dropped = true;
  }
  if (!dropped) return;
  // The rest keep their order, and their nodes learn their new places.
  std::erase_if(local_, [](const LocalBlock& b) { return b.node == TransitionGraph::kNone; });
  for (size_t i = 0; i < local_.size(); ++i) transition_graph_.nodes_[local_[i].node].local = static_cast<uint32_t>(i + 1);
}

void Function::normalize() {
  // Repeats until every end address is unique: a cut block gets a new end that may
  // collide again.
  for (size_t round = 0; round <= local_.size(); ++round) {
    std::map<uint64_t, std::vector<BlockNode>> by_end;
    for (const auto& [a, s] : local_blocks()) {
      // Empty blocks are left out: their end is their own start, and they would collide with a
      // block that ends there.
      if (s > 0) by_end[a + s].push_back({a, s});
    }
    bool changed = false;
    for (auto& [end, group] : by_end) {
      if (group.size() < 2) continue;
      std::sort(group.begin(), group.end(), [](const BlockNode& x, const BlockNode& y) {
        // Shortest first, so the front block is the one starting last, and every other block in
        // the group is cut at its start.
        return x.size != y.size ? x.size < y.size : x.addr > y.addr;
      });
      const BlockNode smallest = group.front();
      for (size_t i = 1; i < group.size(); ++i) {
        const BlockNode& big = group[i];
        if (big.addr >= smallest.addr) continue;  // same start twice cannot happen in a map
        // With blocks at 0x100, 0x110 and 0x120 all ending at 0x130, this round cuts the first to
        // 0x20 bytes and the second to 0x10. Both now end at 0x120, so the next round cuts the
        // first to 0x10 at 0x110.
        uint64_t new_size = smallest.addr - big.addr;
        // `out_edges` returns a copy, so the chain can be edited inside the loop. An edge the
        // shorter block already has is not doubled, as `add_edge` drops it.
        for (const Edge& e : transition_graph_.out_edges(big.addr)) {
          Edge moved = e;
          moved.src = smallest.addr;
          transition_graph_.remove_edge(e.src, e.dst);
          transition_graph_.add_edge(moved);
        }
        // Must come after the move above, or this edge would itself be handed on and become a loop
        // on the shorter block.
        transition_graph_.add_edge({big.addr, smallest.addr, EdgeType::TRANSITION, false, std::nullopt});
        transition_graph_.set_node_size(big.addr, new_size);
        // The size is held twice, in the node and in the local block, and both must change. The
        // block came from `local_blocks()`, so its number is not 0 here.
        local_[local_number(big.addr) - 1].size = static_cast<uint32_t>(new_size);
        changed = true;
      }
    }
    if (!changed) return;
  }
}

std::vector<uint64_t> Function::get_call_sites() const {
  std::vector<uint64_t> out;
  for (const auto& [a, c] : call_sites_) out.push_back(a);
  return out;
}

std::optional<uint64_t> Function::get_call_target(uint64_t site) const {
  auto it = call_sites_.find(site);
  return it == call_sites_.end() ? std::nullopt : it->second.target;
}

// None has two meanings here: no call site at that address, or a call that does not return.
// `call_sites()` tells them apart.
std::optional<uint64_t> Function::get_call_return(uint64_t site) const {
  auto it = call_sites_.find(site);
  return it == call_sites_.end() ? std::nullopt : it->second.return_addr;
}

// A site already recorded is overwritten, target and return address both.
void Function::add_call_site(uint64_t site, std::optional<uint64_t> target, std::optional<uint64_t> ret) {
  call_sites_[site] = CallSite{target, ret};
}

Function* FunctionManager::get(uint64_t addr) {
  auto it = funcs_.find(addr);
  return it == funcs_.end() ? nullptr : it->second.get();
}

const Function* FunctionManager::get(uint64_t addr) const {
  auto it = funcs_.find(addr);
  return it == funcs_.end() ? nullptr : it->second.get();
}

// A linear search in ascending address order, which is why the lowest address wins when names
// repeat.
const Function* FunctionManager::get_by_name(const std::string& name) const {
  for (const auto& [a, f] : funcs_) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

Function* FunctionManager::get_by_name(const std::string& name) {
  return const_cast<Function*>(static_cast<const FunctionManager*>(this)->get_by_name(name));
}

// For an address already held, the name, binary name and PLT flag passed in are ignored and the
// existing function is returned unchanged.
Function& FunctionManager::create(uint64_t addr, const std::string& name, const std::string& binary_name,
                                  bool is_plt) {
  auto& slot = funcs_[addr];
  if (!slot) {
    slot = std::make_unique<Function>(addr, name);
    slot->set_binary_name(binary_name);
    slot->set_plt(is_plt);
  }
  return *slot;
}

std::vector<const Function*> FunctionManager::values() const {
  std::vector<const Function*> out;
  for (const auto& [a, f] : funcs_) out.push_back(f.get());
  return out;
}

std::vector<Function*> FunctionManager::values() {
  std::vector<Function*> out;
  for (auto& [a, f] : funcs_) out.push_back(f.get());
  return out;
}

// Up to two entries live in the object itself; the third moves them all to the heap. Capacity then
// doubles from 4.
void SuccessorList::push_back(const CfgSuccessor& x) {
  if (n_ < kInline) {
    inline_addr_[n_] = x.addr;
    inline_type_[n_] = x.type;
    ++n_;
    return;
  }
  // `heap_.capacity` is read only when more than two entries are held: below that the inline store
  // is full by the first test, and the union holds addresses instead.
  if (n_ == kInline || n_ == heap_.capacity) {
    const uint32_t capacity = n_ * 2;
    auto* data = new CfgSuccessor[capacity];
    // The copy must precede the assignment to `heap_`, which shares its memory with the inline
    // addresses. `n_` is still the old count, so the iterators read from the old storage.
    std::copy(begin(), end(), data);
    if (n_ > kInline) delete[] heap_.data;
    heap_ = {data, capacity};
  }
  heap_.data[n_++] = x;
}

std::vector<uint64_t> CfgNode::successors() const {
  std::vector<uint64_t> out;
  for (const auto& s : succ) {
    if (std::find(out.begin(), out.end(), s.addr) == out.end()) out.push_back(s.addr);
  }
  return out;
}

// The pointer goes into the sorted vector behind `nodes_`, so adding a node or rebuilding the
// model invalidates it.
CfgNode* CfgModel::get_any_node(uint64_t addr) {
  auto it = nodes_.find(addr);
  return it == nodes_.end() ? nullptr : &it->second;
}

const CfgNode* CfgModel::get_any_node(uint64_t addr) const {
  auto it = nodes_.find(addr);
  return it == nodes_.end() ? nullptr : &it->second;
}

CfgNode& CfgModel::add_node(uint64_t addr, uint64_t size, uint64_t function_address) {
  auto [it, fresh] = nodes_.try_emplace(addr);
  if (fresh) {
    it->second.size = size;
    it->second.function_address = function_address;
  }
  return it->second;
}

void CfgModel::build(const FunctionManager& functions) {
  // Every block once, by address: the lowest function holding it owns its node. The
  // nodes are made for every block held and sorted in place, so that no second list of
  // every block stands beside them; a block held twice is rare.
  nodes_ = {};
  size_t total = 0;
  for (const auto& [fa, f] : functions.items()) total += f->local_blocks().size();
  std::vector<std::pair<uint64_t, CfgNode>> all;
  all.reserve(total);
  for (const auto& [fa, f] : functions.items()) {
    for (const auto& [a, size] : f->local_blocks()) {
      CfgNode& n = all.emplace_back(a, CfgNode{}).second;
      n.size = size;
      n.function_address = fa;
    }
  }
  // Ties on the address put the lowest function first, and `unique` keeps the first of each run,
  // which settles the owner. It also leaves the keys ascending and single, as `assign_sorted`
  // requires.
  std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first < y.first : x.second.function_address < y.second.function_address;
  });
  all.erase(std::unique(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.first == y.first; }),
            all.end());
  nodes_.assign_sorted(std::move(all));
  // Successors are filled in only after sorting, so the nodes moved about above carry empty lists.
  // `nodes_` no longer changes, which keeps the references below valid.
  for (const auto& [fa, f] : functions.items()) {
    for (const auto& [addr, size] : f->local_blocks()) {
      CfgNode& n = nodes_.at(addr);
      // A block held by several functions takes its successors from its owner's graph alone; the
      // other functions' edges for it are not merged in.
      if (n.function_address != fa) continue;
      for (const auto& e : f->transition_graph().out_edges(addr)) {
        if (e.type == EdgeType::RETURN) continue;
        CfgNode::Successor s{e.dst, e.type};
        if (std::find(n.succ.begin(), n.succ.end(), s) == n.succ.end()) n.succ.push_back(s);
      }
    }
  }
}

}  // namespace corvalent::cfg
