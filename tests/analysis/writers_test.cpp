// The writers' pieces that stand on their own: source-location folding, callee closure.
#include <gtest/gtest.h>

#include "analysis/analysis_result.h"
#include "analysis/segment.h"
#include "analysis/writers/per_function.h"

namespace corvalent {
namespace {

// Feeds small in-memory inputs, with no ELF fixture, to the helpers that fold source lines into
// ranges, collect transitive callees and make placeholder functions for jump targets.
TEST(SourceLocations, FoldsPerFileInFirstSeenOrder) {
  using I = DWARFAddressSourceInfo;
  EXPECT_EQ(calc_min_max_coordinates_from_source_info({}), "");
  // For a.c, 10 opens the range, 12 raises its end and 8 lowers its start even though b.h came
  // between, giving 8:12.
  EXPECT_EQ(calc_min_max_coordinates_from_source_info(
                {I{1, 1, 10, 0, "a.c"}, I{2, 2, 12, 0, "a.c"}, I{3, 3, 5, 0, "b.h"}, I{4, 4, 8, 0, "a.c"}}),
            "a.c:8:12;b.h:5:5;");
  EXPECT_EQ(calc_min_max_coordinates_from_source_info({I{1, 1, 0, 0, "x.c"}}), "x.c:0:0;");
  EXPECT_TRUE(get_dwarf_source_info_for_addresses({1, 2}, nullptr).empty());
}

TEST(Callees, ClosureEndsCyclesAndIncludesTheEntry) {
  // a and b call each other, so the walk must remember visited names to end.
  std::map<std::string, std::set<std::string>> m{{"a", {"b"}}, {"b", {"a", "c"}}};
  auto all = get_all_callees("a", m);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), (std::set<std::string>{"a", "b", "c"}));
  // z has no entry in the map, yet is still returned as its own closure.
  auto alone = get_all_callees("z", m);
  EXPECT_EQ(std::vector<std::string>(alone.begin(), alone.end()), std::vector<std::string>{"z"});
}

TEST(StubSymbols, AreSizeZeroNonUserCodeRecords) {
  auto a = gen_stub_target_symbol(0x100, JumpTarget::EXTERNAL, false);
  auto b = gen_stub_target_symbol(0x100, JumpTarget::INTER_UNMAPPED, false);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->symbol->name(), "non-user-code");
  EXPECT_EQ(a->symbol->name_id(), "non-user-code");
  EXPECT_EQ(a->symbol->size(), 0u);
  EXPECT_TRUE(a->blocks.empty());
  EXPECT_TRUE(!a->local_transition_graph && !a->control_flow_graph);
  EXPECT_EQ(hex_addr(UNRESOLVED_ADDR), "-1");
  EXPECT_TRUE(is_stub_symbol("non-user-code"));
  // The match is exact: case, a longer name and an empty one all fail it.
  for (auto name : {"Non-User-Code", "non-user-code2", ""}) EXPECT_FALSE(is_stub_symbol(name));
}

}  // namespace
}  // namespace corvalent
