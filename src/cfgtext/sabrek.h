// sabrek, the classifier of block-table texts: one line of assembly text ("mnemonic
// operands", as capstone prints it) into a return, a call or a branch, per instruction
// set, for the block graphs of `jessamor`.
//
// A handler holds four mnemonic lists (calls, branches, returns, register forms), drawn
// from the architecture's instruction table (`insns::text_lists`). The base
// classification splits the text at its first space (mnemonic field, operand text), splits
// the mnemonic field at its first dot (mnemonic, condition), asks the return test, then
// looks the mnemonic up in the lists: a call is conditional when a condition follows the
// dot; a branch has no conditional kind, nor has a return. TriCore and AArch64 use the
// base rules unchanged. Cortex-M adds three things: a rewrite that moves a condition code
// glued to a branching mnemonic behind a dot ("bne" becomes "b.ne", so that "blne" is a
// conditional call), a return test that reads the operands (bx lr; mov pc, lr; any movs
// or ldr into pc; pop/ldm lists that end in pc), and any other move into pc as a branch.
//
// Handlers are complete when built and never change; one serves any number of texts.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/constants.h"

namespace sabrek {

enum class InstructionType : int {
  OTHER = 1,
  RETURN = 2,
  CALL = 3,
  CALL_REGISTER = 4,
  BRANCH = 5,
  BRANCH_REGISTER = 6,
  CALL_CONDITIONAL = 7,
  CALL_REGISTER_CONDITIONAL = 8,
};
std::string_view to_string(InstructionType t);  // "OTHER", "RETURN", ...

// The base handler: empty lists, so on its own it answers OTHER for every text.
class InstructionHandler {
 public:
  InstructionHandler() = default;
  virtual ~InstructionHandler() = default;

  virtual InstructionType get_instruction_type(std::string_view instruction) const;

  // The text the classification splits; the base leaves it unchanged.
  virtual std::string preprocess_instruction(std::string_view instruction) const;
  // `parts`: the (rewritten) text split at its first space, one or two pieces.
  virtual bool is_return_instruction(std::string_view mnemonic,
                                     const std::vector<std::string_view>& parts) const;

 protected:
  static bool in(const std::vector<std::string_view>& list, std::string_view mnemonic);
  // Steps 5 to 7 of the base rules: calls, then branches, else OTHER.
  InstructionType call_or_branch(std::string_view mnemonic, std::string_view condition) const;
  // The four lists of an architecture, from its instruction table.
  void use_lists(corvalent::Architecture arch);

  std::vector<std::string_view> call_instructions_;
  std::vector<std::string_view> branch_instructions_;
  std::vector<std::string_view> return_instructions_;
  std::vector<std::string_view> register_instructions_;
};

class TricoreInstructionHandler : public InstructionHandler {
 public:
  TricoreInstructionHandler();
};

class Aarch64InstructionHandler : public InstructionHandler {
 public:
  Aarch64InstructionHandler();
};

class CortexMInstructionHandler : public InstructionHandler {
 public:
  CortexMInstructionHandler();
  InstructionType get_instruction_type(std::string_view instruction) const override;
  std::string preprocess_instruction(std::string_view instruction) const override;
  bool is_return_instruction(std::string_view mnemonic,
                             const std::vector<std::string_view>& parts) const override;

 private:
  bool is_branching_instruction(std::string_view mnemonic) const;
};

// The architecture of a name as the toolkit reads names (corvalent::architecture_from_name:
// "tricore", "aarch64", Cortex-M as "cortexm" or "armcortexm"), when a handler exists for
// it. Any other name, compared exactly, throws std::invalid_argument "Unsupported
// architecture: <name>. Supported: tricore, aarch64, cortexm".
corvalent::Architecture handler_architecture(std::string_view name);
// A new handler for TriCore, AArch64 or Cortex-M; any other architecture throws as above.
std::unique_ptr<InstructionHandler> create_instruction_handler(corvalent::Architecture architecture);
// The same for a name.
std::unique_ptr<InstructionHandler> create_instruction_handler(std::string_view architecture);

}  // namespace sabrek
