// An assembly listing as the stack-depth entries read it: split into functions, frames
// measured, call edges taken from the listing, the report built. The input's first byte
// picks the architecture.
#include <string>

#include "harness.h"
#include "stack/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::quiet_logger();
  if (size == 0) return 0;
  static const char* const names[] = {"arm", "aarch64", "tricore"};
  const std::string arch = names[data[0] % 3];
  const std::string path = fuzzing::write_input(data + 1, size - 1, "listing.asm");
  fuzzing::guarded([&] { hollenby::analyze_from_files(path, arch); });
  return 0;
}
