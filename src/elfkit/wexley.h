// `wexley`: the memory usage report of an ELF, or the delta between two builds.
//
// Report mode analyses one ELF (elf_memory.h) and adds region budgets from an optional
// linker map (map_regions.h) and, on request, a heap summary. Delta mode analyses a base
// and a comparing ELF and reports, per section, per summary total, per symbol and per map
// region, what changed. The result is JSON-ready (nlohmann ordered_json, keys in the
// report's order); map problems arrive as warning records in "warnings", a failed heap
// analysis as an empty heap value carrying its error, and only an ELF that cannot be read
// fails the call.
//
// Region usage counts every allocated section that starts inside a region and, for data
// that start-up code copies from flash, its load image in the region that stores it, as
// the linker's own "Memory region Used Size" does.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "elfkit/elf_memory.h"
#include "support/heap.h"
#include "support/log.h"

namespace wexley {

struct WexleyOptions {
  std::optional<std::string> comparing_elf_path;  // present (even empty): delta mode
  std::optional<std::string> map_file;            // absent or empty: no region budgets
  long long top_n = 10;
  bool with_heap = false;
  std::optional<heap::AllocatorSet> allocators;  // absent: heap::DEFAULT_ALLOCATORS
};

// The package module `heap` as the report calls it; tests put a fake in its place.
struct HeapModule {
  std::function<heap::HeapReport(const std::string& elf_path, const heap::AllocatorSet& allocators)> scan_heap;
  std::function<json(const heap::HeapReport& base, const heap::HeapReport& current)> diff_heap;
  const heap::AllocatorSet* default_allocators = &heap::DEFAULT_ALLOCATORS;
};
HeapModule default_heap_module();

// The report or the delta report. Throws corvalent::CorvalentException (BAD_INPUT_ERROR
// naming the file) when an ELF cannot be read. Heap failures are logged as warnings on
// `log` ("heap analysis failed: ...").
json wexley(const std::string& elf_path, const WexleyOptions& options = {});
json wexley(const std::string& elf_path, const WexleyOptions& options, const HeapModule& heap_module,
            logging::Logger& log);

// The heap summary of one scan: {"totals", "per_function", "top_callers"}.
json serialize_heap_report(const heap::HeapReport& report, long long top_callers_n = 5);
// The empty values that stand in for a failed heap analysis; "error" is added last when
// `error` is a non-empty text.
json empty_heap_report(const std::optional<std::string>& error = std::nullopt);
json empty_heap_delta(const std::optional<std::string>& error = std::nullopt);

// `part` / `whole` × 100 rounded to one decimal (half to even on the exact double); null
// when `whole` ≤ 0.
json percentage(long long part, long long whole);

}  // namespace wexley
