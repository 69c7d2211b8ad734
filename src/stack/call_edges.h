// Call edges of the stack depth analysis, from two sources:
//   - a function's instruction texts in the assembly listing (mnemonic and operands, no
//     address): each direct call names a callee, each call through a register is an
//     indirect call site, reported as "indirect call via <reg> at instruction <index>",
//     and so is a jump through a register or memory that hands over to another function
//     (Cortex-M "bx r3", "mov pc, r3", "ldr pc, [r3, #4]"; AArch64 "br x16"): a call made
//     as a tail call. A jump through the register that holds the return address (the link
//     register, or a copy of it popped from the stack) is a return, and one whose register
//     holds a table entry added to the table's base (AArch64 "add x1, x2, w3, sxtb #2";
//     Cortex-M "ldr pc, [pc, r3, lsl #2]") picks a case of a switch: neither is a call;
//     a plain branch (Cortex-M "b", "b.w", "bne.w"; AArch64 "b", "b.eq") to a symbol's start
//     is a tail call candidate: a function that ends by jumping to another runs that one
//     on top of the frame it leaves, just as a call would;
//   - the call-graph dot file written beside the listing: its edge lines and lone nodes.
// Call targets given only as an address resolve through an address -> name map; an
// unmapped address is dropped, never taken as a name. A "@plt" suffix is cut from names
// on both sides, so a call through the PLT is one node whichever source names it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/constants.h"
#include "stack/depth.h"

namespace hollenby {

using AddrToName = tsl::ordered_map<uint64_t, std::string>;

struct IndirectSite {
  size_t index = 0;   // the instruction
  bool jump = false;  // a jump that hands over (a tail call), not a call
  bool operator==(const IndirectSite&) const = default;
};

struct Callees {
  std::vector<std::string> direct;    // distinct, in the order of first call
  std::vector<std::string> indirect;  // one warning text per indirect call site
  std::vector<IndirectSite> sites;    // in step with `indirect`
  // Names that a branch without link reaches at their start: tail calls when the name is
  // another function's (the caller decides, knowing the functions), distinct, in order.
  std::vector<std::string> tail;
};

// For AArch64, Cortex-M and TriCore; any other architecture yields nothing.
Callees extract_callees(const std::vector<std::string>& instructions, corvalent::Architecture arch,
                        const AddrToName* addr_to_name = nullptr);

// The callee name a call operand stands for, or "" when the operand is to be dropped.
std::string resolve_callee_token(std::string_view token, const AddrToName* addr_to_name);

// Caller -> distinct callees (order of first edge line); a lone node maps to an empty
// list. Undecodable bytes read as U+FFFD. Throws std::runtime_error naming the file when
// it cannot be read.
CallGraph parse_callgraph_dot(const std::string& path);
// The same, of dot text held in memory.
CallGraph parse_callgraph_dot_text(std::string_view dot_text);

// Lays the dot edges over the listing's: a known caller keeps its callees in their order
// and gains the dot callees it lacks, in dot order; a caller only the dot knows is added
// with its dot list.
void merge_dot_edges(CallGraph& call_graph, const CallGraph& dot_graph);

}  // namespace hollenby
