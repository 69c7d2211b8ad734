// pradwick's loop analysis of one function of a blocks table, from the instruction text
// alone (the annotated text of `pradwick.h` is built on it).
//
// The model: a function is a set of blocks named by their start-address text ("0x242f0"),
// each with its instruction lines, its end address and its successors inside the function
// (an ordered edge map). From that we find natural loops by dominance, recursion, cycles
// that are not loops, and trip counts derived from an exit test, a single induction step
// and a constant entry value. Every step refuses rather than guesses: a count that the code
// does not establish comes back as a reason text, whose fixed words are a contract with the
// renderer's reason tokens.
//
// Values are exact: immediates, folds and spans are 128-bit integers whose every operation
// is checked (a value that would not fit is refused like a computed one), and per-block
// iteration counts are arbitrary-precision decimal products.
#pragma once

#include <tsl/ordered_map.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/constants.h"
#include "support/pattern.h"
#include "support/pyformat.h"
#include "support/text.h"

namespace pradwick {

using corvalent::Architecture;
using pyregex::Match;
using pyregex::Pattern;

using Int = __int128;
std::string int_text(Int value);  // decimal, with "-" when negative
std::string signed_text(Int value);  // "%+d": "+1", "-1", "+0"

// ---- architecture tables --------------------------------------------------------------

struct LabelPair {
  std::string fallthrough, taken;
};
using BranchConds = std::map<std::string, LabelPair, std::less<>>;

// The architectures loops are read for: Cortex-M, AArch64, TriCore, in this order.
const std::vector<Architecture>& loop_architectures();
// The architecture of a name as the toolkit reads names (corvalent::architecture_from_name),
// when loops are read for it; otherwise std::invalid_argument "Unknown arch 'x86'. Choose
// from: ['cortexm', 'aarch64', 'tricore']".
Architecture parse_arch(std::string_view name);
[[noreturn]] void unknown_arch(std::string_view name);  // that std::invalid_argument
// The branch-condition table of an architecture, or null for one loops are not read for.
const BranchConds* branch_conds_of(Architecture arch);
// The call pattern of an architecture, or null.
const Pattern* call_ops_of(Architecture arch);

struct Patterns {
  Pattern cmp_imm, cbz, step, mov_reg, fold_imm, fold_shifted, fold_shift, and_mask, truncate, mov_imm, cmp_reg,
      tc_jcmp_reg, tc_jz, tc_loop, tc_jcmp, branchish;
};
const Patterns& patterns();

std::optional<std::pair<Int, Int>> truncation_range(std::string_view mnemonic);
bool cont_up(std::string_view cond);
bool cont_down(std::string_view cond);
bool cont_inclusive(std::string_view cond);
inline constexpr int64_t kTripsSanityCap = 16777216;
inline constexpr int kMaxCopyHops = 4;
const std::vector<std::pair<std::string, std::string>>& reason_tokens();

// Whether the architecture's calls clobber `reg` (its caller-saved registers).
bool call_clobbers(Architecture arch, std::string_view reg);

// ---- instruction text primitives ------------------------------------------------------

// Python's str.strip() and str.splitlines() on UTF-8 text.
using text::strip;
using pyformat::split_lines;
using text::lower;

std::string last_opcode(std::string_view asm_text);
// The non-empty stripped lines; a missing cell reads as its printed form "nan".
std::vector<std::string> instrs(const std::optional<std::string>& cell);
// An integer in base 16 iff it starts with "0x" (after minus signs), else base 10; none
// for a text that does not parse or does not fit.
std::optional<Int> num(std::string_view text);
// The `imm` group shifted left by the `shift` group; none when it does not fit.
std::optional<Int> imm_of(const Match& match);
bool writes(std::string_view instr, std::string_view reg);
std::optional<Int> addr_int(std::string_view addr);
std::optional<Int> addr_int_cell(const std::optional<std::string>& addr);  // a missing cell is none

// ---- out-edge condition labels --------------------------------------------------------

struct LabelledEdge {
  std::string succ;
  std::optional<std::string> label;
};
std::vector<LabelledEdge> edge_conditions(std::string_view asm_text, const std::vector<std::string>& block_edges,
                                          const std::optional<std::string>& to_addr, const BranchConds& branch_conds);
std::optional<std::string> cont_condition(const std::optional<std::string>& label);

// ---- graph primitives -----------------------------------------------------------------

using EdgeMap = tsl::ordered_map<std::string, std::vector<std::string>>;
using PredMap = std::unordered_map<std::string, std::vector<std::string>>;
using AsmMap = std::unordered_map<std::string, std::vector<std::string>>;
using BlockSet = std::set<std::string>;
using EdgeSet = std::set<std::pair<std::string, std::string>>;

PredMap predecessors(const EdgeMap& edges);

struct Dominators {
  std::unordered_map<std::string, std::string> idom;
  std::set<std::string> reachable;
};
Dominators immediate_dominators(const std::string& entry, const EdgeMap& edges, const PredMap& preds);
bool dominates(const std::unordered_map<std::string, std::string>& idom, const std::string& ancestor,
               const std::string& node);
EdgeSet retreating_edges(const std::vector<std::string>& roots, const EdgeMap& edges);
BlockSet natural_loop_body(const std::string& header, const std::string& latch, const PredMap& preds);

// ---- reaching constants ---------------------------------------------------------------

// A constant with its evidence trail, or the reason for refusing one.
struct Reach {
  std::optional<Int> value;
  std::string trail;   // with a value
  std::string reason;  // without one
};

std::optional<std::string> copy_source(std::string_view instr, std::string_view dst);
std::optional<Int> shift_value(Int value, std::string_view kind, Int amount);

// The backward search for the single constant `reg` holds above line `before` of `block`
// (the whole block when none). With `arch` set, a call of that architecture clobbers its
// caller-saved registers and counts as a write of them.
Reach reaching_immediate(const std::string& reg, const std::string& block, std::optional<size_t> before,
                         const BlockSet& body, const AsmMap& asm_by_addr, const PredMap& preds,
                         std::optional<Architecture> arch = std::nullopt, int max_blocks = 64, int hops = 0);

// ---- induction step, initial value, span ----------------------------------------------

struct Step {
  Int delta = 0;
  std::string block, line;
  size_t index = 0;  // line position within the block
};
std::pair<std::optional<Step>, std::vector<Step>> find_step(const BlockSet& body, const AsmMap& asm_by_addr,
                                                            std::string_view iv);

struct Init {
  std::optional<Int> value;
  std::string preheader;
  std::string provenance;  // "exact"/"likely" with a value
  std::string reason;      // without one
};
Init find_init(const std::string& header, const BlockSet& body, const PredMap& preds, const AsmMap& asm_by_addr,
               std::string_view iv, std::optional<Architecture> arch = std::nullopt);

std::optional<Int> trips_from_span(Int init, Int delta, Int limit, std::string_view cont);

// ---- trip count of one exit test ------------------------------------------------------

struct GuardResult {
  std::optional<Int> trips;
  std::string provenance;  // with trips
  std::string evidence;    // with trips
  std::string reason;      // without trips
  int stage = 0;
};
GuardResult trips_from_guard(const std::string& guard, const std::optional<std::string>& cont,
                             const std::string& header, const BlockSet& body, const PredMap& preds,
                             const AsmMap& asm_by_addr, Architecture arch);

// ---- loop analysis of a function ------------------------------------------------------

// One row of the blocks table as the analysis reads it (missing cells are none).
struct BlockRow {
  std::string from_addr;
  std::optional<std::string> to_addr, asm_text, src_location;
};

// An exact non-negative count of any size (products of nested trip counts).
class BigCount {
 public:
  BigCount(uint64_t v = 1);
  void multiply(uint64_t factor);
  std::string text() const;

 private:
  std::vector<uint32_t> limbs_;  // base 10^9, least significant first
};

struct LoopRecord {
  std::string id, kind, header;
  std::vector<std::string> latches;
  BlockSet body;
  int parent = -1;  // index into the record list
  int depth = 1;
  std::optional<Int> trips;
  std::string provenance, reason, evidence, source;
};

struct IterCount {
  std::optional<BigCount> count;
  bool bound = false;
};

struct LoopAnalysis {
  std::vector<LoopRecord> loops;  // by header address; a recursion before a loop of the same header
  std::unordered_map<std::string, int> innermost_of;
  std::unordered_map<std::string, IterCount> iters_of;
  EdgeSet irreducible, unreachable_cycle, back_edges;
  std::map<std::pair<std::string, std::string>, int> back_edge_record;  // back edge -> the record it closes
};

// The loops of one function from its rows and the edges its blocks table gives. With a
// call pattern, a call block is followed to its return site, and the calls to the entry
// make one recursion record; without one, every edge is followed as it stands.
LoopAnalysis analyze_loops(const std::vector<BlockRow>& rows, const EdgeMap& edges, const std::string& entry,
                           Architecture arch, const BranchConds& branch_conds, const Pattern* call_ops);

}  // namespace pradwick
