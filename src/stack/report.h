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

#include "stack/depth.h"

namespace hollenby {

// The architectures this analysis accepts, in sorted order, and the name each has as a
// timing architecture.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> TIMING_ARCH_MAP{{
    {"aarch64", "aarch64"},
    {"cortexm", "armv7e-m"},
    {"tricore", "tc3xx"},
}};
inline constexpr std::array<std::string_view, 3> SUPPORTED_ARCHS{"aarch64", "cortexm", "tricore"};

bool is_supported_arch(std::string_view arch);
// The timing architecture of `arch`, or `arch` itself where the table has none.
std::string timing_architecture(std::string_view arch);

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
nlohmann::ordered_json build_results(std::string_view arch, const CallGraph& call_graph,
                                     const FrameSizes& frame_sizes, const IndirectWarnings& all_indirect_warnings,
                                     const StackOptions& options, const NameMap* indirect_owner = nullptr,
                                     const NameMap* alias_of = nullptr);

nlohmann::ordered_json number_json(const Number& value);

}  // namespace hollenby
