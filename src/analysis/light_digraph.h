// LightDiGraph: the small directed graph behind the two block graphs of every function.
//
// A node is any hashable value (block records in the local transition graph, addresses in
// the control-flow graph). Each node owns a successor set and a predecessor set; an edge
// (u, v) exists exactly when v is among u's successors, and then u is among v's
// predecessors. Nodes iterate in the order they were first added (a node removed and added
// again goes to the end); successor sets iterate in insertion order, so every walk over a
// graph is repeatable. Queries never add a node. Every operation but remove_node costs
// expected constant time; remove_node costs the node's degree.
//
// A program's model holds two graphs per function, hundreds of thousands of nodes in all,
// so the storage is flat: the nodes sit in one vector in node order, found through an
// open-addressing table of their positions, and each node's successors and predecessors
// are positions too, the first two inline. A removed node leaves a dead entry behind until
// the dead outnumber the living.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <memory>
#include <unordered_map>
#include <unordered_set>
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
  class Links;

 public:
  // The set type of code that keeps nodes in sets of its own beside a graph.
  using NodeSet = SmallOrderedSet<Node, Hash, Eq>;
  // A successor or predecessor set is searched member by member up to this size; once
  // one grows past it the graph also keeps a hash index of all its edges.
  static constexpr std::size_t SCAN_UP_TO = 32;

  LightDiGraph() = default;
  // A graph is an identity: it is shared by reference, never copied.
  LightDiGraph(const LightDiGraph&) = delete;
  LightDiGraph& operator=(const LightDiGraph&) = delete;

  void add_node(const Node& n) {
    compact_if_sparse();
    (void)ensure(n);
  }

  void add_edge(const Node& u, const Node& v) {
    compact_if_sparse();
    const uint32_t a = ensure(u);
    const uint32_t b = ensure(v);
    if (linked(a, b)) return;
    entries_[a].succ.push_back(b);
    entries_[b].pred.push_back(a);
    if (edge_index_) edge_index_->insert(edge_key(a, b));
    else if (entries_[a].succ.size() > SCAN_UP_TO || entries_[b].pred.size() > SCAN_UP_TO) build_edge_index();
  }

  bool has_node(const Node& n) const { return find(n) != NONE; }

  bool has_edge(const Node& u, const Node& v) const {
    const uint32_t a = find(u);
    if (a == NONE) return false;
    const uint32_t b = find(v);
    return b != NONE && linked(a, b);
  }

  std::size_t in_degree(const Node& n) const {
    const uint32_t i = find(n);
    return i == NONE ? 0 : entries_[i].pred.size();
  }

  std::size_t out_degree(const Node& n) const {
    const uint32_t i = find(n);
    return i == NONE ? 0 : entries_[i].succ.size();
  }

  // The nodes in node order. The view and its iterators stay valid until a node is added;
  // copy it before changing the graph during a walk.
  class NodeView {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = Node;
      using difference_type = std::ptrdiff_t;
      using pointer = const Node*;
      using reference = const Node&;
      iterator() = default;
      iterator(const LightDiGraph* g, std::size_t at) : g_(g), at_(at) { skip_dead(); }
      reference operator*() const { return g_->entries_[at_].node; }
      pointer operator->() const { return &g_->entries_[at_].node; }
      iterator& operator++() {
        ++at_;
        skip_dead();
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++*this;
        return old;
      }
      bool operator==(const iterator& o) const { return at_ == o.at_; }
      bool operator!=(const iterator& o) const { return at_ != o.at_; }

     private:
      friend class LightDiGraph;
      void skip_dead() {
        while (at_ < g_->entries_.size() && !g_->entries_[at_].alive) ++at_;
      }
      const LightDiGraph* g_ = nullptr;
      std::size_t at_ = 0;
    };
    using const_iterator = iterator;
    explicit NodeView(const LightDiGraph* g) : g_(g) {}
    iterator begin() const { return iterator(g_, 0); }
    iterator end() const { return iterator(g_, g_->entries_.size()); }
    std::size_t size() const { return g_->live_; }
    bool empty() const { return g_->live_ == 0; }

   private:
    const LightDiGraph* g_;
  };
  NodeView nodes() const { return NodeView(this); }

  // (node, number of successors) for every node, in node order. Each count is taken when
  // the pair is reached, so the view reflects edge changes made between pairs.
  class OutDegreeView {
   public:
    class iterator {
     public:
      using value_type = std::pair<Node, std::size_t>;
      explicit iterator(typename NodeView::iterator it) : it_(it) {}
      value_type operator*() const { return {*it_, it_.g_->entries_[it_.at_].succ.size()}; }
      iterator& operator++() {
        ++it_;
        return *this;
      }
      bool operator==(const iterator& o) const { return it_ == o.it_; }
      bool operator!=(const iterator& o) const { return it_ != o.it_; }

     private:
      typename NodeView::iterator it_;
    };
    explicit OutDegreeView(const LightDiGraph* g) : g_(g) {}
    iterator begin() const { return iterator(NodeView(g_).begin()); }
    iterator end() const { return iterator(NodeView(g_).end()); }

   private:
    const LightDiGraph* g_;
  };
  OutDegreeView out_degree() const { return OutDegreeView(this); }

  // The successors of one node in insertion order (none for an absent node). The view
  // follows the graph's edge changes, removals included, until a node or an edge is added.
  class NeighbourView {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = Node;
      using difference_type = std::ptrdiff_t;
      using pointer = const Node*;
      using reference = const Node&;
      iterator() = default;
      iterator(const LightDiGraph* g, const uint32_t* at) : g_(g), at_(at) {}
      reference operator*() const { return g_->entries_[*at_].node; }
      pointer operator->() const { return &g_->entries_[*at_].node; }
      iterator& operator++() {
        ++at_;
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++at_;
        return old;
      }
      bool operator==(const iterator& o) const { return at_ == o.at_; }
      bool operator!=(const iterator& o) const { return at_ != o.at_; }

     private:
      const LightDiGraph* g_ = nullptr;
      const uint32_t* at_ = nullptr;
    };
    using const_iterator = iterator;
    NeighbourView(const LightDiGraph* g, const Links* links) : g_(g), links_(links) {}
    iterator begin() const { return links_ ? iterator(g_, links_->begin()) : iterator(); }
    iterator end() const { return links_ ? iterator(g_, links_->end()) : iterator(); }
    std::size_t size() const { return links_ ? links_->size() : 0; }
    bool empty() const { return size() == 0; }

   private:
    const LightDiGraph* g_;
    const Links* links_;
  };
  NeighbourView successors(const Node& n) const {
    const uint32_t i = find(n);
    return NeighbourView(this, i == NONE ? nullptr : &entries_[i].succ);
  }
  NeighbourView predecessors(const Node& n) const {
    const uint32_t i = find(n);
    return NeighbourView(this, i == NONE ? nullptr : &entries_[i].pred);
  }

  // Gives back the room kept for nodes yet to come, for a graph that is complete.
  void shrink_to_fit() { entries_.shrink_to_fit(); }

  void remove_node(const Node& n) {
    const uint32_t i = find(n);
    if (i == NONE) return;
    Entry& e = entries_[i];
    for (uint32_t s : e.succ) {
      if (s == i) continue;  // self-loop: n's own sets go with it
      entries_[s].pred.erase(i);
      if (edge_index_) edge_index_->erase(edge_key(i, s));
    }
    for (uint32_t p : e.pred) {
      if (p == i) continue;
      entries_[p].succ.erase(i);
      if (edge_index_) edge_index_->erase(edge_key(p, i));
    }
    if (edge_index_) edge_index_->erase(edge_key(i, i));
    unlist(i);
    e.node = Node();
    e.succ.clear();
    e.pred.clear();
    e.alive = false;
    --live_;
    ++dead_;
  }

 private:
  static constexpr uint32_t NONE = ~uint32_t{0};

  // Positions of one node's successors or predecessors in `entries_`, in insertion order:
  // two inline, more on the heap. Erasing one moves the later ones up.
  class Links {
   public:
    Links() noexcept {}
    Links(Links&& o) noexcept : size_(o.size_), cap_(o.cap_), u_(o.u_) { o.size_ = o.cap_ = 0; }
    Links& operator=(Links&& o) noexcept {
      if (this != &o) {
        release();
        size_ = o.size_;
        cap_ = o.cap_;
        u_ = o.u_;
        o.size_ = o.cap_ = 0;
      }
      return *this;
    }
    Links(const Links&) = delete;
    Links& operator=(const Links&) = delete;
    ~Links() { release(); }

    const uint32_t* begin() const { return cap_ ? u_.heap : u_.inline_; }
    const uint32_t* end() const { return begin() + size_; }
    uint32_t* begin() { return cap_ ? u_.heap : u_.inline_; }
    uint32_t* end() { return begin() + size_; }
    std::size_t size() const { return size_; }
    bool contains(uint32_t v) const { return std::find(begin(), end(), v) != end(); }
    void push_back(uint32_t v) {
      if (size_ == (cap_ ? cap_ : INLINE)) grow();
      begin()[size_++] = v;
    }
    void erase(uint32_t v) {
      uint32_t* it = std::find(begin(), end(), v);
      if (it == end()) return;
      std::copy(it + 1, end(), it);
      --size_;
    }
    void clear() {
      release();
      size_ = cap_ = 0;
    }

   private:
    static constexpr uint32_t INLINE = 2;
    void grow() {
      const uint32_t cap = (cap_ ? cap_ : INLINE) * 2;
      auto* heap = new uint32_t[cap];
      std::copy(begin(), end(), heap);
      release();
      u_.heap = heap;
      cap_ = cap;
    }
    void release() noexcept {
      if (cap_) delete[] u_.heap;
    }

    uint32_t size_ = 0;
    uint32_t cap_ = 0;  // 0: the members are inline
    union Store {
      uint32_t inline_[INLINE];
      uint32_t* heap;
    } u_{};
  };

  struct Entry {
    Node node;
    Links succ;
    Links pred;
    bool alive = true;
  };

  static uint64_t edge_key(uint32_t from, uint32_t to) { return (uint64_t{from} << 32) | to; }

  // Whether the edge (entries a, b) exists, from the smaller of the two sets that hold it.
  bool linked(uint32_t a, uint32_t b) const {
    if (edge_index_) return edge_index_->count(edge_key(a, b)) != 0;
    const Links& succ = entries_[a].succ;
    const Links& pred = entries_[b].pred;
    return succ.size() <= pred.size() ? succ.contains(b) : pred.contains(a);
  }

  void build_edge_index() {
    edge_index_ = std::make_unique<std::unordered_set<uint64_t>>();
    for (uint32_t i = 0; i < entries_.size(); ++i)
      for (uint32_t s : entries_[i].succ) edge_index_->insert(edge_key(i, s));
  }

  // The node table: open addressing with linear probing over entry positions (plus one;
  // 0 is an empty slot), at most half full.
  std::size_t home(const Node& n) const {
    return static_cast<std::size_t>((static_cast<uint64_t>(hash_(n)) * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  uint32_t find(const Node& n) const {
    if (slots_.empty()) return NONE;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(n);; i = (i + 1) & mask) {
      const uint32_t at = slots_[i];
      if (at == 0) return NONE;
      if (eq_(entries_[at - 1].node, n)) return at - 1;
    }
  }

  void list(uint32_t at) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(entries_[at].node);
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = at + 1;
  }

  // Takes entry `at` out of the node table, moving later members of its probe run back.
  void unlist(uint32_t at) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(entries_[at].node);
    while (slots_[i] != at + 1) i = (i + 1) & mask;
    slots_[i] = 0;
    for (std::size_t j = (i + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
      const std::size_t k = home(entries_[slots_[j] - 1].node);
      // The member at j stays where it is when its home lies cyclically in (i, j].
      const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      slots_[j] = 0;
      i = j;
    }
  }

  void rebuild_table(std::size_t capacity) {
    std::size_t size = 8;
    unsigned bits = 3;
    while (size < 2 * capacity) {
      size *= 2;
      ++bits;
    }
    slots_.assign(size, 0);
    shift_ = 64 - bits;
    for (uint32_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].alive) list(i);
  }

  // The position of n, added at the end when it is new.
  uint32_t ensure(const Node& n) {
    const uint32_t found = find(n);
    if (found != NONE) return found;
    if (entries_.size() >= NONE - 1) throw std::length_error("graph too large");
    const auto at = static_cast<uint32_t>(entries_.size());
    entries_.push_back(Entry{n, Links(), Links(), true});
    ++live_;
    if (2 * live_ > slots_.size()) rebuild_table(live_);
    else list(at);
    return at;
  }

  // Drops the entries of removed nodes once they outnumber the live ones; positions move,
  // so this runs only where a node may be added.
  void compact_if_sparse() {
    if (dead_ <= 16 || dead_ <= live_) return;
    std::vector<uint32_t> moved(entries_.size(), NONE);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < entries_.size(); ++i) {
      if (!entries_[i].alive) continue;
      moved[i] = kept;
      if (kept != i) entries_[kept] = std::move(entries_[i]);
      ++kept;
    }
    entries_.erase(entries_.begin() + kept, entries_.end());
    for (Entry& e : entries_) {
      for (uint32_t& s : e.succ) s = moved[s];
      for (uint32_t& p : e.pred) p = moved[p];
    }
    dead_ = 0;
    rebuild_table(live_);
    if (edge_index_) build_edge_index();
  }

  [[no_unique_address]] Hash hash_{};
  [[no_unique_address]] Eq eq_{};
  std::vector<Entry> entries_;  // node order; removed nodes stay as dead entries until compacted
  std::vector<uint32_t> slots_;
  unsigned shift_ = 64;
  std::size_t live_ = 0;
  std::size_t dead_ = 0;
  std::unique_ptr<std::unordered_set<uint64_t>> edge_index_;
};

}  // namespace corvalent
