// Naming what each instruction of a function refers to, for the binary diff.
//
// `resolve_addresses` scans one function's instructions once, in address order and
// without regard to control flow, and returns what each load, store, call and
// address-forming instruction names (instruction address -> `ResolvedData`). Two sources
// feed it:
// - on a relocatable object, the relocation inside an instruction, or on the literal-pool
//   word it loads, names the target (`apply_relocation`, `apply_pool_word`, through the
//   object's `RefResolver`, built once by `make_resolver`);
// - on AArch64, Arm and Cortex-M code, register and stack-slot data flow: adrp and add
//   load known addresses into registers, and accesses and register jumps through them are
//   named by the ELF's address table. On linked Arm and Cortex-M code a pc-relative
//   literal load names what its pool word, read from the image, holds.
//
// The rules, tried per valid instruction in this order (relocation rules first on
// relocatable input; the others only where register tracking runs):
//   R1 "add": the destination holds the base register's value plus the immediate (its
//      shift applied, its sign kept). When the base holds a formed address (not a value
//      read from memory), the instruction's entry records the address formed, so that
//      masking treats its immediate as layout.
//   R2 "adrp" with two operands: the destination holds the page address.
//   R3 a jump: a register operand holding a named address names the call.
//   R4 a load or store (exactly "ldr"/"str" on linked input, "ldr*"/"str*" on
//      relocatable input), or a pc-relative literal load: named through the base (and
//      index) register or the pool word; a load through a named address, or a reload of a
//      tracked stack slot, leaves its register holding that address; a store of a tracked
//      register to the stack is remembered per displacement.
//   R5 any instruction no rule handled: registers it writes stop being tracked.
//
// The literal-pool word of a load holds either an address, named like any other (a
// Thumb function pointer's bit 0 cleared first), or, when it is no address at all, a
// constant, recorded under the name "0x" + its hexadecimal value so that masking prints
// it and a changed constant shows. A word that points into a loaded section at nothing
// the table names is layout and records nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/address_table.h"
#include "analysis/ref_resolver.h"
#include "analysis/register_tracker.h"
#include "analysis/resolved_data.h"
#include "analysis/run_context.h"
#include "core/elf_file_info.h"
#include "core/insn.h"
#include "disasm/elf_disassembler.h"
#include "disasm/elf_instruction.h"
#include "support/log.h"

namespace corvalent {

using ElfDisassembler::AsmPerSymbol;

// Every function paired with its disassembled instructions, in the map's order. A
// function without disassembly is left out and one with an empty disassembly kept, each
// after the warning "missing instructions for function: <name_id> with address 0x..
// and size N in <elf>". The lists point into `asm_`.
std::vector<std::pair<ELFSymbolPtr, const std::vector<InsnPtr>*>> function_insns(const SymbolsByAddress& functions,
                                                                                 const AsmPerSymbol& asm_,
                                                                                 const std::string& elf,
                                                                                 logging::Logger& log);

// The relocation resolver of a relocatable object with relocations in executable
// sections; null for linked input or an object without such relocations (nothing is
// logged then). Marks the instructions of `functions` in the resolver's relocation index,
// so that relocations in literal pools count as data words.
std::unique_ptr<RefResolver> make_resolver(const RunContext& elf, const SymbolsByAddress& functions,
                                           const SymbolsByAddress& variables, const AsmPerSymbol& asm_,
                                           logging::Logger& log);

// Whether a load fetches a symbol's address (a GOT entry) rather than a value stored at
// one: true when a relocation in its bytes is a GOT-entry relocation.
bool loads_a_symbol_address(const Insn& insn, const RefResolver& resolver);

// Writes what one relocation names into `rt`: a placeholder entry for no hit or an
// unnamed one (and `dst_regs` stop being tracked), else the hit's symbol, except for the
// bare materialisation (ADDRESS) of an anchor; `dst_regs` then hold the hit's target.
void record_relocation(const Insn& insn, const std::optional<RefResolver::Hit>& hit, InsnType access,
                       const std::vector<std::string>& dst_regs, RegisterTracker& rt);

// Names a relocation inside the instruction's bytes, with its access kind. True when the
// instruction materialised an address (its immediates are placeholders, so the add/adrp
// rules must not run).
bool apply_relocation(const Insn& insn, Architecture arch, const RefResolver& resolver, RegisterTracker& rt);

// Names the literal-pool word of a pc-relative load of a relocatable Arm object. True
// when the word carries a relocation (named, tracked or a placeholder). A word without one
// is a constant: it is recorded (see the header comment) from `image`'s bytes and the
// result is false, so the caller's remaining rules still run.
bool apply_pool_word(const Insn& insn, Architecture arch, const InsnInfo& ii, const RefResolver& resolver,
                     RegisterTracker& rt, const ElfFileInfo& image);

// A load whose memory base is pc and which has no index register (ldr, ldr.w, ldrb,
// ldrh, ldrsb, ldrsh, ldrd, vldr): its destination, displacement and width in bytes.
struct LiteralLoad {
  std::string reg;  // the (first) destination register
  int64_t disp = 0;
  unsigned width = 4;
  bool exact_ldr = false;  // the mnemonic is exactly "ldr"
};
std::optional<LiteralLoad> pc_literal_load(const Insn& insn);

// The address a pc-relative access reads: the word-aligned address plus 4 in Thumb, the
// address plus 8 in A32, plus the displacement.
WideAddr pool_word_address(uint64_t insn_addr, int64_t disp, bool thumb);

// `width` bytes at `addr` of an allocated section with contents, in the ELF's byte
// order; nothing when they are not all there.
std::optional<uint64_t> read_image_word(const ElfFileInfo& image, uint64_t addr, unsigned width);

// Whether `value` lies in an allocated section, its end address included.
bool is_loaded_address(const ElfFileInfo& image, uint64_t value);

// The resolved data of one function: instruction address -> what it refers to. `table`
// is the ELF's shared table (else the resolver's, else one built for this call);
// `variables` are what the tracker sees (the resolver's `tracker_variables()` on
// relocatable input, `tracker_variables_of` the variables on linked input); `image` is
// the ELF whose literal-pool words are read. `code_modes` (A-profile Arm only) says which
// code is Thumb: the resolver's on relocatable input; a caller that resolves every
// function of a linked ELF passes the ELF's map, built once; otherwise this call reads it.
ResolvedMap resolve_addresses(const std::vector<InsnPtr>& insns, const SymbolsByAddress& functions,
                              const TrackerVariables& variables, Architecture arch, const RefResolver* resolver,
                              const AddressTable* table, const ElfFileInfo& image, logging::Logger& log,
                              const ArmCodeModes* code_modes = nullptr);

}  // namespace corvalent
