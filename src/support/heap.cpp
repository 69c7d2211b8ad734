/*
 * Filters calls down to allocator calls, totals them and compares two such reports. summarise
 * groups the kept calls by function and counts them in one pass. diff_heap reads the totals back
 * from both reports and matches their sites through keys that leave the address out, so code that
 * merely moved does not show up as a change.
 */
#include "support/heap.h"

#include <fmt/format.h>

#include <map>
#include <tuple>

namespace heap {

const AllocatorSet DEFAULT_ALLOCATORS = {
    "malloc", "calloc", "realloc", "aligned_alloc", "memalign", "posix_memalign", "valloc",
    "_malloc_r", "_calloc_r", "_realloc_r", "pvPortMalloc", "k_malloc", "k_calloc", "k_aligned_alloc",
    "rt_malloc", "os_malloc", "_Znwj", "_Znaj", "_Znwm", "_Znam", "_ZnwjRKSt9nothrow_t",
    "_ZnajRKSt9nothrow_t", "_ZnwmRKSt9nothrow_t", "_ZnamRKSt9nothrow_t"};

json AllocationSite::to_json() const {
  // Eight digits is a minimum: 0x8000 is written 0x00008000, and a wider address keeps all its
  // digits.
  return {{"address", fmt::format("0x{:08x}", address)},
          {"callee", callee},
          {"size", size ? json(*size) : json(nullptr)}};
}

HeapReport summarise(const std::vector<FunctionCalls>& functions, const AllocatorSet& allocators,
                     uint64_t heap_section_bytes) {
  HeapReport report;
  uint64_t sites = 0, static_bytes = 0, dynamic = 0;
  json by_callee = json::object();
  std::map<std::string, size_t> position;
  for (const FunctionCalls& fn : functions) {
    for (const Call& call : fn.calls) {
      if (!allocators.contains(call.callee)) continue;
      // The map holds an index into per_function, which stays valid when the vector grows. A
      // function gets an entry at its first allocator call, so one without such calls does not
      // appear, and entries with the same name share one list.
      auto [it, fresh] = position.try_emplace(fn.name, report.per_function.size());
      if (fresh) report.per_function.emplace_back(fn.name, std::vector<AllocationSite>{});
      report.per_function[it->second].second.push_back({call.address, call.callee, call.first_argument});
      ++sites;
      if (call.first_argument) static_bytes += *call.first_argument;
      else ++dynamic;
      by_callee[call.callee] = by_callee.value(call.callee, 0) + 1;
    }
  }
  report.totals = {{"alloc_sites", sites}, {"static_bytes", static_bytes}, {"dynamic_sites", dynamic},
                   {"by_callee", std::move(by_callee)}, {"heap_section_bytes", heap_section_bytes}};
  return report;
}

namespace {

using SiteKey = std::tuple<std::string, std::string, std::optional<uint64_t>>;

std::vector<SiteKey> site_keys(const HeapReport& report) {
  std::vector<SiteKey> keys;
  for (const auto& [function, sites] : report.per_function)
    for (const AllocationSite& site : sites) keys.emplace_back(function, site.callee, site.size);
  return keys;
}

json key_json(const SiteKey& key) {
  const auto& [function, callee, size] = key;
  return {{"function", function}, {"callee", callee}, {"size", size ? json(*size) : json(nullptr)}};
}

// Sites of `from` that `against` does not match one for one, in `from`'s order.
json unmatched(const std::vector<SiteKey>& from, const std::vector<SiteKey>& against) {
  // Counts rather than a set, so repeats matter: three equal sites against two leave one
  // unmatched, the last of the three.
  std::map<SiteKey, int> available;
  for (const SiteKey& key : against) ++available[key];
  json out = json::array();
  for (const SiteKey& key : from) {
    auto it = available.find(key);
    if (it != available.end() && it->second > 0) --it->second;
    else out.push_back(key_json(key));
  }
  return out;
}

// A total that is missing or not an unsigned number reads as 0 instead of throwing.
uint64_t total(const HeapReport& report, const char* key) {
  auto it = report.totals.find(key);
  return it != report.totals.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

}  // namespace

// The same matching runs in both directions, so a site whose size changes from 64 to 128 appears
// as one removed and one added.
json diff_heap(const HeapReport& base, const HeapReport& current) {
  auto before = site_keys(base), after = site_keys(current);
  return {{"alloc_sites_before", total(base, "alloc_sites")},
          {"alloc_sites_after", total(current, "alloc_sites")},
          {"static_bytes_before", total(base, "static_bytes")},
          {"static_bytes_after", total(current, "static_bytes")},
          {"dynamic_count_before", total(base, "dynamic_sites")},
          {"dynamic_count_after", total(current, "dynamic_sites")},
          {"added", unmatched(after, before)},
          {"removed", unmatched(before, after)}};
}

}  // namespace heap
