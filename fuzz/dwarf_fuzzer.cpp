// The DWARF readers on a file: the source resolver (tonsel) with lookups at the edges of
// the spans it admits, and the line reader (tolleck) with both of its tables.
#include <optional>
#include <string>

#include "core/elf_file.h"
#include "dwarf/tolleck.h"
#include "dwarf/tonsel.h"
#include "harness.h"
#include "support/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  logging::Logger& logger = fuzzing::quiet_logger();
  static const bool silenced = [] {
    tonsel::module_logger().set_level(logging::CRITICAL + 10);
    tolleck::module_logger().set_level(logging::CRITICAL + 10);
    return true;
  }();
  (void)silenced;
  const std::string path = fuzzing::write_input(data, size, "input.elf");
  const std::optional<corvalent::Architecture> arch =
      size > 0 && (data[size - 1] & 1) ? std::optional(corvalent::Architecture::ARM_CORTEXM) : std::nullopt;
  fuzzing::guarded([&] {
    const auto elf = corvalent::ElfFile::open(path);
    tonsel::Tonsel resolver(*elf, arch, (size & 2) != 0, true, {}, &logger);
    size_t lookups = 0;
    for (const auto& [lo, hi] : resolver.addr_ranges()) {
      if (++lookups > 16) break;
      resolver.resolve(lo);
      if (hi > lo) resolver.resolve(hi - 1);
    }
    for (const auto& [name, span] : resolver.dwarf_addresses()) {
      if (++lookups > 32) break;
      resolver.resolve_address(span.first);
      resolver.map_elf_to_dwarf(span.first);
    }
    resolver.resolve(0);
  });
  fuzzing::clear_cache();
  fuzzing::guarded([&] {
    tolleck::Tolleck reader(path, &logger);
    reader.get_line_entries();
    reader.get_functions();
  });
  return 0;
}
