// Address ranges of the function symbols a CFG run keeps, and the tests the engine-road
// builder makes against them.
//
// A recovered function becomes a generated symbol only when its range (start, start +
// size) overlaps no range of a relevant function symbol: otherwise its code belongs to that
// symbol. Ranges are half-open; ranges that only touch do not overlap, and a range of
// length zero overlaps nothing that starts at its start. Symbol ranges may nest (a local
// label given a size inside a larger function), so the test keeps the largest end of every
// range up to each position: a range that ends early does not hide an earlier one that
// still encloses the candidate.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "analysis/analysis_result.h"

namespace corvalent {

// A half-open range [first, second).
using AddrRange = std::pair<uint64_t, uint64_t>;

bool ranges_overlap(AddrRange range1, AddrRange range2);

class OriginalFunctionRanges {
 public:
  // (addr, addr + size) of every relevant function symbol.
  explicit OriginalFunctionRanges(const RelevantFunctions& relevant_functions);
  explicit OriginalFunctionRanges(std::vector<AddrRange> ranges);

  // Whether `gen_range` shares an address with any of the ranges.
  bool overlaps(AddrRange gen_range) const;
  // Sorted by start, then end.
  const std::vector<AddrRange>& ranges() const { return ranges_; }
  const std::vector<uint64_t>& starts() const { return starts_; }

 private:
  std::vector<AddrRange> ranges_;
  std::vector<uint64_t> starts_;
  std::vector<uint64_t> max_end_;  // largest end of ranges_[0..i]
};

// Entries whose symbol is no "non-user-code" placeholder, for the run's statistics.
size_t count_relevant_functions(const RelevantFunctions& relevant_functions);
size_t count_processed_functions(const std::vector<SymbolDataPtr>& functions);

}  // namespace corvalent
