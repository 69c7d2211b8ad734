#include "stack/depth.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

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

struct Walk {
  int64_t depth = 0;
  int path = NO_PATH;  // head of a list in the path arena
  PathCount leaves;
  PathCount leaf_total;
};

struct MemoKey {
  int func;
  std::vector<int> chain;  // sorted ids; {-1} marks a key taken past the work cap
  bool operator==(const MemoKey& other) const { return func == other.func && chain == other.chain; }
};

struct MemoKeyHash {
  size_t operator()(const MemoKey& key) const {
    size_t h = std::hash<int>()(key.func);
    for (int id : key.chain) h = h * 1000003u ^ std::hash<int>()(id);
    return h;
  }
};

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

class DepthWalk {
 public:
  DepthWalk(const std::string& entry, const FrameSizes& frame_sizes, const CallGraph& call_graph,
            int64_t max_recursion_depth, int64_t unknown_callee_size, uint64_t work_cap)
      : frame_sizes_(frame_sizes),
        bound_(max_recursion_depth),
        unknown_size_(unknown_callee_size),
        work_cap_(work_cap),
        graph_(detail::reachable_id_graph(entry, call_graph)),
        component_(detail::tarjan_components(graph_, 0)),
        on_chain_(graph_.names.size(), 0),
        cyclic_(graph_.names.size(), 0) {
    std::unordered_map<int, int> sizes;
    for (int comp : component_) ++sizes[comp];
    for (size_t id = 0; id < graph_.names.size(); ++id) {
      const auto& out = graph_.callees[id];
      bool self_call = std::find(out.begin(), out.end(), static_cast<int>(id)) != out.end();
      cyclic_[id] = sizes[component_[id]] > 1 || self_call;
      frames_.push_back(frame_of(graph_.names[id]));
    }
  }

  HollenbyResult run(const std::string& entry) {
    Walk top = walk(0);
    HollenbyResult result;
    result.entry_function = entry;
    result.worst_case_depth = top.depth;
    for (int node = top.path; node != NO_PATH; node = arena_[node].second) {
      int id = arena_[node].first;
      result.worst_case_path.push_back(id == MARKER_ID ? std::string(RECURSION_MARKER) : graph_.names[id]);
    }
    result.average_depth = mean_depth(top.depth, top.leaves, top.leaf_total);
    result.per_function_frames = frame_sizes_;
    result.warnings = std::move(warnings_);
    result.has_recursion = has_recursion_;
    result.has_unknown_callees = has_unknown_callees_;
    return result;
  }

 private:
  struct Frame {
    int func;
    MemoKey key;
    size_t next = 0;
    int64_t max_depth;
    int max_path;
    PathCount leaves;
    PathCount leaf_total;
  };

  int64_t frame_of(const std::string& name) const {
    auto it = frame_sizes_.find(name);
    return it == frame_sizes_.end() ? unknown_size_ : it->second;
  }
  bool has_frame(int id) const { return frame_sizes_.find(graph_.names[id]) != frame_sizes_.end(); }

  int cons(int id, int next) {
    arena_.emplace_back(id, next);
    return static_cast<int>(arena_.size() - 1);
  }

  void warn(std::string text) {
    if (seen_warnings_.insert(text).second) warnings_.push_back(std::move(text));
  }

  MemoKey key_for(int func) const {
    MemoKey key{func, {}};
    if (!cyclic_[func]) return key;
    if (capped_) {
      key.chain.push_back(-1);
      return key;
    }
    for (int member : chain_) {
      if (component_[member] == component_[func]) key.chain.push_back(member);
    }
    std::sort(key.chain.begin(), key.chain.end());
    return key;
  }

  // The first step of walking `func`: a recursive call, a memo hit or a leaf gives its
  // result at once; otherwise a frame is pushed and nothing is returned yet.
  std::optional<Walk> begin(int func) {
    const int64_t frame = frames_[func];
    if (on_chain_[func]) {
      has_recursion_ = true;
      warn(recursion_warning(graph_.names[func], bound_));
      return Walk{saturating_mul(frame, bound_), cons(func, cons(MARKER_ID, NO_PATH)), {}, {}};
    }
    MemoKey key = key_for(func);
    if (auto hit = memo_.find(key); hit != memo_.end()) return hit->second;
    if (graph_.callees[func].empty()) {
      if (!has_frame(func)) {
        has_unknown_callees_ = true;
        warn(unknown_callee_warning(graph_.names[func], unknown_size_));
      }
      Walk leaf{frame, cons(func, NO_PATH), {}, {}};
      leaf.leaves.add(1);
      leaf.leaf_total.add(frame);
      memo_.emplace(std::move(key), leaf);
      return leaf;
    }
    if (cyclic_[func] && !capped_ && ++cyclic_steps_ > work_cap_) {
      capped_ = true;
      warn("depth walk stopped telling call chains apart in the cycle through " + graph_.names[func] +
           " after " + std::to_string(work_cap_) + " steps: depths through it are approximate");
      key = key_for(func);
      if (auto hit = memo_.find(key); hit != memo_.end()) return hit->second;
    }
    on_chain_[func] = 1;
    chain_.push_back(func);
    stack_.push_back(Frame{func, std::move(key), 0, frame, cons(func, NO_PATH), {}, {}});
    return std::nullopt;
  }

  void combine(Frame& parent, const Walk& callee) {
    const int64_t frame = frames_[parent.func];
    parent.leaves.add(callee.leaves);
    parent.leaf_total.add(callee.leaf_total);
    parent.leaf_total.add_scaled(callee.leaves, frame);
    int64_t depth = saturating_add(frame, callee.depth);
    if (depth > parent.max_depth) {
      parent.max_depth = depth;
      parent.max_path = cons(parent.func, callee.path);
    }
  }

  Walk walk(int entry) {
    if (auto done = begin(entry)) return *done;
    while (true) {
      Frame& top = stack_.back();
      const auto& out = graph_.callees[top.func];
      if (top.next < out.size()) {
        int callee = out[top.next++];
        if (auto done = begin(callee)) combine(stack_.back(), *done);
        continue;
      }
      const int64_t frame = frames_[top.func];
      if (top.max_depth == frame) {
        top.leaves.add(1);
        top.leaf_total.add(frame);
      }
      Walk finished{top.max_depth, top.max_path, top.leaves, top.leaf_total};
      memo_.emplace(std::move(top.key), finished);
      on_chain_[top.func] = 0;
      chain_.pop_back();
      stack_.pop_back();
      if (stack_.empty()) return finished;
      combine(stack_.back(), finished);
    }
  }

  const FrameSizes& frame_sizes_;
  int64_t bound_;
  int64_t unknown_size_;
  uint64_t work_cap_;
  IdGraph graph_;
  std::vector<int> component_;
  std::vector<char> on_chain_;
  std::vector<char> cyclic_;
  std::vector<int64_t> frames_;
  std::vector<int> chain_;
  std::vector<Frame> stack_;
  std::vector<std::pair<int, int>> arena_;
  std::unordered_map<MemoKey, Walk, MemoKeyHash> memo_;
  std::vector<std::string> warnings_;
  std::unordered_set<std::string> seen_warnings_;
  bool has_recursion_ = false;
  bool has_unknown_callees_ = false;
  bool capped_ = false;
  uint64_t cyclic_steps_ = 0;
};

}  // namespace

std::string recursion_warning(const std::string& name, int64_t max_recursion_depth) {
  return "recursive call: " + name + " (depth bounded to " + std::to_string(max_recursion_depth) + ")";
}

std::string unknown_callee_warning(const std::string& name, int64_t unknown_callee_size) {
  return "unknown callee: " + name + " (assumed " + std::to_string(unknown_callee_size) + " bytes)";
}

tsl::ordered_map<std::string, int> cycle_components(const std::string& entry, const CallGraph& call_graph) {
  IdGraph graph = detail::reachable_id_graph(entry, call_graph);
  std::vector<int> component = detail::tarjan_components(graph, 0);
  tsl::ordered_map<std::string, int> out;
  for (size_t id = 0; id < graph.names.size(); ++id) out.emplace(graph.names[id], component[id]);
  return out;
}

HollenbyResult compute_worst_case_depth(const std::string& entry_function, const FrameSizes& frame_sizes,
                                        const CallGraph& call_graph, int64_t max_recursion_depth,
                                        int64_t unknown_callee_size, uint64_t work_cap) {
  DepthWalk walk(entry_function, frame_sizes, call_graph, max_recursion_depth, unknown_callee_size, work_cap);
  return walk.run(entry_function);
}

}  // namespace hollenby
