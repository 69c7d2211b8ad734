// Test equipment: a stand-in for the CUDA object dump tool, reading the fat-binary layout
// of fatbin_layout.h. Modes:
//   -all <file>            exit 0 for any readable ELF, 1 otherwise
//   -lelf <host>, -lptx <host>
//                          one line per cubin (PTX) entry: "ELF file    <n>: <name>"
//   -xelf <name> <host>    writes that cubin to ./<name>
//   -symbols <cubin>       a few header lines, "symbols:", then one row per symbol:
//                          "<STT_type> <STB_bind> <name>"
#include <fstream>
#include <iostream>

#include "core/elf_file.h"
#include "fatbin_layout.h"
#include "stand_in_common.h"

namespace {

std::vector<fatbin_layout::Entry> entries_of(const corvalent::ElfFile& elf) {
  std::vector<fatbin_layout::Entry> all;
  for (const auto& s : elf.sections()) {
    if (!s.name.starts_with(".nv_fatbin")) continue;
    auto data = elf.section_data(s);
    auto more = fatbin_layout::read_entries(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    all.insert(all.end(), more.begin(), more.end());
  }
  return all;
}

const char* type_name(uint8_t t) {
  static const char* names[] = {"STT_NOTYPE", "STT_OBJECT", "STT_FUNC", "STT_SECTION", "STT_FILE"};
  return t < 5 ? names[t] : "STT_LOPROC";
}
const char* bind_name(uint8_t b) {
  static const char* names[] = {"STB_LOCAL", "STB_GLOBAL", "STB_WEAK"};
  return b < 3 ? names[b] : "STB_LOPROC";
}

int usage() {
  std::cerr << "usage: cuobjdump (-all FILE | -lelf HOST | -lptx HOST | -xelf NAME HOST | -symbols CUBIN)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  stand_in::log_call(argc, argv);
  if (argc < 3) return usage();
  const std::string mode = std::string(argv[1]).substr(1);
  if (stand_in::should_fail(mode)) {
    std::cerr << "cuobjdump: " << mode << " failed (asked for)\n";
    return 1;
  }
  try {
    if (mode == "all" && argc == 3) {
      auto elf = corvalent::ElfFile::open(argv[2]);
      std::cout << "\nFatbin summary of " << argv[2] << ": " << entries_of(*elf).size() << " entries\n";
      return 0;
    }
    if ((mode == "lelf" || mode == "lptx") && argc == 3) {
      auto elf = corvalent::ElfFile::open(argv[2]);
      auto entries = entries_of(*elf);
      std::vector<std::string> lines;
      const uint16_t kind = mode == "lelf" ? fatbin_layout::KIND_ELF : fatbin_layout::KIND_PTX;
      for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].kind == kind)
          lines.push_back(std::string(kind == fatbin_layout::KIND_ELF ? "ELF" : "PTX") + " file    " +
                          std::to_string(i + 1) + ": " + fatbin_layout::entry_name(argv[2], i + 1, entries[i]));
      stand_in::print_lines(lines, mode);
      return 0;
    }
    if (mode == "xelf" && argc == 4) {
      auto elf = corvalent::ElfFile::open(argv[3]);
      auto entries = entries_of(*elf);
      for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].kind != fatbin_layout::KIND_ELF || fatbin_layout::entry_name(argv[3], i + 1, entries[i]) != argv[2])
          continue;
        std::ofstream out(argv[2], std::ios::binary);
        out << entries[i].payload;
        if (!out.flush()) throw std::runtime_error(std::string("cannot write ") + argv[2]);
        return 0;
      }
      std::cerr << "cuobjdump: no cubin named " << argv[2] << " in " << argv[3] << "\n";
      return 1;
    }
    if (mode == "symbols" && argc == 3) {
      auto elf = corvalent::ElfFile::open(argv[2]);
      std::vector<std::string> lines{"", "Fatbin elf code:", "================", "arch = cubin", "", "symbols:"};
      const auto* symtab = elf->symtab();
      if (symtab)
        for (const auto& s : elf->symbols(*symtab))
          if (s.index != 0) lines.push_back(std::string(type_name(s.type)) + "    " + bind_name(s.bind) + "    " + s.name);
      // The first line is the blank one; a blank asked for goes after "symbols:".
      std::vector<std::string> rows(lines.begin() + 5, lines.end());
      for (size_t i = 0; i < 5; ++i) std::cout << lines[i] << '\n';
      stand_in::print_lines(rows, mode);
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "cuobjdump: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
