// tonsel: source positions of ELF addresses from DWARF.
//   tonsel PATH            resolve every function symbol of an ELF or a folder of ELFs
//   tonsel ELF ADDR...     print "<addr>: <row addr> <file>:<line>:<column>" per address
#include <cstdint>
#include <iostream>
#include <vector>

#include "dwarf/tonsel.h"
#include "support/log.h"

namespace {

int run(int argc, char** argv) {
  logging::basic_config("%(asctime)s.%(msecs)03d | %(levelname).1s | %(message)s", "%H:%M:%S");
  logging::Logger& logger = tonsel::module_logger();
  logger.set_level(logging::INFO);
  const int count = argc - 1;
  try {
    if (count == 1) {
      tonsel::resolve_all(argv[1], logger);
      return 0;
    }
    if (count >= 2) {
      std::vector<uint64_t> addresses;
      for (int i = 2; i < argc; ++i) {
        auto a = tonsel::parse_int_literal(argv[i]);
        if (!a) {
          std::cerr << "tonsel: invalid address literal: '" << argv[i] << "'\n";
          return 2;
        }
        addresses.push_back(*a);
      }
      tonsel::print_resolved_addresses(argv[1], addresses, std::cout, logger);
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "tonsel: error: " << e.what() << "\n";
    return 1;
  }
  std::cout << "Usage: python find_address <elf_path> <address>" << std::endl;
  return 1;
}


}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
