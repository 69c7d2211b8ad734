/*
 * Turns a function's block graph into paths that end at a call or at a block without successors,
 * and renders such a path as printable text. The FunctionPaths constructor numbers the blocks and
 * computes each one's distance to the nearest end; the walk then runs on those numbers alone.
 * next, next_path and next_indices are layers over one resumable walk, so calls to them share its
 * position and its path limit. Only next builds a Segment, which copies what it needs out of the
 * blocks.
 */
#include "analysis/segment.h"

#include <fmt/format.h>

#include <set>

#include "analysis/analysis_result.h"
#include "disasm/elf_instruction.h"

namespace corvalent {
namespace {


// Operand kinds without a flag give 0, so they leave the OR in last_compare_flags unchanged.
int operand_loop_flag(OpKind kind) {
  switch (kind) {
    case OpKind::REG:
      return LOOP_OP_REG;
    case OpKind::IMM:
      return LOOP_OP_IMM;
    case OpKind::MEM:
      return LOOP_OP_MEM;
    case OpKind::FP:
      return LOOP_OP_FP;
    default:
      return 0;
  }
}

}  // namespace

namespace {
// The raw pointers own nothing; the caller's path keeps the blocks alive while the Segment is
// built.
std::vector<const CustomElfBlock*> raw_blocks(const std::vector<BlockPtr>& path) {
  std::vector<const CustomElfBlock*> raw;
  raw.reserve(path.size());
  for (const auto& b : path) raw.push_back(b.get());
  return raw;
}
}  // namespace

Segment::Segment(const std::vector<BlockPtr>& path, Architecture architecture)
    : Segment(raw_blocks(path), architecture) {}

// The explicit reference return type keeps the symbol lambda from copying a string at each
// comparison. For starts 0x10, 0x30, 0x20 in one symbol, the step to 0x20 goes backwards, and the
// block at 0x30 is asked for its compare before the one at 0x10.
int loop_flags_of(const std::vector<const CustomElfBlock*>& path) {
  return loop_flags_over(
      path.size(), [&](size_t i) { return path[i]->start_addr; },
      [&](size_t i) -> const std::string& { return path[i]->within_symbol; },
      [&](size_t i) { return last_compare_flags(*path[i]); });
}

int last_compare_flags(const CustomElfBlock& block) {
  const auto& insns = block.instructions;
  // Scans from the back, so an earlier compare in the block has no effect. A compare of a register
  // with an immediate gives LOOP_OP_REG | LOOP_OP_IMM.
  for (size_t k = insns.size(); k-- > 0;) {
    if (insns[k]->mnemonic != "cmp" && insns[k]->mnemonic != "test") continue;
    int flags = 0;
    for (const auto& op : insns[k]->operands) flags |= operand_loop_flag(op.kind);
    return flags;
  }
  return 0;
}

void append_block_addrs(std::vector<std::string>& out, uint64_t block_start, std::span<const uint64_t> addresses,
                        Architecture architecture) {
  if (architecture == Architecture::ARM_CORTEXM) {
    for (uint64_t a : addresses) out.push_back(hex_addr(a));
    return;
  }
  // Three valid instructions give k = 2, hence the block's start followed by ";2".
  const int64_t k = static_cast<int64_t>(addresses.size()) - 1;
  out.push_back(k == 0 ? hex_addr(block_start) : hex_addr(block_start) + ";" + std::to_string(k));
}

Segment::Segment(const std::vector<const CustomElfBlock*>& path, Architecture architecture) {
  loop_flags = loop_flags_of(path);
  for (size_t i = 0; i < path.size(); ++i) {
    const CustomElfBlock& b = *path[i];
    if (start_address.empty()) start_address = hex_addr(b.start_addr);
    // Overwritten for each block, so the last one decides. A block ending at 0x1010 with a 4-byte
    // last instruction gives 0x100c; an empty block falls back to its own start.
    end_address = b.instructions.empty() ? hex_addr(b.start_addr) : hex_addr(b.end_addr - b.instructions.back()->size);
    blocks.push_back(hex_addr(b.start_addr));
    // Marks where this block's addresses begin in the shared vector. The span over them is taken
    // only after the pushes, which may reallocate the storage.
    const size_t first = addresses.size();
    for (const auto& insn : b.instructions) {
      if (ElfInstruction::is_invalid(*insn)) continue;
      addresses.push_back(insn->address);
      std::string& text = instructions.emplace_back(insn->mnemonic.view());
      text += ' ';
      text += insn->op_str.view();
    }
    append_block_addrs(instructions_addrs, b.start_addr,
                       std::span<const uint64_t>(addresses).subspan(first), architecture);
  }
}

// Uses only fields that operator== compares, so equal segments hash alike. Segments that differ
// only in their blocks collide and are told apart by operator==.
std::size_t Segment::hash() const {
  std::string text = start_address + " " + end_address + " ";
  for (const auto& i : instructions) text += i;
  return std::hash<std::string>{}(text);
}

// Single values are wrapped in one-element lists so that all fields share one type.
std::vector<std::pair<std::string, std::vector<std::string>>> Segment::serialize() const {
  return {{"start_address", {start_address}},
          {"end_address", {end_address}},
          {"instructions", instructions},
          {"blocks", blocks}};
}

FunctionPaths::FunctionPaths(const CallGraphMap& call_graph_map, const BlockGraph& function_cfg,
                             Architecture architecture, logging::Logger& logger, size_t max_paths)
    : call_graph_map_(call_graph_map), architecture_(architecture), logger_(logger), max_paths_(max_paths) {
  // Maps each block to its position in the graph's node order, the number used everywhere after
  // construction.
  std::unordered_map<const CustomElfBlock*, uint32_t> index;
  index.reserve(function_cfg.nodes().size());
  std::vector<const BlockPtr*> graph_nodes;  // by node number
  for (const auto& n : function_cfg.nodes()) {
    index.emplace(n.get(), static_cast<uint32_t>(nodes_.size()));
    graph_nodes.push_back(&n);
    NodeFacts& f = nodes_.emplace_back();
    f.block = n.get();
    f.leaf = function_cfg.out_degree(n) == 0;
    for (const auto& insn : n->instructions) {
      if (!ElfInstruction::is_invalid(*insn)) {
        f.has_valid = true;
        break;
      }
    }
    // A call site with a null record leaves the callee null, so paths run on through that block
    // instead of ending there.
    if (auto it = call_graph_map_.find(n->start_addr); it != call_graph_map_.end()) f.callee = it->second;
  }
  // Needs a second pass: a successor may come later in node order and has no number until the
  // first pass is done.
  for (const auto& n : function_cfg.nodes()) {
    NodeFacts& f = nodes_[index.at(n.get())];
    for (const auto& succ : function_cfg.successors(n)) f.successors.push_back(index.at(succ.get()));
  }
  // Steps from each node to the nearest end (a call or a leaf), breadth-first from the ends
  // against the edges.
  std::vector<uint32_t> queue;
  for (uint32_t n = 0; n < nodes_.size(); ++n) {
    if (!nodes_[n].callee && !nodes_[n].leaf) continue;
    nodes_[n].steps_to_end = 0;
    queue.push_back(n);
  }
  // The queue grows during the loop. Nodes come out in order of distance, so the first value a
  // node receives is its smallest; nodes that reach no end keep NO_END.
  for (size_t q = 0; q < queue.size(); ++q) {
    const uint32_t n = queue[q];
    for (const auto& pred : function_cfg.predecessors(*graph_nodes[n])) {
      const uint32_t p = index.at(pred.get());
      if (nodes_[p].steps_to_end != NO_END) continue;
      nodes_[p].steps_to_end = nodes_[n].steps_to_end + 1;
      queue.push_back(p);
    }
  }
  // At debug level nothing is pruned, so that each path cut at the limit is still walked and
  // logged.
  prune_ = !logger_.is_enabled_for(logging::DEBUG);
  visited_.assign(nodes_.size(), 0);
  on_path_.assign(nodes_.size(), 0);
}

// Starts at the next block that no finished path has covered. The old path_ may stay in place,
// since the first entry has depth 0 and unwinds it completely.
bool FunctionPaths::start_next_walk() {
  while (next_start_ < nodes_.size()) {
    const uint32_t start = static_cast<uint32_t>(next_start_++);
    if (visited_[start]) continue;
    stack_.clear();
    stack_.push_back({start, 0});
    walk_active_ = true;
    walk_produced_ = false;
    walk_loop_path_.reset();
    return true;
  }
  return false;
}

// Marks the blocks as covered even when the path has no valid instruction and is not handed out;
// such a path also rules out the loop fallback for this walk.
bool FunctionPaths::produce(const IndexPath& path) {
  bool valid = false;
  for (uint32_t b : path) {
    visited_[b] = 1;
    valid = valid || nodes_[b].has_valid;
  }
  walk_produced_ = true;
  return valid;
}

std::optional<std::pair<Segment, SymbolDataPtr>> FunctionPaths::next() {
  Path path;
  const SymbolDataPtr* callee = nullptr;
  if (!next_path(path, callee)) return std::nullopt;
  return std::make_pair(Segment(path, architecture_), callee ? *callee : SymbolDataPtr());
}

bool FunctionPaths::next_path(Path& out, const SymbolDataPtr*& callee) {
  std::span<const uint32_t> path;
  if (!next_indices(path)) return false;
  callee = callee_of(path.back());
  out.clear();
  for (uint32_t b : path) out.push_back(nodes_[b].block);
  return true;
}

// With a limit of 3, the fourth call probes for one more path, sets cut_ and raises produced_ to
// 4, so later calls return false without walking. cut_ is therefore settled only once a call has
// returned false.
bool FunctionPaths::next_indices(std::span<const uint32_t>& out) {
  if (produced_ >= max_paths_) {
    // Stopped: whether a path is left out is known by looking for one more, once.
    if (produced_ == max_paths_) {
      std::span<const uint32_t> one_more;
      cut_ = next_indices_uncapped(one_more);
      ++produced_;
    }
    return false;
  }
  const bool more = next_indices_uncapped(out);
  if (more) ++produced_;
  return more;
}

bool FunctionPaths::next_indices_uncapped(std::span<const uint32_t>& out) {
  while (true) {
    if (!walk_active_ && !start_next_walk()) return false;
    if (stack_.empty()) {
      walk_active_ = false;
      // A loop with no call and no exit: none of its paths ends, yet its blocks are code
      // of the function. Keep the first loop path of the walk as the loop's segment.
      if (!walk_produced_ && walk_loop_path_) {
        LOG_DEBUG(logger_, "loop without call or exit from block {} kept as one segment of {} block(s)",
                  hex_addr(nodes_[walk_loop_path_->front()].block->start_addr), walk_loop_path_->size());
        // Moved to a member because the caller's view must outlive the reset of walk_loop_path_.
        loop_out_ = std::move(*walk_loop_path_);
        walk_loop_path_.reset();
        if (produce(loop_out_)) {
          out = loop_out_;
          return true;
        }
      }
      continue;
    }
    const Pending next = stack_.back();
    stack_.pop_back();
    // Backtracks to the entry's parent: with path A, B, C and an entry D of depth 1, C and B are
    // removed and D follows A.
    while (path_.size() > next.depth) {
      on_path_[path_.back()] = 0;
      path_.pop_back();
    }
    path_.push_back(next.node);
    on_path_[next.node] = 1;
    const NodeFacts& node = nodes_[next.node];
    // Tested before the cutoff, so a seventeenth block that is a call or a leaf still completes
    // its path.
    if (node.callee || node.leaf) {
      if (produce(path_)) {
        out = path_;
        return true;
      }
      continue;
    }
    if (path_.size() > CUTOFF) {
      LOG_DEBUG(logger_, "path from block {} cut after {} blocks at block {}",
                hex_addr(nodes_[path_.front()].block->start_addr), path_.size(), hex_addr(node.block->start_addr));
      continue;
    }
    bool extended = false;
    // A successor that no end is near enough to: every path through it is cut before it
    // ends. Once the walk has a path or a loop path, such a part only says so at debug level.
    const bool prune = prune_ && (walk_produced_ || walk_loop_path_);
    // Cannot wrap, as longer paths were dropped above. With 10 blocks on the path, 6 steps remain
    // after the successor, which allows an end at block 17.
    const uint32_t within = static_cast<uint32_t>(CUTOFF - path_.size());
    for (uint32_t succ : node.successors) {
      // A block appears at most once on a path, which keeps the walk finite in loops.
      if (on_path_[succ]) continue;
      // Set before pruning, so a pruned successor is not mistaken for a loop that closes on
      // itself.
      extended = true;
      if (prune && nodes_[succ].steps_to_end > within) continue;
      stack_.push_back({succ, static_cast<uint32_t>(path_.size())});
    }
    // All successors are already on the path here; only the first such path of the walk is kept.
    if (!extended && !walk_loop_path_) walk_loop_path_ = path_;
  }
}

// The result keeps the order of first visit: a calling b and c, with b calling d, gives a, b, d,
// c. The failed insert of a known key ends recursion cycles, and an entry without a mapping is
// returned alone.
tsl::ordered_set<std::string> get_all_callees(const std::string& entry,
                                              const std::map<std::string, std::set<std::string>>& mappings) {
  tsl::ordered_set<std::string> callees;
  std::vector<std::string> stack{entry};
  while (!stack.empty()) {
    std::string key = std::move(stack.back());
    stack.pop_back();
    if (!callees.insert(key).second) continue;
    auto it = mappings.find(key);
    if (it == mappings.end()) continue;
    // Reverse so that the first callee is visited first, as a recursive walk would.
    for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) stack.push_back(*c);
  }
  return callees;
}

}  // namespace corvalent
