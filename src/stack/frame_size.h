// Frame sizes read from the assembly listing.
//
// The listing that the main analysis writes (`corvalent --dump-asm`) is cut into functions:
// a header line "%08x <name>:" opens a function, and every following line "%8x:  text"
// (instructions and ".byte" data runs alike) belongs to it until the next header. Per
// function, `compute_frame_size` adds up the bytes by which its instructions lower the
// stack pointer, for AArch64, Cortex-M (Thumb and Thumb-2) and TriCore.
//
// Every frame size is a lower bound: a form that the tables below do not know adds
// nothing, an adjustment inside a loop counts once (its trip count is unknown), and a
// register-form adjustment whose value cannot be proved adds nothing (it is reported as a
// dynamic allocation). A register value is proved only by the one instruction that last mentions the
// register before the adjustment: a PC-relative literal load whose pool word can be read
// (Cortex-M) or a single immediate move (AArch64); anything else in between, a call
// included, leaves it unproved.
//
// The pool words come from a ByteMemory: the listing's own data bytes, or the ELF's section
// image with those bytes behind it (see byte_memory.h).
#pragma once

#include <tsl/ordered_map.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/constants.h"
#include "support/pattern.h"
#include "support/pyformat.h"

namespace hollenby {

using pyregex::Match;
using pyregex::Pattern;

// The largest magnitude a resolved register value may have to count as a stack adjustment.
inline constexpr int64_t MAX_PLAUSIBLE_SP_ADJUST = 16777216;

// A byte source: the byte stored at an address, or nothing.
class ByteMemory {
 public:
  virtual ~ByteMemory() = default;
  virtual std::optional<uint8_t> get(uint64_t addr) const = 0;
};

// ---- listing reader ----------------------------------------------------------------------

struct AsmLine {
  uint64_t addr;
  std::string text;
  // The listing notes under it that its targets are not all known (UNRESOLVED_JUMP_NOTE).
  bool unresolved_jump = false;
  bool operator==(const AsmLine&) const = default;
};
using FunctionAsm = tsl::ordered_map<std::string, std::vector<AsmLine>>;

// The listing's lines, split at every line break Python's str.splitlines knows.
using pyformat::split_lines;

// Function name -> its instruction texts, in listing order; a name that heads two
// functions keeps the later body at the first one's place.
tsl::ordered_map<std::string, std::vector<std::string>> parse_functions_from_asm(std::string_view asm_text);
// As above, with each instruction's address; `headers`, when given, is filled as
// addr_to_name_from_asm_lines would fill it, in the same pass.
FunctionAsm parse_functions_with_addrs(std::string_view asm_text,
                                       tsl::ordered_map<uint64_t, std::string>* headers = nullptr);
// Header address -> function name; the first header at an address wins.
tsl::ordered_map<uint64_t, std::string> addr_to_name_from_asm_lines(std::string_view asm_text);

// ---- operands ----------------------------------------------------------------------------

// The value of a match of a pattern built on the immediate fragments: hexadecimal or
// decimal, shifted left by its "lsl #n", negated by its minus sign. Nothing when it does not
// fit in 64 signed bits.
std::optional<int64_t> imm_value(const Match& m);
std::optional<int> reg_number(std::string_view name);   // r0..rN and the aliases sb..pc
std::optional<int> dreg_number(std::string_view name);  // d0..dN
// Registers in a list without its braces ("r4-r7, lr" is 5); an entry or a range that
// cannot be numbered counts one.
int64_t count_regs(std::string_view reg_list);
int64_t count_double_regs(std::string_view reg_list);
// Bytes a vpush list stores: 4 per sN, 8 per dN or anything else.
int64_t count_vfp_bytes(std::string_view reg_list);

// ---- loops -------------------------------------------------------------------------------

using Span = std::pair<uint64_t, uint64_t>;  // both ends inclusive

// The spans closed by the function's backward branches (target .. branch), merged.
std::vector<Span> loop_ranges(const std::vector<std::string>& instructions, const std::vector<uint64_t>* addrs);
// Sorts the spans and joins those that overlap or touch.
std::vector<Span> merge_ranges(std::vector<Span> ranges);
// Whether `addr` lies in one of the merged spans; `starts` holds their starts.
bool in_loop(uint64_t addr, const std::vector<Span>& ranges, const std::vector<uint64_t>& starts);

// ---- stack-pointer register resolution ---------------------------------------------------

// The signed little-endian 32-bit word at `addr`, or nothing when a byte is missing.
std::optional<int64_t> read_word_le(const ByteMemory& memory, uint64_t addr);
// Cortex-M: the value of `reg` at instruction `idx`, when the last earlier mention of it is
// a literal load whose pool word can be read.
std::optional<int64_t> resolve_sp_register(std::string_view reg, size_t idx, const std::vector<std::string>& instructions,
                                           const std::vector<uint64_t>* addrs, const ByteMemory* memory);
// AArch64: the value of `reg` (either width) at instruction `idx`, when the last earlier
// mention of it is a single immediate move.
std::optional<int64_t> resolve_a64_sp_register(std::string_view reg, size_t idx,
                                               const std::vector<std::string>& instructions);

// ---- frame size --------------------------------------------------------------------------

struct FrameMeasure {
  int64_t frame = 0;
  // The instructions (indices) that lower the stack pointer by a register whose value
  // cannot be proved: a variable-length array or alloca, whose size is the program's.
  std::vector<size_t> dynamic;
};

// The function's frame. On Cortex-M and AArch64 it is the deepest the stack goes below the
// function's entry on any path through the function, branches read from the text (with
// `addrs`; without them the instructions are one straight line): every push, store with
// pre-decrement and subtraction lowers it, every pop, load with post-increment and
// addition raises it, and a frame pointer set from sp gives sp back its value. On TriCore
// it is the sum of the decrements outside loop spans. Any other architecture gives 0.
FrameMeasure measure_frame(const std::vector<std::string>& instructions, corvalent::Architecture arch,
                           const std::vector<uint64_t>* addrs = nullptr, const ByteMemory* memory = nullptr);
int64_t compute_frame_size(const std::vector<std::string>& instructions, corvalent::Architecture arch,
                           const std::vector<uint64_t>* addrs = nullptr, const ByteMemory* memory = nullptr);

// Whether an instruction text ends a straight run of instructions (where a moved prologue
// ends): a jump, call or return of the instruction tables; what returns only by writing pc
// ("ldr pc, [sp], #4", "mov pc, lr") when it writes pc; a pop or multiple load whether or
// not it loads pc, for it tears the frame down.
bool ends_straight_line(std::string_view text, corvalent::Architecture arch);

// Where instruction `idx` of a listing's function leads, as the frame walk reads it
// (Cortex-M and AArch64): whether the next instruction may follow it, and the target of a
// direct branch (a call has none).
struct InstructionFlow {
  bool falls_through = true;
  std::optional<uint64_t> target;
};
InstructionFlow instruction_flow(const std::vector<std::string>& instructions, size_t idx,
                                 corvalent::Architecture arch);

// Whether an instruction text is the Cortex-M register-form stack adjustment
// ("add sp, r3", "sub sp, sp, r4"), the one form that reads a literal pool.
bool is_cm_register_sp_adjust(std::string_view text);

}  // namespace hollenby
