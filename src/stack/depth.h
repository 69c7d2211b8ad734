// Worst-case stack depth over a name-keyed call graph.
//
// A stack depth run works on three name-keyed structures, all kept in insertion order
// because that order decides walk order, tie-breaks and warning order:
//   - frame sizes: function name -> frame size in bytes;
//   - call graph: function name -> ordered distinct callee names (a name that is no key,
//     or has an empty list, has no callees; a name may appear only as a callee);
//   - indirect-call warnings: function name -> the texts of its sites that no walk can
//     bound: calls through pointers whose targets are not all known ("indirect call via
//     r3 at instruction 4") and dynamic stack allocations ("dynamic stack allocation at
//     0x802a").
// `compute_worst_case_depth` walks one entry depth-first: every recursive call is charged
// `max_recursion_depth` extra frames of the function it re-enters, and a callee with
// neither a frame nor callees is charged `unknown_callee_size`. Sub-results are memoised
// by (function, the members of its cycle component on the chain above it); outside cycles
// that set is empty, so each function is walked once. Such a result depends on nothing
// else, so the walks of several entries share one memo (`DepthCache`). Within a large
// component the number of such sets can explode, so each component carries a work cap,
// counted over all the walks that share the memo, past which its functions are keyed by
// name alone and every result through them says so in a warning.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tsl/ordered_map.h>

namespace hollenby {

namespace detail {
class IdGraph;
}

using FrameSizes = tsl::ordered_map<std::string, int64_t>;
using CallGraph = tsl::ordered_map<std::string, std::vector<std::string>>;
using IndirectWarnings = tsl::ordered_map<std::string, std::vector<std::string>>;
using NameMap = tsl::ordered_map<std::string, std::string>;

// A number that keeps whether it is whole: the report prints 36 for a whole mean of
// bytes and 36.0 or 12.2 for a real one.
using Number = std::variant<int64_t, double>;

inline constexpr std::string_view RECURSION_MARKER = "(recursion)";
// How every recursion warning (recursion_warning) begins.
inline constexpr std::string_view RECURSION_WARNING_PREFIX = "recursive call: ";
// How the warning of a component past its work cap begins: the depths through it are no
// longer exact.
inline constexpr std::string_view WORK_CAP_WARNING_PREFIX = "depth walk stopped telling call chains apart";
// How the texts of the two kinds of unbounded sites begin.
inline constexpr std::string_view INDIRECT_CALL_PREFIX = "indirect call via ";
// A call of (or a jump to) the non-secure side of a secure image: code the image does not hold.
inline constexpr std::string_view NON_SECURE_CALL_PREFIX = "call of non-secure code via ";
inline constexpr std::string_view DYNAMIC_ALLOCATION_PREFIX = "dynamic stack allocation at ";
// A jump the listing notes as going where the analysis cannot tell (a switch it could not
// read, a computed goto): the walk cannot follow it.
inline constexpr std::string_view UNRESOLVED_JUMP_PREFIX = "unresolved indirect jump at ";

// Memo misses allowed inside one cycle component, over all the walks sharing a memo,
// before its functions are keyed by name alone.
inline constexpr uint64_t DEFAULT_WORK_CAP = 200000;

struct HollenbyResult {
  std::string entry_function;
  int64_t worst_case_depth = 0;
  std::vector<std::string> worst_case_path;
  Number average_depth = int64_t{0};
  const FrameSizes* per_function_frames = nullptr;  // the frame map walked, not a copy
  std::optional<int64_t> budget;
  int64_t threshold_pct = 50;
  std::optional<double> usage_pct;
  std::optional<std::string> verdict;
  std::vector<std::string> warnings;
  bool has_recursion = false;
  bool has_indirect_calls = false;
  bool has_unknown_callees = false;
};

// Strongly connected components of the part of `call_graph` reachable from `entry`
// (entry and callee-only names included): name -> component id, the depth-first discovery
// index of the component's first-discovered member (0 for `entry`). Iterative.
tsl::ordered_map<std::string, int> cycle_components(const std::string& entry, const CallGraph& call_graph);

// What the walks of several entries over one frame map and call graph (and the same bound,
// unknown-callee size and work cap) share: the graph with its cycle components, built on
// the first walk, and the memo, so that each function is walked once per chain set for all
// of them and a large component's work cap holds for the run, not for each entry. Walks of
// a graph that has changed must not share one.
class DepthCache {
 public:
  DepthCache();
  ~DepthCache();
  DepthCache(const DepthCache&) = delete;
  DepthCache& operator=(const DepthCache&) = delete;
  // The call graph the walks go over, as ids (built from `call_graph` on the first call or
  // walk). An entry the call graph does not name is added when it is walked.
  const detail::IdGraph& graph(const CallGraph& call_graph);
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend HollenbyResult compute_worst_case_depth(const std::string&, const FrameSizes&, const CallGraph&, int64_t,
                                                 int64_t, uint64_t, DepthCache*);
};

HollenbyResult compute_worst_case_depth(const std::string& entry_function, const FrameSizes& frame_sizes,
                                        const CallGraph& call_graph, int64_t max_recursion_depth = 1,
                                        int64_t unknown_callee_size = 64,
                                        uint64_t work_cap = DEFAULT_WORK_CAP, DepthCache* cache = nullptr);

// The warning texts the walk and the whole-binary hazards share.
std::string recursion_warning(const std::string& name, int64_t max_recursion_depth);
std::string unknown_callee_warning(const std::string& name, int64_t unknown_callee_size);

}  // namespace hollenby
