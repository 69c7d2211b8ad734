// QNX dumps as the process-map converter reads them: the same text taken as a task list,
// a pmap dump and a mappings dump.
#include <new>
#include <stdexcept>

#include "harness.h"
#include "trace/trasko.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  logging::Logger& logger = fuzzing::quiet_logger();
  const std::string path = fuzzing::write_input(data, size, "dump.txt");
  auto guarded = [](auto&& step) {
    try {
      step();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
    }
  };
  guarded([&] { trasko::read_tasks_file(path, logger); });
  trasko::ProcessMap map;
  guarded([&] { trasko::parse_pmap(map, path, logger); });
  guarded([&] { trasko::parse_mappings(map, path, logger); });
  return 0;
}
