/*
 * Answers overlap queries over possibly nested ranges by binary search and a short scan each way,
 * and counts functions for statistics. The constructor sorts the ranges and derives two arrays
 * with matching indexes; `overlaps` relies on that order and never changes it.
 */
#include "analysis/repair/function_ranges.h"

#include <algorithm>

namespace corvalent {

// [0x10, 0x20) and [0x20, 0x30) give false, because 0x20 < 0x20 fails.
bool ranges_overlap(AddrRange range1, AddrRange range2) {
  return range1.first < range2.second && range2.first < range1.second;
}

namespace {
std::vector<AddrRange> symbol_ranges(const RelevantFunctions& relevant_functions) {
  std::vector<AddrRange> out;
  out.reserve(relevant_functions.size());
  for (const auto& [addr, symbol] : relevant_functions) {
    if (symbol) out.emplace_back(symbol->addr(), symbol->addr() + symbol->size());
  }
  return out;
}
}  // namespace

OriginalFunctionRanges::OriginalFunctionRanges(const RelevantFunctions& relevant_functions)
    : OriginalFunctionRanges(symbol_ranges(relevant_functions)) {}

OriginalFunctionRanges::OriginalFunctionRanges(std::vector<AddrRange> ranges) : ranges_(std::move(ranges)) {
  std::sort(ranges_.begin(), ranges_.end());
  starts_.reserve(ranges_.size());
  max_end_.reserve(ranges_.size());
  // Ends 0x100, 0x20, 0x180 in start order give running maxima 0x100, 0x100, 0x180.
  uint64_t max_end = 0;
  for (const auto& r : ranges_) {
    starts_.push_back(r.first);
    max_end = std::max(max_end, r.second);
    max_end_.push_back(max_end);
  }
}

bool OriginalFunctionRanges::overlaps(AddrRange gen_range) const {
  const auto [beg, end] = gen_range;
  // `idx` is the first range starting at or after `beg`. For ranges [0x0, 0x100) and [0x10, 0x20)
  // and the query [0x50, 0x60) it is 2, so only the backward scan runs: it passes the nested range
  // and finds the enclosing one.
  const size_t idx = std::lower_bound(starts_.begin(), starts_.end(), beg) - starts_.begin();
  for (size_t i = idx; i < ranges_.size() && ranges_[i].first < end; ++i) {
    if (ranges_overlap(gen_range, ranges_[i])) return true;
  }
  // Backwards only while some range at or before i still reaches past `beg`.
  for (size_t i = idx; i-- > 0 && max_end_[i] > beg;) {
    if (ranges_overlap(gen_range, ranges_[i])) return true;
  }
  return false;
}

// Both counts use the same stub test, so a change to one alone makes the figures incomparable.
size_t count_relevant_functions(const RelevantFunctions& relevant_functions) {
  return std::count_if(relevant_functions.begin(), relevant_functions.end(),
                       [](const auto& entry) { return entry.second && !is_stub_symbol(entry.second->name()); });
}

size_t count_processed_functions(const std::vector<SymbolDataPtr>& functions) {
  return std::count_if(functions.begin(), functions.end(), [](const SymbolDataPtr& f) {
    return f && f->symbol && !is_stub_symbol(f->symbol->name());
  });
}

}  // namespace corvalent
