// Variable accesses of the analysed ELF and names for data addresses without a symbol.
//
// VarAccess lists, per accessing function, the instruction addresses that read or write
// one variable (in recording order, duplicates kept). VarManager holds the address ranges
// of the ELF's writable data sections and the names it generated for addresses inside
// them ("<prefix>_var_<hex>"), in the order they were made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/elf_file.h"
#include "core/elf_file_info.h"
#include "support/log.h"
#include "support/ordered_containers.h"

namespace corvalent {

// Accessing function -> the addresses of its accessing instructions, in the order first met.
using AccessLists = OrderedMap<uint64_t, std::vector<uint64_t>>;

struct VarAccess {
  explicit VarAccess(uint64_t name) : name(name) {}
  void add_read_access(uint64_t sym, uint64_t instruction_addr) {
    read_accesses[sym].push_back(instruction_addr);
  }
  void add_write_access(uint64_t sym, uint64_t instruction_addr) {
    write_accesses[sym].push_back(instruction_addr);
  }

  uint64_t name;
  AccessLists read_accesses;
  AccessLists write_accesses;
};

class VarManager {
 public:
  // Throws CorvalentException (BAD_INPUT_ERROR) when `elf` is null.
  VarManager(const ElfFile* elf, std::string prefix, bool use_gen_symbols, bool filter_functions,
             const ElfFileInfo* elffile_info = nullptr,
             logging::Logger& logger = logging::get_logger("slicer"));

  // The generated name of a data address inside a writable data section, or none; a
  // name once made is kept, so an address always gets the same one.
  std::optional<std::string> gen_name(uint64_t addr);

  // The writable data sections' ranges [start, end), in section order; none unless the
  // manager generates names.
  const std::vector<std::pair<uint64_t, uint64_t>>& section_ranges() const { return section_ranges_; }
  // The names made so far by address, in the order they were made.
  const tsl::ordered_map<uint64_t, std::string>& vars() const { return vars_; }

 private:
  void add_data_section_ranges(const ElfFile& elf, bool filter_functions);

  std::string prefix_;
  const ElfFileInfo* elffile_info_ = nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> section_ranges_;
  tsl::ordered_map<uint64_t, std::string> vars_;
  logging::Logger* logger_;
};

}  // namespace corvalent
