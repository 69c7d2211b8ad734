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

#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tsl/ordered_set.h>

namespace corvalent {

template <class Node, class Hash = std::hash<Node>, class Eq = std::equal_to<Node>>
class LightDiGraph {
 public:
  // Backed by a vector, not tsl's default deque: a graph holds two sets per node, and a
  // deque allocates its map and a first chunk even for a set that stays empty.
  using NodeSet = tsl::ordered_set<Node, Hash, Eq, std::allocator<Node>, std::vector<Node>>;

  LightDiGraph() = default;
  // A graph is an identity: it is shared by reference, never copied.
  LightDiGraph(const LightDiGraph&) = delete;
  LightDiGraph& operator=(const LightDiGraph&) = delete;

  void add_node(const Node& n) {
    if (index_.find(n) != index_.end()) return;
    order_.push_back(n);
    auto it = std::prev(order_.end());
    index_.emplace(n, Entry{it, NodeSet(0, hash_, eq_), NodeSet(0, hash_, eq_)});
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
