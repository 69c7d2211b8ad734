// Facts of the DWARF fixtures taken from the fixtures themselves: symbol addresses from
// the ELF's symbol table, expected lines from the marker comments of the sources.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dwarf_fixtures {

struct Symbol {
  std::string name;
  uint64_t address = 0;  // Thumb bit cleared
  uint64_t size = 0;
  std::string file;      // the STT_FILE symbol in force, for local symbols
  bool function = false;
};

std::string elf(const std::string& name);  // path of a built fixture
std::string source(const std::string& name);  // path of a fixture source
std::vector<Symbol> symbols(const std::string& elf_path);
// The one function symbol of that name (of that file, when given); fails the test otherwise.
Symbol function(const std::string& elf_path, const std::string& name, const std::string& file = "");
// The line of the source that carries "@fn <tag>" or "@line <tag>".
uint64_t marker_line(const std::string& source_name, const std::string& tag);

}  // namespace dwarf_fixtures
