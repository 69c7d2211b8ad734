// Trace configurations as the trace processor reads them: the same text taken as a YAML
// configuration, with and without trace decoding.
#include <algorithm>
#include <cctype>
#include <string>

#include "harness.h"
#include "support/log.h"
#include "trace/brenna_phases.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Object-storage names would make the reader fetch from the network: not a file input.
  std::string lower(reinterpret_cast<const char*>(data), size);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("s3:") != std::string::npos) return 0;
  logging::Logger& logger = fuzzing::quiet_logger();
  const std::string path = fuzzing::write_input(data, size, "config.yml");
  const std::string inputs = fuzzing::scratch_dir() + "/inputs";
  for (bool traces : {true, false})
    fuzzing::guarded([&] { brenna::load_config(path, traces, inputs, logger); });
  return 0;
}
