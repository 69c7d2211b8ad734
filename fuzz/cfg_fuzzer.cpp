// CFG recovery on an arbitrary image, as the engine runs it for the analysis: functions
// from symbols and calls, the table resolvers, the complete scan. The input's first byte
// picks the architecture the image is taken as, so one corpus serves both.
#include <string_view>

#include "cfg/recovery.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvalent::Architecture;
  fuzzing::quiet_logger();
  if (size == 0) return 0;
  const Architecture arch = (data[0] & 1) ? Architecture::ARM_CORTEXM : Architecture::AARCH64;
  fuzzing::guarded(
      [&] { corvalent::cfg::recover_untrusted(std::string_view(reinterpret_cast<const char*>(data), size), arch); });
  return 0;
}
