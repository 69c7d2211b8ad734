// Per-architecture instruction tables: what each mnemonic does to control flow.
//
// One table per architecture (`table`) lists the mnemonics that leave the straight line,
// each once, as capstone 5 names the instruction: the mnemonic without condition code or
// width suffix ("b" for "bne.w", "b.eq" and "b.w"), except where a dotted form is an
// instruction of its own (TriCore's "jeq.a", "jz.t") or a printed form the instruction
// model must know by itself (Thumb's "b.w"). A row says what the instruction does: it
// jumps, calls (keeps a return address), returns or traps (execution does not go on);
// and how: always conditional (compare-and-branch, TriCore's conditional jumps and loop),
// through a register (no target in the instruction), through a table that follows it
// (Thumb's tbb and tbh), or only when it writes pc (Arm's pop, ldm, ldr, mov: the
// operands decide). Arm and Cortex-M share one table: Thumb is the Arm instruction set.
//
// Every classifier of the toolkit answers from these rows and adds only what operands
// tell: the instruction model's predicates (`ElfInstruction`, through the category views
// below), the CFG engine's lifter (`cfg::classify`, through the capstone id), the
// jump-target classification (calls), and the classifier of block-table texts (`sabrek`,
// through `text_lists`). The test that runs all of them over the same instructions keeps
// them in step.
//
// `INSTRUCTIONS(category, architecture)` is the instruction model's view: the mnemonic
// set of one category, as capstone prints the mnemonics. Every architecture has every
// category (possibly empty), so a lookup never fails. `conditions()` is one list of
// condition suffixes for every architecture. The tables are constant; lookups are safe
// from any thread.
//
// Calls count as jumps: the instruction model ends a block at every call, so the views
// list calls where that makes them jumps (TriCore's `call`, `calla`, `calli`, `fcall*`
// and `jl*` among the unconditional branches). x86 keeps its return address on the stack,
// not in a link register: it has no branch-with-link entries, so its `call` is an
// unconditional branch like `jmp`.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/constants.h"

namespace insns {

using corvalent::Architecture;

// What a mnemonic does (bits of `Row::bits`; a row has at least one).
inline constexpr uint16_t JUMP = 1;     // goes elsewhere, keeping no return address
inline constexpr uint16_t CALL = 2;     // goes elsewhere, keeping a return address
inline constexpr uint16_t RETURN = 4;   // returns (Arm's bx: when its register is lr)
inline constexpr uint16_t TRAP = 8;     // stops: execution does not go on after it
// How it does it.
inline constexpr uint16_t CONDITIONAL = 16;  // always conditional: falls through when not taken
inline constexpr uint16_t REGISTER = 32;     // the target comes from a register, not the instruction
inline constexpr uint16_t TABLE = 64;        // the targets are the entries of a table that follows it
inline constexpr uint16_t WRITES_PC = 128;   // does what the row says only when it writes pc
// The classifier of block-table texts counts this trap among its branches: its lists name
// Thumb's bkpt (as a register form) and AArch64's brk, but not udf or hlt.
inline constexpr uint16_t TEXT_BRANCH = 256;

struct Row {
  std::string_view mnemonic;
  uint16_t bits = 0;
  bool has(uint16_t b) const { return (bits & b) != 0; }
};

// The rows of one architecture, in table order.
std::span<const Row> table(Architecture arch);
// The row of `mnemonic` exactly as listed; null when the table has none.
const Row* find(Architecture arch, std::string_view mnemonic);

// The instruction model's categories.
enum class Category {
  CONDITIONAL_BRANCHING_INSTRUCTIONS,    // always-conditional jumps
  UNCONDITIONAL_BRANCHING_INSTRUCTIONS,  // jumps and calls, but for the always-conditional
                                         // ones and the table branches
  BRANCH_WITH_LINK_INSTRUCTIONS,         // calls that keep the return address in a register
  RETURN_INSTRUCTIONS,                   // returns, and what returns when it writes pc
};
using enum Category;

// The mnemonic set of one category and architecture, drawn from the table.
class MnemonicSet {
 public:
  virtual ~MnemonicSet() = default;
  virtual bool contains(std::string_view mnemonic) const = 0;
  virtual const std::vector<std::string_view>& items() const = 0;
};
const MnemonicSet& INSTRUCTIONS(Category category, Architecture architecture);

// Whether `mnemonic` is in the set of that category and architecture.
inline bool contains(Category category, Architecture architecture, std::string_view mnemonic) {
  return INSTRUCTIONS(category, architecture).contains(mnemonic);
}

// The condition suffixes of mnemonics, in order: the first one a mnemonic ends with is
// its condition. All two letters long, so at most one ever matches.
std::span<const std::string_view> conditions();
// The Arm condition codes: the suffixes above and "nv", the reserved "never" code that no
// mnemonic carries but a text classifier may meet.
std::span<const std::string_view> condition_codes();

// The four lists the classifier of block-table texts holds: the mnemonics (the part
// before any dot) of calls, of branches (jumps, and the traps it counts as branches), of
// returns, and of register forms, each once, in table order.
struct TextLists {
  std::vector<std::string_view> calls, branches, returns, registers;
};
const TextLists& text_lists(Architecture arch);

}  // namespace insns
