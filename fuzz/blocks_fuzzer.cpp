// The blocks CSV of the analysis as its two readers take it: the CFG text renderer (every
// function, Cortex-M and TriCore rules) and the graph builder (table, fix-up, grouping,
// the graphs of every function). The input's first byte picks the architecture.
#include <string>

#include "cfgtext/jessamor_graphs.h"
#include "cfgtext/jessamor_table.h"
#include "cfgtext/pradwick.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvalent::Architecture;
  logging::Logger& logger = fuzzing::quiet_logger();
  if (size == 0) return 0;
  const Architecture arch = (data[0] & 1) ? Architecture::TRICORE : Architecture::ARM_CORTEXM;
  const std::string path = fuzzing::write_input(data + 1, size - 1, "blocks.csv");
  fuzzing::guarded([&] { pradwick::function_blocks_to_cfg(path, std::nullopt, arch); });
  fuzzing::guarded([&] { jessamor::function_blocks_to_cfg(path, "", arch, logger); });
  return 0;
}
