// The stack depth report: which functions are analysed as entries, the worst-case walk of
// each, the indirect call sites each can reach, the budget verdict, a summary and, on
// request, the hazards of the whole call graph. The report is an ordered JSON object whose
// key order is part of its format:
//   {"architecture", "timing_architecture",
//    "stack_analysis": {entry: {"frame_size", "worst_case_depth", "worst_case_path",
//        "average_depth", "per_function_frames", "warnings", "has_recursion",
//        "has_indirect_calls", "has_unknown_callees"
//        [, "budget", "threshold_pct", "threshold_bytes", "usage_pct", "verdict"
//         [, "unbounded_by"]]}},
//    "summary": {"total_functions_analyzed", "functions_with_warnings"
//        [, "passed", "failed", "unbounded", "max_usage_pct"]}
//    [, "whole_binary": {"warnings", "cycles"}]}
// The bracketed keys exist only when a budget is given, or the whole-binary hazards asked.
// The worst case is a bound only when nothing the entry reaches can take more stack than
// the walk charged: no call through a pointer whose targets are not all known, no dynamic
// stack allocation (a variable-length array, alloca), no recursion whose depth the user
// did not bound (`recursion_bounded`) and no cycle too large for the walk to tell its call
// chains apart (past the work cap). "unbounded_by" names whatever the entry reaches of
// these. A worst case over the threshold is "FAIL" either way (more stack can
// only make it worse); one within it is "PASS" when it is a bound, else "UNBOUNDED".
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "stack/depth.h"

namespace hollenby {

// The architectures this analysis accepts, in the order of their names.
inline constexpr std::array<corvalent::Architecture, 3> SUPPORTED_ARCHITECTURES{
    corvalent::Architecture::AARCH64, corvalent::Architecture::ARM_CORTEXM, corvalent::Architecture::TRICORE};

bool is_supported_arch(corvalent::Architecture arch);
// The timing architecture: "aarch64", "armv7e-m", "tc3xx" (corvalent::short_name for any
// other). The report names the architecture by its short name ("cortexm").
std::string_view timing_architecture(corvalent::Architecture arch);
// "unsupported architecture: 'x86'  (supported: aarch64, cortexm, tricore)" for the name
// given; None when absent.
std::string unsupported_architecture_message(const std::optional<std::string>& architecture);

struct StackOptions {
  std::optional<std::vector<std::string>> entry_functions;  // none: the call graph's roots
  std::optional<int64_t> stack_budget;                      // none: no verdict
  Number threshold_pct = int64_t{50};
  int64_t max_recursion_depth = 1;
  bool recursion_bounded = false;  // whether the user vouches for max_recursion_depth
  int64_t unknown_callee_size = 64;
  bool whole_binary = false;
  bool binary_roots = false;
  uint64_t work_cap = DEFAULT_WORK_CAP;
};

// std::invalid_argument unless the budget is absent or a positive number of bytes: a
// budget of 0 or less has no meaningful usage percentage.
void check_stack_budget(const std::optional<int64_t>& stack_budget);

// Every name reachable from `entry`, entry first, each once, in depth-first preorder that
// follows each caller's own callee order. Iterative.
std::vector<std::string> reachable(const std::string& entry, const CallGraph& call_graph);

// The report. `indirect_owner` maps a name without indirect call sites of its own to the
// name whose sites stand for it; `alias_of` maps an alias to the node it is measured from.
// Checks the budget first.
nlohmann::ordered_json build_results(corvalent::Architecture arch, const CallGraph& call_graph,
                                     const FrameSizes& frame_sizes, const IndirectWarnings& all_indirect_warnings,
                                     const StackOptions& options, const NameMap* indirect_owner = nullptr,
                                     const NameMap* alias_of = nullptr);

nlohmann::ordered_json number_json(const Number& value);

inline constexpr std::string_view VERDICT_PASS = "PASS";
inline constexpr std::string_view VERDICT_FAIL = "FAIL";
inline constexpr std::string_view VERDICT_UNBOUNDED = "UNBOUNDED";

// Whether every verdict of a report is "PASS" (true when there is none: no budget given).
bool all_verdicts_pass(const nlohmann::ordered_json& report);

}  // namespace hollenby
