// `ondrell`: the reader of linker maps that carry three tables, "Image Summary" (one row
// per output section), "Module Summary" (one row per module contribution to a section)
// and "Global Symbols (sorted numerically)" (one row per global symbol).
//
// A map is read line by line through a small state machine: a heading opens its table
// (and closes the one before), the first row of the image and module tables must be their
// column header, and a line starting "Load Map " closes the open table. A map is accepted
// only when each table produced at least one entry; the symbol entries are what a
// stripped ELF regains as its symbol table (varnock.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/log.h"

namespace ondrell {

struct ImageEntry {
  std::string section;
  uint64_t base = 0;
  uint64_t size = 0;
  uint64_t offs = 0;
  bool operator==(const ImageEntry&) const = default;
};

struct ModuleEntry {
  uint64_t origin = 0;
  uint64_t size = 0;
  std::string section;  // may hold single blanks
  std::string module;
  bool operator==(const ModuleEntry&) const = default;
};

// One symbol of a linker map (or of a symbol map CSV): the section that holds it (empty
// when the map names none), its address, its size and its name. A symbol map CSV also
// tells local symbols, whose long name carries their source file: `file` names it (empty
// for a global symbol, and for every symbol of a map).
struct SymbolEntry {
  std::string section;
  uint64_t origin = 0;
  uint64_t size = 0;
  std::string name;
  std::string file = {};
  bool operator==(const SymbolEntry&) const = default;
};

struct MapContent {
  std::vector<ImageEntry> img_items;
  std::vector<ModuleEntry> mod_items;
  std::vector<SymbolEntry> sym_items;
};

// The lines of a text file in file order without their terminators ("\n" or "\r\n"); a
// last line without a terminator is delivered too. Throws CorvalentException naming the
// file when it cannot be read.
std::vector<std::string> get_file_lines(const std::string& path);

// Reads one map. Returns nothing (after logging why) when the file is missing, a table is
// repeated, a header row is wrong or a table is empty. A number that does not parse in its
// base throws CorvalentException (BAD_INPUT_ERROR) naming the file and the line. A data
// line that its parser rejects is logged and skipped.
std::optional<MapContent> process(const std::string& map_file_path, logging::Logger& log);

// The three row parsers; each logs why it rejects a row and returns nothing. A number
// that does not parse throws std::invalid_argument.
std::optional<ImageEntry> parse_image_entry(const std::vector<std::string>& tokens, logging::Logger& log);
std::optional<ModuleEntry> parse_module_entry(const std::vector<std::string>& tokens, logging::Logger& log);
std::optional<SymbolEntry> parse_symbol_entry(const std::vector<std::string>& tokens, logging::Logger& log);

// Reads an unsigned integer in base 16 or 10 as Python's int(text, base) would (blanks
// around it and a "+" sign accepted; base 16 also takes a "0x" prefix); throws
// std::invalid_argument naming the text otherwise.
uint64_t parse_integer(const std::string& text, int base);

}  // namespace ondrell
