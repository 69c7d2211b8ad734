// A linker map read from its file, as the memory report reads a GNU ld map: the file is
// read, split into lines and offered to the parser chain.
#include <string>

#include "elfkit/map_regions.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::quiet_logger();
  const std::string path = fuzzing::write_input(data, size, "memory.map");
  fuzzing::guarded([&] { wexley::parse_map_memory_config(path); });
  return 0;
}
