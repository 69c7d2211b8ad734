// Code regions of a CFG run: which bytes recovery may lift and scan.
//
// On Cortex-M the data that ARM mapping symbols mark inside the code ("$d" opens data,
// "$t" returns to Thumb code; names are tested by prefix, at one address the later symbol
// wins) is cut out of the code regions and returned as data regions; on every other
// architecture the code regions are the image's executable regions. Code regions never
// leave the executable regions: the loader span between the markers also holds RAM and
// the gap between flash and RAM, which are no code.
//
// A scoped run narrows the code regions to the functions it names, each padded through
// the function that follows it (a Thumb function's literal pool sits after its body, and
// a scan needs to see the next function start to stop there).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "cfg/image.h"
#include "support/log.h"

namespace corvalent::cfg {

struct CodeRegions {
  std::vector<Region> code;
  std::vector<Region> data;
};

CodeRegions get_code_regions(const Image& image, logging::Logger& logger);

// A function symbol as the narrowing reads it: address, size and the names a scope may
// use for it.
struct ScopeSymbol {
  uint64_t addr = 0;
  uint64_t size = 0;
  std::set<std::string> names;
};

// The code regions cut down to the named functions; `code_regions` unchanged when it or
// the scope is empty; an empty list (with a warning) when no function matches or none
// lies in the code.
std::vector<Region> narrow_code_regions_to_scope(const std::vector<Region>& code_regions,
                                                 const std::vector<std::string>& scope_functions,
                                                 const std::vector<ScopeSymbol>& symbols, logging::Logger& logger);

}  // namespace corvalent::cfg
