// Control-flow recovery: the functions, blocks, edges and call sites of an image.
//
// Function starts come from the function symbols (the debug ELF's included), the entries
// of the unwind tables (`.eh_frame`, `.debug_frame`) that no symbol decides, the resolvers
// of IRELATIVE relocations, the entry point, a Cortex-M vector table's handlers, the PLT
// stubs, direct call targets, tail-call targets, code pointers in a Thumb image's literal
// pools and data, prologues and the complete scan. A symbol's range, or else an unwind entry's,
// bounds its function: code inside it that nothing reaches from the start (a landing pad)
// is more of the function, and an unwind-bounded function never runs or jumps past its
// range except into other functions. A stub over an IRELATIVE or JUMP_SLOT slot is a
// call of the function it is named after and returns; nothing follows it into the slot.
// Each function is traversed from its start over the instructions the lifter decodes: a
// conditional branch also falls through, a call falls through (a fake return) unless its
// callee never returns, a direct jump to another function's start (or to a symbol start
// outside the function's own range) leaves the function as a tail call, an indirect jump
// goes to the resolvers. A resolver reads a table's bound on the one path that reached the
// jump; what the bound relies on beyond that path is checked once the function's code is
// whole, and a table whose bound does not hold on every path is left unresolved (the
// function is traversed again without it), never cut at a guess. A callee is recovered
// before its caller goes on past the call, so that code after a call to a function that
// never returns is not taken for code; a call through a register is resolved once its
// function's code is whole, so that the loop around it is known. Blocks are cut afterwards
// at every branch target and after every instruction that ends a block, so no two blocks
// of a function overlap and every branch target starts a block.
//
// A function without bounds (no symbol, no unwind entry) owns the code from its start
// that it reaches and no other function's: a jump below its start, or over a start that
// no guess made, leaves it; a jump past another function's start into code that function
// recovered (or into another symbol's range) leaves to that function's code; code that two
// functions starting far apart both jump to is a function of its own; padding after a
// call, or a frame made right after one, ends it (the callee never returns, whatever its
// code says). A start that only a guess made (a scan, a jump that looked like a tail call)
// gives way to the function before it when that function branches to it conditionally or
// jumps past its start, or when it jumps back into that function: it was a shrink-wrapped
// body, or the code after a branch over a return.
//
// After the traversal a fixed point settles which functions return (a return, an
// unresolved jump or a tail call to a returning function is reachable), and functions
// whose callers assumed otherwise, or into whose code a later function start falls, are
// recovered again. The complete scan then walks the code no block covers in address
// order: padding (which only ever reaches an alignment its start lacks) becomes an
// alignment function, zero fill belongs to nothing; data that literal-pool words point
// at runs to the next recovered code and is skipped; a prologue that code runs into starts
// nothing; code inside the stretch of a function without bounds whose jumps no resolver
// followed, code right behind a function that carries on with its callee-saved registers
// or frame (a landing pad), and code that only a call that never returns falls into and
// that carries on so, joins that function; words that do not read as code up to where
// they leave are skipped; other code starts a "sub_%x" function. What is no code of any
// function (a vector table, data, zero fill) is `Cfg::data`.
//
// Nothing here trusts the input: branches into unmapped memory, tables that run off their
// section, cycles of tail calls and functions that fall off their section end are
// recorded in `Cfg::problems` and recovery goes on. Orders are ascending address and the
// result is the same for the same image and options, every run.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "cfg/function.h"
#include "cfg/image.h"
#include "cfg/lifter.h"
#include "cfg/resolvers.h"

namespace corvalent::cfg {

struct RecoveryOptions {
  std::optional<std::vector<Region>> regions;  // none: the image's default code regions
  bool force_complete_scan = true;
  bool normalize = true;
  bool function_prologues = true;
  bool detect_tail_calls = true;
  bool indirect_calls_always_return = true;
  bool resolve_indirect_jumps = true;
  // None: the architecture's defaults (no deadline). Ignored when resolution is off.
  std::optional<std::vector<std::shared_ptr<IndirectJumpResolver>>> resolvers;
  bool jumptable_resolver_resolves_calls = true;
  // Unmapped bytes are never lifted, so recovery is the same either way.
  bool skip_unmapped_addrs = true;
  // Recovery ends with corvalent::RunCancelled soon after a stop is requested.
  std::stop_token stop;
};

// Functions that never return, whatever their code says (their "@plt" stubs too).
bool is_known_noreturn(const std::string& name);

struct Cfg {
  FunctionManager functions;
  CfgModel model;
  std::vector<Region> regions;                              // the code regions of the run
  // What lies in the code regions but is no code of any function: a Cortex-M vector table,
  // data the code points at (strings, tables), zero fill. Sorted, disjoint.
  std::vector<Region> data;
  // The tables among the code that resolved jumps read (each also in `data`), with the jump
  // that reads it. Sorted.
  std::vector<std::pair<Region, uint64_t>> tables;
  std::map<uint64_t, std::vector<uint64_t>> indirect_jumps;  // resolved jump → targets
  // The resolved jumps and calls whose targets are all there are: a table read to a bound
  // proved on every path, none of its entries left out; a constant target.
  std::set<uint64_t> complete_jumps;
  std::vector<uint64_t> unresolved_jumps;                   // ascending
  // Calls of a callee that returns to a case picked from a table after the call (Thumb-1
  // switches through libgcc's `__gnu_thumb1_case_*`): their block goes on at the cases, or,
  // unresolved, at none.
  std::set<uint64_t> dispatch_calls;
  bool cut_by_deadline = false;  // a resolver's deadline passed during the run
  std::vector<std::string> problems;
};

// An indirect jump (`br`, `bx rN`, `mov pc, rN`, `ldr pc, [...]`, a table branch) or a
// dispatch call that ends a block of `function` without all its targets known: no resolver followed it, or the
// targets found may leave some out (a table read from writable memory, entries that are no
// code of the function, a bound that does not hold on every path). Its block has only the
// `known` successors: whatever else it may reach, nothing in the CFG says.
struct OpenJump {
  uint64_t site = 0;
  uint64_t function = 0;
  size_t known = 0;  // targets found
  bool operator==(const OpenJump&) const = default;
};

// The open jumps of the functions of `cfg` (PLT stubs and alignment aside), by site; a jump
// in the code of several functions is named under the lowest of them. `lifter` must lift
// the image `cfg` was recovered from.
std::vector<OpenJump> open_jumps(const Cfg& cfg, Lifter& lifter);

// Recovers the CFG of `image`, decoding through `lifter` (which must lift `image`). Throws
// CorvalentException (BAD_INPUT_ERROR) for an architecture other than AArch64 and Arm.
std::unique_ptr<Cfg> recover(const Image& image, Lifter& lifter, const RecoveryOptions& options = {});

// Recovery of an arbitrary byte string taken as an ELF of `arch`: never crashes or hangs;
// false when the bytes are no ELF it can read. For fuzz harnesses.
bool recover_untrusted(std::string_view bytes, Architecture arch);

}  // namespace corvalent::cfg
