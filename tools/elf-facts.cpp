// Test and demo tool: prints what ElfFileInfo tells about an ELF, one fact a line.
//   elf-facts ELF [ARCHITECTURE]
#include <cstdio>

#include "core/elf_file_info.h"
#include "support/argparse.h"
#include "support/exit_status.h"
#include "support/pyformat.h"

// Opens one ELF, hands it to an ElfFileInfo together with its path and the optional architecture
// name, and prints the answers as labelled lines. Single facts come first, then one line per load
// segment and executable section, then the counts and the extracted strings. An exception at any
// point ends the listing, but lines already printed remain.
int main(int argc, char** argv) {
  argparse::ArgumentParser parser("elf-facts", "Prints what the toolkit reads from an ELF, one fact a line.");
  parser.add_argument({.dest = "elf", .help = "ELF file"});
  parser.add_argument({.dest = "architecture", .nargs = "?", .default_value = std::string(),
                       .help = "architecture name (default: from the ELF)"});
  int status = 0;
  std::optional<argparse::Namespace> args = argparse::run_parser(parser, argc, argv, status);
  if (!args) return status;
  try {
    const std::string path = args->str("elf");
    corvalent::ElfFileInfo info(corvalent::ElfFile::open(path), path, args->str("architecture"));
    // Returns pointers to string literals, which %s can use directly and which never expire.
    auto b = [](bool v) { return v ? "true" : "false"; };
    std::printf("path: %s\n", info.path().c_str());
    std::printf("machine: %s\n", info.machine().c_str());
    std::printf("architecture: %s\n", std::string(corvalent::to_string(info.architecture())).c_str());
    std::printf("relocatable: %s\nstripped: %s\n64bit: %s\npic: %s\nfatbin: %s\n", b(info.is_relocatable()),
                b(info.is_stripped()), b(info.is_64bit()), b(info.is_pic()), b(info.is_fatbin()));
    std::printf("base address: %s\nentry: %s\n", pyformat::hex(info.base_address()).c_str(),
                pyformat::hex(info.entry_address()).c_str());
    for (const auto& s : info.load_segments())
      std::printf("load segment: %s-%s\n", pyformat::hex(s.begin).c_str(), pyformat::hex(s.end).c_str());
    // With begin 0x1000 and end 0x1100 this prints 0x1000-0x10ff, whereas the load segments above
    // print their end unchanged.
    for (const auto& s : info.exec_sections())
      // Shown by its first and last byte's address.
      std::printf("exec section: %s-%s (%zu bytes)\n", pyformat::hex(s.begin).c_str(),
                  pyformat::hex(s.end - 1).c_str(), s.bytes.size());
    std::printf("sections: %d\nprogram headers: %d\nfunctions: %d\nvariables: %d\ndependencies: %s\n",
                info.section_count(), info.program_header_count(), info.function_count(), info.variable_count(),
                info.dependencies().c_str());
    for (const auto& [addr, text] : info.extract_strings())
      std::printf("string %s: %s\n", pyformat::hex(addr).c_str(), text.c_str());
    return 0;
  } catch (const std::exception& e) {
    // The exit status on failure is the one report_failure() chooses.
    return corvalent::report_failure(e, "elf-facts");
  }
}
