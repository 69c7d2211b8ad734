// The stack depth report: which functions are analysed as entries, the worst-case walk of
// each, the indirect call sites each can reach, the budget verdict, a summary and, on
// request, the hazards of the whole call graph. The report is an ordered JSON object whose
// key order is part of its format:
//   {"architecture", "timing_architecture",
//    "stack_analysis": {entry: {"frame_size", "worst_case_depth", "worst_case_path",
//        "average_depth", "per_function_frames", "warnings", "has_recursion",
//        "has_indirect_calls", "has_unknown_callees"
//        [, "budget", "threshold_pct", "threshold_bytes", "usage_pct", "verdict"]}},
//    "summary": {"total_functions_analyzed", "functions_with_warnings"
//        [, "passed", "failed", "max_usage_pct"]}
//    [, "whole_binary": {"warnings", "cycles"}]}
// The bracketed keys exist only when a budget is given, or the whole-binary hazards asked.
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

}  // namespace hollenby
