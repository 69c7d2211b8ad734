// The knowledge base of a CFG run: functions with their graphs, and the CFG model.
//
// A `Function` owns three views of its code:
// - local blocks: address → size, in insertion order; `blocks()` lists them by address;
// - the transition graph: nodes are block or function addresses, edges are typed
//   (transition, call, return, fake return) and carry `outside` (the transition leaves
//   the function: a tail call or a fall-through into another function) and the address
//   of the instruction that makes them. Successor and predecessor lists keep insertion
//   order, because `normalize` and the repair passes walk them in that order;
// - call sites: the block that ends in a call → its target (none when unresolved) and
//   the return address.
// A dropped local block keeps its node and edges in the transition graph; `graph()`
// derives the local view (local blocks and the edges between them that stay inside the
// function, fake returns included) on demand, so an edit never leaves it stale.
//
// `size()` is the sum of the local block sizes. Functions live in a `FunctionManager`
// keyed by address and iterated in ascending order; the `CfgModel` has one node per block
// start with its successors and a writable owning-function address.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cfg/image.h"
#include "support/ordered_containers.h"
#include "support/position_iterator.h"

namespace corvalent::cfg {


// A map kept as one vector sorted by key: what the engine keeps per call site and per
// model node costs the entry alone, no tree node. Iterators and references do not survive
// an insert or an erase.
template <class K, class V>
class FlatMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  void reserve(size_t n) { items_.reserve(n); }
  void shrink_to_fit() { items_.shrink_to_fit(); }
  iterator find(const K& k) {
    auto it = lower(k);
    return it != items_.end() && it->first == k ? it : items_.end();
  }
  const_iterator find(const K& k) const { return const_cast<FlatMap*>(this)->find(k); }
  size_t count(const K& k) const { return find(k) != end() ? 1 : 0; }
  bool contains(const K& k) const { return find(k) != end(); }
  V& at(const K& k) {
    auto it = find(k);
    if (it == end()) throw std::out_of_range("FlatMap::at");
    return it->second;
  }
  const V& at(const K& k) const { return const_cast<FlatMap*>(this)->at(k); }
  // Inserts a default value when absent; a key past every other is appended.
  std::pair<iterator, bool> try_emplace(const K& k) {
    auto it = lower(k);
    if (it != items_.end() && it->first == k) return {it, false};
    return {items_.emplace(it, k, V{}), true};
  }
  V& operator[](const K& k) { return try_emplace(k).first->second; }
  size_t erase(const K& k) {
    auto it = find(k);
    if (it == end()) return 0;
    items_.erase(it);
    return 1;
  }
  bool operator==(const FlatMap&) const = default;
  // Takes `items` whole as the map: their keys ascend, each once.
  void assign_sorted(std::vector<value_type>&& items) { items_ = std::move(items); }

 private:
  iterator lower(const K& k) {
    if (items_.empty() || items_.back().first < k) return items_.end();
    return std::lower_bound(items_.begin(), items_.end(), k, [](const value_type& e, const K& key) { return e.first < key; });
  }
  std::vector<value_type> items_;
};

enum class EdgeType : uint8_t { TRANSITION, CALL, RETURN, FAKE_RETURN };
std::string_view to_string(EdgeType t);  // "transition", "call", "return", "fake_return"
enum class NodeKind : uint8_t { BLOCK, FUNCTION };

struct Edge {
  uint64_t src = 0;
  uint64_t dst = 0;
  EdgeType type = EdgeType::TRANSITION;
  bool outside = false;
  std::optional<uint64_t> ins_addr;
  bool operator==(const Edge&) const = default;
};

// Nodes and edges in flat arrays: nodes in insertion order (found through an
// open-addressing index once there are more than a few), edges in insertion order, each
// node's outgoing edges chained through them. A whole program's graphs are held at once,
// so a node costs 24 bytes and an edge 24, with no allocation of their own. A node also
// carries its place among its function's local blocks, which are thus held once.
class TransitionGraph {
 public:
  // A node's size is a block's, well below 4 GiB: sizes are kept in 32 bits.
  struct Node {
    uint32_t size = 0;
    NodeKind kind = NodeKind::BLOCK;
  };
  bool has_node(uint64_t addr) const { return find(addr) != kNone; }
  // Adds the node when absent; an existing node keeps its kind and size.
  void add_node(uint64_t addr, NodeKind kind, uint64_t size = 0);
  const Node* node(uint64_t addr) const;
  void set_node_size(uint64_t addr, uint64_t size);
  bool has_edge(uint64_t src, uint64_t dst) const;
  bool has_edge(uint64_t src, uint64_t dst, EdgeType type) const;
  // Adds the edge (and block nodes for unknown ends) unless an edge of that type exists.
  void add_edge(const Edge& e);
  // Removes every edge from `src` to `dst`.
  void remove_edge(uint64_t src, uint64_t dst);
  std::vector<Edge> out_edges(uint64_t addr) const;
  std::vector<Edge> in_edges(uint64_t addr) const;
  std::vector<uint64_t> successors(uint64_t addr) const;
  std::vector<uint64_t> predecessors(uint64_t addr) const;
  // Node addresses in insertion order.
  std::vector<uint64_t> nodes() const;
  size_t edge_count() const { return live_edges_; }
  std::vector<Edge> edges() const;  // in insertion order
  // Gives back the room kept for further nodes and edges.
  void shrink_to_fit();

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr size_t kScanned = 8;  // nodes found by a scan, below an index
  friend class Function;
  struct NodeEntry {
    uint64_t addr = 0;
    Node node;
    uint32_t first_out = kNone;
    uint32_t local = 0;  // its place among the function's local blocks plus one; 0: none
  };
  struct EdgeEntry {
    uint64_t ins_addr = 0;
    uint32_t src = 0, dst = 0;  // node numbers
    uint32_t next_out = kNone;
    EdgeType type = EdgeType::TRANSITION;
    bool outside = false;
    bool has_ins_addr = false;
    bool removed = false;
  };
  static_assert(sizeof(NodeEntry) == 24);
  static_assert(sizeof(EdgeEntry) == 24);
  uint32_t find(uint64_t addr) const;
  uint32_t ensure(uint64_t addr, NodeKind kind, uint64_t size);
  void grow_index();
  Edge edge(const EdgeEntry& e) const {
    return {nodes_[e.src].addr, nodes_[e.dst].addr, e.type, e.outside,
            e.has_ins_addr ? std::optional<uint64_t>(e.ins_addr) : std::nullopt};
  }
  // Calls f(entry) for each live edge leaving node n, in order.
  template <class F>
  void each_out_edge(uint32_t n, F&& f) const {
    for (uint32_t e = nodes_[n].first_out; e != kNone; e = edges_[e].next_out) {
      if (!edges_[e].removed) f(edges_[e]);
    }
  }

  std::vector<NodeEntry> nodes_;
  std::vector<uint32_t> index_;  // open addressing: node number + 1, 0 empty; size a power of 2
  std::vector<EdgeEntry> edges_;
  size_t live_edges_ = 0;
};

struct BlockNode {
  uint64_t addr = 0;
  uint64_t size = 0;
  bool operator==(const BlockNode&) const = default;
};

struct CallSite {
  std::optional<uint64_t> target;       // none: unresolved
  std::optional<uint64_t> return_addr;  // none: the callee never returns
  bool operator==(const CallSite&) const = default;
};

// The graph of a function's own blocks.
struct LocalGraph {
  std::vector<BlockNode> nodes;  // ascending
  std::vector<Edge> edges;       // insertion order of the transition graph
  std::vector<uint64_t> successors(uint64_t addr) const;
};

class Function {
 public:
  Function(uint64_t addr, std::string name) : addr_(addr), name_(std::move(name)) {}

  uint64_t addr() const { return addr_; }
  const std::string& name() const { return name_; }
  const std::string& binary_name() const { return binary_name_; }
  void set_binary_name(std::string name) { binary_name_ = std::move(name); }
  // A stub of the procedure linkage table.
  bool is_plt() const { return is_plt_; }
  void set_plt(bool plt) { is_plt_ = plt; }
  // Padding between functions, made a function so that its bytes have an owner.
  bool is_alignment() const { return is_alignment_; }
  void mark_alignment() { is_alignment_ = true; }
  // Whether a return is reachable from the start; settled by the engine's fixed point.
  bool returning() const { return returning_; }
  void set_returning(bool returning) { returning_ = returning; }
  // The ELF symbol at exactly `addr()`.
  const std::optional<Symbol>& symbol() const { return symbol_; }
  void set_symbol(std::optional<Symbol> symbol) { symbol_ = std::move(symbol); }

  const TransitionGraph& transition_graph() const { return transition_graph_; }
  // For the engine's passes that add or move edges; local blocks and call sites are
  // edited through their own methods.
  TransitionGraph& edit_transition_graph() { return transition_graph_; }

  // The local block at a place in insertion order, as (address, size).
  std::pair<uint64_t, uint64_t> local_at(size_t i) const {
    return {transition_graph_.nodes_[local_[i].node].addr, local_[i].size};
  }
  // The local blocks in insertion order, as (address, size) pairs. The view reads the
  // function as it stands; its iterators last until the local blocks change.
  class LocalBlocks {
   public:
    using value_type = std::pair<uint64_t, uint64_t>;
    using const_iterator = PositionIterator<Function, value_type, &Function::local_at>;
    explicit LocalBlocks(const Function& f) : f_(&f) {}
    size_t size() const { return f_->local_.size(); }
    bool empty() const { return f_->local_.empty(); }
    const_iterator begin() const { return {f_, 0}; }
    const_iterator end() const { return {f_, size()}; }
    const_iterator find(uint64_t addr) const {
      const uint32_t k = f_->local_number(addr);
      return k == 0 ? end() : const_iterator{f_, k - 1};
    }
    size_t count(uint64_t addr) const { return f_->local_number(addr) != 0 ? 1 : 0; }
    // The size of the local block at `addr`; std::out_of_range when there is none.
    uint64_t at(uint64_t addr) const {
      const uint32_t k = f_->local_number(addr);
      if (k == 0) throw std::out_of_range("Function::LocalBlocks::at");
      return f_->local_[k - 1].size;
    }

   private:
    const Function* f_;
  };
  LocalBlocks local_blocks() const { return LocalBlocks(*this); }
  std::vector<BlockNode> blocks() const;  // ascending address
  std::set<uint64_t> block_addrs_set() const;
  bool is_local(uint64_t addr) const { return local_number(addr) != 0; }
  uint64_t size() const;  // sum of the local block sizes
  LocalGraph graph() const;

  // Adds a local block and its transition node (no edges).
  void register_local(const BlockNode& block);
  // The local block at `block.addr` takes the new size; nodes and edges stay. No local
  // block there: nothing changes.
  void replace_local_block(const BlockNode& block);
  // The given addresses stop being local blocks; their transition nodes and edges stay.
  void drop_local_blocks(const std::set<uint64_t>& addrs);
  // Gives back the room its graph, local blocks and call sites keep for more.
  void shrink_to_fit();
  // No two local blocks share an end: a longer block ending where a shorter one ends is
  // cut where the shorter begins, hands it its out-edges and gets a transition to it.
  void normalize();

  const FlatMap<uint64_t, CallSite>& call_sites() const { return call_sites_; }
  std::vector<uint64_t> get_call_sites() const;
  std::optional<uint64_t> get_call_target(uint64_t site) const;
  std::optional<uint64_t> get_call_return(uint64_t site) const;
  void add_call_site(uint64_t site, std::optional<uint64_t> target, std::optional<uint64_t> ret);
  // The call site of a block that leaves the function goes with it.
  void remove_call_site(uint64_t site) { call_sites_.erase(site); }

 private:
  uint64_t addr_;
  std::string name_;
  std::string binary_name_;
  bool is_plt_ = false;
  bool is_alignment_ = false;
  bool returning_ = true;
  std::optional<Symbol> symbol_;
  // A local block: its node in the transition graph and its size as a local block, which
  // is the node's own unless the node was there first. A block's size fits 32 bits, as
  // the node's does.
  struct LocalBlock {
    uint32_t node;
    uint32_t size;
  };
  // The local block's place in local_ plus one; 0 when `addr` is no local block.
  uint32_t local_number(uint64_t addr) const {
    const uint32_t n = transition_graph_.find(addr);
    return n == TransitionGraph::kNone ? 0 : transition_graph_.nodes_[n].local;
  }

  TransitionGraph transition_graph_;
  std::vector<LocalBlock> local_;  // in insertion order
  FlatMap<uint64_t, CallSite> call_sites_;
};

class FunctionManager {
 public:
  using Map = std::map<uint64_t, std::unique_ptr<Function>>;
  bool contains(uint64_t addr) const { return funcs_.count(addr) != 0; }
  Function* get(uint64_t addr);
  const Function* get(uint64_t addr) const;
  // The function of that name at the lowest address.
  const Function* get_by_name(const std::string& name) const;
  Function* get_by_name(const std::string& name);
  // The function at `addr`, created empty when absent.
  Function& create(uint64_t addr, const std::string& name, const std::string& binary_name = "",
                   bool is_plt = false);
  void erase(uint64_t addr) { funcs_.erase(addr); }
  size_t size() const { return funcs_.size(); }
  const Map& items() const { return funcs_; }
  std::vector<const Function*> values() const;
  std::vector<Function*> values();

 private:
  Map funcs_;
};

struct CfgSuccessor {
  uint64_t addr;
  EdgeType type;
  bool operator==(const CfgSuccessor&) const = default;
};

// The successors of a model node: two kept inline (nearly every block has at most two),
// their addresses and kinds apart so that a list costs 24 bytes; more on the heap.
// Iteration gives each successor by value.
class SuccessorList {
 public:
  CfgSuccessor at(size_t i) const {
    return n_ > kInline ? heap_.data[i] : CfgSuccessor{inline_addr_[i], inline_type_[i]};
  }
  using const_iterator = PositionIterator<SuccessorList, CfgSuccessor, &SuccessorList::at>;

  SuccessorList() noexcept {}
  SuccessorList(const SuccessorList& o) { *this = o; }
  SuccessorList& operator=(const SuccessorList& o) {
    if (this == &o) return *this;
    clear();
    for (const CfgSuccessor& x : o) push_back(x);
    return *this;
  }
  SuccessorList(SuccessorList&& o) noexcept { take(o); }
  SuccessorList& operator=(SuccessorList&& o) noexcept {
    if (this != &o) {
      clear();
      take(o);
    }
    return *this;
  }
  ~SuccessorList() { clear(); }

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, n_}; }
  void push_back(const CfgSuccessor& x);
  void clear() noexcept {
    if (n_ > kInline) delete[] heap_.data;
    n_ = 0;
  }
  bool operator==(const SuccessorList& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }

 private:
  static constexpr uint32_t kInline = 2;
  struct Heap {
    CfgSuccessor* data;
    uint32_t capacity;
  };
  void take(SuccessorList& o) noexcept {
    n_ = o.n_;
    if (n_ > kInline) {
      heap_ = o.heap_;
    } else {
      std::copy(o.inline_addr_, o.inline_addr_ + n_, inline_addr_);
      std::copy(o.inline_type_, o.inline_type_ + n_, inline_type_);
    }
    o.n_ = 0;
  }
  union {
    uint64_t inline_addr_[kInline];
    Heap heap_;
  };
  EdgeType inline_type_[kInline];
  uint32_t n_ = 0;
};
static_assert(sizeof(SuccessorList) == 24);

// A model node; its address is the key it is held under.
struct CfgNode {
  uint64_t size = 0;
  uint64_t function_address = 0;
  using Successor = CfgSuccessor;
  SuccessorList succ;  // jump, fall-through, call and fake-return targets
  std::vector<uint64_t> successors() const;
};
static_assert(sizeof(CfgNode) == 40);

class CfgModel {
 public:
  CfgNode* get_any_node(uint64_t addr);
  const CfgNode* get_any_node(uint64_t addr) const;
  // The node at `addr`, made with these values when absent. The reference lasts until the
  // next node is added.
  CfgNode& add_node(uint64_t addr, uint64_t size, uint64_t function_address);
  const FlatMap<uint64_t, CfgNode>& nodes() const { return nodes_; }
  // Rebuilds every node from the functions: the lowest function holding a block owns
  // its node.
  void build(const FunctionManager& functions);

 private:
  FlatMap<uint64_t, CfgNode> nodes_;
};

}  // namespace corvalent::cfg
