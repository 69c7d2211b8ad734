/*
 * Two checks on code blocks: one sorts the caller's address intervals in place and warns of
 * overlaps, the other scans a block backwards for a closing return or jump.
 */
#include "disasm/block_checks.h"

#include <algorithm>

#include "disasm/disasm_logger.h"
#include "disasm/elf_instruction.h"

namespace corvalent {

logging::Logger& default_logger() { return logging::get_logger("slicer"); }

void check_block_overlaps(std::vector<std::pair<uint64_t, uint64_t>>& intervals,
                          Architecture architecture, logging::Logger& logger) {
  if (intervals.size() < 2) return;
  std::stable_sort(intervals.begin(), intervals.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  uint64_t run_beg = utility::normalize_addr(intervals[0].first, architecture);
  uint64_t run_end = utility::normalize_addr(intervals[0].second, architecture);
  for (size_t i = 1; i < intervals.size(); ++i) {
    uint64_t beg = utility::normalize_addr(intervals[i].first, architecture);
    uint64_t end = utility::normalize_addr(intervals[i].second, architecture);
    // Ends are exclusive: after 0x10-0x20, a start of 0x20 opens a new run, while 0x1c is
    // reported.
    if (beg < run_end) {
      LOG_WARNING(logger, "overlap detected. block {:#x}-{:#x} overlaps {:#x}-{:#x}", run_beg,
                  run_end, beg, end);
      // A short block must not shrink the run: after 0x10-0x40 and 0x14-0x18, one at 0x20 still
      // overlaps.
      run_end = std::max(run_end, end);
    } else {
      run_beg = beg;
      run_end = end;
    }
  }
}

bool block_has_valid_terminator(std::span<const Insn> insns, Architecture architecture) {
  for (auto it = insns.rbegin(); it != insns.rend(); ++it) {
    // Trailing nops don't count; the last other instruction decides.
    if (ElfInstruction::is_nop(*it, architecture)) continue;
    if (ElfInstruction::is_return(*it, architecture)) return true;
    return ElfInstruction::is_jump(*it, architecture);
  }
  // Empty, or nothing but nops.
  return false;
}

}  // namespace corvalent
