// Control-flow recovery: the functions, blocks, edges and call sites of an image.
//
// Function starts come from the function symbols (the debug ELF's included), the entries
// of the unwind tables (`.eh_frame`, `.debug_frame`) that no symbol decides, the resolvers
// of IRELATIVE relocations, the entry point, the PLT stubs, direct call targets, tail-call
// targets, prologues and the complete scan. A symbol's range, or else an unwind entry's,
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
// After the traversal a fixed point settles which functions return (a return, an
// unresolved jump or a tail call to a returning function is reachable), and functions
// whose callers assumed otherwise, or into whose code a later function start falls, are
// recovered again. The complete scan then walks the code no block covers in address
// order: padding (which only ever reaches an alignment its start lacks) becomes an
// alignment function; a prologue that code runs into starts nothing; code inside the
// stretch of a function without bounds whose jumps no resolver followed, and code that
// only a call that never returns falls into, joins that function; words that do not read
// as code up to where they leave are skipped; other code starts a "sub_%x" function.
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
  std::map<uint64_t, std::vector<uint64_t>> indirect_jumps;  // resolved jump → targets
  // The resolved jumps and calls whose targets are all there are: a table read to a bound
  // proved on every path, none of its entries left out; a constant target.
  std::set<uint64_t> complete_jumps;
  std::vector<uint64_t> unresolved_jumps;                   // ascending
  bool cut_by_deadline = false;  // a resolver's deadline passed during the run
  std::vector<std::string> problems;
};

// Recovers the CFG of `image`, decoding through `lifter` (which must lift `image`). Throws
// CorvalentException (BAD_INPUT_ERROR) for an architecture other than AArch64 and Arm.
std::unique_ptr<Cfg> recover(const Image& image, Lifter& lifter, const RecoveryOptions& options = {});

// Recovery of an arbitrary byte string taken as an ELF of `arch`: never crashes or hangs;
// false when the bytes are no ELF it can read. For fuzz harnesses.
bool recover_untrusted(std::string_view bytes, Architecture arch);

}  // namespace corvalent::cfg
