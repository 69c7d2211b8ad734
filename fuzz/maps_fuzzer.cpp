// Linker map files as the memory report and the symbol-table restorer read them: the
// region parsers of GNU ld, IAR, Keil and TI maps on the text, and the map reader of the
// ELF generation tools on the same text written to a file.
#include <string>
#include <string_view>

#include "elfkit/map_regions.h"
#include "elfkit/ondrell.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  logging::Logger& logger = fuzzing::quiet_logger();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzzing::guarded([&] { wexley::parse_map_bytes(text, "input.map"); });
  const std::string path = fuzzing::write_input(data, size, "input.map");
  fuzzing::guarded([&] { ondrell::process(path, logger); });
  return 0;
}
