// The dependency-information reader on a JSON text, plain and gzip-named.
#include <string>

#include "analysis/process.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool gz = size > 0 && data[0] == 0x1f;
  const std::string path = fuzzing::write_input(data, size, gz ? "deps.json.gz" : "deps.json");
  fuzzing::guarded([&] { corvalent::load_deps_info(path); });
  return 0;
}
