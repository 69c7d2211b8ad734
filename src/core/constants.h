// Shared vocabulary of the analysis: target architectures, ARM mapping symbols, jump
// target kinds, loop flags and the constant names and tables every subsystem reads.
// All of it is fixed at build time; nothing here changes during a run.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvalent {

// Loop flags of a segment (bit values, combined with |).
inline constexpr int LOOP_NONE = 0;
inline constexpr int LOOP_INSIDE = 1;
inline constexpr int LOOP_OP_REG = 2;
inline constexpr int LOOP_OP_IMM = 4;
inline constexpr int LOOP_OP_MEM = 8;
inline constexpr int LOOP_OP_FP = 16;

inline constexpr std::string_view PLT_SUFFIX = "@plt";
inline constexpr bool ADD_EXTRA_JUMPS_TO_PLT_IN_BLOCKS = true;
inline constexpr bool BYPASS_PLT_TARGETS = false;
inline constexpr int DATA_SEQ_INSN_SIZE = 4;
inline constexpr std::string_view ASM_LINE_SEPARATOR = "\n";
inline constexpr std::string_view SYMBOL_KEY_SEPARATOR = "_";
inline constexpr std::string_view NON_USER_CODE_IDENTIFIER = "non-user-code";

// The assembly listing's note under an indirect jump whose targets are not all known: the
// jump's block has only the successors found, and the jump may go elsewhere. A line of its
// own, indented as the mnemonics are, which neither a header nor an instruction line
// pattern matches: "           ; unresolved indirect jump: no target known", or "...: 3
// targets known, others may exist".
inline constexpr std::string_view UNRESOLVED_JUMP_NOTE = "; unresolved indirect jump";
// The note's line, with its line end.
std::string unresolved_jump_note_line(size_t known_targets);
// Whether a listing line is that note.
bool is_unresolved_jump_note(std::string_view line);

enum class Architecture { ARM, AARCH64, ARM_CORTEXM, TRICORE, X86 };
inline constexpr std::array<Architecture, 5> ALL_ARCHITECTURES = {
    Architecture::ARM, Architecture::AARCH64, Architecture::ARM_CORTEXM, Architecture::TRICORE,
    Architecture::X86};

// "arm", "aarch64", "armcortexm", "tricore", "x86".
std::string_view to_string(Architecture a);
// The name the listing and table tools print: "cortexm" for Cortex-M, `to_string` for the
// others. architecture_from_name reads it back.
std::string_view short_name(Architecture a);
// The one mapping of architecture names to architectures across the toolkit, for every
// place that reads a name (a command line, a configuration, a CSV value): the names of
// `to_string`, and "cortexm", the name some tools give Cortex-M, as another name of
// ARM_CORTEXM. Exact and case-sensitive; a place that takes fewer architectures refuses
// the others by value.
std::optional<Architecture> architecture_from_name(std::string_view name);

// e_machine name (as the ELF layer names it) to architecture: EM_AARCH64, EM_ARM (taken as
// Cortex-M), EM_TRICORE. No other machine is supported.
std::optional<Architecture> supported_architecture(std::string_view machine);

// Whether the CFG engine may be used for an architecture, and whether it is used when the
// caller does not say. None for architectures without an entry (arm, x86).
struct EngineSupport {
  bool allowed;
  bool by_default;
};
std::optional<EngineSupport> architecture_engine_support(Architecture a);

enum class ArmMarkers { ARM_32_CODE, ARM_THUMB_CODE, ARM_THUMB_EE_CODE, DATA, ARM_A64_CODE };
std::string_view to_string(ArmMarkers m);  // "$a", "$t", "$t.x", "$d", "$x"
std::optional<ArmMarkers> arm_marker_from_name(std::string_view name);
// What an Arm mapping symbol marks, by its name: "$a", "$t", "$d" or "$x", also with a
// suffix after a dot ("$d.1"; "$t.x" marks Thumb code too); none for any other name ("$dx").
std::optional<ArmMarkers> arm_mapping_marker(std::string_view name);

enum class JumpTarget : int {
  INTRA = 0,
  INTER = 1,
  INTER_NON_USER = 2,
  INTER_UNMAPPED = 3,
  EXTERNAL = 4,
  UNRESOLVED = 5,
  UNDEFINED = 6,
};
std::string_view to_string(JumpTarget t);

// Demangled-name prefixes of symbols left out by symbol selection and test mapping.
inline constexpr std::array<std::string_view, 16> SYMBOL_PREFIXES_TO_SKIP = {
    "std::",          "__gnu_cxx::",
    "::testing",      "testing::",
    "gtest",          "_GLOBAL__",
    "_IO_stdin_used", "__static_initialization_and_destruction_0",
    "guard variable for", "vtable for",
    "non-virtual thunk to", "typeinfo for",
    "typeinfo name",  "_trap",
    "_ldm",           "_c_init"};
bool has_prefix_to_skip(std::string_view demangled);

// Synthetic function names: a 6-12 digit hex hash, "@", two or more hex chunks joined by "_".
bool is_synthetic_func_name(std::string_view name);

// Rust name patterns: codegen-unit suffixes and legacy hash suffixes, in matching order.
inline constexpr std::array<std::string_view, 2> RUST_CGU_RX = {R"(\.b[0-9a-f]+-cgu\.\d+)",
                                                               R"(\.[0-9a-f]+-cgu\.\d+)"};
inline constexpr std::array<std::string_view, 2> RUST_HASH_RX = {R"(\$[0-9]+h[0-9a-f]+E$)",
                                                                R"([0-9]+h[0-9a-f]+E$)"};

inline constexpr std::array<std::string_view, 2> ADDRESS_ARITHMETIC_MNEMONICS = {"lea", "lha"};

}  // namespace corvalent
