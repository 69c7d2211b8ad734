#include "stack/depth.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <tsl/ordered_map.h>

#include "stack/id_graph.h"
#include "support/pyformat.h"

namespace hollenby {

namespace {

using detail::IdGraph;

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

// A count of call paths (or a sum of their depths). Paths multiply along stacked diamonds,
// so a graph of modest size can exceed any fixed width: the exact value is kept while it
// fits in 128 bits, and an approximation alongside takes over once it no longer does.
struct PathCount {
  __int128 exact = 0;
  long double approx = 0;
  bool overflow = false;

  void add(const PathCount& other) {
    approx += other.approx;
    overflow = overflow || other.overflow || __builtin_add_overflow(exact, other.exact, &exact);
  }
  void add(int64_t value) {
    approx += static_cast<long double>(value);
    overflow = overflow || __builtin_add_overflow(exact, static_cast<__int128>(value), &exact);
  }
  void add_scaled(const PathCount& other, int64_t factor) {
    approx += other.approx * static_cast<long double>(factor);
    __int128 product;
    overflow = overflow || other.overflow ||
               __builtin_mul_overflow(other.exact, static_cast<__int128>(factor), &product) ||
               __builtin_add_overflow(exact, product, &exact);
  }
  bool is_zero() const { return !overflow && exact == 0; }
};

constexpr int NO_PATH = -1;
constexpr int MARKER_ID = -1;

// The warnings of a walked subtree: distinct warning ids in the order a depth-first walk
// meets them. Shared, since memo hits hand the same list to many callers.
using WarnList = std::shared_ptr<const std::vector<int>>;

struct Walk {
  int64_t depth = 0;
  int path = NO_PATH;  // head of a list in the cache's path arena
  PathCount leaves;
  PathCount leaf_total;
  WarnList warns;
};

// A function and the set of its cycle component's members on the chain above it, the set
// held as a 128-bit sum of per-function random words (Zobrist hashing): each step keys its
// memo in constant time however long the chain. `capped` marks a key taken past the work
// cap, where the set is no longer told apart.
struct MemoKey {
  int func;
  uint64_t lo = 0, hi = 0;
  bool capped = false;
  bool operator==(const MemoKey& other) const {
    return func == other.func && lo == other.lo && hi == other.hi && capped == other.capped;
  }
};

struct MemoKeyHash {
  size_t operator()(const MemoKey& key) const {
    return std::hash<uint64_t>()(key.lo ^ (key.hi * 0x9e3779b97f4a7c15ULL) ^ (uint64_t(key.func) << 1) ^ key.capped);
  }
};

uint64_t splitmix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

double real_quotient(__int128 total, __int128 count) {
  constexpr __int128 exact_limit = static_cast<__int128>(1) << 53;
  auto magnitude = [](__int128 v) { return v < 0 ? -v : v; };
  if (magnitude(total) <= exact_limit && magnitude(count) <= exact_limit) {
    return static_cast<double>(total) / static_cast<double>(count);
  }
  return static_cast<double>(static_cast<long double>(total) / static_cast<long double>(count));
}

Number mean_depth(int64_t worst_depth, const PathCount& leaves, const PathCount& leaf_total) {
  if (leaves.is_zero()) return static_cast<double>(worst_depth);
  if (leaves.overflow || leaf_total.overflow) {
    return pyformat::py_round(static_cast<double>(leaf_total.approx / leaves.approx), 1);
  }
  if (leaf_total.exact % leaves.exact != 0) {
    return pyformat::py_round(real_quotient(leaf_total.exact, leaves.exact), 1);
  }
  return static_cast<int64_t>(leaf_total.exact / leaves.exact);
}

// A function on the call chain of a walk (`key.func`), with what its callees walked so far
// gave.
struct Frame {
  MemoKey key;
  uint32_t next = 0;  // the index of its next callee to walk
  int max_path;
  int64_t max_depth;
  PathCount leaves;
  PathCount leaf_total;
  std::vector<int> warns;
  std::unique_ptr<std::unordered_set<int>> seen;  // made once `warns` grows long
};

enum WarningKind : char { OTHER_WARNING, RECURSION_WARNING, UNKNOWN_CALLEE_WARNING };

}  // namespace

// The graph, its components, the memo, paths and warnings of the walks that share a
// cache, all under the graph's ids, so that a result walked for one entry stands as it is
// in the walk of another.
struct DepthCache::Impl {
  bool graph_built = false, built = false;
  IdGraph graph;
  std::vector<int64_t> frames;     // by id: the frame charged, unknown-callee size for none
  std::vector<char> framed;        // by id: whether the frame map has the function
  std::vector<int> component;      // by id
  std::vector<char> cyclic;        // by id: in a component of two or more, or calls itself
  std::vector<std::pair<uint64_t, uint64_t>> zobrist;  // by id
  std::vector<char> on_chain;      // by id; all clear between walks
  // By component id: the Zobrist set of its members on the chain (clear between walks),
  // the memo misses taken in it, and the warning of its work cap once that is reached (-1
  // before).
  std::vector<std::pair<uint64_t, uint64_t>> chain_set;
  std::vector<uint64_t> steps;
  std::vector<int> cap_warning;

  std::vector<std::pair<int, int>> arena;  // (id or MARKER_ID, next)
  // The call chain of the walk under way, empty between walks: kept, so that its room is
  // made once for all the walks.
  std::vector<Frame> chain;
  std::unordered_map<std::string, int> warning_ids;
  std::vector<std::string> warning_texts;
  std::vector<char> warning_kinds;
  std::vector<WarnList> single_warnings;
  WarnList no_warnings = std::make_shared<const std::vector<int>>();
  // Results by key: of a function outside cycles by its id alone (its key has no set),
  // of one in a cycle by its key.
  std::vector<std::optional<Walk>> plain;
  // Open addressing over values kept side by side: a large walk makes millions of keys,
  // each of which a node-based map would allocate and free on its own.
  tsl::ordered_map<MemoKey, Walk, MemoKeyHash> memo;

  const Walk* find(const MemoKey& key) const {
    if (!cyclic[key.func]) return plain[key.func] ? &*plain[key.func] : nullptr;
    auto hit = memo.find(key);
    return hit == memo.end() ? nullptr : &hit->second;
  }
  void keep(const MemoKey& key, const Walk& walk) {
    if (!cyclic[key.func]) plain[key.func] = walk;
    else memo.emplace(key, walk);
  }

  void build_graph(const CallGraph& call_graph) {
    if (graph_built) return;
    graph = detail::whole_id_graph(call_graph);
    graph_built = true;
  }
  void build(const FrameSizes& frame_sizes, const CallGraph& call_graph, int64_t unknown_size) {
    build_graph(call_graph);
    component = detail::tarjan_all_components(graph);
    std::vector<int> sizes(graph.size(), 0);
    for (int comp : component) ++sizes[comp];
    for (int id = 0; static_cast<size_t>(id) < graph.size(); ++id) {
      const auto& out = graph.callees(id);
      add_node_facts(id, frame_sizes, unknown_size,
                     sizes[component[id]] > 1 || std::find(out.begin(), out.end(), id) != out.end());
    }
    chain_set.resize(graph.size());
    steps.resize(graph.size(), 0);
    cap_warning.resize(graph.size(), -1);
    plain.resize(graph.size());
    built = true;
  }
  void add_node_facts(int id, const FrameSizes& frame_sizes, int64_t unknown_size, bool is_cyclic) {
    auto frame = frame_sizes.find(graph.name(id));
    frames.push_back(frame == frame_sizes.end() ? unknown_size : frame->second);
    framed.push_back(frame != frame_sizes.end());
    cyclic.push_back(is_cyclic);
    zobrist.emplace_back(splitmix64(2 * uint64_t(id)), splitmix64(2 * uint64_t(id) + 1));
    on_chain.push_back(0);
  }
  // The id of an entry: one the call graph does not name is a function of its own, without
  // callees, in a component of its own.
  int node(const std::string& name, const FrameSizes& frame_sizes, int64_t unknown_size) {
    const size_t before = graph.size();
    const int id = graph.intern(name);
    if (graph.size() == before) return id;
    component.push_back(id);
    add_node_facts(id, frame_sizes, unknown_size, false);
    chain_set.emplace_back();
    steps.push_back(0);
    cap_warning.push_back(-1);
    plain.emplace_back();
    return id;
  }

  int warning_id(std::string text, WarningKind kind) {
    auto [it, inserted] = warning_ids.try_emplace(text, static_cast<int>(warning_texts.size()));
    if (inserted) {
      warning_texts.push_back(std::move(text));
      warning_kinds.push_back(kind);
      single_warnings.push_back(std::make_shared<const std::vector<int>>(1, it->second));
    }
    return it->second;
  }
  int cons(int id, int next) {
    arena.emplace_back(id, next);
    return static_cast<int>(arena.size() - 1);
  }

  // A depth no path from a function of component `comp` exceeds, whatever the call chain
  // above it: each member of a cycle at most once and one recursion of its largest frame,
  // above the deepest bound of the components it calls out to. Worked out once per
  // component, callees first, without deep recursion.
  int64_t upper_bound(int comp, int64_t recursion) {
    if (bounds.size() < graph.size()) {
      members.assign(graph.size(), {});
      for (int id = 0; static_cast<size_t>(id) < graph.size(); ++id) members[component[id]].push_back(id);
      bounds.resize(graph.size(), -1);
    }
    struct Open {
      int comp;
      std::vector<int> exits;
      size_t next = 0;
    };
    std::vector<Open> open;
    auto begin = [&](int c) {
      Open item{c, {}};
      for (int f : members[c])
        for (int g : graph.callees(f))
          if (component[g] != c) item.exits.push_back(component[g]);
      open.push_back(std::move(item));
    };
    if (bounds[comp] < 0) begin(comp);
    while (!open.empty()) {
      if (open.back().next < open.back().exits.size()) {
        const int exit = open.back().exits[open.back().next++];
        if (bounds[exit] < 0) begin(exit);
        continue;
      }
      const Open& done = open.back();
      int64_t below = 0, own = 0, largest = 0;
      for (int exit : done.exits) below = std::max(below, bounds[exit]);
      for (int f : members[done.comp]) {
        own = saturating_add(own, frames[f]);
        largest = std::max(largest, frames[f]);
      }
      if (cyclic[members[done.comp].front()]) own = saturating_add(own, saturating_mul(largest, recursion));
      bounds[done.comp] = saturating_add(own, below);
      open.pop_back();
    }
    return bounds[comp];
  }
  std::vector<std::vector<int>> members;  // by component id, once a bound is asked for
  std::vector<int64_t> bounds;            // by component id, -1 before
};

DepthCache::DepthCache() : impl_(std::make_unique<Impl>()) {}
DepthCache::~DepthCache() = default;

const detail::IdGraph& DepthCache::graph(const CallGraph& call_graph) {
  impl_->build_graph(call_graph);
  return impl_->graph;
}

namespace {

class DepthWalk {
 public:
  DepthWalk(const FrameSizes& frame_sizes, int64_t max_recursion_depth, int64_t unknown_callee_size,
            uint64_t work_cap, DepthCache::Impl& cache)
      : frame_sizes_(frame_sizes),
        bound_(max_recursion_depth),
        unknown_size_(unknown_callee_size),
        work_cap_(work_cap),
        cache_(cache) {}

  HollenbyResult run(const std::string& entry) {
    Walk top = walk(cache_.node(entry, frame_sizes_, unknown_size_));
    HollenbyResult result;
    result.entry_function = entry;
    result.worst_case_depth = top.depth;
    for (int node = top.path; node != NO_PATH; node = cache_.arena[node].second) {
      int id = cache_.arena[node].first;
      result.worst_case_path.push_back(id == MARKER_ID ? std::string(RECURSION_MARKER) : cache_.graph.name(id));
    }
    result.average_depth = mean_depth(top.depth, top.leaves, top.leaf_total);
    result.per_function_frames = &frame_sizes_;
    for (int id : *top.warns) {
      result.warnings.push_back(cache_.warning_texts[id]);
      result.has_recursion |= cache_.warning_kinds[id] == RECURSION_WARNING;
      result.has_unknown_callees |= cache_.warning_kinds[id] == UNKNOWN_CALLEE_WARNING;
    }
    return result;
  }

 private:

  MemoKey key_for(int func) const {
    MemoKey key{func};
    if (!cache_.cyclic[func]) return key;
    const int comp = cache_.component[func];
    if (cache_.cap_warning[comp] >= 0) {
      key.capped = true;
      return key;
    }
    key.lo = cache_.chain_set[comp].first;
    key.hi = cache_.chain_set[comp].second;
    return key;
  }

  // Puts `func` on the call chain or takes it off: the chain set of its component is the
  // XOR of its members' keys, so either way toggles the function's key.
  void set_on_chain(int func, bool on) {
    cache_.on_chain[func] = on ? 1 : 0;
    auto& set = cache_.chain_set[cache_.component[func]];
    set.first ^= cache_.zobrist[func].first;
    set.second ^= cache_.zobrist[func].second;
  }

  // Appends the ids of `warns` that `frame` does not hold yet. Lists are mostly short: a
  // set is built only once one grows long.
  static void merge(Frame& frame, const std::vector<int>& warns) {
    constexpr size_t kLinear = 24;
    for (int id : warns) {
      if (frame.warns.size() < kLinear) {
        if (std::find(frame.warns.begin(), frame.warns.end(), id) == frame.warns.end()) frame.warns.push_back(id);
        continue;
      }
      if (!frame.seen) frame.seen = std::make_unique<std::unordered_set<int>>(frame.warns.begin(), frame.warns.end());
      if (frame.seen->insert(id).second) frame.warns.push_back(id);
    }
  }

  // The first step of walking `func`: a recursive call, a memo hit or a leaf gives its
  // result at once; otherwise a frame is pushed and nothing is returned yet.
  std::optional<Walk> begin(int func) {
    const int64_t frame = cache_.frames[func];
    const std::string& name = cache_.graph.name(func);
    if (cache_.on_chain[func]) {
      int warning = cache_.warning_id(recursion_warning(name, bound_), RECURSION_WARNING);
      return Walk{saturating_mul(frame, bound_), cache_.cons(func, cache_.cons(MARKER_ID, NO_PATH)), {}, {},
                  cache_.single_warnings[warning]};
    }
    MemoKey key = key_for(func);
    if (const Walk* hit = cache_.find(key)) return *hit;
    if (cache_.graph.callees(func).empty()) {
      Walk leaf{frame, cache_.cons(func, NO_PATH), {}, {}, cache_.no_warnings};
      if (!cache_.framed[func]) {
        int warning = cache_.warning_id(unknown_callee_warning(name, unknown_size_), UNKNOWN_CALLEE_WARNING);
        leaf.warns = cache_.single_warnings[warning];
      }
      leaf.leaves.add(1);
      leaf.leaf_total.add(frame);
      cache_.keep(key, leaf);
      return leaf;
    }
    const int comp = cache_.component[func];
    if (cache_.cyclic[func] && !key.capped && ++cache_.steps[comp] > work_cap_) {
      // From here on the component's functions are keyed by name alone, in this walk and
      // in every later one: no capped result is there yet.
      cache_.cap_warning[comp] =
          cache_.warning_id(std::string(WORK_CAP_WARNING_PREFIX) + " in the cycle through " + name + " after " +
                                std::to_string(work_cap_) + " steps: depths through it are approximate",
                            OTHER_WARNING);
      key = key_for(func);
    }
    // Past the cap a function of the cycle is not walked again: a result keyed by its name
    // alone would be taken under one call chain and handed to every other, too low where the
    // chain above it differs. It stands at its component's bound, which no chain exceeds,
    // and says it is approximate.
    if (key.capped) {
      const int64_t bound = cache_.upper_bound(comp, bound_);
      Walk capped{bound, cache_.cons(func, NO_PATH), {}, {}, cache_.single_warnings[cache_.cap_warning[comp]]};
      capped.leaves.add(1);
      capped.leaf_total.add(bound);
      return capped;
    }
    set_on_chain(func, true);
    cache_.chain.push_back(Frame{key, 0, cache_.cons(func, NO_PATH), frame, {}, {}, {}, {}});
    return std::nullopt;
  }

  void combine(Frame& parent, const Walk& callee) {
    const int64_t frame = cache_.frames[parent.key.func];
    parent.leaves.add(callee.leaves);
    parent.leaf_total.add(callee.leaf_total);
    parent.leaf_total.add_scaled(callee.leaves, frame);
    merge(parent, *callee.warns);
    int64_t depth = saturating_add(frame, callee.depth);
    if (depth > parent.max_depth) {
      parent.max_depth = depth;
      parent.max_path = cache_.cons(parent.key.func, callee.path);
    }
  }

  Walk walk(int entry) {
    // The chain holds each function once at most: room for the longest, made once.
    if (cache_.chain.capacity() < cache_.graph.size()) cache_.chain.reserve(cache_.graph.size());
    if (auto done = begin(entry)) return *done;
    while (true) {
      Frame& top = cache_.chain.back();
      const auto& out = cache_.graph.callees(top.key.func);
      if (top.next < out.size()) {
        int callee = out[top.next++];
        if (auto done = begin(callee)) combine(cache_.chain.back(), *done);
        continue;
      }
      const int64_t frame = cache_.frames[top.key.func];
      if (top.max_depth == frame) {
        top.leaves.add(1);
        top.leaf_total.add(frame);
      }
      Walk finished{top.max_depth, top.max_path, top.leaves, top.leaf_total,
                    top.warns.empty() ? cache_.no_warnings
                                      : std::make_shared<const std::vector<int>>(std::move(top.warns))};
      // The key was taken before the function entered the chain.
      set_on_chain(top.key.func, false);
      cache_.keep(top.key, finished);
      cache_.chain.pop_back();
      if (cache_.chain.empty()) return finished;
      combine(cache_.chain.back(), finished);
    }
  }

  const FrameSizes& frame_sizes_;
  int64_t bound_;
  int64_t unknown_size_;
  uint64_t work_cap_;
  DepthCache::Impl& cache_;
};

}  // namespace

std::string recursion_warning(const std::string& name, int64_t max_recursion_depth) {
  return std::string(RECURSION_WARNING_PREFIX) + name + " (depth bounded to " + std::to_string(max_recursion_depth) + ")";
}

std::string unknown_callee_warning(const std::string& name, int64_t unknown_callee_size) {
  return "unknown callee: " + name + " (assumed " + std::to_string(unknown_callee_size) + " bytes)";
}

tsl::ordered_map<std::string, int> cycle_components(const std::string& entry, const CallGraph& call_graph) {
  IdGraph graph = detail::reachable_id_graph(entry, call_graph);
  std::vector<int> component = detail::tarjan_components(graph, 0);
  tsl::ordered_map<std::string, int> out;
  for (int id = 0; static_cast<size_t>(id) < graph.size(); ++id) out.emplace(graph.name(id), component[id]);
  return out;
}

HollenbyResult compute_worst_case_depth(const std::string& entry_function, const FrameSizes& frame_sizes,
                                        const CallGraph& call_graph, int64_t max_recursion_depth,
                                        int64_t unknown_callee_size, uint64_t work_cap, DepthCache* cache) {
  DepthCache own;
  DepthCache::Impl& shared = *(cache ? *cache : own).impl_;
  if (!shared.built) shared.build(frame_sizes, call_graph, unknown_callee_size);
  return DepthWalk(frame_sizes, max_recursion_depth, unknown_callee_size, work_cap, shared).run(entry_function);
}

}  // namespace hollenby
