// Small pieces shared by the line reader and the source resolver: opening an ELF through
// LLVM, strict name decoding and error texts.
#pragma once

#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/DWARF/DWARFDie.h>
#include <llvm/DebugInfo/DWARF/DWARFFormValue.h>
#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Object/ObjectFile.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/log.h"

namespace corvalent {
class ElfFile;
}

namespace dwarfcommon {

// An ELF that the object library refused (the role of an "ELF format error").
class ElfFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OpenElf {
  llvm::object::OwningBinary<llvm::object::ObjectFile> binary;
  const llvm::object::ELFObjectFileBase* elf = nullptr;
};

// Opens `path` as an ELF object; throws ElfFormatError naming the file when the object
// library refuses it or it is not an ELF.
OpenElf open_elf(const std::string& path);
// The same over an ELF the caller has opened, without opening the file again: the object
// views `elf`'s bytes and is valid while `elf` lives.
OpenElf open_elf(const corvalent::ElfFile& elf);

// The section of that name, if any.
std::optional<llvm::object::SectionRef> find_section(const llvm::object::ObjectFile& obj,
                                                     std::string_view name);
// The contents of a section; throws ElfFormatError.
std::string section_contents(const llvm::object::SectionRef& section, const std::string& path);
// Whether the object carries DWARF debugging information.
bool has_dwarf_info(const llvm::object::ObjectFile& obj);

// A DWARF context whose recoverable problems are collected, not printed. Relocations are
// applied to the debug sections unless a relocation section of the object is broken (LLVM
// aborts on those); the context is then built without them and `logger` told so. Throws
// ElfFormatError naming the file when a compressed section claims more bytes than its data
// can inflate to (LLVM would allocate the claimed size first).
std::unique_ptr<llvm::DWARFContext> make_context(const llvm::object::ObjectFile& obj,
                                                 logging::Logger* logger = nullptr);

// What is wrong with the first broken SHT_REL/SHT_RELA section of an ELF object (entry size
// not the record size, sh_link naming no symbol table, sh_info past the section table, records
// or symbols outside the file), or nothing when every one is sound.
std::optional<std::string> broken_relocation_section(const llvm::object::ObjectFile& obj);

// What is wrong with the first compressed section (SHF_COMPRESSED) whose header claims a
// decompressed size its compressed bytes cannot give (zlib inflates at most 1032 to 1, zstd
// 32768 to 1), or nothing.
std::optional<std::string> oversized_compressed_section(const llvm::object::ObjectFile& obj);

// Why LLVM must not parse the line table of `unit`, or nothing when it may. LLVM's reader
// of a version 5 header trusts its entry formats: a form it does not know (or DW_FORM_indirect,
// DW_FORM_implicit_const, which have no place there) or an address of a size other than 1,
// 2, 4 or 8 sends it into undefined behaviour, and more entries of no bytes than the table
// has bytes into a loop that fills memory. Other damage LLVM reports itself.
std::optional<std::string> unreadable_line_table(const llvm::DWARFContext& ctx, llvm::DWARFUnit& unit);

// Why LLVM must not read the entries of `unit`, or nothing when it may. LLVM's entry reader
// adds the sizes of fixed-size attributes without looking at the end of the section and then
// decodes the next variable-size value from wherever that lands, far outside the data when
// the unit is damaged; this walk does the same arithmetic with the check. Damage LLVM stops
// at safely (an unknown abbreviation or form) is left to it. `unit_entry_only` checks just
// the unit's own entry, all LLVM reads for the unit's attributes and line table.
std::optional<std::string> unreadable_unit(llvm::DWARFUnit& unit, bool unit_entry_only = false);

// Throws ElfFormatError naming the file when the symbol's entry cannot be read (its table's
// entry size is wrong or the table lies outside the file). LLVM's plain getters (type,
// binding, size, value) abort on such a symbol; once this passed they are safe.
void check_symbol(const llvm::object::ELFSymbolRef& symbol, const std::string& path);

// The text of an LLVM error (consumes it).
std::string error_text(llvm::Error error);

// A string-class attribute value as strictly decoded UTF-8; throws on a form without a
// string or on invalid UTF-8.
std::string form_string(const llvm::DWARFFormValue& value);

// Addresses that linkers write for code they removed: all ones and all ones minus one,
// in the width of the unit's addresses.
bool is_tombstone(uint64_t address, uint8_t address_size);

// The synthetic section bases the analysis gives the sections of a relocatable object
// (see ElfFileInfo): section index to base.
std::map<uint32_t, uint64_t> synthetic_section_bases(const llvm::object::ELFObjectFileBase& elf);
// A symbol's address in that layout: its section's base plus its value (Thumb bit
// cleared by LLVM); the value itself for a symbol of no section.
uint64_t placed_symbol_address(const llvm::object::ELFSymbolRef& symbol, uint64_t value,
                               const std::map<uint32_t, uint64_t>& bases);

// The named logger of a DWARF module; its level is set to INFO on first use.
logging::Logger& named_module_logger(std::string_view name);

}  // namespace dwarfcommon
