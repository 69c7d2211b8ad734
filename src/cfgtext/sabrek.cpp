/*
 * Sorts one disassembled instruction text into return, call, branch or other, with register and
 * conditional variants for calls and a register variant for branches. Text passes through a
 * preprocessing step, is split into mnemonic, condition and operands, is tested for a return, and
 * is then looked up in mnemonic lists. The factory functions at the end pick a handler by
 * architecture, and its constructor loads that architecture's lists, which the const
 * classification methods read. The Cortex-M handler replaces three steps: it separates condition
 * suffixes glued to the mnemonic, recognises returns by their operands, and treats moves into pc
 * as branches.
 */
#include "cfgtext/sabrek.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "core/constants.h"
#include "core/insns.h"
#include "support/text.h"

namespace sabrek {

namespace {

// The views point into the text given to split_instruction, so that text must outlive the Split.
struct Split {
  std::vector<std::string_view> parts;  // mnemonic field[, operand text]
  std::string_view mnemonic;
  std::string_view condition;  // empty when there is none
};

// At the first space into mnemonic field and operand text (kept as it is, leading spaces
// included), then the mnemonic field at its first dot.
Split split_instruction(std::string_view text) {
  // For "b.eq 0x100" the parts are "b.eq" and "0x100", the mnemonic is "b" and the condition "eq".
  // Without a space there is a single part, so code that reads operands must check the size of
  // parts first. Only a space separates; a tab stays inside the mnemonic field.
  Split s;
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) {
    s.parts = {text};
  } else {
    s.parts = {text.substr(0, space), text.substr(space + 1)};
  }
  const std::string_view field = s.parts[0];
  const size_t dot = field.find('.');
  s.mnemonic = field.substr(0, dot);
  if (dot != std::string_view::npos) s.condition = field.substr(dot + 1);
  return s;
}

constexpr auto is_space = text::is_byte_space;
// The cast matters because isalnum is undefined for negative char values, which bytes above 0x7f
// can be.
bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Objdump text: C-library blanks.
constexpr auto trim = text::strip_bytes;
constexpr auto rtrim = text::rstrip_bytes;
using text::lower;

}  // namespace

std::string_view to_string(InstructionType t) {
  switch (t) {
    case InstructionType::OTHER: return "OTHER";
    case InstructionType::RETURN: return "RETURN";
    case InstructionType::CALL: return "CALL";
    case InstructionType::CALL_REGISTER: return "CALL_REGISTER";
    case InstructionType::BRANCH: return "BRANCH";
    case InstructionType::BRANCH_REGISTER: return "BRANCH_REGISTER";
    case InstructionType::CALL_CONDITIONAL: return "CALL_CONDITIONAL";
    case InstructionType::CALL_REGISTER_CONDITIONAL: return "CALL_REGISTER_CONDITIONAL";
  }
  // Reached only by a value outside the listed kinds, which gives an empty text.
  return "";
}

bool InstructionHandler::in(const std::vector<std::string_view>& list, std::string_view mnemonic) {
  return std::find(list.begin(), list.end(), mnemonic) != list.end();
}

std::string InstructionHandler::preprocess_instruction(std::string_view instruction) const {
  return std::string(instruction);
}

// The mnemonic alone decides here; operands are passed for overrides that need them.
bool InstructionHandler::is_return_instruction(std::string_view mnemonic,
                                               const std::vector<std::string_view>& /*parts*/) const {
  return in(return_instructions_, mnemonic);
}

// Calls are looked up before branches, so a mnemonic in both lists is a call. The register list
// only refines a match: a mnemonic found there but in neither other list is OTHER. A condition
// changes the kind of a call but not of a branch, which has no conditional kind.
InstructionType InstructionHandler::call_or_branch(std::string_view mnemonic,
                                                   std::string_view condition) const {
  if (in(call_instructions_, mnemonic)) {
    if (in(register_instructions_, mnemonic))
      return condition.empty() ? InstructionType::CALL_REGISTER
                               : InstructionType::CALL_REGISTER_CONDITIONAL;
    return condition.empty() ? InstructionType::CALL : InstructionType::CALL_CONDITIONAL;
  }
  if (in(branch_instructions_, mnemonic))
    return in(register_instructions_, mnemonic) ? InstructionType::BRANCH_REGISTER
                                                 : InstructionType::BRANCH;
  return InstructionType::OTHER;
}

InstructionType InstructionHandler::get_instruction_type(std::string_view instruction) const {
  // This local string owns the characters that the views in the split refer to, so it has to stay
  // alive until the classification is done.
  const std::string text = preprocess_instruction(instruction);
  const Split s = split_instruction(text);
  // Tested first, so a mnemonic listed both as a return and as a branch or call comes out as
  // RETURN.
  if (is_return_instruction(s.mnemonic, s.parts)) return InstructionType::RETURN;
  return call_or_branch(s.mnemonic, s.condition);
}

void InstructionHandler::use_lists(corvalent::Architecture arch) {
  const insns::TextLists& lists = insns::text_lists(arch);
  call_instructions_ = lists.calls;
  branch_instructions_ = lists.branches;
  return_instructions_ = lists.returns;
  register_instructions_ = lists.registers;
}

TricoreInstructionHandler::TricoreInstructionHandler() { use_lists(corvalent::Architecture::TRICORE); }

Aarch64InstructionHandler::Aarch64InstructionHandler() { use_lists(corvalent::Architecture::AARCH64); }

CortexMInstructionHandler::CortexMInstructionHandler() { use_lists(corvalent::Architecture::ARM_CORTEXM); }

// Decides whether a stem may have a condition split off. This is where the Cortex-M handler uses
// the return list, since its own return test goes by mnemonic and operands instead.
bool CortexMInstructionHandler::is_branching_instruction(std::string_view mnemonic) const {
  return in(call_instructions_, mnemonic) || in(branch_instructions_, mnemonic) ||
         in(return_instructions_, mnemonic) || in(register_instructions_, mnemonic);
}

// The rewrite works like the pattern (^|\n)([^\s.]*)([^\s.]{2})(\b|\.) replaced match by
// match: only the first token of the text and of each further line can match. The token
// is the run of characters up to the first whitespace or dot; the greedy stem leaves the
// last two characters as the condition unless no word boundary (or dot) follows them, in
// which case the split moves left to the first place where one does.
std::string CortexMInstructionHandler::preprocess_instruction(std::string_view text) const {
  // Equivalent of the regex \b: true where exactly one neighbour is a word character, with both
  // ends of the text counting as non-word.
  auto boundary = [&](size_t i) {
    const bool before = i > 0 && is_word(text[i - 1]);
    const bool after = i < text.size() && is_word(text[i]);
    return before != after;
  };
  std::string out;
  out.reserve(text.size() + 2);
  // Everything before this index has already been written to the output; a rewrite moves it past
  // the condition, and the tail is appended at the end.
  size_t copied = 0;
  auto rewrite_token_at = [&](size_t start) {
    size_t end = start;
    while (end < text.size() && !is_space(text[end]) && text[end] != '.') ++end;
    // A condition takes two characters, so a shorter token such as "b" is left alone. This also
    // covers the empty token of a line that starts with a blank and a start at the very end of the
    // text.
    if (end - start < 2) return;
    // For "bleq 0x10" the token ends at 4, so the split starts at 2 with stem "bl" and condition
    // "eq"; if both are listed the result is "bl.eq 0x10".
    for (size_t split = end - 2;; --split) {
      if (boundary(split + 2) || (split + 2 < text.size() && text[split + 2] == '.')) {
        const std::string_view stem = text.substr(start, split - start);
        const std::string condition = lower(text.substr(split, 2));
        const auto codes = insns::condition_codes();
        // Both tests are needed to keep plain mnemonics whole: a token whose last two characters
        // happen to spell a condition is split only if the rest is itself a listed mnemonic. The
        // stem is compared in its original case, while the condition was lowered.
        if (is_branching_instruction(stem) &&
            std::find(codes.begin(), codes.end(), condition) != codes.end()) {
          out.append(text.substr(copied, split - copied));
          out += '.';
          out += condition;
          copied = split + 2;
        }
        // The first split that meets a boundary is final, even when it was not rewritten; shorter
        // stems are not tried.
        return;
      }
      // Leaving before the decrement keeps the unsigned index from going below the token start and
      // wrapping when start is 0.
      if (split == start) return;
    }
  };
  rewrite_token_at(0);
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') rewrite_token_at(i + 1);
  out.append(text.substr(copied));
  return out;
}

bool CortexMInstructionHandler::is_return_instruction(
    std::string_view mnemonic, const std::vector<std::string_view>& parts) const {
  // Every return form below is recognised by its operands, so a bare mnemonic is never a return.
  if (parts.size() < 2) return false;
  const std::string_view operands = parts[1];
  if (mnemonic == "bx" && operands == "lr") return true;
  if ((mnemonic == "mov" || mnemonic == "movs") && operands.starts_with("pc,")) {
    // A movs into pc counts as a return whatever its source, while a plain mov must read lr: "mov
    // pc, lr" is a return and "mov pc, r3" is not.
    if (mnemonic == "movs") return true;
    return trim(operands.substr(3)) == "lr";
  }
  if (mnemonic == "ldr" && operands.starts_with("pc,")) return true;
  // A load of several registers returns when pc closes the register list, as in "pop {r4, pc}";
  // trailing blanks are dropped so they do not hide the closing brace.
  if (mnemonic == "pop" || mnemonic == "ldm" || mnemonic == "ldmia" || mnemonic == "ldmfd")
    return rtrim(operands).ends_with("pc}");
  return false;
}

InstructionType CortexMInstructionHandler::get_instruction_type(std::string_view instruction) const {
  const std::string text = preprocess_instruction(instruction);
  const Split s = split_instruction(text);
  if (is_return_instruction(s.mnemonic, s.parts)) return InstructionType::RETURN;
  // Moves from lr were already taken as returns above, so what arrives here is a jump: "mov pc,
  // r3" becomes BRANCH_REGISTER and "mov pc, #0x100" becomes BRANCH.
  if (s.mnemonic == "mov" && s.parts.size() == 2 && s.parts[1].starts_with("pc,")) {
    // A move into pc with nothing after the comma has no source to read: a register
    // branch, the kind that names no target.
    const std::string_view source = trim(s.parts[1].substr(3));
    const bool immediate = !source.empty() &&
                           (source.front() == '#' || source.starts_with("0x") ||
                            std::isdigit(static_cast<unsigned char>(source.front())) != 0);
    return immediate ? InstructionType::BRANCH : InstructionType::BRANCH_REGISTER;
  }
  return call_or_branch(s.mnemonic, s.condition);
}

namespace {

[[noreturn]] void unsupported(std::string_view name) {
  throw std::invalid_argument("Unsupported architecture: " + std::string(name) + ". Supported: tricore, aarch64, cortexm");
}

}  // namespace

std::unique_ptr<InstructionHandler> create_instruction_handler(corvalent::Architecture architecture) {
  using corvalent::Architecture;
  switch (architecture) {
    case Architecture::TRICORE: return std::make_unique<TricoreInstructionHandler>();
    case Architecture::AARCH64: return std::make_unique<Aarch64InstructionHandler>();
    case Architecture::ARM_CORTEXM: return std::make_unique<CortexMInstructionHandler>();
    case Architecture::ARM:
    case Architecture::X86: break;  // no classifier
  }
  // Also catches an enum value that no case names, so the function never ends without a handler or
  // an exception.
  unsupported(corvalent::to_string(architecture));
}

// An unknown name and a known architecture without a handler fail alike, with the name as the
// caller wrote it. The exclusions mirror the switch above, so giving ARM or X86 a handler means
// changing both places.
corvalent::Architecture handler_architecture(std::string_view name) {
  const auto known = corvalent::architecture_from_name(name);
  if (!known || *known == corvalent::Architecture::ARM || *known == corvalent::Architecture::X86) unsupported(name);
  return *known;
}

std::unique_ptr<InstructionHandler> create_instruction_handler(std::string_view architecture) {
  return create_instruction_handler(handler_architecture(architecture));
}

}  // namespace sabrek
