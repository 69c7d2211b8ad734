// hadrix: the relocation index of a relocatable (ET_REL) object.
//
// In an object file the bytes of a call target, an address pair or a literal-pool word
// are placeholders: the reference lives in the relocations. The index holds every
// relocation whose field lies in an executable section (`RelocRef`), sorted by the field's
// effective address (the section's synthetic base from ElfFileInfo::section_bases plus
// the offset) and then by type, and answers which relocations lie in an instruction
// (`for_instruction`), which one starts at a data word (`at`, `data_words` once the real
// instructions are marked), and where a relocation's symbol lives and which address the
// assembler meant (`symbol_address`, `target_address`). Linked input gets an empty index.
//
// Undefined symbols that branches reach get import slots: addresses above every section
// base, one per symbol name in order of first reference, so that a call of an outside
// function has a target address like any other call.
//
// REL addends of ARM fields are decoded from the field bytes; the pc bias an assembler
// folds into a REL branch addend is added back by `target_address`. Symbols whose section
// index is SHN_XINDEX are resolved through SHT_SYMTAB_SHNDX.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/elf_file_info.h"

namespace hadrix {

// A symbol's section index: an ordinary index, or one of the reserved SHN_UNDEF, SHN_ABS,
// SHN_COMMON.
struct SymbolSection {
  enum class Kind : uint8_t { INDEX, UNDEF, ABS, COMMON };
  Kind kind = Kind::UNDEF;
  uint32_t index = 0;  // for INDEX

  static SymbolSection of(uint32_t index) { return {Kind::INDEX, index}; }
  bool is_index() const { return kind == Kind::INDEX; }
  // "SHN_UNDEF", "SHN_ABS", "SHN_COMMON" or the decimal index.
  std::string to_string() const;
  bool operator==(const SymbolSection&) const = default;
};

struct RelocRef {
  uint64_t field_addr = 0;
  uint32_t section_idx = 0;
  uint32_t rtype = 0;
  std::string rtype_name;
  std::string sym_name;
  uint8_t sym_type = 0;  // elf::STT_*
  uint8_t sym_bind = 0;  // elf::STB_*
  SymbolSection sym_shndx;
  uint64_t sym_value = 0;  // Thumb bit cleared for functions of ARM objects
  uint64_t sym_size = 0;
  int64_t addend = 0;
  bool addend_known = false;
  bool is_branch = false;
  int pc_bias = 0;
  bool is_rela = false;

  bool is_undefined() const;
  bool is_got_entry() const;
  bool is_section_symbol() const { return sym_type == corvalent::elf::STT_SECTION; }
  bool is_local_label() const;
  bool operator==(const RelocRef&) const = default;
};

// Relocation names whose field is a GOT entry read by a load.
bool is_got_entry_reloc_name(std::string_view name);
const std::vector<std::string_view>& got_entry_reloc_names();

class RelocationIndex {
 public:
  // `end` is an address past every section of the object (the import slots start above
  // it); 0 takes the highest section base plus 64 KiB.
  RelocationIndex(std::vector<RelocRef> refs, std::map<uint32_t, uint64_t> section_bases,
                  uint64_t end = 0);
  static RelocationIndex empty() { return RelocationIndex({}, {}); }
  // The index of every relocation aimed at an executable section of a relocatable
  // object; empty for anything else. A malformed object throws CorvalentException.
  static RelocationIndex build(const corvalent::ElfFileInfo& elffile_info);
  // The same from the ELF and its synthetic section bases (an ET_REL object).
  static RelocationIndex build(const corvalent::ElfFile& file,
                               const std::map<uint32_t, uint64_t>& section_bases);

  bool is_empty() const { return refs_.empty(); }
  size_t size() const { return refs_.size(); }
  std::vector<RelocRef>::const_iterator begin() const { return refs_.begin(); }
  std::vector<RelocRef>::const_iterator end() const { return refs_.end(); }

  // The first record (lowest type) whose field starts exactly at `addr`.
  const RelocRef* at(uint64_t addr) const;
  // Records whose field starts in [insn_addr, insn_addr + insn_size), in index order.
  std::vector<RelocRef> for_instruction(uint64_t insn_addr, int64_t insn_size) const;
  std::vector<RelocRef> in_section(uint32_t section_idx) const;
  // Replaces the instruction marks by the coalesced spans of the (addr, size) pairs.
  void mark_instructions(std::span<const std::pair<uint64_t, int64_t>> ranges);
  bool is_data_word(const RelocRef& ref) const;
  std::vector<RelocRef> data_words() const;
  std::optional<uint64_t> symbol_address(const RelocRef& ref) const;
  std::optional<uint64_t> target_address(const RelocRef& ref) const;

  // Where the branch at [insn_addr, insn_addr + insn_size) goes when a branch relocation
  // lies in it (its field is a placeholder until linking): the target in the object, or,
  // for an undefined symbol, the import slot of that symbol. Nothing without one.
  std::optional<uint64_t> branch_target(uint64_t insn_addr, uint64_t insn_size) const;
  // The undefined symbol whose import slot is `address`, or null.
  const std::string* import_at(uint64_t address) const;

 private:
  std::map<std::string, uint64_t> import_slots_;  // undefined symbol -> its import slot
  std::map<uint64_t, std::string> imports_;       // import slot -> undefined symbol
  std::vector<RelocRef> refs_;
  std::vector<uint64_t> addrs_;
  std::map<uint32_t, uint64_t> section_bases_;
  std::vector<uint64_t> insn_starts_;
  std::vector<uint64_t> insn_ends_;
};

}  // namespace hadrix

template <>
struct std::hash<hadrix::RelocRef> {
  size_t operator()(const hadrix::RelocRef& r) const noexcept;
};
