#include "stack/depth.h"

#include <algorithm>
#include <limits>
#include <memory>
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

enum WarningKind : char { OTHER_WARNING, RECURSION_WARNING, UNKNOWN_CALLEE_WARNING };

}  // namespace

// Names, paths and warnings are held here under ids of the cache, so that a result walked
// for one entry stands as it is in the walk of another.
struct DepthCache::Impl {
  std::unordered_map<std::string, int> name_ids;
  std::vector<std::string> names;
  std::vector<std::pair<int, int>> arena;  // (name id or MARKER_ID, next)
  std::unordered_map<std::string, int> warning_ids;
  std::vector<std::string> warning_texts;
  std::vector<char> warning_kinds;
  std::vector<WarnList> single_warnings;
  WarnList no_warnings = std::make_shared<const std::vector<int>>();
  // Results of functions walked with no member of their cycle component above them, by
  // name id: such a result depends on nothing outside the function's own reach.
  std::unordered_map<int, Walk> walks;

  int name_id(const std::string& name) {
    auto [it, inserted] = name_ids.try_emplace(name, static_cast<int>(names.size()));
    if (inserted) names.push_back(name);
    return it->second;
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
};

DepthCache::DepthCache() : impl_(std::make_unique<Impl>()) {}
DepthCache::~DepthCache() = default;

namespace {

class DepthWalk {
 public:
  DepthWalk(const std::string& entry, const FrameSizes& frame_sizes, const CallGraph& call_graph,
            int64_t max_recursion_depth, int64_t unknown_callee_size, uint64_t work_cap, DepthCache::Impl& cache)
      : frame_sizes_(frame_sizes),
        bound_(max_recursion_depth),
        unknown_size_(unknown_callee_size),
        work_cap_(work_cap),
        cache_(cache),
        graph_(detail::reachable_id_graph(entry, call_graph)),
        component_(detail::tarjan_components(graph_, 0)),
        on_chain_(graph_.size(), 0),
        cyclic_(graph_.size(), 0) {
    std::unordered_map<int, int> sizes;
    for (int comp : component_) ++sizes[comp];
    for (int id = 0; static_cast<size_t>(id) < graph_.size(); ++id) {
      const auto& out = graph_.callees(id);
      bool self_call = std::find(out.begin(), out.end(), id) != out.end();
      cyclic_[id] = sizes[component_[id]] > 1 || self_call;
      frames_.push_back(frame_of(graph_.name(id)));
      global_.push_back(cache_.name_id(graph_.name(id)));
      zobrist_.emplace_back(splitmix64(2 * uint64_t(global_.back())), splitmix64(2 * uint64_t(global_.back()) + 1));
    }
    chain_set_.resize(graph_.size());
    chain_members_.resize(graph_.size(), 0);
    // The chain holds each function once at most: room for the longest, taken once.
    stack_.reserve(graph_.size());
  }

  HollenbyResult run(const std::string& entry) {
    Walk top = walk(0);
    HollenbyResult result;
    result.entry_function = entry;
    result.worst_case_depth = top.depth;
    for (int node = top.path; node != NO_PATH; node = cache_.arena[node].second) {
      int id = cache_.arena[node].first;
      result.worst_case_path.push_back(id == MARKER_ID ? std::string(RECURSION_MARKER) : cache_.names[id]);
    }
    result.average_depth = mean_depth(top.depth, top.leaves, top.leaf_total);
    result.per_function_frames = frame_sizes_;
    for (int id : *top.warns) {
      result.warnings.push_back(cache_.warning_texts[id]);
      result.has_recursion |= cache_.warning_kinds[id] == RECURSION_WARNING;
      result.has_unknown_callees |= cache_.warning_kinds[id] == UNKNOWN_CALLEE_WARNING;
    }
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
    std::vector<int> warns;
    std::unique_ptr<std::unordered_set<int>> seen;  // made once `warns` grows long
  };

  int64_t frame_of(const std::string& name) const {
    auto it = frame_sizes_.find(name);
    return it == frame_sizes_.end() ? unknown_size_ : it->second;
  }
  bool has_frame(int id) const { return frame_sizes_.find(graph_.name(id)) != frame_sizes_.end(); }

  int cons(int id, int next) { return cache_.cons(id == MARKER_ID ? MARKER_ID : global_[id], next); }

  MemoKey key_for(int func) const {
    MemoKey key{func};
    if (!cyclic_[func]) return key;
    if (capped_) {
      key.capped = true;
      return key;
    }
    const auto& set = chain_set_[component_[func]];
    key.lo = set.first;
    key.hi = set.second;
    return key;
  }
  // Whether `key` is taken with no member of the function's component above it.
  bool fresh(const MemoKey& key) const {
    return !key.capped && (!cyclic_[key.func] || chain_members_[component_[key.func]] == 0);
  }

  // Puts `func` on the call chain or takes it off: the chain set of its component is the
  // XOR of its members' keys, so either way toggles the function's key.
  void set_on_chain(int func, bool on) {
    on_chain_[func] = on ? 1 : 0;
    auto& set = chain_set_[component_[func]];
    set.first ^= zobrist_[func].first;
    set.second ^= zobrist_[func].second;
    chain_members_[component_[func]] += on ? 1 : -1;
  }
  void enter(int func) { set_on_chain(func, true); }
  void leave(int func) { set_on_chain(func, false); }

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
    const int64_t frame = frames_[func];
    if (on_chain_[func]) {
      int warning = cache_.warning_id(recursion_warning(graph_.name(func), bound_), RECURSION_WARNING);
      return Walk{saturating_mul(frame, bound_), cons(func, cons(MARKER_ID, NO_PATH)), {}, {},
                  cache_.single_warnings[warning]};
    }
    MemoKey key = key_for(func);
    const bool shared = fresh(key);
    if (shared) {
      if (auto hit = cache_.walks.find(global_[func]); hit != cache_.walks.end()) return hit->second;
    }
    if (auto hit = memo_.find(key); hit != memo_.end()) return hit->second;
    if (graph_.callees(func).empty()) {
      Walk leaf{frame, cons(func, NO_PATH), {}, {}, cache_.no_warnings};
      if (!has_frame(func)) {
        int warning =
            cache_.warning_id(unknown_callee_warning(graph_.name(func), unknown_size_), UNKNOWN_CALLEE_WARNING);
        leaf.warns = cache_.single_warnings[warning];
      }
      leaf.leaves.add(1);
      leaf.leaf_total.add(frame);
      // A result every walk shares is looked up there first: it is kept once.
      if (shared) cache_.walks.emplace(global_[func], leaf);
      else memo_.emplace(std::move(key), leaf);
      return leaf;
    }
    std::optional<int> cap_warning;
    if (cyclic_[func] && !capped_ && ++cyclic_steps_ > work_cap_) {
      capped_ = true;
      cap_warning = cache_.warning_id("depth walk stopped telling call chains apart in the cycle through " +
                                          graph_.name(func) + " after " + std::to_string(work_cap_) +
                                          " steps: depths through it are approximate",
                                      OTHER_WARNING);
      key = key_for(func);
      if (auto hit = memo_.find(key); hit != memo_.end()) {
        Walk capped = hit->second;
        auto warns = std::make_shared<std::vector<int>>(1, *cap_warning);
        for (int id : *capped.warns) {
          if (id != *cap_warning) warns->push_back(id);
        }
        capped.warns = std::move(warns);
        return capped;
      }
    }
    enter(func);
    stack_.push_back(Frame{func, std::move(key), 0, frame, cons(func, NO_PATH), {}, {}, {}, {}});
    if (cap_warning) merge(stack_.back(), {*cap_warning});
    return std::nullopt;
  }

  void combine(Frame& parent, const Walk& callee) {
    const int64_t frame = frames_[parent.func];
    parent.leaves.add(callee.leaves);
    parent.leaf_total.add(callee.leaf_total);
    parent.leaf_total.add_scaled(callee.leaves, frame);
    merge(parent, *callee.warns);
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
      const auto& out = graph_.callees(top.func);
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
      Walk finished{top.max_depth, top.max_path, top.leaves, top.leaf_total,
                    top.warns.empty() ? cache_.no_warnings
                                      : std::make_shared<const std::vector<int>>(std::move(top.warns))};
      // The frame is still on the chain: its key was taken before it entered.
      const int func = top.func;
      leave(func);
      if (fresh(top.key)) cache_.walks.emplace(global_[func], finished);
      else memo_.emplace(top.key, finished);
      stack_.pop_back();
      if (stack_.empty()) return finished;
      combine(stack_.back(), finished);
    }
  }

  const FrameSizes& frame_sizes_;
  int64_t bound_;
  int64_t unknown_size_;
  uint64_t work_cap_;
  DepthCache::Impl& cache_;
  IdGraph graph_;
  std::vector<int> component_;
  std::vector<char> on_chain_;
  std::vector<char> cyclic_;
  std::vector<int64_t> frames_;
  std::vector<int> global_;  // graph id -> the cache's name id
  std::vector<std::pair<uint64_t, uint64_t>> zobrist_;
  std::vector<std::pair<uint64_t, uint64_t>> chain_set_;  // by component id
  std::vector<int> chain_members_;                         // by component id
  std::vector<Frame> stack_;
  std::unordered_map<MemoKey, Walk, MemoKeyHash> memo_;
  bool capped_ = false;
  uint64_t cyclic_steps_ = 0;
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
  DepthCache& shared = cache ? *cache : own;
  DepthWalk walk(entry_function, frame_sizes, call_graph, max_recursion_depth, unknown_callee_size, work_cap,
                 *shared.impl_);
  return walk.run(entry_function);
}

}  // namespace hollenby
