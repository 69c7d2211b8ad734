// Masked instruction texts and instruction-list digests of the binary diff.
//
// Two builds of an untouched function need not have the same machine code: functions,
// globals and literal pools move, branch offsets change. A masked text keeps what an
// instruction does (its mnemonic, its registers, the names of the functions and variables
// it reaches) and replaces what the layout decides by fixed placeholders, so that the
// function's masked list, and the digest of it, stays the same when only the layout
// changed:
//
//   <reg>  a register without a name       <imm>  an immediate that is an address
//   <mem: base, index, disp> or <mem: name> a memory operand
//   <bas>  <ind>  no base / no index        <dis>  a displacement that is an address part
//   <fp>   a floating-point operand         <inv> <oth>  an invalid / any other operand
//
// What does not depend on the layout stays visible, so that a changed constant or stack
// frame makes the function differ: an immediate of an instruction that is no branch,
// forms no address and has no resolved reference prints its value ("0x10", "-0x4"), and
// so does the displacement from the stack pointer (on Arm and Cortex-M from any base but
// pc). x86 keeps every immediate and displacement masked.
//
// Within a function the masking also follows which registers hold (a part of) an address
// formed by the function itself (adrp, adr, movw/movt, TriCore movh/lea...): the low part
// added to such a register (the `add` of an adrp/add pair) is as layout-bound as the
// page, and stays "<imm>". `InstructionMasker` carries that state through one function's
// instructions in order; `mask_instruction` masks one instruction out of context.
//
// The digest of a list of texts is SHA-256 of the texts concatenated without separator.
#pragma once

#include <string>
#include <vector>

#include "analysis/resolved_data.h"
#include "core/constants.h"
#include "core/insn.h"

namespace corvalent {

// Masks the instructions of one function, given in address order.
class InstructionMasker {
 public:
  // The maps are borrowed and must outlive the masker; `resolved_data` may be null (no
  // resolved references).
  InstructionMasker(Architecture arch, const SymbolsByAddress& functions, const SymbolsByAddress& variables,
                    const ResolvedMap* resolved_data);

  // The masked text of the function's next instruction; empty for an invalid instruction
  // or data word, and for every instruction when `functions` is empty.
  std::string mask(const Insn& insn);

 private:
  bool holds_address(std::string_view reg) const;
  // `forms`: the instruction forms an address; `derives`: it computes from one.
  void update_address_registers(const Insn& insn, bool forms, bool derives);

  Architecture arch_;
  const SymbolsByAddress& functions_;
  const SymbolsByAddress& variables_;
  const ResolvedMap* resolved_data_;
  // Registers (AArch64 w/x names folded to x) that hold an address this function formed.
  std::vector<std::string> address_registers_;
};

// The masked text of one instruction without the context of the instructions before it.
std::string mask_instruction(const Insn& insn, Architecture arch, const SymbolsByAddress& functions,
                             const SymbolsByAddress& variables, const ResolvedMap* resolved_data);

// SHA-256 of the texts concatenated without separator, as 64 lowercase hexadecimal digits.
std::string hash_instructions(const std::vector<std::string>& texts);

}  // namespace corvalent
