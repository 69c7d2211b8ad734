// The worst-case walk, its cycle components and the whole-graph hazards, on small
// hand-made call graphs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stack/depth.h"
#include "stack/hazards.h"
#include "stack/id_graph.h"

namespace hollenby {
namespace {

using ::testing::ElementsAre;
using Path = std::vector<std::string>;

// Runs the stack depth analysis on call graphs whose answers can be worked out by hand. Each test
// pairs a map of frame sizes with a map of callees; `compute_worst_case_depth` walks them from one
// entry and returns depth, path, mean and warnings, while `whole_binary` reports cycles and
// warnings for the entire graph as JSON. The table covers the rules of a single walk. The later
// tests stress long chains, huge path counts, the work cap and a `DepthCache` shared between
// entries, which must not make a result depend on the order of the walks.
struct DepthCase {
  const char* name;
  // A function missing here is charged the assumed size, 64 in this table. It is warned about only
  // if it has no callees either.
  FrameSizes frames;
  CallGraph graph;
  // How many extra frames of the re-entered function a recursive call is charged; 0 makes the
  // recursive branch cost nothing.
  int64_t bound;
  int64_t depth;
  Path path;
  // Holds an integer or a real, and the table pins down which one, so `int64_t{32}` and `32.0` are
  // different expectations.
  Number average;
  std::vector<std::string> warnings;
  bool recursion;
  bool unknown;
};

class DepthTable : public ::testing::TestWithParam<DepthCase> {};

TEST_P(DepthTable, WalksAsExpected) {
  const auto& c = GetParam();
  HollenbyResult r = compute_worst_case_depth("A", c.frames, c.graph, c.bound, 64);
  EXPECT_EQ(r.entry_function, "A");
  EXPECT_EQ(r.worst_case_depth, c.depth);
  EXPECT_EQ(r.worst_case_path, c.path);
  EXPECT_EQ(r.average_depth.index(), c.average.index()) << "integer versus real mean";
  EXPECT_EQ(r.average_depth, c.average);
  EXPECT_EQ(r.warnings, c.warnings);
  EXPECT_EQ(r.has_recursion, c.recursion);
  EXPECT_EQ(r.has_unknown_callees, c.unknown);
  // The walk is given no indirect call sites, so it has no ground to set this flag.
  EXPECT_FALSE(r.has_indirect_calls);
}

// Two paths lead to D: 16+8+4 = 28 and 16+24+4 = 44. The worst is 44 and the mean 36.
const FrameSizes kDiamondFrames{{"A", 16}, {"B", 8}, {"C", 24}, {"D", 4}};
const CallGraph kDiamond{{"A", {"B", "C"}}, {"B", {"D"}}, {"C", {"D"}}};
// A and B take 30 bytes. Going back to A adds 10 per unit of the bound, giving 40 for bound 1 and
// 60 for bound 3, while going on to C gives 35. With bound 0 the path through C therefore wins.
const FrameSizes kCycleFrames{{"A", 10}, {"B", 20}, {"C", 5}};
const CallGraph kCycle{{"A", {"B"}}, {"B", {"A", "C"}}};

// Equal depths keep the callee listed first, and a callee that adds 0 bytes does not extend the
// path. The mean leaves the recursive branch out, so the cycle cases give 35 for every bound;
// `self_call` has no other path and reports its worst depth as a real. Means are rounded to one
// decimal with ties going to the even digit: 49/4 = 12.25 becomes 12.2 and 51/4 = 12.75 becomes
// 12.8.
INSTANTIATE_TEST_SUITE_P(
    Cases, DepthTable,
    ::testing::Values(
        DepthCase{"unknown_entry", {}, {}, 1, 64, {"A"}, int64_t{64}, {"unknown callee: A (assumed 64 bytes)"}, false, true},
        DepthCase{"chain", {{"A", 8}, {"B", 16}, {"C", 4}}, {{"A", {"B"}}, {"B", {"C"}}}, 1, 28, {"A", "B", "C"}, int64_t{28}, {}, false, false},
        DepthCase{"diamond", kDiamondFrames, kDiamond, 1, 44, {"A", "C", "D"}, int64_t{36}, {}, false, false},
        DepthCase{"tie_first_callee", {{"A", 16}, {"B", 8}, {"C", 8}, {"D", 4}}, kDiamond, 1, 28, {"A", "B", "D"}, int64_t{28}, {}, false, false},
        DepthCase{"cycle_bound1", kCycleFrames, kCycle, 1, 40, {"A", "B", "A", "(recursion)"}, int64_t{35},
                  {"recursive call: A (depth bounded to 1)"}, true, false},
        DepthCase{"cycle_bound3", kCycleFrames, kCycle, 3, 60, {"A", "B", "A", "(recursion)"}, int64_t{35},
                  {"recursive call: A (depth bounded to 3)"}, true, false},
        DepthCase{"cycle_bound0", kCycleFrames, kCycle, 0, 35, {"A", "B", "C"}, int64_t{35},
                  {"recursive call: A (depth bounded to 0)"}, true, false},
        DepthCase{"self_call", {{"A", 16}}, {{"A", {"A"}}}, 1, 32, {"A", "A", "(recursion)"}, 32.0,
                  {"recursive call: A (depth bounded to 1)"}, true, false},
        DepthCase{"self_call_zero_frame", {{"A", 0}}, {{"A", {"A"}}}, 1, 0, {"A"}, int64_t{0},
                  {"recursive call: A (depth bounded to 1)"}, true, false},
        DepthCase{"zero_frame_leaf", {{"A", 8}, {"B", 0}}, {{"A", {"B"}}}, 1, 8, {"A"}, int64_t{8}, {}, false, false},
        DepthCase{"dynamic_frame_with_callees", {{"B", 4}}, {{"A", {"B"}}}, 1, 68, {"A", "B"}, int64_t{68}, {}, false, false},
        DepthCase{"unknown_leaves", {{"A", 8}}, {{"A", {"X", "Y"}}}, 1, 72, {"A", "X"}, int64_t{72},
                  {"unknown callee: X (assumed 64 bytes)", "unknown callee: Y (assumed 64 bytes)"}, false, true},
        DepthCase{"average_half_down", {{"A", 0}, {"B", 12}, {"C", 13}, {"D", 12}, {"E", 12}},
                  {{"A", {"B", "C", "D", "E"}}}, 1, 13, {"A", "C"}, 12.2, {}, false, false},
        DepthCase{"average_half_up", {{"A", 0}, {"B", 12}, {"C", 15}, {"D", 12}, {"E", 12}},
                  {{"A", {"B", "C", "D", "E"}}}, 1, 15, {"A", "C"}, 12.8, {}, false, false},
        DepthCase{"unknown_warned_once", {{"A", 4}, {"B", 4}, {"C", 4}}, {{"A", {"B", "C"}}, {"B", {"X"}}, {"C", {"X"}}},
                  1, 72, {"A", "B", "X"}, int64_t{72}, {"unknown callee: X (assumed 64 bytes)"}, false, true},
        DepthCase{"mutual_then_unknown", {{"A", 4}, {"B", 4}}, {{"A", {"B"}}, {"B", {"A", "Z"}}}, 1, 72,
                  {"A", "B", "Z"}, int64_t{72},
                  {"recursive call: A (depth bounded to 1)", "unknown callee: Z (assumed 64 bytes)"}, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Discovery is depth first: A 0, B 1, C 2, D 3, E 4. C shares a cycle with B and takes B's 1, so 2
// is not used as an id. Breadth-first numbering would give E the 2. D gets an id though it is no
// key of the graph.
TEST(CycleComponents, IdsAreDiscoveryIndexOfFirstMember) {
  CallGraph g{{"A", {"B", "E"}}, {"B", {"C"}}, {"C", {"B", "D"}}, {"E", {"E"}}};
  auto comp = cycle_components("A", g);
  EXPECT_EQ(comp.at("A"), 0);
  EXPECT_EQ(comp.at("B"), 1);
  EXPECT_EQ(comp.at("C"), 1);
  EXPECT_EQ(comp.at("D"), 3);
  EXPECT_EQ(comp.at("E"), 4);
  EXPECT_EQ(comp.size(), 5u);
}

// Names and ids agree: a name keeps its first id, a node without a name is found by no
// name (not even the empty one), and an edge names nodes of the graph only.
TEST(IdGraph, NamesAndIdsAgreeAndEdgesStayInside) {
  detail::IdGraph g;
  EXPECT_EQ(g.intern("A"), 0);
  EXPECT_EQ(g.add_unnamed(), 1);
  EXPECT_EQ(g.intern("B"), 2);
  EXPECT_EQ(g.intern("A"), 0);
  EXPECT_EQ(g.name(1), "");
  EXPECT_THROW(g.id_of(""), std::out_of_range);
  // The unnamed node 1 also reads back as an empty name, but interning the empty name must make a
  // new node and not return that one.
  EXPECT_EQ(g.intern(""), 3);
  EXPECT_EQ(g.id_of("B"), 2);
  EXPECT_EQ(g.size(), 4u);
  g.add_callee(1, 0);
  g.add_callee(1, 2);
  // With four nodes the valid ids are 0 to 3, so 4 is the first one out of range. The failed calls
  // must leave no edge behind, which the next check on node 1 confirms.
  EXPECT_THROW(g.add_callee(1, 4), std::out_of_range);
  EXPECT_THROW(g.add_callee(-1, 0), std::out_of_range);
  EXPECT_THAT(g.callees(1), ElementsAre(0, 2));
  EXPECT_TRUE(g.callees(0).empty());
}

TEST(DepthWalk, DeepChainNeedsNoDeepRecursion) {
  FrameSizes frames;
  CallGraph graph;
  // A walk that used one native stack frame or more per function could overflow the stack at this
  // length.
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    frames["f" + std::to_string(i)] = 1;
    if (i + 1 < n) graph["f" + std::to_string(i)] = {"f" + std::to_string(i + 1)};
  }
  auto r = compute_worst_case_depth("f0", frames, graph);
  EXPECT_EQ(r.worst_case_depth, n);
  EXPECT_EQ(r.worst_case_path.size(), static_cast<size_t>(n));
  EXPECT_EQ(std::get<int64_t>(r.average_depth), n);
}

TEST(DepthWalk, PathCountsBeyondSixtyFourBitsKeepAnExactMean) {
  // 100 stacked diamonds: 2^100 call paths, all of the same depth.
  FrameSizes frames;
  CallGraph graph;
  // Each diamond costs 1 for its top and 2 for either arm, so 100 of them and the final `d100`
  // make 100*3 + 1 = 301.
  for (int i = 0; i < 100; ++i) {
    std::string top = "d" + std::to_string(i), next = "d" + std::to_string(i + 1);
    graph[top] = {top + "l", top + "r"};
    graph[top + "l"] = {next};
    graph[top + "r"] = {next};
    frames[top] = 1;
    frames[top + "l"] = 2;
    frames[top + "r"] = 2;
  }
  frames["d100"] = 1;
  auto r = compute_worst_case_depth("d0", frames, graph);
  EXPECT_EQ(r.worst_case_depth, 301);
  ASSERT_TRUE(std::holds_alternative<int64_t>(r.average_depth));
  EXPECT_EQ(std::get<int64_t>(r.average_depth), 301);

  // 200 of them: the count no longer fits in 128 bits; the mean stays sound.
  for (int i = 100; i < 200; ++i) {
    // Extends the same graph: `d100`, the leaf until now, becomes the top of the next diamond, and
    // the depth grows to 200*3 + 1 = 601.
    std::string top = "d" + std::to_string(i), next = "d" + std::to_string(i + 1);
    graph[top] = {top + "l", top + "r"};
    graph[top + "l"] = {next};
    graph[top + "r"] = {next};
    frames[top] = 1;
    frames[top + "l"] = 2;
    frames[top + "r"] = 2;
  }
  frames["d200"] = 1;
  r = compute_worst_case_depth("d0", frames, graph);
  EXPECT_EQ(r.worst_case_depth, 601);
  // Accepts either alternative of the number, since past 128 bits only the value of the mean is
  // required and not its integer type.
  EXPECT_DOUBLE_EQ(std::visit([](auto v) { return static_cast<double>(v); }, r.average_depth), 601.0);
}

TEST(DepthWalk, LargeCycleComponentIsCappedWithAWarning) {
  // A complete graph of 16 functions: the chain subsets within the component number 2^15
  // per function, far beyond a small cap.
  FrameSizes frames;
  CallGraph graph;
  const int n = 16;
  for (int i = 0; i < n; ++i) {
    frames["f" + std::to_string(i)] = 8;
    for (int j = 0; j < n; ++j) {
      if (j != i) graph["f" + std::to_string(i)].push_back("f" + std::to_string(j));
    }
  }
  // The last argument is the work cap, set low enough for this component to exceed it. Going past
  // it must add a warning, not fail.
  auto r = compute_worst_case_depth("f0", frames, graph, 1, 64, 1000);
  EXPECT_TRUE(r.has_recursion);
  EXPECT_THAT(r.warnings, ::testing::Contains(::testing::HasSubstr("depths through it are approximate")));
  EXPECT_GE(r.worst_case_depth, 16);

  // A small component stays exact under the default cap: no such warning.
  auto exact = compute_worst_case_depth("A", kCycleFrames, kCycle);
  EXPECT_THAT(exact.warnings, ElementsAre("recursive call: A (depth bounded to 1)"));
}

TEST(DepthWalk, PastTheCapNoEntryFallsBelowItsTrueDepth) {
  // A complete graph of 16 functions of 8 bytes each: every member's true depth is 16
  // frames and one recursion, 136 bytes; `outer` calls into it, 144. With a small cap the
  // first walk spends the cap; whatever the order and whoever spent it, no entry walked
  // with the cache shared, nor alone, reports less than its true depth.
  FrameSizes frames{{"outer", 8}};
  CallGraph graph{{"outer", {"f5"}}};
  const int n = 16;
  for (int i = 0; i < n; ++i) {
    frames["f" + std::to_string(i)] = 8;
    for (int j = 0; j < n; ++j)
      if (j != i) graph["f" + std::to_string(i)].push_back("f" + std::to_string(j));
  }
  const std::vector<std::pair<std::string, int64_t>> truth{{"f0", 136}, {"outer", 144}, {"f9", 136}};
  for (bool reversed : {false, true}) {
    // Each order starts with a fresh cache, so the second pass can't profit from what the first
    // one stored.
    DepthCache shared;
    for (size_t k = 0; k < truth.size(); ++k) {
      const auto& [entry, depth] = truth[reversed ? truth.size() - 1 - k : k];
      auto r = compute_worst_case_depth(entry, frames, graph, 1, 64, 1000, &shared);
      // Only a lower bound is checked: an approximate depth may lie above the true one, but one
      // below it would understate the stack needed.
      EXPECT_GE(r.worst_case_depth, depth) << entry << (reversed ? " (reversed)" : "");
      EXPECT_GE(compute_worst_case_depth(entry, frames, graph, 1, 64, 1000).worst_case_depth, depth) << entry;
    }
  }
}

TEST(DepthWalk, EntriesSharingOneCacheWalkAsAlone) {
  // Two cycles, one reached only through the other, a diamond into them, unknown callees
  // and a self call: every entry's record is the same whether it is walked alone or after
  // the others with their walks shared, in either order.
  const FrameSizes frames{{"main", 8}, {"init", 16}, {"run", 24}, {"step", 4}, {"eval", 40}, {"call", 12},
                          {"gc", 32}, {"mark", 8}, {"log", 20}};
  const CallGraph graph{{"main", {"init", "run", "log"}}, {"init", {"log", "malloc"}},
                        {"run", {"step", "eval"}},       {"step", {"eval", "log"}},
                        {"eval", {"call", "gc"}},        {"call", {"eval", "memcpy"}},
                        {"gc", {"mark"}},                {"mark", {"mark", "gc", "log"}}};
  const std::vector<std::string> entries{"main", "init", "run", "step", "eval", "call", "gc", "mark", "log"};
  std::vector<HollenbyResult> alone;
  for (const auto& entry : entries) alone.push_back(compute_worst_case_depth(entry, frames, graph));
  // Compares what the walk itself produces, the order of the warnings included, so a cached part
  // must replay its warnings as well as its depth.
  auto same = [](const HollenbyResult& a, const HollenbyResult& b) {
    EXPECT_EQ(a.worst_case_depth, b.worst_case_depth) << a.entry_function;
    EXPECT_EQ(a.worst_case_path, b.worst_case_path) << a.entry_function;
    EXPECT_EQ(a.average_depth, b.average_depth) << a.entry_function;
    EXPECT_EQ(a.warnings, b.warnings) << a.entry_function;
    EXPECT_EQ(a.has_recursion, b.has_recursion) << a.entry_function;
    EXPECT_EQ(a.has_unknown_callees, b.has_unknown_callees) << a.entry_function;
  };
  for (bool reversed : {false, true}) {
    DepthCache shared;
    for (size_t k = 0; k < entries.size(); ++k) {
      size_t i = reversed ? entries.size() - 1 - k : k;
      same(compute_worst_case_depth(entries[i], frames, graph, 1, 64, DEFAULT_WORK_CAP, &shared), alone[i]);
    }
  }
  // These make sure the graph really exercises recursion and unknown callees. `main` reaches both,
  // through `eval` and `malloc`, while `log`, the last entry, is a plain leaf.
  EXPECT_TRUE(alone[0].has_recursion);
  EXPECT_TRUE(alone[0].has_unknown_callees);
  EXPECT_FALSE(alone[8].has_recursion);
}

TEST(DepthWalk, ResultCarriesTheFrameMapAndDefaults) {
  auto r = compute_worst_case_depth("A", kDiamondFrames, kDiamond);
  // The result holds the frame map through a pointer, so it is checked for null before its
  // contents are compared.
  ASSERT_NE(r.per_function_frames, nullptr);
  EXPECT_EQ(*r.per_function_frames, kDiamondFrames);
  EXPECT_FALSE(r.budget);
  EXPECT_EQ(r.threshold_pct, 50);
  EXPECT_FALSE(r.usage_pct);
  EXPECT_FALSE(r.verdict);
}

// Pushing the texts one by one yields an array for any number of them, even none.
nlohmann::ordered_json lines(std::initializer_list<std::string> texts) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

TEST(WholeBinary, CyclesUnknownsAndIndirectSites) {
  CallGraph g{{"A", {"B"}}, {"B", {"A", "C"}}, {"D", {"D"}}, {"E", {"F"}}};
  FrameSizes f{{"A", 1}, {"B", 1}, {"C", 1}, {"D", 1}, {"E", 1}};
  IndirectWarnings ind{{"E", {"indirect call via r3 at instruction 2", "indirect call via r3 at instruction 2"}},
                       {"C", {"indirect call via r3 at instruction 2"}}};
  auto out = whole_binary(g, f, ind, 1, 64);
  // Comparing the dumps of ordered JSON also fixes the order of keys and lines: recursion first,
  // then unknown callees, then indirect sites. C's site comes before E's although E is given
  // first, and E's repeated site is reported once.
  EXPECT_EQ(out.dump(), nlohmann::ordered_json({{"warnings", lines({"recursive call: A (depth bounded to 1)",
                                                                    "recursive call: D (depth bounded to 1)",
                                                                    "unknown callee: F (assumed 64 bytes)",
                                                                    "in C: indirect call via r3 at instruction 2",
                                                                    "in E: indirect call via r3 at instruction 2"})},
                                                {"cycles", {{"A", "B"}, {"D"}}}})
                            .dump());
}

TEST(WholeBinary, CycleIsNamedWhereItIsEntered) {
  struct Case {
    CallGraph graph;
    std::vector<std::vector<std::string>> cycles;
  };
  // In the first case A enters the cycle at C, so C leads although B is the earlier key. In the
  // second, A's way in through B comes before X's through C. The third cycle has no caller outside
  // it and starts with B, even though C is the first key. The self call of B in the last case
  // makes no second cycle.
  std::vector<Case> cases{
      {{{"A", {"C"}}, {"B", {"C"}}, {"C", {"B"}}}, {{"C", "B"}}},
      {{{"A", {"B"}}, {"X", {"C"}}, {"B", {"C"}}, {"C", {"B"}}}, {{"B", "C"}}},
      {{{"C", {"B"}}, {"B", {"C"}}}, {{"B", "C"}}},
      {{{"A", {"B"}}, {"B", {"B", "A"}}}, {{"A", "B"}}},
  };
  for (const auto& c : cases) {
    FrameSizes frames;
    for (const auto& [k, v] : c.graph) frames[k] = 4;
    auto out = whole_binary(c.graph, frames, {}, 1, 64);
    EXPECT_EQ(out["cycles"].get<std::vector<std::vector<std::string>>>(), c.cycles);
  }
}

TEST(WholeBinary, EmptyAndLeafRules) {
  auto empty = whole_binary({}, {}, {}, 1, 64);
  EXPECT_EQ(empty.dump(), R"({"warnings":[],"cycles":[]})");
  // A is a leaf without a frame and counts as unknown, while B is a leaf with a frame and stays
  // quiet. C has no frame but has a callee, so only that callee, Q, is reported. The assumed size
  // in the text follows the last argument, 32.
  CallGraph g{{"A", {}}, {"B", {}}, {"C", {"Q"}}};
  FrameSizes f{{"B", 4}};
  auto out = whole_binary(g, f, {}, 2, 32);
  EXPECT_EQ(out["warnings"], lines({"unknown callee: A (assumed 32 bytes)", "unknown callee: Q (assumed 32 bytes)"}));
}

}  // namespace
}  // namespace hollenby
