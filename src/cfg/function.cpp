#include "cfg/function.h"

#include <algorithm>

namespace corvalent::cfg {

std::string_view to_string(EdgeType t) {
  switch (t) {
    case EdgeType::TRANSITION: return "transition";
    case EdgeType::CALL: return "call";
    case EdgeType::RETURN: return "return";
    default: return "fake_return";
  }
}

void TransitionGraph::add_node(uint64_t addr, NodeKind kind, uint64_t size) {
  if (nodes_.count(addr)) return;
  Node n;
  n.kind = kind;
  n.size = size;
  nodes_.insert({addr, std::move(n)});
}

const TransitionGraph::Node* TransitionGraph::node(uint64_t addr) const {
  auto it = nodes_.find(addr);
  return it == nodes_.end() ? nullptr : &it->second;
}

void TransitionGraph::set_node_size(uint64_t addr, uint64_t size) {
  auto it = nodes_.find(addr);
  if (it != nodes_.end()) it.value().size = size;
}

bool TransitionGraph::has_edge(uint64_t src, uint64_t dst) const {
  auto it = nodes_.find(src);
  if (it == nodes_.end()) return false;
  for (uint32_t e : it->second.out) {
    if (edges_[e].dst == dst) return true;
  }
  return false;
}

bool TransitionGraph::has_edge(uint64_t src, uint64_t dst, EdgeType type) const {
  auto it = nodes_.find(src);
  if (it == nodes_.end()) return false;
  for (uint32_t e : it->second.out) {
    if (edges_[e].dst == dst && edges_[e].type == type) return true;
  }
  return false;
}

void TransitionGraph::add_edge(const Edge& e) {
  if (has_edge(e.src, e.dst, e.type)) return;
  add_node(e.src, NodeKind::BLOCK);
  add_node(e.dst, e.type == EdgeType::CALL ? NodeKind::FUNCTION : NodeKind::BLOCK);
  auto idx = static_cast<uint32_t>(edges_.size());
  edges_.push_back(e);
  removed_.push_back(false);
  nodes_.find(e.src).value().out.push_back(idx);
  nodes_.find(e.dst).value().in.push_back(idx);
  ++live_edges_;
}

void TransitionGraph::remove_edge(uint64_t src, uint64_t dst) {
  auto s = nodes_.find(src);
  auto d = nodes_.find(dst);
  if (s == nodes_.end() || d == nodes_.end()) return;
  auto gone = [&](uint32_t e) {
    if (edges_[e].src == src && edges_[e].dst == dst) {
      if (!removed_[e]) --live_edges_;
      removed_[e] = true;
      return true;
    }
    return false;
  };
  std::erase_if(s.value().out, gone);
  std::erase_if(d.value().in, [&](uint32_t e) { return removed_[e]; });
}

std::vector<Edge> TransitionGraph::out_edges(uint64_t addr) const {
  std::vector<Edge> out;
  if (auto* n = node(addr)) {
    for (uint32_t e : n->out) out.push_back(edges_[e]);
  }
  return out;
}

std::vector<Edge> TransitionGraph::in_edges(uint64_t addr) const {
  std::vector<Edge> out;
  if (auto* n = node(addr)) {
    for (uint32_t e : n->in) out.push_back(edges_[e]);
  }
  return out;
}

std::vector<uint64_t> TransitionGraph::successors(uint64_t addr) const {
  std::vector<uint64_t> out;
  for (const auto& e : out_edges(addr)) {
    if (std::find(out.begin(), out.end(), e.dst) == out.end()) out.push_back(e.dst);
  }
  return out;
}

std::vector<uint64_t> TransitionGraph::predecessors(uint64_t addr) const {
  std::vector<uint64_t> out;
  for (const auto& e : in_edges(addr)) {
    if (std::find(out.begin(), out.end(), e.src) == out.end()) out.push_back(e.src);
  }
  return out;
}

std::vector<uint64_t> TransitionGraph::nodes() const {
  std::vector<uint64_t> out;
  out.reserve(nodes_.size());
  for (const auto& [a, n] : nodes_) out.push_back(a);
  return out;
}

std::vector<Edge> TransitionGraph::edges() const {
  std::vector<Edge> out;
  for (size_t i = 0; i < edges_.size(); ++i) {
    if (!removed_[i]) out.push_back(edges_[i]);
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
  for (const auto& [a, s] : local_) out.push_back({a, s});
  std::sort(out.begin(), out.end(), [](const BlockNode& x, const BlockNode& y) { return x.addr < y.addr; });
  return out;
}

std::set<uint64_t> Function::block_addrs_set() const {
  std::set<uint64_t> out;
  for (const auto& [a, s] : local_) out.insert(a);
  return out;
}

uint64_t Function::size() const {
  uint64_t n = 0;
  for (const auto& [a, s] : local_) n += s;
  return n;
}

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
  local_.insert_or_assign(block.addr, block.size);
  transition_graph_.add_node(block.addr, NodeKind::BLOCK, block.size);
}

void Function::replace_local_block(const BlockNode& block) {
  auto it = local_.find(block.addr);
  if (it == local_.end()) return;
  it.value() = block.size;
}

void Function::drop_local_blocks(const std::set<uint64_t>& addrs) {
  for (uint64_t a : addrs) local_.erase(a);
}

void Function::normalize() {
  // Repeats until every end address is unique: a cut block gets a new end that may
  // collide again.
  for (size_t round = 0; round <= local_.size(); ++round) {
    std::map<uint64_t, std::vector<BlockNode>> by_end;
    for (const auto& [a, s] : local_) {
      if (s > 0) by_end[a + s].push_back({a, s});
    }
    bool changed = false;
    for (auto& [end, group] : by_end) {
      if (group.size() < 2) continue;
      std::sort(group.begin(), group.end(), [](const BlockNode& x, const BlockNode& y) {
        return x.size != y.size ? x.size < y.size : x.addr > y.addr;
      });
      const BlockNode smallest = group.front();
      for (size_t i = 1; i < group.size(); ++i) {
        const BlockNode& big = group[i];
        if (big.addr >= smallest.addr) continue;  // same start twice cannot happen in a map
        uint64_t new_size = smallest.addr - big.addr;
        for (const Edge& e : transition_graph_.out_edges(big.addr)) {
          Edge moved = e;
          moved.src = smallest.addr;
          transition_graph_.remove_edge(e.src, e.dst);
          transition_graph_.add_edge(moved);
        }
        transition_graph_.add_edge({big.addr, smallest.addr, EdgeType::TRANSITION, false, std::nullopt});
        transition_graph_.set_node_size(big.addr, new_size);
        local_[big.addr] = new_size;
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

std::optional<uint64_t> Function::get_call_return(uint64_t site) const {
  auto it = call_sites_.find(site);
  return it == call_sites_.end() ? std::nullopt : it->second.return_addr;
}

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

const Function* FunctionManager::get_by_name(const std::string& name) const {
  for (const auto& [a, f] : funcs_) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

Function* FunctionManager::get_by_name(const std::string& name) {
  return const_cast<Function*>(static_cast<const FunctionManager*>(this)->get_by_name(name));
}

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

std::vector<uint64_t> CfgNode::successors() const {
  std::vector<uint64_t> out;
  for (const auto& s : succ) {
    if (std::find(out.begin(), out.end(), s.addr) == out.end()) out.push_back(s.addr);
  }
  return out;
}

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
  if (fresh) it->second = CfgNode{addr, size, function_address, {}};
  return it->second;
}

void CfgModel::build(const FunctionManager& functions) {
  nodes_.clear();
  for (const auto& [fa, f] : functions.items()) {
    for (const auto& b : f->blocks()) add_node(b.addr, b.size, fa);
  }
  for (const auto& [fa, f] : functions.items()) {
    for (const auto& b : f->blocks()) {
      CfgNode& n = nodes_.at(b.addr);
      if (n.function_address != fa) continue;
      for (const auto& e : f->transition_graph().out_edges(b.addr)) {
        if (e.type == EdgeType::RETURN) continue;
        CfgNode::Successor s{e.dst, e.type};
        if (std::find(n.succ.begin(), n.succ.end(), s) == n.succ.end()) n.succ.push_back(s);
      }
    }
  }
}

}  // namespace corvalent::cfg
