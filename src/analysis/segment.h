// Segments: the call-to-call pieces of a function that the segments table describes.
//
// A `Segment` is the printable record of one path of basic blocks through a function:
// its first and last instruction addresses, its blocks' start addresses, the instruction
// texts and addresses, and loop flags that say whether the path steps backwards inside
// its function and, if so, what operands the loop's compare uses. `FunctionPaths`
// enumerates a function's paths lazily: a bounded depth-first walk over the local
// transition graph from every block not yet covered, each path ending at the first block
// that calls another function or at a block without successors.
#pragma once

#include <tsl/ordered_map.h>
#include <tsl/ordered_set.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/constants.h"
#include "support/log.h"
#include "analysis/data_model.h"

namespace corvalent {

struct Segment {
  Segment(const std::vector<BlockPtr>& blocks, Architecture architecture);
  Segment(const std::vector<const CustomElfBlock*>& blocks, Architecture architecture);

  bool is_valid() const { return !blocks.empty() && !instructions.empty(); }
  // Equal start and end addresses, blocks and instruction texts.
  bool operator==(const Segment& o) const {
    return start_address == o.start_address && end_address == o.end_address && blocks == o.blocks &&
           instructions == o.instructions;
  }
  std::size_t hash() const;
  std::vector<std::pair<std::string, std::vector<std::string>>> serialize() const;

  std::string start_address;
  std::string end_address;
  std::vector<std::string> blocks;
  std::vector<std::string> instructions;
  std::vector<uint64_t> addresses;
  std::vector<std::string> instructions_addrs;
  int loop_flags = LOOP_NONE;
};

// The r.addrs entries of one block, from the addresses of its valid instructions: each
// address on Cortex-M (whose instructions vary in length), else "<start>;<count - 1>"
// ("<start>" alone for one instruction).
void append_block_addrs(std::vector<std::string>& out, uint64_t block_start, std::span<const uint64_t> addresses,
                        Architecture architecture);

// The loop flags of a path of `n` blocks (see Segment::loop_flags), from each block's start
// address, the symbol it lies in (compared for equality only) and the operand flags of its
// last compare. Each backward step within one symbol replaces the flags: they describe the
// path's last one, with the compares of the blocks before it in that symbol, back to where
// the flags leave the plain inside-a-loop value.
template <class Start, class Within, class Compare>
int loop_flags_over(size_t n, Start start, Within within, Compare compare_flags) {
  int loop_flags = LOOP_NONE;
  for (size_t i = 1; i < n; ++i) {
    if (!(start(i - 1) > start(i) && within(i - 1) == within(i))) continue;
    loop_flags = LOOP_INSIDE;
    for (size_t j = i; j-- > 0;) {
      if (loop_flags != LOOP_INSIDE || within(j) != within(i)) break;
      loop_flags |= compare_flags(j);
    }
  }
  return loop_flags;
}

// The loop flags of a path (see Segment::loop_flags).
int loop_flags_of(const std::vector<const CustomElfBlock*>& path);
// The operand flags (LOOP_OP_*) of the block's last compare ("cmp" or "test"); 0 without one.
int last_compare_flags(const CustomElfBlock& block);

// Call sites of one function: calling block's start -> the called function's record, or
// null when the callee is not a function of the analysis result.
using CallGraphMap = OrderedMap<uint64_t, SymbolDataPtr>;

class FunctionPaths {
 public:
  // A path is extended while it holds at most this many blocks.
  static constexpr size_t CUTOFF = 16;
  // The most paths of one function: past it the walk stops (cut() says so). Paths grow
  // exponentially with a graph's branching: the dispatches of an interpreter that go to
  // any of its handlers (a computed goto, a switch in a loop) give more paths within the
  // cutoff than any disk holds.
  static constexpr size_t MAX_PATHS = 1200000;

  FunctionPaths(const CallGraphMap& call_graph_map, const BlockGraph& function_cfg, Architecture architecture,
                logging::Logger& logger, size_t max_paths = MAX_PATHS);

  using Path = std::vector<const CustomElfBlock*>;

  // The next (segment, callee) pair; none once the function's paths are done.
  std::optional<std::pair<Segment, SymbolDataPtr>> next();
  // The same walk without building the segment: the next path whose segment is valid
  // (at least one valid instruction) into `path` (reused by the caller), and its callee
  // (null for none; it points into this object); false once the paths are done.
  bool next_path(Path& path, const SymbolDataPtr*& callee);

  // The same walk by node number: the graph's nodes are numbered 0..node_count()-1 in
  // the graph's node order, and `path` views the path's numbers until the next call. Its
  // callee is its last node's (callee_of).
  bool next_indices(std::span<const uint32_t>& path);
  size_t node_count() const { return nodes_.size(); }
  // Whether the walk stopped at its most paths (MAX_PATHS unless given), with paths of the
  // function left out.
  bool cut() const { return cut_; }
  const CustomElfBlock& block(uint32_t node) const { return *nodes_[node].block; }
  // The callee of a path that ends at `node` (null for none; it points into this object).
  const SymbolDataPtr* callee_of(uint32_t node) const { return nodes_[node].callee ? &nodes_[node].callee : nullptr; }

 private:
  using IndexPath = std::vector<uint32_t>;
  static constexpr uint32_t NO_END = UINT32_MAX;
  struct NodeFacts {
    const CustomElfBlock* block = nullptr;
    std::vector<uint32_t> successors;  // in the graph's successor order
    SymbolDataPtr callee;              // the call site's callee, when not null
    bool leaf = false;
    bool has_valid = false;
    uint32_t steps_to_end = NO_END;  // edges to the nearest call or leaf
  };
  // A node still to visit and its depth on the walk. The walk is depth-first, so when an
  // entry of depth d is taken, the first d nodes of the current path are its ancestors.
  struct Pending {
    uint32_t node;
    uint32_t depth;
  };

  bool start_next_walk();
  bool next_indices_uncapped(std::span<const uint32_t>& path);
  bool produce(const IndexPath& path);

  const CallGraphMap& call_graph_map_;
  Architecture architecture_;
  logging::Logger& logger_;
  std::vector<NodeFacts> nodes_;
  size_t next_start_ = 0;
  bool prune_ = false;  // parts of a walk that cannot end are skipped (see next_indices)
  size_t max_paths_;
  size_t produced_ = 0;  // paths handed out
  bool cut_ = false;
  std::vector<char> visited_;
  std::vector<Pending> stack_;
  IndexPath path_;  // the path to the node taken last
  std::vector<char> on_path_;  // by node: on path_
  bool walk_active_ = false;
  bool walk_produced_ = false;
  std::optional<IndexPath> walk_loop_path_;
  IndexPath loop_out_;  // the loop path produced last, which `next_indices` views
};

// Every key reachable from `entry` through `mappings`, `entry` included.
tsl::ordered_set<std::string> get_all_callees(const std::string& entry,
                                              const std::map<std::string, std::set<std::string>>& mappings);

}  // namespace corvalent
