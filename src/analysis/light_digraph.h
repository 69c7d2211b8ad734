// LightDiGraph: the small directed graph behind the two block graphs of every function.
//
// A node is any hashable value (block records in the local transition graph, addresses in
// the control-flow graph). Each node owns a successor set and a predecessor set; an edge
// (u, v) exists exactly when v is among u's successors, and then u is among v's
// predecessors. Nodes iterate in the order they were first added (a node removed and added
// again goes to the end); successor sets iterate in insertion order, so every walk over a
// graph is repeatable. Queries never add a node. Every operation but remove_node costs
// expected constant time; remove_node costs the node's degree.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvalent {

// An insertion-ordered set for the successors or predecessors of one node. Most nodes
// have one or two, so the members sit in a vector searched linearly; a set that grows past
// INDEX_FROM members (a callee's callers, a jump table's targets) also gets a hash index of
// their positions. An empty set allocates nothing.
template <class T, class Hash = std::hash<T>, class Eq = std::equal_to<T>>
class SmallOrderedSet {
 public:
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = const_iterator;
  using value_type = T;
  static constexpr std::size_t INDEX_FROM = 16;

  SmallOrderedSet() = default;
  SmallOrderedSet(const SmallOrderedSet& o) : values_(o.values_) { build_index(); }
  SmallOrderedSet(SmallOrderedSet&&) noexcept = default;
  SmallOrderedSet& operator=(const SmallOrderedSet& o) {
    if (this != &o) {
      values_ = o.values_;
      build_index();
    }
    return *this;
  }
  SmallOrderedSet& operator=(SmallOrderedSet&&) noexcept = default;

  const_iterator begin() const { return values_.begin(); }
  const_iterator end() const { return values_.end(); }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  std::size_t count(const T& v) const { return position(v) < values_.size() ? 1 : 0; }
  bool contains(const T& v) const { return count(v) != 0; }
  const_iterator find(const T& v) const { return values_.begin() + static_cast<std::ptrdiff_t>(position(v)); }

  std::pair<const_iterator, bool> insert(const T& v) {
    const std::size_t at = position(v);
    if (at < values_.size()) return {values_.begin() + static_cast<std::ptrdiff_t>(at), false};
    values_.push_back(v);
    if (index_) index_->emplace(v, values_.size() - 1);
    else if (values_.size() > INDEX_FROM) build_index();
    return {std::prev(values_.end()), true};
  }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }
  // Later members move up one place, as in tsl's ordered set.
  std::size_t erase(const T& v) {
    const std::size_t at = position(v);
    if (at >= values_.size()) return 0;
    values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(at));
    build_index();
    return 1;
  }
  void clear() {
    values_.clear();
    index_.reset();
  }

  // Same members in the same order.
  friend bool operator==(const SmallOrderedSet& a, const SmallOrderedSet& b) {
    return a.values_.size() == b.values_.size() && std::equal(a.begin(), a.end(), b.begin(), Eq{});
  }

 private:
  std::size_t position(const T& v) const {
    if (index_) {
      auto it = index_->find(v);
      return it == index_->end() ? values_.size() : it->second;
    }
    Eq eq;
    for (std::size_t i = 0; i < values_.size(); ++i)
      if (eq(values_[i], v)) return i;
    return values_.size();
  }
  void build_index() {
    index_.reset();
    if (values_.size() <= INDEX_FROM) return;
    index_ = std::make_unique<std::unordered_map<T, std::size_t, Hash, Eq>>();
    index_->reserve(values_.size());
    for (std::size_t i = 0; i < values_.size(); ++i) index_->emplace(values_[i], i);
  }

  std::vector<T> values_;
  std::unique_ptr<std::unordered_map<T, std::size_t, Hash, Eq>> index_;
};

template <class Node, class Hash = std::hash<Node>, class Eq = std::equal_to<Node>>
class LightDiGraph {
 public:
  using NodeSet = SmallOrderedSet<Node, Hash, Eq>;

  LightDiGraph() = default;
  // A graph is an identity: it is shared by reference, never copied.
  LightDiGraph(const LightDiGraph&) = delete;
  LightDiGraph& operator=(const LightDiGraph&) = delete;

  void add_node(const Node& n) {
    if (index_.find(n) != index_.end()) return;
    order_.push_back(n);
    auto it = std::prev(order_.end());
    index_.emplace(n, Entry{it, NodeSet(), NodeSet()});
  }

  void add_edge(const Node& u, const Node& v) {
    add_node(u);
    add_node(v);
    index_.find(u)->second.succ.insert(v);
    index_.find(v)->second.pred.insert(u);
  }

  bool has_node(const Node& n) const { return index_.find(n) != index_.end(); }

  bool has_edge(const Node& u, const Node& v) const {
    auto it = index_.find(u);
    return it != index_.end() && it->second.succ.count(v) != 0;
  }

  std::size_t in_degree(const Node& n) const {
    auto it = index_.find(n);
    return it == index_.end() ? 0 : it->second.pred.size();
  }

  std::size_t out_degree(const Node& n) const {
    auto it = index_.find(n);
    return it == index_.end() ? 0 : it->second.succ.size();
  }

  // (node, number of successors) for every node, in node order. Each count is taken when
  // the pair is reached, so the view reflects edge changes made between pairs.
  class OutDegreeView {
   public:
    class iterator {
     public:
      using value_type = std::pair<Node, std::size_t>;
      iterator(const LightDiGraph* g, typename std::list<Node>::const_iterator it) : g_(g), it_(it) {}
      value_type operator*() const { return {*it_, g_->out_degree(*it_)}; }
      iterator& operator++() {
        ++it_;
        return *this;
      }
      bool operator==(const iterator& o) const { return it_ == o.it_; }
      bool operator!=(const iterator& o) const { return it_ != o.it_; }

     private:
      const LightDiGraph* g_;
      typename std::list<Node>::const_iterator it_;
    };
    explicit OutDegreeView(const LightDiGraph* g) : g_(g) {}
    iterator begin() const { return iterator(g_, g_->order_.begin()); }
    iterator end() const { return iterator(g_, g_->order_.end()); }

   private:
    const LightDiGraph* g_;
  };
  OutDegreeView out_degree() const { return OutDegreeView(this); }

  // The live successor set of n (empty for an absent node).
  const NodeSet& successors(const Node& n) const {
    auto it = index_.find(n);
    return it == index_.end() ? empty_ : it->second.succ;
  }

  void remove_node(const Node& n) {
    auto it = index_.find(n);
    if (it == index_.end()) return;
    Entry& e = it->second;
    for (const Node& s : e.succ) {
      if (eq_(s, n)) continue;  // self-loop: n's own sets go with it
      index_.find(s)->second.pred.erase(n);
    }
    for (const Node& p : e.pred) {
      if (eq_(p, n)) continue;
      index_.find(p)->second.succ.erase(n);
    }
    order_.erase(e.pos);
    index_.erase(it);
  }

  // Live view of the nodes, in node order; copy it before changing the graph during a walk.
  const std::list<Node>& nodes() const { return order_; }

 private:
  struct Entry {
    typename std::list<Node>::iterator pos;
    NodeSet succ;
    NodeSet pred;
  };
  Hash hash_{};
  Eq eq_{};
  std::list<Node> order_;
  std::unordered_map<Node, Entry, Hash, Eq> index_;
  NodeSet empty_;
};

}  // namespace corvalent
