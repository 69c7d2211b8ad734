/*
 * Turns the shared enumerations into their fixed names and reads names back, and recognises a few
 * kinds of text by their form: listing notes, mapping symbols, skipped symbol prefixes and
 * synthetic function names. The functions keep no state. Those that read a name return nullopt for
 * one they do not know, so refusing it is left to the caller. The reverse lookups compare against
 * the `to_string` results, so a changed name changes both directions at once.
 */
#include "core/constants.h"

#include <cctype>

namespace corvalent {

std::string_view to_string(Architecture a) {
  switch (a) {
    case Architecture::ARM: return "arm";
    case Architecture::AARCH64: return "aarch64";
    case Architecture::ARM_CORTEXM: return "armcortexm";
    case Architecture::TRICORE: return "tricore";
    case Architecture::X86: return "x86";
  }
  // Reached only by a value that is no enumerator. The switch has no default, which lets a
  // compiler warn when a new enumerator is left out.
  return "";
}

std::string unresolved_jump_note_line(size_t known_targets) {
  // Under the mnemonics of the instruction lines ("%8x:  mnemonic ...").
  std::string line(11, ' ');
  line += UNRESOLVED_JUMP_NOTE;
  if (known_targets == 0) return line + ": no target known\n";
  // A count of 1 gives ": 1 target known, others may exist", 3 gives ": 3 targets known, others
  // may exist".
  return line + ": " + std::to_string(known_targets) + (known_targets == 1 ? " target" : " targets") +
         " known, others may exist\n";
}

// Strips any leading spaces and tabs, so a line indented differently from the one written above
// still matches. An empty or blank line ends up empty and gives false.
bool is_unresolved_jump_note(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line.starts_with(UNRESOLVED_JUMP_NOTE);
}

std::string_view short_name(Architecture a) { return a == Architecture::ARM_CORTEXM ? "cortexm" : to_string(a); }

std::optional<Architecture> architecture_from_name(std::string_view name) {
  // Tested ahead of the loop because `to_string` gives "armcortexm" for Cortex-M, so the loop
  // alone would never find the short name.
  if (name == short_name(Architecture::ARM_CORTEXM)) return Architecture::ARM_CORTEXM;
  for (Architecture a : ALL_ARCHITECTURES)
    if (to_string(a) == name) return a;
  return std::nullopt;
}

std::optional<Architecture> supported_architecture(std::string_view machine) {
  if (machine == "EM_AARCH64") return Architecture::AARCH64;
  if (machine == "EM_ARM") return Architecture::ARM_CORTEXM;
  if (machine == "EM_TRICORE") return Architecture::TRICORE;
  return std::nullopt;
}

// Separates "known, but not for the engine" (TriCore, both false) from "no entry" (nullopt), so
// test the optional before reading it. Cortex-M may use the engine but does so only on request.
std::optional<EngineSupport> architecture_engine_support(Architecture a) {
  switch (a) {
    case Architecture::AARCH64: return EngineSupport{true, true};
    case Architecture::ARM_CORTEXM: return EngineSupport{true, false};
    case Architecture::TRICORE: return EngineSupport{false, false};
    default: return std::nullopt;
  }
}

std::string_view to_string(ArmMarkers m) {
  switch (m) {
    case ArmMarkers::ARM_32_CODE: return "$a";
    case ArmMarkers::ARM_THUMB_CODE: return "$t";
    case ArmMarkers::ARM_THUMB_EE_CODE: return "$t.x";
    case ArmMarkers::DATA: return "$d";
    case ArmMarkers::ARM_A64_CODE: return "$x";
  }
  return "";
}

std::optional<ArmMarkers> arm_marker_from_name(std::string_view name) {
  for (auto m : {ArmMarkers::ARM_32_CODE, ArmMarkers::ARM_THUMB_CODE, ArmMarkers::ARM_THUMB_EE_CODE,
                 ArmMarkers::DATA, ArmMarkers::ARM_A64_CODE})
    if (to_string(m) == name) return m;
  return std::nullopt;
}

std::optional<ArmMarkers> arm_mapping_marker(std::string_view name) {
  // The length is tested first, so "$" alone never reaches name[1]. "$d.1" passes through the dot
  // at index 2, "$dx" fails there. "$t.x" passes as Thumb code, whereas arm_marker_from_name gives
  // ARM_THUMB_EE_CODE for it.
  if (name.size() < 2 || name[0] != '$' || (name.size() > 2 && name[2] != '.')) return std::nullopt;
  switch (name[1]) {
    case 'a': return ArmMarkers::ARM_32_CODE;
    case 't': return ArmMarkers::ARM_THUMB_CODE;
    case 'd': return ArmMarkers::DATA;
    case 'x': return ArmMarkers::ARM_A64_CODE;
    default: return std::nullopt;
  }
}

std::string_view to_string(JumpTarget t) {
  switch (t) {
    case JumpTarget::INTRA: return "INTRA";
    case JumpTarget::INTER: return "INTER";
    case JumpTarget::INTER_NON_USER: return "INTER_NON_USER";
    case JumpTarget::INTER_UNMAPPED: return "INTER_UNMAPPED";
    case JumpTarget::EXTERNAL: return "EXTERNAL";
    case JumpTarget::UNRESOLVED: return "UNRESOLVED";
    case JumpTarget::UNDEFINED: return "UNDEFINED";
  }
  return "";
}

bool has_prefix_to_skip(std::string_view demangled) {
  for (auto p : SYMBOL_PREFIXES_TO_SKIP)
    if (demangled.starts_with(p)) return true;
  return false;
}

// "a1b2c3@1f_20" passes: six digits before the "@", then the chunks "1f" and "20". "a1b2c3@1f" has
// one chunk and fails, and so does an upper-case digit.
bool is_synthetic_func_name(std::string_view name) {
  auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  size_t at = name.find('@');
  if (at == std::string_view::npos || at < 6 || at > 12) return false;
  for (size_t i = 0; i < at; ++i)
    if (!is_hex(name[i])) return false;
  // After "@": chunks of 1-8 hex digits separated by "_", at least two chunks.
  int chunks = 0;
  size_t i = at + 1;
  while (true) {
    size_t start = i;
    while (i < name.size() && is_hex(name[i])) ++i;
    size_t len = i - start;
    // An empty chunk fails here, which rejects a trailing "_", a doubled "_" and a name that ends
    // at the "@".
    if (len < 1 || len > 8) return false;
    ++chunks;
    if (i == name.size()) break;
    if (name[i] != '_') return false;
    ++i;
  }
  return chunks >= 2;
}

}  // namespace corvalent
