/*
 * Scores how far two masked instruction lists agree and sorts out generated symbol names. For a
 * symbol, the reason is picked from the list lengths and the caller's mnemonic verdict, while the
 * ratio comes from an edit distance over whole entries. The name filter is separate and works on
 * spelling alone. No state is kept between calls.
 */
#include "diff/similarity.h"

#include <fmt/format.h>
#include <rapidfuzz/distance/Levenshtein.hpp>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "core/constants.h"

namespace corvalent {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Edit distance with each list entry as one unit: every distinct text becomes one integer.
size_t entry_distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // The keys are views into the strings of `a` and `b`, so both lists must stay unchanged while
  // the map is in use.
  std::unordered_map<std::string_view, uint32_t> ids;
  ids.reserve(a.size() + b.size());
  auto intern = [&ids](const std::vector<std::string>& texts) {
    std::vector<uint32_t> out;
    out.reserve(texts.size());
    for (const std::string& t : texts)
      out.push_back(ids.try_emplace(t, static_cast<uint32_t>(ids.size())).first->second);
    return out;
  };
  // Both lists go through the same map, so equal texts get equal numbers: {p, q, p} and {p, r}
  // become {0, 1, 0} and {0, 2}.
  const std::vector<uint32_t> ia = intern(a);
  const std::vector<uint32_t> ib = intern(b);
  return rapidfuzz::levenshtein_distance(ia, ib);
}

}  // namespace

std::string find_reason(const std::vector<std::string>& base, const std::vector<std::string>& comparing,
                        bool mnemonics_matched) {
  if (std::max(base.size(), comparing.size()) == 0) return "-";
  if (base.size() != comparing.size()) return "FUNCTION_SIZE_MISMATCH";
  return mnemonics_matched ? "MASKING_MISMATCH" : "INSTRUCTION_MNEMONIC_MISMATCH";
}

SimilarityResult calculate_similarity_ratio_ext(const std::string& symbol, const std::string& sym_type,
                                                const std::vector<std::string>& base,
                                                const std::vector<std::string>& comparing, bool mnemonics_matched) {
  const size_t max_len = std::max(base.size(), comparing.size());
  std::string reason = find_reason(base, comparing, mnemonics_matched);
  // Returns before the division below, which would otherwise be by zero.
  if (max_len == 0) return {symbol, sym_type, "0.0", std::move(reason)};
  const size_t distance = entry_distance(base, comparing);
  // The distance never exceeds the longer length, so the ratio stays within 0 and 1. One entry
  // inserted into a list of four gives 1 - 1/5, "0.8000000".
  const double ratio = 1.0 - static_cast<double>(distance) / static_cast<double>(max_len);
  return {symbol, sym_type, fmt::format("{:.7f}", ratio), std::move(reason)};
}

bool looks_synthetic(std::string_view sym) {
  const size_t at = sym.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view head = sym.substr(0, at);
  const std::string_view tail = sym.substr(at + 1);
  if (head.size() < 6 || head.size() > 12) return false;
  if (!std::all_of(head.begin(), head.end(), is_lower_hex)) return false;
  // A second "@" lands in the tail and is rejected here; an empty tail passes and fails on the
  // missing "_" below.
  if (!std::all_of(tail.begin(), tail.end(), [](char c) { return is_lower_hex(c) || c == '_'; })) return false;
  return tail.find('_') != std::string_view::npos;
}

bool is_synthetic_name(std::string_view sym) { return looks_synthetic(sym) || is_synthetic_func_name(sym); }

std::vector<std::string> filter_synthetic_symbols(const std::vector<std::string>& symbols) {
  std::vector<std::string> kept;
  kept.reserve(symbols.size());
  for (const std::string& s : symbols) {
    if (!is_synthetic_name(s)) kept.push_back(s);
  }
  return kept;
}

}  // namespace corvalent
