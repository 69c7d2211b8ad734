// tonsel: source positions of ELF addresses from DWARF.
//   tonsel PATH            resolve every function symbol of an ELF or a folder of ELFs
//   tonsel ELF ADDR...     print "<addr>: <row addr> <file>:<line>:<column>" per address
// Exit status: 0 done (and for -h), 1 a file that cannot be read, 2 a usage error.
#include <sys/stat.h>

#include <cstdint>
#include <iostream>
#include <string_view>
#include <vector>

#include "dwarf/tonsel.h"
#include "support/exit_status.h"
#include "support/log.h"
#include "support/utility_elf.h"

namespace {

constexpr std::string_view kUsage = "usage: tonsel ELF ADDRESS...\n       tonsel PATH";
constexpr std::string_view kHelp =
    "\nSource positions of ELF addresses, from DWARF. With addresses: one line per address, the address, the\n"
    "start of the line-table row that holds it, file, line and column. With a path alone: the start of every\n"
    "function of an ELF, or of every ELF in a folder, resolved, and how many have a source position logged.\n"
    "Addresses are integers: 0x hexadecimal, 0o octal, 0b binary, else decimal.";

bool is_folder(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int run(int argc, char** argv) {
  logging::basic_config("%(asctime)s.%(msecs)03d | %(levelname).1s | %(message)s", "%H:%M:%S");
  logging::Logger& logger = tonsel::module_logger();
  logger.set_level(logging::INFO);
  const int count = argc - 1;
  if (count == 1 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::cout << kUsage << "\n" << kHelp << std::endl;
    return 0;
  }
  // This program has no options but -h: a word that starts with "-" and no digit is a
  // mistyped option, not a path or an address.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
      std::cerr << kUsage << "\ntonsel: error: unrecognized option: " << arg << "\n";
      return 2;
    }
  }
  try {
    if (count == 1) {
      // A path that is neither would walk nothing and say nothing: a missing input, or one
      // this program cannot read.
      struct stat st{};
      if (::stat(argv[1], &st) != 0) {
        std::cerr << "tonsel: error: " << argv[1] << ": no such file or folder\n";
        return 1;
      }
      if (!utility::is_elf_file(argv[1]) && !is_folder(argv[1])) {
        std::cerr << "tonsel: error: " << argv[1] << " is neither an ELF file nor a folder, and no address is given\n";
        return 1;
      }
      tonsel::resolve_all(argv[1], logger);
      return 0;
    }
    if (count >= 2) {
      std::vector<uint64_t> addresses;
      for (int i = 2; i < argc; ++i) {
        auto a = tonsel::parse_int_literal(argv[i]);
        if (!a) {
          std::cerr << kUsage << "\ntonsel: error: not an address: '" << argv[i] << "'\n";
          return 2;
        }
        addresses.push_back(*a);
      }
      tonsel::print_resolved_addresses(argv[1], addresses, std::cout, logger);
      return 0;
    }
  } catch (const tonsel::UnusableElf&) {
    // The resolver has logged why it cannot read the file: that line is the report.
    return 1;
  } catch (const std::exception& e) {
    corvalent::report_failure(e, logger);
    return 1;
  }
  std::cerr << kUsage << "\ntonsel: error: an ELF and addresses, or a path, are required\n";
  return 2;
}


}  // namespace

// An answer printed on standard output that did not reach it fails the run.
int main(int argc, char** argv) { return corvalent::finish_standard_output(run(argc, argv), "tonsel"); }
