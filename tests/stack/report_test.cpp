// The stack depth report: entry choice, indirect sites, budget verdict and key order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "stack/report.h"
#include "support/errors.h"

namespace hollenby {
namespace {

using corvalent::Architecture;

using json = nlohmann::ordered_json;
using Names = std::vector<std::string>;

// `ordered_json` keeps insertion order, so this returns the entries in the order the report wrote
// them. The default `json` type sorts its keys and would hide a wrong order.
Names entries_of(const json& report) {
  Names out;
  for (const auto& [name, section] : report["stack_analysis"].items()) out.push_back(name);
  return out;
}

// Also in insertion order, which lets the tests below ask for the last key of a section with
// `back()`.
Names keys_of(const json& object) {
  Names out;
  for (const auto& [name, value] : object.items()) out.push_back(name);
  return out;
}

TEST(Report, ChoosesEntries) {
  struct Case {
    const char* what;
    CallGraph graph;
    std::optional<Names> entries;
    bool binary_roots;
    NameMap aliases;
    Names expected;
  };
  // A root is a key that no other function calls, and roots come out sorted. If each key is
  // called, as in the two-function cycle, the first key in sorted order is taken so that the
  // report is not empty. Named entries keep the caller's order, and with `binary_roots` the roots
  // not yet named follow them: `x` is named, then `a` and `c` are added. An alias is not a root,
  // since its node already stands for it.
  std::vector<Case> cases{
      {"roots in key order", {{"a", {"b"}}, {"b", {"c"}}, {"d", {}}}, std::nullopt, false, {}, {"a", "d"}},
      {"roots sorted", {{"z", {}}, {"m", {}}}, std::nullopt, false, {}, {"m", "z"}},
      {"every key called", {{"b", {"a"}}, {"a", {"b"}}}, std::nullopt, false, {}, {"a"}},
      {"empty graph", {}, std::nullopt, false, {}, {}},
      {"empty list counts as none", {{"a", {}}}, Names{}, false, {}, {"a"}},
      {"named, in their order", {{"a", {"b"}}, {"x", {}}}, Names{"x", "b", "a"}, false, {}, {"x", "b", "a"}},
      {"named then roots", {{"a", {}}, {"x", {}}, {"c", {"x"}}}, Names{"x"}, true, {}, {"x", "a", "c"}},
      {"alias is no root", {{"init", {}}, {"a.c_init", {"f"}}}, std::nullopt, false, {{"init", "a.c_init"}}, {"a.c_init"}},
  };
  for (const auto& c : cases) {
    StackOptions options;
    options.entry_functions = c.entries;
    options.binary_roots = c.binary_roots;
    json report = build_results(Architecture::ARM_CORTEXM, c.graph, {}, {}, options, nullptr, &c.aliases);
    EXPECT_EQ(entries_of(report), c.expected) << c.what;
  }
}

TEST(Report, KeyOrderAndValuesWithoutBudget) {
  // Two paths lead from `A` to `D`: through `B` it is 16 + 8 + 4 = 28 bytes, through `C` it is 16
  // + 24 + 4 = 44. The deeper one is the worst case and the average is (28 + 44) / 2 = 36. `B` is
  // missing from `per_function_frames` because that lists only the worst path.
  CallGraph graph{{"A", {"B", "C"}}, {"B", {"D"}}, {"C", {"D"}}};
  FrameSizes frames{{"A", 16}, {"B", 8}, {"C", 24}, {"D", 4}};
  json report = build_results(Architecture::TRICORE, graph, frames, {}, StackOptions{});
  EXPECT_EQ(keys_of(report), (Names{"architecture", "timing_architecture", "stack_analysis", "summary"}));
  EXPECT_EQ(report["timing_architecture"], "tc3xx");
  // Comparing the dumped text checks the key order and the number format together with the values.
  EXPECT_EQ(report["stack_analysis"].dump(),
            R"({"A":{"frame_size":16,"worst_case_depth":44,"worst_case_path":["A","C","D"],"average_depth":36,)"
            R"("per_function_frames":{"A":16,"C":24,"D":4},"warnings":[],"has_recursion":false,)"
            R"("has_indirect_calls":false,"has_unknown_callees":false}})");
  EXPECT_EQ(report["summary"].dump(), R"({"total_functions_analyzed":1,"functions_with_warnings":0})");
  EXPECT_EQ(timing_architecture(Architecture::ARM_CORTEXM), "armv7e-m");
  EXPECT_EQ(timing_architecture(Architecture::AARCH64), "aarch64");
  EXPECT_EQ(timing_architecture(Architecture::X86), "x86");
}

TEST(Report, BudgetVerdict) {
  struct Case {
    int64_t depth;
    int64_t budget;
    // Held as a `Number` so that whole percentages and fractions such as 62.5 go through the same
    // field and are reported as given.
    Number pct;
    int64_t threshold;
    double usage;
    const char* verdict;
  };
  // The threshold is the budget times the percentage, rounded down: 50% of 1001 is 500.5, which
  // gives 500. Usage is depth over budget, rounded to one decimal: 1500 / 4096 gives 36.6. The
  // verdict compares bytes, not the rounded usage, so 2048 passes and 2049 fails although both
  // show 50.0. A percentage above 100 is accepted, and then 5000 bytes pass against a budget of
  // 4096.
  std::vector<Case> cases{
      {2048, 4096, int64_t{50}, 2048, 50.0, "PASS"},
      {2049, 4096, int64_t{50}, 2048, 50.0, "FAIL"},
      {1500, 4096, int64_t{50}, 2048, 36.6, "PASS"},
      {10, 1001, int64_t{50}, 500, 1.0, "PASS"},
      {600, 1000, 62.5, 625, 60.0, "PASS"},
      {5000, 4096, int64_t{150}, 6144, 122.1, "PASS"},
  };
  for (const auto& c : cases) {
    StackOptions options;
    options.stack_budget = c.budget;
    options.threshold_pct = c.pct;
    json report = build_results(Architecture::AARCH64, {{"main", {}}}, {{"main", c.depth}}, {}, options);
    const json& s = report["stack_analysis"]["main"];
    // With nothing unbounded in reach the verdict closes the section; otherwise `unbounded_by`
    // follows it, as a later test checks.
    EXPECT_EQ(keys_of(s).back(), "verdict");
    EXPECT_EQ(s["budget"], c.budget);
    EXPECT_EQ(s["threshold_pct"], number_json(c.pct));
    EXPECT_EQ(s["threshold_bytes"], c.threshold) << c.depth;
    EXPECT_EQ(s["usage_pct"].get<double>(), c.usage) << c.depth;
    EXPECT_EQ(s["verdict"], c.verdict) << c.depth;
    const json& summary = report["summary"];
    EXPECT_EQ(keys_of(summary), (Names{"total_functions_analyzed", "functions_with_warnings", "passed", "failed",
                                       "unbounded", "max_usage_pct"}));
    // With a single entry the counters are 0 or 1 and the maximum is that entry's own usage.
    EXPECT_EQ(summary["passed"], std::string(c.verdict) == "PASS" ? 1 : 0);
    EXPECT_EQ(summary["max_usage_pct"].get<double>(), c.usage);
  }
}

TEST(Report, EmptyGraphWithBudgetHasRealZeroMaximum) {
  StackOptions options;
  options.stack_budget = 4096;
  json report = build_results(Architecture::ARM_CORTEXM, {}, {}, {}, options);
  // The text is compared because as JSON values 0 and 0.0 are equal; only the dump shows that the
  // maximum stays a floating-point number when there is no entry to take it from.
  EXPECT_EQ(report["summary"].dump(),
            R"({"total_functions_analyzed":0,"functions_with_warnings":0,"passed":0,"failed":0,"unbounded":0,)"
            R"("max_usage_pct":0.0})");
}

// A worst case that leaves out what an indirect call site, a dynamic allocation or an
// unbounded recursion adds is no bound: within the threshold its verdict is UNBOUNDED, not
// PASS; over it, FAIL (more stack only makes it worse), with what else it reaches listed.
TEST(Report, UnboundedVerdicts) {
  // Each entry isolates one reason: `main` reaches a pointer call through `dispatch`, `walk` calls
  // itself, `vla` allocates dynamically, `leaf` is simply too deep, and `big` is both too deep and
  // unbounded.
  CallGraph graph{{"main", {"dispatch", "small"}}, {"dispatch", {}}, {"small", {}},
                  {"walk", {"walk"}}, {"leaf", {}}, {"big", {"dispatch", "vla"}}, {"vla", {}}};
  FrameSizes frames{{"main", 16}, {"dispatch", 8}, {"small", 4}, {"walk", 32}, {"leaf", 8000}, {"big", 3200},
                    {"vla", 8}};
  IndirectWarnings indirect{{"dispatch", {"indirect call via r3 at instruction 4"}},
                            {"vla", {"dynamic stack allocation at 0x802a"}}};
  struct Case {
    const char* entry;
    // The caller's word that recursion is limited. It lifts only the recursion reason: `walk`
    // turns from UNBOUNDED to PASS, while `main` stays UNBOUNDED for its pointer call.
    bool recursion_bounded;
    const char* verdict;
    // Empty means the report must leave the key out, not write an empty array.
    Names unbounded_by;
  };
  // A site in the entry itself is listed bare, and one in a function it reaches gets an "in name:"
  // prefix, so the text for `vla` differs between the entries `vla` and `big`. `big` needs 3200 +
  // 8 = 3208 bytes, over the threshold, so FAIL wins and both of its reasons are still listed.
  for (const auto& c : std::vector<Case>{
           {"main", false, "UNBOUNDED", {"in dispatch: indirect call via r3 at instruction 4"}},
           {"main", true, "UNBOUNDED", {"in dispatch: indirect call via r3 at instruction 4"}},
           {"walk", false, "UNBOUNDED", {"recursive call: walk (depth bounded to 1)"}},
           {"walk", true, "PASS", {}},
           {"leaf", false, "FAIL", {}},
           {"small", false, "PASS", {}},
           {"vla", false, "UNBOUNDED", {"dynamic stack allocation at 0x802a"}},
           {"big", true, "FAIL",
            {"in dispatch: indirect call via r3 at instruction 4", "in vla: dynamic stack allocation at 0x802a"}},
       }) {
    StackOptions options;
    options.stack_budget = 4096;
    options.entry_functions = Names{c.entry};
    options.recursion_bounded = c.recursion_bounded;
    json report = build_results(Architecture::ARM_CORTEXM, graph, frames, indirect, options);
    const json& s = report["stack_analysis"][c.entry];
    EXPECT_EQ(s["verdict"], c.verdict) << c.entry << c.recursion_bounded;
    EXPECT_EQ(s.contains("unbounded_by"), !c.unbounded_by.empty()) << c.entry;
    if (!c.unbounded_by.empty()) {
      EXPECT_EQ(keys_of(s).back(), "unbounded_by");
      EXPECT_EQ(s["unbounded_by"], json(c.unbounded_by)) << c.entry;
    }
    // Only a call through a pointer makes an indirect call.
    EXPECT_EQ(s["has_indirect_calls"], std::string(c.entry) == "main" || std::string(c.entry) == "big") << c.entry;
    const json& summary = report["summary"];
    EXPECT_EQ(summary["unbounded"], std::string(c.verdict) == "UNBOUNDED" ? 1 : 0) << c.entry;
    EXPECT_EQ(summary["passed"], std::string(c.verdict) == "PASS" ? 1 : 0) << c.entry;
    EXPECT_EQ(summary["failed"], std::string(c.verdict) == "FAIL" ? 1 : 0) << c.entry;
    // UNBOUNDED blocks the overall pass just as FAIL does; a gate built on this must not read a
    // missing bound as success.
    EXPECT_EQ(all_verdicts_pass(report), std::string(c.verdict) == "PASS") << c.entry;
  }
  // Without a budget there is no verdict to fail.
  StackOptions no_budget;
  no_budget.entry_functions = Names{"main"};
  // The same `main` would be UNBOUNDED under a budget, so the result here comes only from the
  // absence of verdicts.
  EXPECT_TRUE(all_verdicts_pass(build_results(Architecture::ARM_CORTEXM, graph, frames, indirect, no_budget)));
}

TEST(Report, CycleBeyondTheWorkCapIsNoBoundForTheWholeRun) {
  // A complete graph of 12 functions (2^11 chain sets per function, far beyond the cap)
  // beside a two-function cycle: with the recursion depth vouched for, the small cycle is
  // walked exactly and passes, while the large one's depths are estimates, no bound. Its
  // cap is spent once for the run: every entry into it names the one place the walk
  // stopped.
  CallGraph graph{{"a", {"b"}}, {"b", {"a"}}};
  FrameSizes frames{{"a", 8}, {"b", 8}};
  Names entries{"a"};
  for (int i = 0; i < 12; ++i) {
    const std::string name = "k" + std::to_string(i);
    frames[name] = 16;
    entries.push_back(name);
    // Each function calls the eleven others but not itself, so the twelve form one large cycle
    // with a great many distinct call chains.
    for (int j = 0; j < 12; ++j) {
      if (j != i) graph[name].push_back("k" + std::to_string(j));
    }
  }
  StackOptions options;
  // 1 MiB lies far above any depth these 8 and 16 byte frames reach, so no entry can FAIL and hide
  // the difference between PASS and UNBOUNDED.
  options.stack_budget = 1 << 20;
  options.recursion_bounded = true;
  // Enough for the cycle of `a` and `b`, but well short of the 2048 chain sets of the large one.
  options.work_cap = 200;
  options.entry_functions = entries;
  json report = build_results(Architecture::ARM_CORTEXM, graph, frames, {}, options);
  const json& sa = report["stack_analysis"];
  EXPECT_EQ(sa["a"]["verdict"], "PASS");
  // The chain is `a`, `b` and `a` once more, where the walk stops: 8 + 8 + 8 = 24 bytes. The
  // function that closes a cycle is charged a second time.
  EXPECT_EQ(sa["a"]["worst_case_depth"], 24);
  // Equal texts collapse in the set, so its size tells how many different stopping places were
  // reported.
  std::set<std::string> stopped;
  for (int i = 0; i < 12; ++i) {
    const json& s = sa["k" + std::to_string(i)];
    EXPECT_EQ(s["verdict"], "UNBOUNDED") << i;
    ASSERT_EQ(s["unbounded_by"].size(), 1u) << i;
    const std::string text = s["unbounded_by"][0];
    EXPECT_THAT(text, ::testing::StartsWith("depth walk stopped telling call chains apart in the cycle through k"));
    stopped.insert(text);
  }
  EXPECT_EQ(stopped.size(), 1u);
}

TEST(Report, EntryThatNamesNoFunctionIsRefused) {
  CallGraph graph{{"main", {"puts"}}, {"iprintf", {}}};
  FrameSizes frames{{"main", 8}, {"iprintf", 24}};
  NameMap aliases{{"printf", "iprintf"}};
  StackOptions options;
  options.stack_budget = 4096;
  // A callee without a frame of its own (an import) and an alias are functions too.
  options.entry_functions = Names{"main", "puts", "printf"};
  json report = build_results(Architecture::ARM_CORTEXM, graph, frames, {}, options, nullptr, &aliases);
  // `printf` has no frame under its own name. Both the depth and the frame size come from
  // `iprintf`, found through the alias map.
  EXPECT_EQ(report["stack_analysis"]["printf"]["worst_case_depth"], 24);
  EXPECT_EQ(report["stack_analysis"]["printf"]["frame_size"], 24);
  for (const char* wrong : {"mian", "", "printff"}) {
    // `main` is valid, so this also shows that one wrong name refuses the whole request instead of
    // being skipped.
    options.entry_functions = Names{"main", wrong};
    try {
      build_results(Architecture::ARM_CORTEXM, graph, frames, {}, options, nullptr, &aliases);
      // Reached only if no exception was thrown. `FAIL` returns from the test, so the remaining
      // names are not tried after it.
      FAIL() << "no error for '" << wrong << "'";
    } catch (const corvalent::CorvalentException& e) {
      // The code marks the mistake as one in the caller's input, and the message quotes the name
      // so that a typing error can be seen.
      EXPECT_EQ(e.error_code, corvalent::CorvalentError::BAD_INPUT_ERROR);
      EXPECT_THAT(e.what(), ::testing::HasSubstr("unknown entry function '" + std::string(wrong) + "'"));
    }
  }
}

TEST(Report, BudgetOfZeroOrLessIsAnArgumentError) {
  // Zero is refused along with negative values, as usage is a share of the budget and cannot be
  // worked out from nothing. The graph is empty, so the refusal does not depend on there being an
  // entry to judge.
  for (int64_t budget : {0, -1, -4096}) {
    StackOptions options;
    options.stack_budget = budget;
    EXPECT_THROW(build_results(Architecture::ARM_CORTEXM, {}, {}, {}, options), std::invalid_argument) << budget;
    EXPECT_THROW(check_stack_budget(budget), std::invalid_argument);
  }
  // No budget is a valid choice and differs from a budget of zero; 1 is the smallest value
  // accepted.
  EXPECT_NO_THROW(check_stack_budget(std::nullopt));
  EXPECT_NO_THROW(check_stack_budget(1));
}

TEST(Report, DuplicateEntryIsOneSectionCountedTwice) {
  StackOptions options;
  options.entry_functions = Names{"a", "a"};
  json report = build_results(Architecture::ARM_CORTEXM, {{"a", {"x"}}}, {{"a", 4}}, {}, options);
  EXPECT_EQ(report["stack_analysis"].size(), 1u);
  // Sections are keyed by name, so the second `a` adds none, but the counters go by the requested
  // list. `x` has no frame, so `a` carries a warning and is counted for it twice as well.
  EXPECT_EQ(report["summary"]["total_functions_analyzed"], 2);
  EXPECT_EQ(report["summary"]["functions_with_warnings"], 2);
}

TEST(Report, IndirectSitesOfReachableOwners) {
  CallGraph graph{{"main", {"uart_isr", "helper"}}, {"helper", {"uart_isr"}}, {"uart_isr", {}}, {"alias", {}}};
  FrameSizes frames{{"main", 8}, {"helper", 8}, {"uart_isr", 8}, {"alias", 8}};
  IndirectWarnings indirect{{"uart_isr", {"indirect call via r3 at instruction 7"}},
                            {"main", {"indirect call via r2 at instruction 1"}}};
  // `helper` shares the sites stored under `uart_isr`. `alias` shares those of `main`, but none of
  // the entries reaches it, so it must add nothing.
  NameMap owner{{"helper", "uart_isr"}, {"alias", "main"}};
  StackOptions options;
  options.entry_functions = Names{"main", "uart_isr", "helper"};
  json report = build_results(Architecture::ARM_CORTEXM, graph, frames, indirect, options, &owner);
  const json& sa = report["stack_analysis"];
  // The entry's own site comes first and without a prefix. `uart_isr` is reached directly, through
  // `helper` and as the owner of `helper`, yet its site is listed once.
  EXPECT_EQ(sa["main"]["warnings"], json({"indirect call via r2 at instruction 1",
                                          "in uart_isr: indirect call via r3 at instruction 7"}));
  EXPECT_EQ(sa["uart_isr"]["warnings"], json({"indirect call via r3 at instruction 7"}));
  // The prefix goes by the owner's name, not the entry's, so even the site `helper` shares is
  // reported as being in `uart_isr`.
  EXPECT_EQ(sa["helper"]["warnings"], json({"in uart_isr: indirect call via r3 at instruction 7"}));
  for (const auto* name : {"main", "uart_isr", "helper"}) EXPECT_TRUE(sa[name]["has_indirect_calls"]) << name;
  EXPECT_EQ(report["summary"]["functions_with_warnings"], 3);
}

TEST(Report, AliasEntryIsWalkedFromItsNode) {
  CallGraph graph{{"a.c_init", {"leaf"}}, {"leaf", {}}};
  // `init` has a frame but no edges of its own. A walk that started at it would miss `leaf` and
  // give 16 bytes; starting at the node behind the alias gives 16 + 4 = 20.
  FrameSizes frames{{"a.c_init", 16}, {"leaf", 4}, {"init", 16}};
  IndirectWarnings indirect{{"a.c_init", {"indirect call via r3 at instruction 2"}}};
  NameMap aliases{{"init", "a.c_init"}};
  StackOptions options;
  options.entry_functions = Names{"init"};
  json report = build_results(Architecture::ARM_CORTEXM, graph, frames, indirect, options, nullptr, &aliases);
  const json& s = report["stack_analysis"]["init"];
  EXPECT_EQ(s["worst_case_depth"], 20);
  // The path and the warning use the node's name, while the section stays under the name the
  // caller asked for.
  EXPECT_EQ(s["worst_case_path"], json({"a.c_init", "leaf"}));
  EXPECT_EQ(s["warnings"], json({"in a.c_init: indirect call via r3 at instruction 2"}));
}

TEST(Report, PerFunctionFramesSkipTheMarkerAndChargeUnknowns) {
  // `B` has no frame and is charged 64 bytes. The path `A`, `B`, `A` then costs 10 + 64 + 10 = 84,
  // although `per_function_frames` lists `A` once. The "(recursion)" marker ends the path but is
  // no function and gets no frame.
  CallGraph graph{{"A", {"B"}}, {"B", {"A"}}};
  FrameSizes frames{{"A", 10}};
  StackOptions options;
  options.whole_binary = true;
  json report = build_results(Architecture::ARM_CORTEXM, graph, frames, {}, options);
  const json& s = report["stack_analysis"]["A"];
  EXPECT_EQ(s["worst_case_path"], json({"A", "B", "A", "(recursion)"}));
  EXPECT_EQ(s["per_function_frames"].dump(), R"({"A":10,"B":64})");
  EXPECT_EQ(s["average_depth"].dump(), "84.0");
  EXPECT_EQ(report["whole_binary"]["cycles"], json::array({json::array({"A", "B"})}));
}

TEST(Reachable, PreorderFollowsCalleeOrder) {
  CallGraph graph{{"a", {"b", "c"}}, {"b", {"d", "a"}}, {"c", {"d"}}};
  // From `a` the walk takes `b` and goes down to `d` before it turns to `c`. The edges back to `a`
  // and from `c` to `d` meet names already seen and add nothing, which is also what ends the walk
  // in a cycle.
  EXPECT_EQ(reachable("a", graph), (Names{"a", "b", "d", "c"}));
  // A name without a node still reaches itself, so callers get at least the start.
  EXPECT_EQ(reachable("q", graph), (Names{"q"}));
}

}  // namespace
}  // namespace hollenby
