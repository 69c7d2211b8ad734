// The per-symbol disassembly the capstone block builder works from.
//
// The per-symbol disassembly the capstone block builder works from: each disassembled
// function, by address and in work-list order, with its instructions in ascending address
// order (data words of literal pools and jump tables as ".byte" records) and its jump
// tables (jumping instruction -> target addresses).
//
// The disassembler module does the work (pools, tables, the listing); this step hands it
// the run's symbol records, completes the Thumb table branches it found no bound for, and
// publishes the listing once the disassembly is complete.
#pragma once

#include <tsl/ordered_map.h>

#include <cstdint>
#include <functional>
#include <stop_token>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "analysis/analysis_result.h"
#include "analysis/output_file.h"
#include "core/elf_file_info.h"
#include "disasm/elf_disassembler.h"
#include "support/log.h"
#include "analysis/data_model.h"
#include "symbols/elf_symbol.h"

namespace corvalent {

// The disassembler's own record of one function: shared instructions and jump tables.
using Asm = ElfDisassembler::Asm;

struct SymbolAsm {
  ELFSymbolPtr symbol;
  Asm asm_;
};
// Function address -> its disassembly, in the order the functions were disassembled.
using AsmPerSymbol = tsl::ordered_map<uint64_t, SymbolAsm>;

// Given a disassembled function, the addresses it calls or jumps to outside itself.
using ExpandScope = std::function<tsl::ordered_set<uint64_t>(const ELFSymbol&, const Asm&)>;

// Given a disassembled function, its jumps whose targets are not all known (instruction
// address -> targets known).
using UnresolvedJumpsOf = std::function<std::vector<std::pair<uint64_t, size_t>>(const ELFSymbol&, const Asm&)>;

// Completes a function's disassembly with what the analysis knows of it (tables it reads).
using CompleteAsm = std::function<void(const ELFSymbol&, Asm&)>;

struct DisassembleRequest {
  const ElfFileInfo* elffile_info = nullptr;
  const RelevantFunctions* relevant_symbols = nullptr;  // every relevant function
  const RelevantFunctions* scope_symbols = nullptr;     // null: disassemble every relevant one
  ExpandScope expand_scope;                             // grows the scope one call level
  UnresolvedJumpsOf unresolved_jumps;                   // noted in the listing under their lines
  CompleteAsm complete_asm;                             // run on each function once disassembled
  OutputFile* listing = nullptr;                        // null for no listing; committed when complete
  bool include_unknown = false;
  std::stop_token stop;  // the run's: a requested stop ends the disassembly with RunCancelled
};

AsmPerSymbol disassemble_symbols(const DisassembleRequest& request, logging::Logger& logger);

}  // namespace corvalent
