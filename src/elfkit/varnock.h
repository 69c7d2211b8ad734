// `varnock`: gives a stripped ELF a static symbol table again.
//
// The symbols come from a debug build of the same program, from a linker map (ondrell.h)
// or from a symbol map CSV ("name,long_name,start_address,size,namespace,container").
// The result is a copy of the input whose bytes are unchanged up to its old end, except
// the section-header fields of the ELF header: a fresh section-name table, ".strtab",
// ".symtab" and a new section-header table are appended after the last byte. So every
// loadable segment stays byte-identical, and a ".symtab" that the input already had is
// replaced (it and a string table that only it used drop out of the header table) rather
// than joined by a second one. An object whose relocations use the old table is refused.
//
// Symbols are tied to sections by name: a record's section name, or for a symbol copied
// from a debug ELF the name of its section there, looked up in the stripped ELF. The
// result keeps the input's file mode.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/elf_file.h"
#include "elfkit/ondrell.h"
#include "support/log.h"

namespace varnock {

using ondrell::SymbolEntry;

// One section of the input ELF with its flag letters (WAXMSILOGT order, "None" when it has
// none of those bits).
struct SectionData {
  std::string name;
  uint32_t type = 0;
  uint64_t addr = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string flags;
};
// Section name -> the last section of that name.
using SectionMap = std::map<std::string, SectionData>;

std::string section_flags_text(uint64_t flags);
SectionMap read_elf_sections(const corvalent::ElfFile& binary);
// The header index of the first section with that (non-empty) name, or -1.
int get_section_index(const corvalent::ElfFile& elf, const std::string& section_name);

// One symbol per record: FUNC when its section is executable (with the Thumb bit set in
// an Arm ELF, whose code is Thumb code), OBJECT otherwise; a record whose section the ELF
// lacks gets no section and no type. Records with a `file` are LOCAL, after a FILE symbol
// of that name; the others GLOBAL. Writes `updated_elf` (atomically) and returns true;
// logs and returns false when nothing was written.
bool update_elf_with_symbols(const std::vector<SymbolEntry>& symbols, const SectionMap& sections,
                             const corvalent::ElfFile& binary, const std::string& updated_elf,
                             logging::Logger& log);
// Copies every entry of the debug ELF's ".symtab" with the names of its string table.
bool update_elf_with_debug_elf(const corvalent::ElfFile& binary, const corvalent::ElfFile& binary_debug,
                               const std::string& updated_elf, logging::Logger& log);

// The three generation entries: true only when this call wrote `out_file`. The stripped
// ELF must parse and have sections, else CorvalentException ("failed to parse: ", "no
// sections: "); a bad symbol source is logged as a warning and gives false.
bool generate_with_debug_elf(const std::string& elf_file, const std::string& debug_elf_file,
                             const std::string& out_file, logging::Logger& log);
bool generate_with_map_file(const std::string& elf_file, const std::string& map_file,
                            const std::string& out_file, logging::Logger& log);
bool generate_with_sym_csv(const std::string& elf_file, const std::string& csv_file,
                           const std::string& out_file, logging::Logger& log);
// The first two with the stripped ELF (and the debug ELF) opened already by the caller.
bool generate_with_debug_elf(const corvalent::ElfFile& binary, const corvalent::ElfFile& debug,
                             const std::string& out_file, logging::Logger& log);
bool generate_with_map_file(const corvalent::ElfFile& binary, const std::string& map_file,
                            const std::string& out_file, logging::Logger& log);

// The records of a symbol map CSV whose address lies in an allocated section of the ELF
// (functions and variables), under their own names: a local's long name, its source file
// and its name ("main.c_helper"), gives the name and `file`. A header other than the six
// columns, a short row or a number that is not decimal throws
// CorvalentException naming the file; a file that cannot be read is logged ("file: ...
// exception: ...", naming the file that failed) and gives an empty list.
std::vector<SymbolEntry> create_symbol_entries_from_sym_file_csv(const std::string& elf_file,
                                                                 const std::string& sym_file,
                                                                 logging::Logger& log);

}  // namespace varnock
