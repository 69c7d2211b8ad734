/*
 * Turns the in-memory analysis of one or two ELFs into a JSON report. The entry point at the end
 * picks report or delta mode, and either one first loads its ELFs and then turns the optional
 * linker map into per-region figures through a callback that measures usage. Delta mode also pairs
 * sections by name and symbols by key. Heap analysis runs last, inside its own error handling, so
 * its failure leaves the finished memory figures in place, while an exception from loading an ELF
 * goes through to the caller. Warnings gather in one JSON array that is passed down by reference
 * and moved into the result at the end.
 */
#include "elfkit/wexley.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "elfkit/heap_scan.h"
#include "elfkit/map_regions.h"
#include "support/pyformat.h"

namespace wexley {

namespace {

// The order here is the key order of the summary delta. Each key must be present in both
// summaries, because they are read through const references, where a lookup cannot create a
// missing entry.
const char* const SUMMARY_KEYS[] = {"rom_total", "ram_static_total", "code_size",
                                    "rodata_size", "data_size", "bss_size"};

// Growth from nothing has no ratio, so it is shown as 100.0, and an unchanged zero as null. For
// example, 200 to 250 gives 25.0, 0 to 512 gives 100.0 and 0 to 0 gives null.
json delta_percentage(long long delta, long long whole) {
  if (whole > 0) return percentage(delta, whole);
  return delta > 0 ? json(100.0) : json(nullptr);
}

// Python's "0x%08x" of a possibly negative origin.
std::string origin_text(int64_t origin) {
  if (origin >= 0) return address_text(static_cast<uint64_t>(origin));
  // Python counts the minus sign in the width of 8, so seven digits are left: -16 becomes
  // "0x-0000010". Negating in unsigned arithmetic keeps the lowest int64_t value from overflowing.
  return fmt::format("0x-{:07x}", static_cast<uint64_t>(0) - static_cast<uint64_t>(origin));
}

bool in_region(uint64_t address, const Region& region) {
  // 128-bit arithmetic lets a negative origin compare correctly with an unsigned address and keeps
  // origin + length from wrapping. The end is exclusive: origin 0x20000000 with length 0x1000
  // holds 0x20000fff but not 0x20001000.
  __int128 a = address, origin = region.origin;
  return origin <= a && a < origin + region.length;
}

// Bytes of one ELF inside a region, as the linker counts them: from the region's origin to
// the highest address it uses there, so that a gap before the first output section (a
// boot header's slot) and the alignment gaps between sections count. What lies in a region
// is each section by the address it starts at, and each load image of copied data by the
// address it is stored at; the whole of it, even past the region's end.
long long region_used(const ElfMemory& elf, const Region& region) {
  // Tells an unused region from a used one. Without it, an empty region at 0x08000000 would give 0
  // minus the origin, a negative usage.
  bool any = false;
  uint64_t highest = 0;
  auto take = [&](uint64_t start, uint64_t size) {
    // An empty section must not count: its address alone would raise the highest mark and turn the
    // gap before it into used bytes.
    if (size == 0 || !in_region(start, region)) return;
    any = true;
    // The end saturates at UINT64_MAX, since a wrapped sum would look like a low address and lose
    // the section. With origin 0x08000000, a section at 0x08000100 of 0x50 bytes gives 0x150, so
    // 336 bytes used.
    highest = std::max(highest, size > UINT64_MAX - start ? UINT64_MAX : start + size);
  };
  for (const json& section : elf.report["sections"])
    take(std::strtoull(section["address"].get<std::string>().c_str(), nullptr, 16),
         section["size"].get<uint64_t>());
  for (const LoadImage& image : elf.load_images) take(image.load_address, image.size);
  if (!any) return 0;
  const __int128 used = static_cast<__int128>(highest) - static_cast<__int128>(region.origin);
  return static_cast<long long>(std::min<__int128>(used, std::numeric_limits<long long>::max()));
}

// The map-file step of both modes: regions to budget, or nullopt with the reason (if any)
// appended to `warnings`.
std::optional<RegionMap> map_regions(const WexleyOptions& options, bool relocatable, json& warnings) {
  // No map was asked for, so there is nothing to warn about.
  if (!options.map_file || options.map_file->empty()) return std::nullopt;
  if (relocatable) {
    warnings.push_back(MapWarning{"MAP_FILE_IGNORED_RELOCATABLE", *options.map_file,
                                  "Map file is not applicable to relocatable (.o) input; region budgets "
                                  "require a linked binary."}
                           .to_json());
    return std::nullopt;
  }
  MapConfig config = parse_map_memory_config(*options.map_file);
  // Usable regions win: a warning is passed on only when the region list is absent or empty.
  if (config.regions && !config.regions->empty()) return config.regions;
  if (config.warning) warnings.push_back(config.warning->to_json());
  return std::nullopt;
}

bool is_relocatable(const ElfMemory& elf) { return elf.report["elf_type"] == "relocatable"; }

// One entry per map region (`entry` builds it), or null when there is no usable map.
template <class Entry>
json region_entries(const WexleyOptions& options, bool relocatable, json& warnings, Entry entry) {
  // The optional is held in a named local because the loop below walks references into it.
  auto map = map_regions(options, relocatable, warnings);
  if (!map) return nullptr;
  json regions = json::object();
  for (const auto& [name, region] : map->items()) regions[name] = entry(region);
  return regions;
}

json report_mode(const std::string& elf_path, const WexleyOptions& options) {
  ElfMemory elf = wexley_from_elf(elf_path, options.top_n, false);
  json warnings = json::array();
  // This has to run before the report is moved out below, because the callback reads the sections
  // from elf.report.
  json regions = region_entries(options, is_relocatable(elf), warnings, [&](const Region& region) {
    long long used = region_used(elf, region);
    return json{{"origin", origin_text(region.origin)},
                {"length", region.length},
                {"used", used},
                {"usage_pct", percentage(used, region.length)}};
  });
  json report = std::move(elf.report);
  report["mode"] = "report";
  report["memory_regions"] = std::move(regions);
  report["warnings"] = std::move(warnings);
  return report;
}

// Entries of a list of mappings by their "name", in the order each name first comes; a
// later entry stands for a repeated name.
struct NameIndex {
  // The pointers refer to elements of the list given to the constructor, so that list must outlive
  // the index and stay unmodified.
  std::vector<std::pair<std::string, const json*>> entries;
  std::unordered_map<std::string, size_t> at;  // name -> its place in `entries`

  explicit NameIndex(const json& list) {
    for (const json& e : list) {
      std::string name = e["name"];
      // The map takes a copy of the name, so moving it into `entries` afterwards is fine. For
      // .text, .data, .text the result is .text (pointing at the third element), then .data.
      auto [it, added] = at.emplace(name, entries.size());
      if (added) entries.emplace_back(std::move(name), &e);
      else entries[it->second].second = &e;
    }
  }
  const json* find(const std::string& name) const {
    auto it = at.find(name);
    return it == at.end() ? nullptr : entries[it->second].second;
  }
};

json section_deltas(const json& base_sections, const json& current_sections) {
  const NameIndex base(base_sections), current(current_sections);
  std::vector<std::string> names;
  for (const auto& [n, e] : base.entries) names.push_back(n);
  for (const auto& [n, e] : current.entries)
    if (!base.find(n)) names.push_back(n);
  json out = json::array();
  for (const std::string& name : names) {
    const json* b = base.find(name);
    const json* c = current.find(name);
    long long base_size = b ? (*b)["size"].get<long long>() : 0;
    long long current_size = c ? (*c)["size"].get<long long>() : 0;
    // The current build describes the section, and the base only when it was removed. Each name
    // comes from one of the two indexes, so `b` and `c` are never both null.
    const json& source = c ? *c : *b;
    out.push_back({{"name", name},
                   {"base_size", base_size},
                   {"current_size", current_size},
                   {"delta", current_size - base_size},
                   {"delta_pct", delta_percentage(current_size - base_size, base_size)},
                   {"type", source["type"]},
                   {"memory_region", source.value("memory_region", json(nullptr))}});
  }
  return out;
}

json summary_delta(const json& base, const json& current) {
  json out = json::object();
  for (const char* key : SUMMARY_KEYS) {
    long long b = base[key], c = current[key];
    out[key] = {{"base", b}, {"current", c}, {"delta", c - b}, {"delta_pct", delta_percentage(c - b, b)}};
  }
  return out;
}

// Files each added, removed or resized symbol under ROM or RAM, then ranks and cuts the two lists
// separately, so each may hold up to top_n entries. A region other than "ROM" lands in the RAM
// list.
json symbol_deltas(const std::vector<SymbolRecord>& base, const std::vector<SymbolRecord>& current, long long top_n) {
  std::vector<json> rom, ram;
  auto file = [&](json entry, const SymbolRecord& record) {
    (record.region == "ROM" ? rom : ram).push_back(std::move(entry));
  };
  // The keys of each list are distinct.
  auto by_key = [](const std::vector<SymbolRecord>& records) {
    // The keys are views into the records' own strings, which saves copies but requires both
    // vectors to stay unchanged while the indexes are in use.
    std::unordered_map<std::string_view, const SymbolRecord*> index;
    index.reserve(records.size());
    for (const SymbolRecord& r : records) index.emplace(r.key, &r);
    return index;
  };
  const auto base_by_key = by_key(base), current_by_key = by_key(current);
  for (const SymbolRecord& record : current)
    if (!base_by_key.contains(record.key))
      file({{"name", record.key}, {"status", "added"}, {"size", record.size}}, record);
  for (const SymbolRecord& record : base)
    if (!current_by_key.contains(record.key))
      file({{"name", record.key}, {"status", "removed"}, {"size", record.size}}, record);
  for (const SymbolRecord& record : base) {
    auto now_at = current_by_key.find(record.key);
    if (now_at == current_by_key.end()) continue;
    const SymbolRecord& now = *now_at->second;
    auto b = static_cast<long long>(record.size), c = static_cast<long long>(now.size);
    // Only size counts as a change, so a symbol that moved between regions at the same size is not
    // listed. A resized one is filed under its current region.
    if (b == c) continue;
    file({{"name", record.key}, {"status", "changed"}, {"base_size", b}, {"current_size", c}, {"delta", c - b}}, now);
  }
  // Changed entries rank by the absolute delta, added and removed ones by their whole size: a
  // shrink from 100 to 40 weighs 60 and comes before an added symbol of 50.
  auto magnitude = [](const json& e) {
    return std::llabs(e.contains("delta") ? e["delta"].get<long long>() : e["size"].get<long long>());
  };
  for (auto* list : {&rom, &ram}) {
    // Being stable, the sort leaves ties in filing order: added, removed, changed. The cut has to
    // follow it, or large entries filed late would be dropped.
    std::stable_sort(list->begin(), list->end(),
                     [&](const json& a, const json& b) { return magnitude(a) > magnitude(b); });
    keep_first(*list, top_n);
  }
  return {{"rom", json(rom)}, {"ram", json(ram)}};
}

json delta_mode(const std::string& elf_path, const std::string& comparing_path, const WexleyOptions& options) {
  ElfMemory base = wexley_from_elf(elf_path, options.top_n, false);
  ElfMemory current = wexley_from_elf(comparing_path, options.top_n, false);
  json warnings = json::array();
  // Both builds are measured against the same regions from the one map, and the base alone decides
  // whether the input is relocatable.
  json regions = region_entries(options, is_relocatable(base), warnings, [&](const Region& region) {
    long long b = region_used(base, region), c = region_used(current, region);
    return json{{"base_used", b},
                {"current_used", c},
                {"delta", c - b},
                {"length", region.length},
                {"base_pct", percentage(b, region.length)},
                {"current_pct", percentage(c, region.length)}};
  });
  json out;
  out["mode"] = "delta";
  out["base_elf"] = elf_path;
  out["current_elf"] = comparing_path;
  out["architecture"] = current.report["architecture"];
  out["section_deltas"] = section_deltas(base.report["sections"], current.report["sections"]);
  out["summary_delta"] = summary_delta(base.report["summary"], current.report["summary"]);
  out["symbol_deltas"] = symbol_deltas(base.all_symbols, current.all_symbols, options.top_n);
  out["memory_regions_delta"] = std::move(regions);
  out["warnings"] = std::move(warnings);
  return out;
}

void add_error(json& value, const std::optional<std::string>& error) {
  if (error && !error->empty()) value["error"] = *error;
}

}  // namespace

// The result can exceed 100, since region usage counts a section past the region's end: 1536 of
// 1024 bytes gives 150.0, and 336 of 1024 gives 32.8.
json percentage(long long part, long long whole) {
  if (whole <= 0) return nullptr;
  double ratio = static_cast<double>(part) / static_cast<double>(whole);
  return pyformat::py_round(ratio * 100.0, 1);
}

HeapModule default_heap_module() { return {scan_heap, heap::diff_heap, &heap::DEFAULT_ALLOCATORS}; }

json serialize_heap_report(const heap::HeapReport& report, long long top_callers_n) {
  json per_function = json::object();
  std::vector<json> callers;
  for (const auto& [name, sites] : report.per_function) {
    json list = json::array();
    for (const auto& site : sites) list.push_back(site.to_json());
    per_function[name] = std::move(list);
  }
  for (const auto& [name, sites] : report.per_function)
    callers.push_back({{"caller", name}, {"sites", sites.size()}});
  // Callers rank by number of sites, not by bytes, and ties keep the order of per_function. Only
  // this list is cut; per_function stays complete.
  std::stable_sort(callers.begin(), callers.end(), [](const json& a, const json& b) {
    return a["sites"].get<size_t>() > b["sites"].get<size_t>();
  });
  keep_first(callers, top_callers_n);
  // Totals that are not an object become an empty one, so readers can look up keys either way.
  json totals = report.totals.is_object() ? report.totals : json::object();
  return {{"totals", std::move(totals)}, {"per_function", std::move(per_function)}, {"top_callers", json(callers)}};
}

json empty_heap_report(const std::optional<std::string>& error) {
  json value = {{"totals", {{"alloc_sites", 0}, {"static_bytes", 0}, {"dynamic_sites", 0}, {"by_callee", json::object()}}},
                {"per_function", json::object()},
                {"top_callers", json::array()}};
  add_error(value, error);
  return value;
}

json empty_heap_delta(const std::optional<std::string>& error) {
  json value = {{"alloc_sites_before", 0}, {"alloc_sites_after", 0}, {"static_bytes_before", 0},
                {"static_bytes_after", 0},  {"dynamic_count_before", 0}, {"dynamic_count_after", 0},
                {"added", json::array()},   {"removed", json::array()}};
  add_error(value, error);
  return value;
}

json wexley(const std::string& elf_path, const WexleyOptions& options) {
  return wexley(elf_path, options, default_heap_module(), logging::get_logger("wexley"));
}

json wexley(const std::string& elf_path, const WexleyOptions& options, const HeapModule& heap_module,
            logging::Logger& log) {
  // The fallback is the module's own set, so a substituted module brings its defaults along. Its
  // pointer must be non-null whenever the options carry no set.
  const heap::AllocatorSet& allocators = options.allocators ? *options.allocators : *heap_module.default_allocators;
  // Logs the failure and returns the message as an owned string, which the callers store as
  // "error" in the empty value.
  auto heap_failed = [&](const std::exception& e) {
    log.log(logging::WARNING, __func__, __LINE__, fmt::format("heap analysis failed: {}", e.what()));
    return std::string(e.what());
  };

  if (!options.comparing_elf_path) {
    json report = report_mode(elf_path, options);
    if (options.with_heap) {
      try {
        report["heap"] = serialize_heap_report(heap_module.scan_heap(elf_path, allocators));
      } catch (const std::exception& e) {
        report["heap"] = empty_heap_report(heap_failed(e));
      }
    }
    return report;
  }

  const std::string& comparing = *options.comparing_elf_path;
  json delta = delta_mode(elf_path, comparing, options);
  if (options.with_heap) {
    // Both scans and the diff share one try block: if either build fails to scan, the whole heap
    // delta becomes the empty value, never a comparison against a missing side.
    try {
      heap::HeapReport base = heap_module.scan_heap(elf_path, allocators);
      heap::HeapReport current = heap_module.scan_heap(comparing, allocators);
      delta["heap_delta"] = heap_module.diff_heap(base, current);
    } catch (const std::exception& e) {
      delta["heap_delta"] = empty_heap_delta(heap_failed(e));
    }
  }
  return delta;
}

}  // namespace wexley
