// Architecture settings files ("config.ini") as the project scanner reads them: the whole
// text parsed, every key of every section read, and the two settings taken from a file.
#include <string>

#include "harness.h"
#include "support/log.h"
#include "trace/brenna_scan.h"
#include "trace/brenna_scan_ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::quiet_logger();
  const std::string text(reinterpret_cast<const char*>(data), size);
  fuzzing::guarded([&] {
    const brenna_scan::IniFile ini = brenna_scan::IniFile::parse(text, "config.ini");
    for (const std::string& section : ini.sections())
      for (const char* key : {"Architecture", "Baremetal", "a", "b", "base"}) {
        fuzzing::guarded([&] { ini.get(section, key); });
        fuzzing::guarded([&] { ini.get_boolean(section, key); });
      }
  });
  const std::string path = fuzzing::write_input(data, size, "config.ini");
  fuzzing::guarded([&] { brenna_scan::Scanner::parse_config(path); });
  return 0;
}
