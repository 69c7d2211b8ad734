// The package module `heap`: allocation sites of a program and how two builds differ.
//
// A scan looks at every direct call of an allocator function (malloc, pvPortMalloc,
// operator new, ...) and records the site: the calling function, the callee and, when a
// constant was moved into the first argument register just before the call, the number
// of bytes asked for. A site with such a constant is static, any other dynamic. The
// report keeps the sites per calling function, in address order, and whole-program
// totals: "alloc_sites", "static_bytes", "dynamic_sites", "by_callee" (sites per
// allocator) and "heap_section_bytes" (the allocated sections named for a heap, the pool
// a bump allocator or newlib's _sbrk hands out).
//
// This module knows no file format: the ELF side (reading functions, decoding calls) is
// the memory report's `scan_heap`, which hands the calls found here. Builds are compared
// by sites keyed by (function, callee, size), since addresses move between builds.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace heap {

using json = nlohmann::ordered_json;
using AllocatorSet = std::set<std::string>;

// Allocation functions of the C and C++ runtimes and of common embedded kernels.
extern const AllocatorSet DEFAULT_ALLOCATORS;

// One call of an allocator.
struct AllocationSite {
  uint64_t address = 0;
  std::string callee;
  std::optional<uint64_t> size;  // constant byte count, when the call site shows one
  bool operator==(const AllocationSite&) const = default;
  // {"address": "0x%08x", "callee", "size" (integer or null)}
  json to_json() const;
};

struct HeapReport {
  json totals = json::object();
  // Function name → its allocation sites, in the order the functions were met.
  std::vector<std::pair<std::string, std::vector<AllocationSite>>> per_function;
};

// A direct call found in a function, before it is judged an allocation.
struct Call {
  uint64_t address = 0;
  std::string callee;
  std::optional<uint64_t> first_argument;  // constant in the first argument register
};
struct FunctionCalls {
  std::string name;
  std::vector<Call> calls;
};

// Keeps the calls of allocators and totals them.
HeapReport summarise(const std::vector<FunctionCalls>& functions, const AllocatorSet& allocators,
                     uint64_t heap_section_bytes);

// {"alloc_sites_before", "alloc_sites_after", "static_bytes_before", "static_bytes_after",
//  "dynamic_count_before", "dynamic_count_after", "added", "removed"}: sites of the
// current build without a match in the base and the other way round, each
// {"function", "callee", "size"}.
json diff_heap(const HeapReport& base, const HeapReport& current);

}  // namespace heap
