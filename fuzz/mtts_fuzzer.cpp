// The outside texts of the test impact mapping: the configuration JSON and a JUnit XML
// report, each read from a file as the mapping reads it.
#include <string>

#include "diff/test_impact.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvalent;
  logging::Logger& logger = fuzzing::quiet_logger();
  fuzzing::guarded([&] { TestImpactMapper::_load_mtts_config(fuzzing::write_input(data, size, "config.json")); });
  fuzzing::guarded([&] { TestImpactMapper::parse_junit_xml(fuzzing::write_input(data, size, "report.xml"), logger); });
  return 0;
}
