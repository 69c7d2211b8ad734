// The disassembler: what is code and what is data in the executable sections of an ELF.
//
// Embedded code keeps data among its instructions: literal pools that pc-relative loads
// read, and the tables of switch statements. `ElfDisassembler` finds the pools (from the
// ARM mapping symbols "$d"/"$t", else from the pc-relative loads themselves) as
// `DataSequences`, half-open address ranges, and disassembles each symbol's range with
// them: the code stretches between pools go through capstone, every pool word becomes a
// ".byte" data-word record (`Insn::data_word`), and jump tables are found with their
// targets (`Asm::jump_tables`, keyed by the address of the jumping instruction): on
// Cortex-M the table after a `mov pc, rN`, `tbb`/`tbh` tables and `ldr pc, [rB, rN, lsl
// #2]` tables of addresses (rB pc or set by `adr`), on Arm `ldr pc, [pc, rN, lsl #2]`
// tables; all but the first are bounded by the `cmp` that guards them, never by a guess,
// and their bytes become data words even where no data sequence marks them.
//
// Invariants of a range's result: instructions in ascending address order, no address
// twice (overlapping data sequences are merged first), data words at most 4 bytes long.
//
// Every address is an effective address: the virtual address of a linked ELF, or the
// synthetic section base plus offset of a relocatable object (ElfFileInfo::section_bases).
// Symbols come in as small plain records (`DisasmSymbol`) keyed by that address in an
// insertion-ordered map; callers holding richer symbol records convert them with
// `to_disasm_symbols`.
#pragma once

#include <tsl/ordered_map.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/constants.h"
#include "core/elf_file_info.h"
#include "core/insn.h"
#include "support/log.h"

namespace corvalent {

// What the disassembler reads of a symbol: its unique name (for the listing header and
// messages) and its size in bytes. The address is the key of the map that holds it.
struct DisasmSymbol {
  std::string name_id;
  uint64_t size = 0;
  bool operator==(const DisasmSymbol&) const = default;
};
using DisasmSymbolMap = tsl::ordered_map<uint64_t, DisasmSymbol>;

// Converts any insertion-ordered address map of records with `name_id` and `size`
// (ELFSymbol, pointers to it) into the disassembler's map, keeping the order.
template <class Map>
DisasmSymbolMap to_disasm_symbols(const Map& symbols) {
  DisasmSymbolMap out;
  for (const auto& [addr, sym] : symbols) {
    if constexpr (requires { sym->name_id(); }) {
      out.insert({addr, DisasmSymbol{sym->name_id(), static_cast<uint64_t>(sym->size())}});
    } else {
      out.insert({addr, DisasmSymbol{sym.name_id(), static_cast<uint64_t>(sym.size())}});
    }
  }
  return out;
}

// One symbol-table entry as the pool finders read it: name, type (elf::STT_*),
// effective address and size. By default the finders read them once per call
// (`symbol_table_entries`); a caller that has them already may pass its own list.
struct SymbolTableEntry {
  std::string name;
  uint8_t type = 0;
  uint64_t addr = 0;
  uint64_t size = 0;
  bool in_code_section = true;  // defined in an executable section of this file
};
// The entries the symbol manager produces (SymbolManager::get_elf_symbols, mapping
// symbols included), each at its effective address (SymbolManager::get_effective_addr).
std::vector<SymbolTableEntry> symbol_table_entries(const ElfFileInfo& info);

namespace ElfDisassembler {

struct DataSequences {
  uint64_t beg = 0;
  uint64_t end = 0;  // exclusive
  bool symbol = false;  // from mapping symbols (true) or detected (false)
  bool operator==(const DataSequences&) const = default;
};

struct DataSequenceBegin {
  uint64_t addr = 0;
  uint64_t parent_addr = 0;
  uint64_t parent_size = 0;
};

// One function's disassembly: its instructions in ascending address order (data words of
// literal pools and jump tables as ".byte" records), shared with the blocks built from
// them, and its jump tables (jumping instruction -> target addresses).
struct Asm {
  std::vector<InsnPtr> instructions;
  std::map<uint64_t, std::vector<uint64_t>> jump_tables;
  // Equal instruction records (not merely the same ones) and equal tables.
  bool operator==(const Asm& o) const;
};

// Sorted by `beg`, sequences that overlap merged into one (touching ones stay apart).
std::vector<DataSequences> merge_overlapping(std::vector<DataSequences> seqs);

// Literal pools from the "$d"/"$t" mapping symbols, each bounded by the relevant symbol
// that holds its "$d". Empty for every architecture but Cortex-M.
std::vector<DataSequences> marked_data_sequences(
    const ElfFileInfo& elffile_info, const DisasmSymbolMap& relevant_symbols,
    logging::Logger& logger, const std::vector<SymbolTableEntry>* entries = nullptr);

// Literal pools from the words that pc-relative loads read. Empty for every architecture
// but Cortex-M. With no relevant symbols every symbol of the ELF is scanned.
std::vector<DataSequences> detect_data_sequences(
    const ElfFileInfo& elffile_info, const Decoder& css, const DisasmSymbolMap& relevant_symbols,
    logging::Logger& logger, const std::vector<SymbolTableEntry>* entries = nullptr, std::stop_token stop = {});

// Logs at debug level how the two results agree.
void compare_data_sequences(const std::vector<DataSequences>& marked,
                            const std::vector<DataSequences>& detected, logging::Logger& logger);

using StringMap = std::unordered_map<uint64_t, std::string>;

// Disassembles [dis_beg, dis_end) of the section whose bytes `sec_data` start at
// `sec_beg`, with the data sequences that start inside the range as data words. No value
// (and the warning "Incorrect arguments provided; disassembly interrupted.") for an empty
// or reversed range, empty section bytes or a range starting below the section.
std::optional<Asm> disassemble_chunk(uint64_t dis_beg, uint64_t dis_end, uint64_t sec_beg,
                                     std::span<const uint8_t> sec_data, const Decoder& css,
                                     Architecture architecture, const StringMap& strings,
                                     std::span<const DataSequences> data_seqs,
                                     std::ostream* asm_file, bool include_unknown,
                                     logging::Logger& logger);

// The result of a symbol disassembly, in disassembly order. `asm_` has no value for a
// symbol whose range was refused (size 0).
struct SymbolAsm {
  uint64_t addr = 0;
  DisasmSymbol symbol;
  std::optional<Asm> asm_;
};
using AsmPerSymbol = tsl::ordered_map<uint64_t, SymbolAsm>;

// The two callbacks are handed the symbol's disassembly as the result will hold it; they may
// complete it (add jump tables), but not change its instructions.

// Grows a scope by one call level: the addresses a symbol calls or jumps to.
using ExpandScope = std::function<std::vector<uint64_t>(uint64_t addr, const DisasmSymbol&, Asm&)>;

// The jumps of a symbol's disassembly whose targets are not all known, as instruction address
// -> targets known; asked once per symbol, right after it is disassembled.
using UnresolvedJumps =
    std::function<std::vector<std::pair<uint64_t, size_t>>(uint64_t addr, const DisasmSymbol&, Asm&)>;

struct DisassembleOptions {
  std::ostream* listing = nullptr;  // null for no listing
  bool include_unknown = false;
  const DisasmSymbolMap* scope_symbols = nullptr;  // null: every relevant symbol
  ExpandScope expand_scope;                        // empty: none
  // Each jump it names gets the note of an unresolved jump under its line in the listing.
  UnresolvedJumps unresolved_jumps;                // empty: none
  const std::vector<SymbolTableEntry>* symbol_entries = nullptr;  // null: read from the ELF
  std::stop_token stop;  // a requested stop ends the disassembly with RunCancelled
  // When set, each symbol's result is handed over here once it is complete, in the order
  // of the map that is otherwise returned (which then stays empty), so that the caller
  // need not hold a second copy of the program's disassembly while it takes it over.
  std::function<void(SymbolAsm&&)> take;
};

// Disassembles the relevant symbols (or the scope, grown one call deep by
// `expand_scope`) with the literal pools of all relevant symbols, and writes the
// assembly listing into `listing` when given: the functions by address, each its header
// line "%08x <name>:" and its lines, an empty line between two. Opening and publishing the
// listing is the caller's: it is an output of the run like every other.
AsmPerSymbol disassemble(const ElfFileInfo& elffile_info, const DisasmSymbolMap& relevant_symbols,
                         const DisassembleOptions& options, logging::Logger& logger);

}  // namespace ElfDisassembler

}  // namespace corvalent
