#include "analysis/repair_passes.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <unordered_set>
#include <vector>

#include <tsl/ordered_map.h>

#include "cfg/kessit.h"
#include "disasm/block_checks.h"
#include "disasm/elf_instruction.h"

namespace corvalent {

using cfg::BlockNode;
using cfg::Function;

namespace {

// Block addresses to drop, per function address, in the order the functions were met.
using DropPlan = tsl::ordered_map<uint64_t, std::set<uint64_t>>;

// Drops the planned blocks, one edit per function. A function whose edit fails keeps its
// blocks (logged with `failure`); the count is of the blocks that really left.
size_t drop_planned(cfg::Cfg& cfg, const DropPlan& plan, std::string_view failure, logging::Logger& logger) {
  size_t removed = 0;
  for (const auto& [faddr, addrs] : plan) {
    Function* f = cfg.functions.get(faddr);
    if (!f) continue;
    const size_t before = f->local_blocks().size();
    try {
      kessit::drop_local_blocks(*f, addrs);
    } catch (const std::exception& e) {
      LOG_WARNING(logger, "{} {}: {}", failure, hex_addr(faddr), e.what());
      continue;
    }
    removed += before - f->local_blocks().size();
  }
  return removed;
}

// The addresses of the block's instructions as the lifter decoded them, or none when its
// bytes do not decode to exactly its size. The lifter knows what it decoded by size: only
// what it never decoded is decoded here.
std::optional<std::vector<uint64_t>> decoded_block(cfg::Lifter& lifter, const BlockNode& b) {
  std::vector<uint64_t> out;
  uint64_t a = b.addr;
  while (a < b.addr + b.size) {
    unsigned n = lifter.size_at(a);
    if (n == 0) {
      const Insn* insn = lifter.insn_at(a);
      if (!insn) return std::nullopt;
      n = insn->size;
    }
    out.push_back(a);
    a += n;
  }
  if (a != b.addr + b.size) return std::nullopt;
  return out;
}

}  // namespace

size_t remove_unloadable_blocks(cfg::Cfg& cfg, const cfg::Image& image, logging::Logger& logger) {
  DropPlan plan;
  for (const Function* f : std::as_const(cfg.functions).values()) {
    for (const BlockNode& b : f->blocks()) {
      bool unloadable = b.size == 0;  // holds no byte: nothing to read as code
      if (!unloadable) {
        try {
          image.load(b.addr, b.size);
        } catch (const cfg::UnmappedMemory&) {
          unloadable = true;
        }
      }
      if (unloadable) plan[f->addr()].insert(b.addr);
    }
  }
  const size_t removed = drop_planned(cfg, plan, "Failed to remove unloadable blocks of", logger);
  if (removed > 0) LOG_INFO(logger, "Removed {} unloadable blocks from CFG", removed);
  return removed;
}

size_t fix_excluded_block_instruction(cfg::Cfg& cfg, cfg::Lifter& lifter, logging::Logger& logger) {
  const cfg::Image& image = lifter.image();
  const Architecture arch = image.arch();

  std::set<uint64_t> addresses;
  for (Function* f : cfg.functions.values()) {
    lifter.trim(cfg::Lifter::Keep::OLDEST);  // no record is held from one function to the next
    const std::vector<BlockNode> func_blocks = f->blocks();
    const std::set<uint64_t> block_addrs = f->block_addrs_set();
    for (const BlockNode& b : func_blocks) {
      const auto insns = decoded_block(lifter, b);
      if (!insns) continue;
      // The last instruction that is no nop decides, as for any block.
      const Insn* last = nullptr;
      for (auto a = insns->rbegin(); a != insns->rend() && !last; ++a) {
        const Insn* i = lifter.insn_at(*a);
        if (!ElfInstruction::is_nop(*i, arch)) last = i;
      }
      if (last && block_has_valid_terminator(std::span(last, 1), arch)) continue;
      const uint64_t next_addr = b.addr + b.size;
      if (!image.exec_section_at(next_addr) || block_addrs.count(next_addr)) continue;
      // The decoded instruction there, whatever its length: a 2-byte `bkpt` in the last two
      // bytes of a section counts too.
      const Insn* insn = lifter.insn_at(next_addr);
      if (!insn) continue;
      const auto mnemonic = insn->mnemonic.view();
      if (mnemonic != "hlt" && mnemonic != "brk" && mnemonic != "bkpt") continue;
      const BlockNode grown{b.addr, b.size + insn->size};
      if (!decoded_block(lifter, grown)) continue;
      kessit::replace_local_block(*f, grown);
      addresses.insert(b.addr);
      LOG_DEBUG(logger, "patched block {} to include {} at {}", hex_addr(b.addr), mnemonic, hex_addr(insn->address));
    }
  }
  LOG_INFO(logger, "patched blocks with excluded block instruction: {}", addresses.size());
  return addresses.size();
}

namespace {

struct SymbolRange {
  uint64_t start, end, func;
  bool operator<(const SymbolRange& o) const { return std::tie(start, end, func) < std::tie(o.start, o.end, o.func); }
};

// The sorted symbol ranges with the gap filling and the owner lookup of the rewiring.
class RangeIndex {
 public:
  explicit RangeIndex(std::vector<SymbolRange> ranges) : ranges_(std::move(ranges)) {
    std::sort(ranges_.begin(), ranges_.end());
    // A stretch between symbols belongs to the symbol before it: the one that reaches
    // furthest so far, not a symbol nested inside it.
    size_t reach = 0;
    for (size_t i = 0; i + 1 < ranges_.size(); ++i) {
      if (ranges_[i].end >= ranges_[reach].end) reach = i;
      if (ranges_[i + 1].start > ranges_[reach].end) ranges_[reach].end = ranges_[i + 1].start;
    }
    uint64_t max_end = 0;
    for (const auto& r : ranges_) {
      starts_.push_back(r.start);
      max_end = std::max(max_end, r.end);
      max_end_.push_back(max_end);
    }
  }

  // The function of the innermost range holding `addr`: among the ranges that start at or
  // before it, the last (in sorted order) that still reaches past it.
  std::optional<uint64_t> owner(uint64_t addr) const {
    size_t i = std::upper_bound(starts_.begin(), starts_.end(), addr) - starts_.begin();
    while (i-- > 0 && max_end_[i] > addr) {
      if (addr < ranges_[i].end) return ranges_[i].func;
    }
    return std::nullopt;
  }

 private:
  std::vector<SymbolRange> ranges_;
  std::vector<uint64_t> starts_;
  std::vector<uint64_t> max_end_;
};

// Gives `to` the transition edges of block `addr` that `from` holds, and turns the edges
// of `to` into the block into edges inside `to` (recovery saw them leave the function).
void carry_edges(const Function& from, Function& to, uint64_t addr) {
  auto& tg = to.edit_transition_graph();
  for (cfg::Edge e : from.transition_graph().out_edges(addr)) {
    if (e.type != cfg::EdgeType::CALL && e.type != cfg::EdgeType::RETURN) e.outside = !to.is_local(e.dst);
    tg.add_edge(e);
  }
  for (uint64_t src : tg.predecessors(addr)) {
    if (!to.is_local(src)) continue;
    std::vector<cfg::Edge> edges;
    for (const cfg::Edge& e : tg.out_edges(src)) {
      if (e.dst == addr) edges.push_back(e);
    }
    if (std::none_of(edges.begin(), edges.end(), [](const cfg::Edge& e) { return e.outside; })) continue;
    tg.remove_edge(src, addr);  // every edge src -> addr; they come back in their order
    for (cfg::Edge e : edges) {
      if (e.type != cfg::EdgeType::CALL) e.outside = false;
      tg.add_edge(e);
    }
  }
}

struct Orphan {
  BlockNode block;
  uint64_t parent;
  bool operator<(const Orphan& o) const {
    return std::tie(block.addr, block.size, parent) < std::tie(o.block.addr, o.block.size, o.parent);
  }
};

}  // namespace

RewireCounts rewire_cfg(cfg::Cfg& cfg, const RelevantFunctions* relevant_functions, Architecture architecture,
                        logging::Logger& logger) {
  auto& functions = cfg.functions;
  std::set<Orphan> orphans;
  std::vector<SymbolRange> ranges;

  // Code that a label of no function type names, outside every sized function symbol
  // (libgcc's hand-written routines), is a function of its own: the stretch before it is
  // no part of it.
  std::vector<std::pair<uint64_t, uint64_t>> sized;  // relevant function symbols' ranges
  if (relevant_functions) {
    for (const Function* f : std::as_const(functions).values())
      if (relevant_functions->count(f->addr()) && f->symbol() && f->symbol()->size > 0)
        sized.emplace_back(f->symbol()->addr, f->symbol()->addr + f->symbol()->size);
    std::sort(sized.begin(), sized.end());
    for (size_t i = 1; i < sized.size(); ++i) sized[i].second = std::max(sized[i].second, sized[i - 1].second);
  }
  auto labelled_code = [&](const Function& f) {
    if (!f.symbol() || f.symbol()->type != elf::STT_NOTYPE || f.symbol()->name.empty() ||
        f.symbol()->name[0] == '$' || f.symbol()->is_import || f.local_blocks().empty())
      return false;
    auto it = std::upper_bound(sized.begin(), sized.end(), std::pair{f.addr(), ~uint64_t{0}});
    return it == sized.begin() || std::prev(it)->second <= f.addr();
  };

  // 1. Symbol ranges, and the blocks that lie outside the symbol of their function.
  for (const Function* f : std::as_const(functions).values()) {
    if (f->is_plt()) continue;
    const std::vector<BlockNode> blocks = f->blocks();
    auto orphan_all = [&] {
      for (const BlockNode& b : blocks) orphans.insert({b, f->addr()});
    };
    if (relevant_functions && !relevant_functions->count(f->addr()) && !labelled_code(*f)) {
      orphan_all();
      continue;
    }
    if (!f->symbol()) {
      orphan_all();
      continue;
    }
    const uint64_t sym_start = f->symbol()->addr;
    uint64_t sym_size = f->symbol()->size;
    if (sym_size == 0) sym_size = f->size();
    if (sym_size == 0) {
      uint64_t max_end = 0;
      for (const BlockNode& b : blocks) max_end = std::max(max_end, b.addr + b.size);
      sym_size = max_end > sym_start ? max_end - sym_start : 0;
    }
    if (sym_size == 0) continue;
    // An import's blocks are its stub's; they stay, but other orphans may move into it.
    if (!f->symbol()->is_import) {
      for (const BlockNode& b : blocks) {
        if (b.addr < sym_start || b.addr >= sym_start + sym_size) orphans.insert({b, f->addr()});
      }
    }
    ranges.push_back({sym_start, sym_start + sym_size, f->addr()});
  }

  // 2.-3. Owners.
  const RangeIndex index(std::move(ranges));
  // Padding right after a call that never returns: nothing runs there, so the function
  // that makes the call takes none of it.
  auto after_noreturn_call = [&](const Orphan& o, uint64_t owner) {
    const Function* padding = functions.get(o.parent);
    const Function* f = functions.get(owner);
    if (!padding || !padding->is_alignment() || !f) return false;
    return std::any_of(f->call_sites().begin(), f->call_sites().end(), [&](const auto& site) {
      auto block = f->local_blocks().find(site.first);
      return !site.second.return_addr && block != f->local_blocks().end() &&
             block->first + block->second == o.block.addr;
    });
  };
  // 4. Orphans that no range holds leave their functions.
  std::map<Orphan, uint64_t> adopted;  // orphan → new function
  DropPlan dropped;
  for (const Orphan& o : orphans) {
    auto owner = index.owner(o.block.addr);
    if (owner && !after_noreturn_call(o, *owner)) adopted.emplace(o, *owner);
    else if (functions.contains(o.parent)) dropped[o.parent].insert(o.block.addr);
  }
  RewireCounts counts;
  counts.orphans = orphans.size();
  counts.dropped = drop_planned(cfg, dropped, "Failed to remove orphaned blocks of", logger);

  // 5. Moves whose functions both exist.
  dropped.clear();
  std::set<uint64_t> reparented, modified;
  std::vector<std::pair<const Orphan*, uint64_t>> moves;
  for (const auto& [o, new_addr] : adopted) {
    if (!functions.contains(o.parent)) {
      LOG_WARNING(logger, "Rewire: Old function {} for block {} not in CFG. Skipping move.", hex_addr(o.parent),
                  hex_addr(o.block.addr));
      continue;
    }
    if (!functions.contains(new_addr)) {
      LOG_WARNING(logger, "Rewire: New function {} for block {} not in CFG. Skipping move.", hex_addr(new_addr),
                  hex_addr(o.block.addr));
      continue;
    }
    moves.emplace_back(&o, new_addr);
    if (functions.get(o.parent)->is_local(o.block.addr)) {
      dropped[o.parent].insert(o.block.addr);
      modified.insert(o.parent);
    }
  }
  // 6. Leaving the old functions (a block outside its own symbol but inside its own
  // stretched range leaves and joins again).
  drop_planned(cfg, dropped, "Failed to remove rewired blocks of", logger);

  // 7. Joining the new functions.
  for (const auto& [o, new_addr] : moves) {
    Function* nf = functions.get(new_addr);
    if (nf->is_local(o->block.addr)) continue;
    nf->register_local(o->block);
    reparented.insert(o->block.addr);
    modified.insert(new_addr);
    if (cfg::CfgNode* node = cfg.model.get_any_node(o->block.addr)) node->function_address = new_addr;
  }

  // The edges of a moved block go with it (a resolved table's cases are edges of the
  // old function only), and a branch of the new function into it stays inside now.
  for (const auto& [o, new_addr] : moves) {
    Function* of = functions.get(o->parent);
    Function* nf = functions.get(new_addr);
    if (of != nf) carry_edges(*of, *nf, o->block.addr);
  }

  // 8. A call site goes with its block: left behind, it would give the old function a
  // call it no longer makes.
  for (const auto& [o, new_addr] : moves) {
    Function* of = functions.get(o->parent);
    Function* nf = functions.get(new_addr);
    auto site = of->call_sites().find(o->block.addr);
    if (site == of->call_sites().end()) continue;
    const cfg::CallSite call = site->second;
    if (of != nf) of->remove_call_site(o->block.addr);
    nf->add_call_site(o->block.addr, call.target, call.return_addr);
  }

  // 9. Normalisation of every function that changed.
  for (uint64_t faddr : modified) {
    Function* f = functions.get(faddr);
    if (!f) continue;
    try {
      f->normalize();
    } catch (const std::exception& e) {
      LOG_WARNING(logger, "Failed to normalize function at {}: {}", hex_addr(faddr), e.what());
    }
  }

  // 10. The overlap check is a diagnostic of debugging runs only.
  if (logger.effective_level() == logging::DEBUG) {
    std::vector<std::pair<uint64_t, uint64_t>> intervals;
    for (const Function* f : std::as_const(functions).values()) {
      for (const BlockNode& b : f->blocks()) intervals.emplace_back(b.addr, b.addr + b.size);
    }
    if (!intervals.empty()) check_block_overlaps(intervals, architecture, logger);
  }

  counts.reparented = reparented.size();
  counts.modified_functions = modified.size();
  LOG_INFO(logger, "CFG rewiring: reparented blocks: {} into {} functions", counts.reparented,
           counts.modified_functions);
  LOG_INFO(logger, "CFG rewiring: removed orphaned blocks: {}", counts.orphans);
  return counts;
}

namespace {

// A veneer is one block that ends in an unconditional branch without link.
bool is_veneer(const std::vector<BlockNode>& blocks, cfg::Lifter& lifter, Architecture arch) {
  if (blocks.size() != 1) return false;
  const auto insns = decoded_block(lifter, blocks.front());
  if (!insns || insns->empty()) return false;
  const Insn& last = *lifter.insn_at(insns->back());
  if (ElfInstruction::is_return(last, arch) || ElfInstruction::is_conditional_jump(last, arch)) return false;
  // A call returns to its caller: whatever it reaches, the block is no stub of that code.
  if (last.in_group(CS_GRP_CALL)) return false;
  return ElfInstruction::is_unconditional_jump(last, arch);
}

// The immediate target of the branch that ends the block, as the address it stands for.
std::optional<uint64_t> branch_target(const BlockNode& b, cfg::Lifter& lifter) {
  const auto insns = decoded_block(lifter, b);
  if (!insns || insns->empty()) return std::nullopt;
  const Insn& last = *lifter.insn_at(insns->back());
  for (size_t i = 0; i < last.operands.size(); ++i) {
    if (last.operands[i].kind == OpKind::IMM) return last.uimm(i);
  }
  return std::nullopt;
}

struct Caller {
  uint64_t block_addr;
  uint64_t func_addr;
};

struct VeneerMerge {
  uint64_t helper_addr;
  uint64_t calling_addr;
  BlockNode helper_block;
};

}  // namespace

VeneerCounts merge_veneer_functions(cfg::Cfg& cfg, cfg::Lifter& lifter, logging::Logger& logger) {
  const Architecture arch = lifter.image().arch();
  auto& functions = cfg.functions;

  // A function that an unwind table describes was compiled as one: no linker veneer.
  std::set<uint64_t> unwind_starts;
  for (const cfg::Region& r : lifter.image().unwind_ranges()) unwind_starts.insert(r.start);
  // The functions of one block that ends in a branch, by address, from the CFG as it is
  // before any merge.
  std::vector<std::pair<uint64_t, BlockNode>> veneers;
  for (const auto& [func_addr, f] : std::as_const(functions).items()) {
    lifter.trim();  // no record is held from one function to the next
    if (f->is_plt() || f->is_alignment() || unwind_starts.count(func_addr)) continue;
    if (f->local_blocks().size() != 1) continue;
    const std::vector<BlockNode> blocks = f->blocks();
    if (is_veneer(blocks, lifter, arch)) veneers.emplace_back(func_addr, blocks.front());
  }
  if (veneers.empty()) return {};

  // Their predecessors, from the same CFG. Every successor of the model counts, whatever
  // the kind of edge: (successor, caller) pairs for the veneers' addresses only, sorted by
  // successor, then by the caller's function and block address.
  std::unordered_set<uint64_t> wanted;
  for (const auto& [func_addr, block] : veneers) wanted.insert({func_addr, block.addr});
  std::vector<std::pair<uint64_t, Caller>> callers_map;
  for (const auto& [func_addr, f] : std::as_const(functions).items()) {
    for (const auto& [block_addr, size] : f->local_blocks()) {
      const cfg::CfgNode* node = cfg.model.get_any_node(block_addr);
      if (!node) continue;
      for (uint64_t succ : node->successors())
        if (wanted.count(succ)) callers_map.push_back({succ, {block_addr, func_addr}});
    }
  }
  std::sort(callers_map.begin(), callers_map.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second.func_addr, a.second.block_addr) <
           std::tie(b.first, b.second.func_addr, b.second.block_addr);
  });
  auto callers_of = [&](uint64_t addr) {
    auto lo = std::lower_bound(callers_map.begin(), callers_map.end(), addr,
                               [](const auto& e, uint64_t a) { return e.first < a; });
    auto hi = lo;
    while (hi != callers_map.end() && hi->first == addr) ++hi;
    std::vector<Caller> callers;
    for (auto it = lo; it != hi; ++it) callers.push_back(it->second);
    return callers;
  };

  std::vector<VeneerMerge> to_merge;
  for (const auto& [func_addr, helper_block] : veneers) {
    // The calling function is the one other function that reaches the veneer: a block
    // that loops to its own start makes no function its own caller.
    std::set<uint64_t> calling;
    for (uint64_t addr : {func_addr, helper_block.addr}) {
      for (const Caller& c : callers_of(addr)) {
        if (c.func_addr != func_addr) calling.insert(c.func_addr);
      }
    }
    if (calling.size() != 1) continue;
    const uint64_t calling_addr = *calling.begin();
    const Function* calling_func = functions.get(calling_addr);
    if (!calling_func) continue;
    lifter.trim();
    const auto target = branch_target(helper_block, lifter);
    if (!target) continue;
    uint64_t calling_end = 0;
    for (const BlockNode& b : calling_func->blocks()) calling_end = std::max(calling_end, b.addr + b.size);
    if (*target < calling_func->addr() || *target >= calling_end) continue;
    to_merge.push_back({func_addr, calling_addr, helper_block});
  }

  VeneerCounts counts;
  counts.candidates = to_merge.size();
  if (to_merge.empty()) return counts;
  LOG_DEBUG(logger, "Veneer function candidates: {}", to_merge.size());

  for (const VeneerMerge& m : to_merge) {
    if (!functions.contains(m.helper_addr) || !functions.contains(m.calling_addr)) {
      LOG_WARNING(logger, "Helper {} or calling func {} no longer in CFG", hex_addr(m.helper_addr),
                  hex_addr(m.calling_addr));
      continue;
    }
    Function* helper = functions.get(m.helper_addr);
    Function* calling = functions.get(m.calling_addr);
    try {
      const uint64_t block_addr = m.helper_block.addr;
      if (!calling->is_local(block_addr)) calling->register_local(m.helper_block);
      auto& tg = calling->edit_transition_graph();
      if (cfg::CfgNode* node = cfg.model.get_any_node(block_addr)) {
        // Branches to the veneer become branches to its block, now a block of the caller.
        for (const Caller& c : callers_of(m.helper_addr)) {
          if (c.func_addr != m.calling_addr || !tg.has_edge(c.block_addr, m.helper_addr)) continue;
          std::optional<uint64_t> ins_addr;
          for (const auto& e : tg.out_edges(c.block_addr)) {
            if (e.dst == m.helper_addr) ins_addr = e.ins_addr;
          }
          tg.remove_edge(c.block_addr, m.helper_addr);
          tg.add_edge({c.block_addr, block_addr, cfg::EdgeType::TRANSITION, false, ins_addr});
        }
        for (uint64_t target : node->successors()) {
          if (calling->is_local(target) && tg.has_node(block_addr) && !tg.has_edge(block_addr, target)) {
            tg.add_edge({block_addr, target, cfg::EdgeType::TRANSITION, false, std::nullopt});
          }
        }
        // The block's node now belongs to the caller, as after rewiring.
        node->function_address = m.calling_addr;
      } else {
        LOG_WARNING(logger, "CFG node not found for helper block {}", hex_addr(block_addr));
      }
      const std::string helper_name = helper->name();
      functions.erase(m.helper_addr);
      ++counts.merged;
      LOG_DEBUG(logger, "Merged veneer {} ({}) into {} ({})", hex_addr(m.helper_addr), helper_name,
                hex_addr(m.calling_addr), calling->name());
    } catch (const std::exception& e) {
      LOG_WARNING(logger, "Failed to merge veneer {} into {}: {}", hex_addr(m.helper_addr), hex_addr(m.calling_addr),
                  e.what());
    }
  }
  if (counts.merged == counts.candidates) {
    LOG_INFO(logger, "Merged {} veneer functions", counts.merged);
  } else {
    LOG_INFO(logger, "Merged {} of {} veneer functions", counts.merged, counts.candidates);
  }
  return counts;
}

size_t remove_data_region_blocks(cfg::Cfg& cfg, const std::vector<cfg::Region>& data_regions,
                                 logging::Logger& logger) {
  if (data_regions.empty()) {
    LOG_DEBUG(logger, "No data regions to clean up");
    return 0;
  }
  DropPlan plan;
  for (const Function* f : std::as_const(cfg.functions).values()) {
    for (const BlockNode& b : f->blocks()) {
      const uint64_t block_end = b.addr + b.size;
      for (const cfg::Region& r : data_regions) {
        if (block_end <= r.start || b.addr >= r.end) continue;
        LOG_DEBUG(logger, "Found block [{} - {}) overlapping data region [{} - {})", hex_addr(b.addr),
                  hex_addr(block_end), hex_addr(r.start), hex_addr(r.end));
        plan[f->addr()].insert(b.addr);
        break;
      }
    }
  }
  const size_t removed = drop_planned(cfg, plan, "Failed to remove blocks of", logger);
  LOG_INFO(logger, "Removed {} blocks overlapping with {} data regions", removed, data_regions.size());
  return removed;
}

RepairReport run_repair_passes(cfg::Cfg& cfg, cfg::Lifter& lifter, const RelevantFunctions& relevant_functions,
                               bool is_stripped, const std::vector<cfg::Region>& data_regions,
                               logging::Logger& logger) {
  RepairReport report;
  report.unloadable_removed = remove_unloadable_blocks(cfg, lifter.image(), logger);
  report.excluded_patched = fix_excluded_block_instruction(cfg, lifter, logger);
  if (!is_stripped) {
    report.rewired = true;
    report.rewire = rewire_cfg(cfg, &relevant_functions, lifter.image().arch(), logger);
  }
  report.veneers = merge_veneer_functions(cfg, lifter, logger);
  report.data_region_removed = remove_data_region_blocks(cfg, data_regions, logger);
  return report;
}

}  // namespace corvalent
