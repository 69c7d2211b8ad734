/*
 * Splits an image into code and data regions, then optionally cuts the code down to a few named
 * functions. Marker symbols are first gathered by address and paired into data regions; the gaps
 * between those become code, which is finally clipped to the executable regions. Narrowing works
 * on a list of code regions and a symbol list passed in by the caller, so it reads no image
 * itself. Regions are half-open throughout: the end address is not part of the region.
 */
#include "cfg/regions.h"
#include "support/pyformat.h"


#include <algorithm>
#include <map>

namespace corvalent::cfg {

namespace {

using pyformat::hex;

// Pieces of `regions` that lie inside `limits` (both sorted).
std::vector<Region> intersect(const std::vector<Region>& regions, const std::vector<Region>& limits) {
  std::vector<Region> out;
  for (const Region& r : regions) {
    for (const Region& l : limits) {
      // The overlap runs from the later start to the earlier end. For [0x100, 0x200) and [0x180,
      // 0x300) that gives [0x180, 0x200); disjoint or merely touching regions give start >= end
      // and are dropped.
      Region p{std::max(r.start, l.start), std::min(r.end, l.end)};
      if (p.start < p.end) out.push_back(p);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

CodeRegions get_code_regions(const Image& image, logging::Logger& logger) {
  CodeRegions out;
  const std::vector<Region> exec = image.default_code_regions();
  if (image.arch() != Architecture::ARM_CORTEXM) {
    out.code = exec;
    return out;
  }
  LOG_INFO(logger, "Identifying data regions from ARM mapping symbols ($d/$t markers)");
  // Keyed by address, so the pairing below sees markers in ascending order whatever the symbol
  // order.
  std::map<uint64_t, bool> markers;
  for (const Symbol& s : image.symbols()) {
    if (s.from_debug) continue;
    if (s.name.starts_with("$d")) {
      markers[s.addr] = true;
      LOG_DEBUG(logger, "{}", "Found data marker: " + s.name + " at " + hex(s.addr));
    } else if (s.name.starts_with("$t")) {
      markers[s.addr] = false;
      LOG_DEBUG(logger, "{}", "Found code marker: " + s.name + " at " + hex(s.addr));
    }
  }
  if (markers.empty()) {
    LOG_INFO(logger, "No ARM markers found, treating entire binary as code");
    out.code = intersect({{image.min_addr(), image.max_addr()}}, exec);
    return out;
  }
  std::optional<uint64_t> open;
  // Only a change of kind matters: data markers at 0x100 and 0x110 followed by code markers at
  // 0x120 and 0x130 give the single region [0x100, 0x120).
  for (const auto& [addr, is_data] : markers) {
    if (is_data) {
      if (!open) open = addr;
      else LOG_DEBUG(logger, "{}", "Overlapping data marker at " + hex(addr) + ", merging");
    } else if (open) {
      out.data.push_back({*open, addr});
      LOG_DEBUG(logger, "{}", "Data region: [" + hex(*open) + " - " + hex(addr) + ")");
      open.reset();
    }
  }
  if (open) {
    out.data.push_back({*open, image.max_addr()});
    LOG_WARNING(logger, "{}", "Unclosed data region from " + hex(*open) + " to end of binary");
  }
  LOG_INFO(logger, "{}", "Calculating code regions from " + std::to_string(out.data.size()) + " data regions");
  std::vector<Region> code;
  // The data regions are ascending and disjoint, so one forward pass yields their complement; pos
  // is the end of the last data region passed.
  uint64_t pos = image.min_addr();
  for (const Region& d : out.data) {
    if (d.start > pos) {
      code.push_back({pos, d.start});
      LOG_DEBUG(logger, "{}", "Code region: [" + hex(pos) + " - " + hex(d.start) + ")");
    }
    pos = d.end;
  }
  if (pos < image.max_addr()) {
    code.push_back({pos, image.max_addr()});
    LOG_DEBUG(logger, "{}", "Code region: [" + hex(pos) + " - " + hex(image.max_addr()) + ")");
  }
  // The loader span also covers RAM and the gap before it: code lies in executable regions.
  out.code = intersect(code, exec);
  LOG_INFO(logger, "{}", "Identified " + std::to_string(out.code.size()) + " code regions for CFG analysis");
  return out;
}

std::vector<Region> narrow_code_regions_to_scope(const std::vector<Region>& code_regions,
                                                 const std::vector<std::string>& scope_functions,
                                                 const std::vector<ScopeSymbol>& symbols, logging::Logger& logger) {
  if (code_regions.empty() || scope_functions.empty()) return code_regions;
  std::set<std::string> wanted(scope_functions.begin(), scope_functions.end());
  std::set<uint64_t> starts;
  for (const auto& s : symbols) {
    // Distinct start addresses, so aliases of one function count as one start when the padding
    // looks for the next.
    if (s.addr) starts.insert(s.addr);
  }
  std::vector<Region> spans;
  for (const auto& s : symbols) {
    if (std::none_of(s.names.begin(), s.names.end(), [&](const std::string& n) { return wanted.count(n); })) continue;
    // A symbol without a size still covers one byte, so its span is never empty.
    uint64_t end = s.addr + std::max<uint64_t>(s.size, 1);
    auto next = starts.upper_bound(s.addr);
    if (next != starts.end()) {
      // With a function at 0x100 of size 0x20 and later starts at 0x120 and 0x180, end goes from
      // 0x120 to 0x180, taking in the whole following function. With no later start the symbol's
      // own size decides.
      end = std::max(end, *next);
      if (++next != starts.end()) end = std::max(end, *next);
    }
    spans.push_back({s.addr, end});
  }
  std::string names;
  for (const auto& n : scope_functions) names += (names.empty() ? "" : ",") + n;
  if (spans.empty()) {
    LOG_WARNING(logger, "scope {} matched no symbol; analysing nothing", names);
    return {};
  }
  std::sort(spans.begin(), spans.end());
  std::vector<Region> pieces;
  for (const Region& span : spans) {
    for (const Region& r : code_regions) {
      Region p{std::max(span.start, r.start), std::min(span.end, r.end)};
      if (p.start < p.end) pieces.push_back(p);
    }
  }
  if (pieces.empty()) {
    LOG_WARNING(logger, "scope {} lies outside every code region; analysing nothing", names);
    return {};
  }
  // The merge compares each piece only with the last merged region, which needs ascending starts.
  std::sort(pieces.begin(), pieces.end());
  std::vector<Region> merged{pieces.front()};
  for (size_t i = 1; i < pieces.size(); ++i) {
    // Padded spans of neighbouring functions overlap; joining them, touching ones included, keeps
    // each byte from being counted twice below.
    if (pieces[i].start <= merged.back().end) merged.back().end = std::max(merged.back().end, pieces[i].end);
    else merged.push_back(pieces[i]);
  }
  uint64_t bytes = 0;
  for (const Region& r : merged) bytes += r.end - r.start;
  LOG_INFO(logger, "scoped CFG to {} region(s) covering {} bytes for {} function(s)", merged.size(), bytes,
           spans.size());
  return merged;
}

}  // namespace corvalent::cfg
