// Facts the stack depth analysis reads straight from the analysed ELF: its architecture,
// its file-local functions with the source file enclosing each, whether it is a Rust
// program, and function addresses with their symbol names. Each opens the file anew.
// Except for the architecture, these only enrich the analysis, so every failure to read
// the file answers with an empty list, an empty map or false.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "stack/call_edges.h"

namespace hollenby {

// One file-local (STB_LOCAL) function that follows an STT_FILE symbol of its table.
struct LocalFunction {
  uint64_t pc_address = 0;        // st_value with bit 0 (the Thumb bit) cleared
  std::string bare_name;          // the symbol's own name
  std::string prefixed_name;      // its key: source base name + "_" + bare name (uart.c_reset_fifo),
                                  // "#2", "#3", ... after it for the second and later address
                                  // of one key (units of one file name)
  std::pair<uint32_t, uint64_t> where;  // (st_shndx as stored, pc_address): its place

  bool operator==(const LocalFunction&) const = default;
};
using LocalFunctions = std::vector<LocalFunction>;

// The architecture of the ELF's machine: EM_AARCH64, EM_ARM (Cortex-M) or EM_TRICORE. Any
// other machine is std::invalid_argument naming it as the ELF does (EM_X86_64, its number,
// EM_NONE). Throws when the file cannot be read as an ELF.
corvalent::Architecture detect_arch_from_elf(const std::string& elf_path);

// The local functions in symbol-table order; empty on any failure.
LocalFunctions stb_local_functions(const std::string& elf_path);

// True for a Rust ELF; false on any failure.
bool is_rust(const std::string& elf_path);

// Function symbol address (Thumb bit clear) -> bare name, the first symbol at an address
// winning; empty on any failure.
AddrToName load_func_addr_to_name(const std::string& elf_path);

// Function symbol address (Thumb bit clear) -> the end its size gives, the largest of the
// symbols at an address; empty on any failure.
std::map<uint64_t, uint64_t> load_func_ends(const std::string& elf_path);

// Every function symbol's name -> its address (Thumb bit clear), so that any of the names
// at one address (printf and iprintf) finds the function; empty on any failure.
tsl::ordered_map<std::string, uint64_t> load_func_name_to_addr(const std::string& elf_path);

}  // namespace hollenby
