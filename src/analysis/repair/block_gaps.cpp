/*
 * Finds the uncovered stretches of a function in one sweep over its blocks, and supplies the
 * decoder and the padding test for their bytes. The three functions share no state: the caller
 * decodes a gap between finding it and testing it.
 */
#include "analysis/repair/block_gaps.h"

#include <algorithm>

#include "disasm/elf_instruction.h"

namespace corvalent {

std::vector<BlockGap> detect_block_gaps(const BlockMap& blocks, const std::string& symbol_name,
                                        uint64_t symbol_start, uint64_t symbol_size, Architecture architecture) {
  std::vector<BlockGap> gaps;
  if (symbol_size == 0 || blocks.empty()) return gaps;
  const uint64_t symbol_end = symbol_start + symbol_size;

  // Null blocks are skipped, and the stable sort keeps map order among blocks with equal starts.
  std::vector<BlockPtr> sorted;
  sorted.reserve(blocks.size());
  for (const auto& [addr, block] : blocks) {
    if (block) sorted.push_back(block);
  }
  if (sorted.empty()) return gaps;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const BlockPtr& a, const BlockPtr& b) { return a->start_addr < b->start_addr; });

  auto add_gap = [&](const BlockPtr& preceding, uint64_t start, uint64_t end, BlockPtr following) {
    // A block without instructions counts as falling through, so it owns the gap after it.
    const auto& insns = preceding->instructions;
    const Insn* last = insns.empty() ? nullptr : insns.back().get();
    const bool branches = last && (ElfInstruction::is_jump(last, architecture) ||
                                   ElfInstruction::is_return(last, architecture));
    // The owner is copied from `following` before the next line moves that pointer away.
    BlockPtr owner = branches ? following : preceding;
    gaps.push_back(BlockGap{symbol_name, start, end, std::move(following), std::move(owner)});
  };

  // The block that reaches furthest so far (the first of those that end together): the
  // gap after it is its missing end.
  BlockPtr reach = sorted.front();
  // With blocks [0x10, 0x40), [0x18, 0x20) and [0x50, 0x60), `reach` stays on the first past the
  // nested one, and the only gap between them is [0x40, 0x50).
  for (size_t i = 1; i < sorted.size(); ++i) {
    const BlockPtr& next = sorted[i];
    if (reach->end_addr < next->start_addr) add_gap(reach, reach->end_addr, next->start_addr, next);
    if (next->end_addr > reach->end_addr) reach = next;
  }
  if (reach->end_addr < symbol_end) add_gap(reach, reach->end_addr, symbol_end, nullptr);
  return gaps;
}

std::unique_ptr<Decoder> make_gap_decoder(Architecture architecture) {
  return std::make_unique<Decoder>(architecture, /*skipdata=*/true);
}

bool gap_is_all_nops(std::span<const Insn> gap_decoded, Architecture architecture) {
  return std::all_of(gap_decoded.begin(), gap_decoded.end(),
                     [&](const Insn& insn) { return ElfInstruction::is_nop(insn, architecture); });
}

}  // namespace corvalent
