// The memory picture of one ELF: what its allocated sections occupy in ROM and RAM.
//
// Every allocated section falls into one class ("code", "rodata", "data", "bss") and one
// memory region ("ROM", "RAM"); the summary adds the section sizes up by class, and the
// symbols of the static and dynamic tables are ranked by size within their section's
// region. The result is a JSON-ready mapping whose key order is the report's format:
// "elf_path", "elf_type", "architecture", "sections", "summary", "top_consumers",
// "all_symbols". Beside it the analysis keeps the load images of sections that start-up
// code copies from ROM into RAM (their load address differs from their run address), so
// region budgets can count them where the linker stores them.
//
// Symbols in "all_symbols" are keyed by name; a file-local symbol is keyed by the base
// name of its source file, "_" and its name ("uart.c_init"), so two static functions of
// one name stay apart when two builds are compared.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/elf_file.h"

namespace wexley {

using json = nlohmann::ordered_json;

// e_machine → architecture name of the report; other machines keep the reader's EM_ name.
std::optional<std::string> e_machine_map(const std::string& machine_name);

// (class, region) of a section, or (nullopt, nullopt) for one that takes no memory.
struct SectionClass {
  std::optional<std::string> type;
  std::optional<std::string> region;
  bool operator==(const SectionClass&) const = default;
};

// The class by section type and flags alone. `loads_in_place`, when known, says whether an
// init/fini/preinit array runs where it is loaded (the program headers tell): such an
// array is read-only data of the load image, not RAM the start-up code fills.
SectionClass classify_section(const corvalent::ElfSection& section,
                              std::optional<bool> loads_in_place = std::nullopt);

// "W", "A", "X" for SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR, in that order.
std::string flags_to_string(uint64_t flags);

// A section's load image stored away from where it runs (initialised data in flash).
struct LoadImage {
  std::string section;
  uint64_t load_address = 0;
  uint64_t size = 0;
};

// One entry of "all_symbols": its key and what the report gives for it.
struct SymbolRecord {
  std::string key;
  uint64_t size = 0;
  json type;
  std::string region;
  std::string section_type;
};

struct ElfMemory {
  json report;
  std::vector<LoadImage> load_images;
  std::vector<SymbolRecord> all_symbols;  // in the order of "all_symbols"
};

// The single-ELF analysis. Throws corvalent::ElfError (BAD_INPUT_ERROR naming the file)
// when the file is missing, unreadable or not an ELF. The report carries "all_symbols"
// only when `with_all_symbols` is set; `ElfMemory::all_symbols` has them either way.
ElfMemory wexley_from_elf(const std::string& elf_path, long long top_n = 10, bool with_all_symbols = true);

// Python's list slicing `items[:n]`: all for n ≥ size, none for 0, all but the last |n|
// for a negative n.
template <class T>
void keep_first(std::vector<T>& items, long long n) {
  long long size = static_cast<long long>(items.size());
  long long end = n >= 0 ? std::min(n, size) : std::max(0LL, size + n);
  items.resize(static_cast<size_t>(end));
}

// "0x" and at least eight lower-case hexadecimal digits.
std::string address_text(uint64_t address);

}  // namespace wexley
