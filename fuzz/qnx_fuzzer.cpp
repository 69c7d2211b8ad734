// QNX dumps as the process-map converter reads them: the same text taken as a task list,
// a pmap dump and a mappings dump.
#include <string>

#include "harness.h"
#include "trace/trasko.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  logging::Logger& logger = fuzzing::quiet_logger();
  const std::string path = fuzzing::write_input(data, size, "dump.txt");
  fuzzing::guarded([&] { trasko::read_tasks_file(path, logger); });
  trasko::ProcessMap map;
  fuzzing::guarded([&] { trasko::parse_pmap(map, path, logger); });
  fuzzing::guarded([&] { trasko::parse_mappings(map, path, logger); });
  return 0;
}
