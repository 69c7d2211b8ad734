// Classification of decoded instructions per architecture.
//
// `ElfInstruction` answers what the rest of the analysis asks of one `Insn`: is it
// undecodable or a data word, which registers it reads and writes, is it a no-operation,
// a conditional or unconditional jump, a return, what is its mnemonic without condition
// suffix, and which load or store it makes. What each mnemonic does lives in the
// per-architecture tables of `insns`; what operands, groups and condition codes add lives
// here. Every operation is a pure function; `nullptr` stands for "no instruction" where an
// operation accepts one.
//
// Calls count as jumps (`is_jump` holds for `bl`, `blx`, `blr`, TriCore `call`, x86
// `call`), so a block ends at every call. On Arm and Thumb an instruction that writes pc
// (`ldr pc, [...]`, `add pc, ...`) is a jump too unless it is a return; a conditional one
// (inside an IT block, or an A32 condition) is a conditional jump. A load of pc from the
// stack pointer with write-back (`pop {..., pc}`, `ldm sp!, {..., pc}`, `ldr pc, [sp], #4`)
// is a return.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/constants.h"
#include "core/insn.h"

namespace corvalent {

enum class InsnType : int { NONE = -1, CALL = 1, LOAD = 2, STORE = 3, ADDRESS = 4 };

// The memory access of one load or store. `base` and `index` have no value when the
// memory operand names no such register (or its kind has no such field); they are empty
// text when the instruction has no memory operand at all.
struct InsnInfo {
  std::string reg;
  std::optional<std::string> base = std::string();
  std::optional<std::string> index = std::string();
  int64_t disp = -1;
  InsnType type = InsnType::NONE;

  // Equality covers the constructor fields only (reg, base, index, disp), not `type`.
  bool operator==(const InsnInfo& o) const {
    return reg == o.reg && base == o.base && index == o.index && disp == o.disp;
  }
};
std::string to_string(const InsnInfo& info);

namespace ElfInstruction {

bool is_invalid(const Insn* insn);
inline bool is_invalid(const Insn& insn) { return is_invalid(&insn); }
bool is_raw_bytes(const Insn& insn);
std::vector<std::string> src_regs(const Insn* insn);
std::vector<std::string> dst_regs(const Insn* insn);
inline std::vector<std::string> src_regs(const Insn& i) { return src_regs(&i); }
inline std::vector<std::string> dst_regs(const Insn& i) { return dst_regs(&i); }
bool is_nop(const Insn& insn, Architecture architecture);
bool is_conditional_jump(const Insn* insn, Architecture architecture);
bool is_unconditional_jump(const Insn* insn, Architecture architecture);
bool is_jump(const Insn* insn, Architecture architecture);
bool is_return(const Insn* insn, Architecture architecture);
inline bool is_conditional_jump(const Insn& i, Architecture a) { return is_conditional_jump(&i, a); }
inline bool is_unconditional_jump(const Insn& i, Architecture a) {
  return is_unconditional_jump(&i, a);
}
inline bool is_jump(const Insn& i, Architecture a) { return is_jump(&i, a); }
inline bool is_return(const Insn& i, Architecture a) { return is_return(&i, a); }
// A call: in capstone's call group, or one of the architecture's branch-with-link
// mnemonics (TriCore's calls, which capstone puts in no group).
bool is_call(const Insn& insn, Architecture architecture);
// An instruction after which execution does not go on (Arm `udf`, `bkpt`; AArch64 `brk`,
// `hlt`, `udf`): like a return it ends its block and has no fall-through.
bool is_trap(const Insn* insn, Architecture architecture);
inline bool is_trap(const Insn& i, Architecture a) { return is_trap(&i, a); }
std::optional<std::string> get_mnemonic_stem(const Insn* insn);
inline std::optional<std::string> get_mnemonic_stem(const Insn& i) { return get_mnemonic_stem(&i); }

// Loads and stores of the "ldr"/"str" families (only those exact mnemonics when
// `match_ldr_str`); no value for anything else or for another access kind than
// `for_access`.
std::optional<InsnInfo> parse_memory_access(const Insn& insn,
                                            std::optional<InsnType> for_access = std::nullopt,
                                            bool match_ldr_str = true);

// Whether `reg` (a register name) is written / read by an explicit operand.
bool writes_reg(const Insn& insn, std::string_view reg);
bool reads_reg(const Insn& insn, std::string_view reg);

}  // namespace ElfInstruction

}  // namespace corvalent
