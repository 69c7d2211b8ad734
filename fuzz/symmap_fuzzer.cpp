// A symbol map CSV as `varnock -c` reads it: the records are checked against a stripped
// Cortex-M fixture and, when any survive, written into a restored copy of it.
#include <string>

#include "elfkit/varnock.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  logging::Logger& logger = fuzzing::quiet_logger();
  static const std::string elf = std::string(FUZZ_FIXTURE_DIR) + "/mem_app.stripped.elf";
  static const std::string out = fuzzing::scratch_dir() + "/restored.elf";
  const std::string path = fuzzing::write_input(data, size, "map.symmap.csv");
  fuzzing::guarded([&] { varnock::generate_with_sym_csv(elf, path, out, logger); });
  return 0;
}
