// Function graphs built by hand: editing in place, normalisation, the local view.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "cfg/function.h"
#include "cfg/kessit.h"

namespace corvalent::cfg {
namespace {

Edge transition(uint64_t s, uint64_t d) { return {s, d, EdgeType::TRANSITION, false, std::nullopt}; }

// 0x100 [0x100,0x110) jumps to 0x120; 0x120 [0x120,0x130) calls 0x500 and returns to 0x130.
Function two_blocks() {
  Function f(0x100, "f");
  f.register_local({0x100, 0x10});
  f.register_local({0x120, 0x10});
  f.register_local({0x130, 0x4});
  f.edit_transition_graph().add_edge(transition(0x100, 0x120));
  f.edit_transition_graph().add_edge({0x120, 0x500, EdgeType::CALL, false, 0x12c});
  f.edit_transition_graph().add_edge({0x120, 0x130, EdgeType::FAKE_RETURN, false, 0x12c});
  f.edit_transition_graph().add_edge({0x130, 0x900, EdgeType::TRANSITION, true, 0x130});
  f.add_call_site(0x120, 0x500, 0x130);
  return f;
}

TEST(FunctionGraph, LocalViewKeepsOnlyEdgesBetweenOwnBlocks) {
  Function f = two_blocks();
  LocalGraph g = f.graph();
  ASSERT_EQ(g.nodes.size(), 3u);
  ASSERT_EQ(g.edges.size(), 2u);
  EXPECT_EQ(g.edges[0], transition(0x100, 0x120));
  EXPECT_EQ(g.edges[1].type, EdgeType::FAKE_RETURN);
  EXPECT_EQ(f.size(), 0x24u);
  EXPECT_EQ(f.get_call_sites(), std::vector<uint64_t>{0x120});
  EXPECT_EQ(f.get_call_target(0x120), 0x500u);
  EXPECT_EQ(f.get_call_target(0x100), std::nullopt);
}

TEST(FunctionGraph, DropKeepsTransitionNodesAndEdges) {
  Function f = two_blocks();
  f.drop_local_blocks({0x120, 0x777});
  EXPECT_FALSE(f.is_local(0x120));
  EXPECT_EQ(f.block_addrs_set(), (std::set<uint64_t>{0x100, 0x130}));
  EXPECT_TRUE(f.transition_graph().has_node(0x120));
  EXPECT_TRUE(f.transition_graph().has_edge(0x100, 0x120));
  EXPECT_EQ(f.transition_graph().edge_count(), 4u);
  EXPECT_TRUE(f.graph().edges.empty());  // both edges touched the dropped block
  EXPECT_EQ(f.size(), 0x14u);
}

TEST(FunctionGraph, ReplaceResizesInPlaceAndKeepsEdgeOrder) {
  Function f = two_blocks();
  auto before = f.transition_graph().edges();
  f.replace_local_block({0x120, 0x8});
  f.replace_local_block({0x444, 0x8});  // no block there: nothing changes
  EXPECT_EQ(f.local_blocks().at(0x120), 0x8u);
  EXPECT_FALSE(f.is_local(0x444));
  EXPECT_EQ(f.transition_graph().edges(), before);
  // Insertion order of the local table is kept.
  std::vector<uint64_t> order;
  for (const auto& [a, s] : f.local_blocks()) order.push_back(a);
  EXPECT_EQ(order, (std::vector<uint64_t>{0x100, 0x120, 0x130}));
}

TEST(FunctionGraph, LocalBlocksKeepTheirOrderAndSizesThroughEdits) {
  Function f(0x100, "f");
  // 0x200 is a node before it is a local block: the node keeps its size, the block has its own.
  f.edit_transition_graph().add_edge(transition(0x100, 0x200));
  f.register_local({0x100, 0x10});
  f.register_local({0x200, 0x8});
  f.register_local({0x300, 0x4});
  f.register_local({0x400, 0xc});
  EXPECT_EQ(f.transition_graph().node(0x200)->size, 0u);
  EXPECT_EQ(f.local_blocks().at(0x200), 0x8u);
  // Registered again: the new size, the old place.
  f.register_local({0x100, 0x14});
  auto order = [&] {
    std::vector<std::pair<uint64_t, uint64_t>> out(f.local_blocks().begin(), f.local_blocks().end());
    return out;
  };
  using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(order(), (Pairs{{0x100, 0x14}, {0x200, 0x8}, {0x300, 0x4}, {0x400, 0xc}}));
  // Dropped from the middle: the rest keep their order and are found where they are.
  f.drop_local_blocks({0x200, 0x300});
  EXPECT_EQ(order(), (Pairs{{0x100, 0x14}, {0x400, 0xc}}));
  EXPECT_EQ(f.local_blocks().count(0x300), 0u);
  EXPECT_THROW(f.local_blocks().at(0x200), std::out_of_range);
  EXPECT_EQ(f.local_blocks().find(0x400)->second, 0xcu);
  EXPECT_TRUE(f.local_blocks().find(0x300) == f.local_blocks().end());
  f.replace_local_block({0x400, 0x10});
  // A dropped block joins again at the end; its node is the one it had.
  f.register_local({0x200, 0x6});
  EXPECT_EQ(order(), (Pairs{{0x100, 0x14}, {0x400, 0x10}, {0x200, 0x6}}));
  EXPECT_EQ(f.size(), 0x2au);
  EXPECT_EQ(f.transition_graph().nodes(), (std::vector<uint64_t>{0x100, 0x200, 0x300, 0x400}));
  // Edges added after a removed one still chain in insertion order.
  f.edit_transition_graph().add_edge(transition(0x100, 0x300));
  f.edit_transition_graph().remove_edge(0x100, 0x200);
  f.edit_transition_graph().add_edge(transition(0x100, 0x400));
  f.edit_transition_graph().add_edge(transition(0x100, 0x300));  // there already
  f.edit_transition_graph().add_edge(transition(0x100, 0x200));
  EXPECT_EQ(f.transition_graph().successors(0x100), (std::vector<uint64_t>{0x300, 0x400, 0x200}));
  EXPECT_EQ(f.transition_graph().edge_count(), 3u);
}

TEST(FunctionGraph, NormalizeCutsBlocksSharingAnEnd) {
  // Three blocks end at 0x140: 0x100 (0x40), 0x120 (0x20) and 0x130 (0x10).
  Function f(0x100, "f");
  f.register_local({0x100, 0x40});
  f.register_local({0x120, 0x20});
  f.register_local({0x130, 0x10});
  f.register_local({0x200, 0x4});
  f.edit_transition_graph().add_edge(transition(0x100, 0x200));
  f.edit_transition_graph().add_edge({0x100, 0x300, EdgeType::TRANSITION, true, 0x13c});
  f.edit_transition_graph().add_edge(transition(0x200, 0x120));
  f.normalize();
  EXPECT_EQ(f.local_blocks().at(0x130), 0x10u);
  EXPECT_EQ(f.local_blocks().at(0x120), 0x10u);
  EXPECT_EQ(f.local_blocks().at(0x100), 0x20u);
  // The out-edges went to the shortest block, in their order; in-edges stay.
  auto out = f.transition_graph().out_edges(0x130);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].dst, 0x200u);
  EXPECT_EQ(out[1].dst, 0x300u);
  EXPECT_TRUE(out[1].outside);
  EXPECT_EQ(f.transition_graph().successors(0x100), std::vector<uint64_t>{0x120});
  EXPECT_EQ(f.transition_graph().successors(0x120), std::vector<uint64_t>{0x130});
  EXPECT_TRUE(f.transition_graph().has_edge(0x200, 0x120));
  // No two blocks share an end any more, and a second run changes nothing.
  auto edges = f.transition_graph().edges();
  f.normalize();
  EXPECT_EQ(f.transition_graph().edges(), edges);
}

TEST(FunctionGraph, EditsThroughTheRepairInterfaceTakeAnyAddressList) {
  Function f = two_blocks();
  auto edges = f.transition_graph().edges();
  kessit::drop_local_blocks(f, std::vector<uint64_t>{0x130, 0x130, 0x999});
  kessit::replace_local_block(f, {0x100, 0xc});
  EXPECT_EQ(f.block_addrs_set(), (std::set<uint64_t>{0x100, 0x120}));
  EXPECT_EQ(f.local_blocks().at(0x100), 0xcu);
  EXPECT_EQ(f.transition_graph().edges(), edges);
  kessit::drop_local_blocks(f, std::vector<uint64_t>{});
  EXPECT_EQ(f.block_addrs_set().size(), 2u);
}

TEST(FunctionManager, AscendingOrderAndLowestAddressWinsOnSharedNames) {
  FunctionManager fm;
  fm.create(0x300, "dup");
  fm.create(0x100, "a");
  fm.create(0x200, "dup");
  std::vector<uint64_t> order;
  for (const Function* f : fm.values()) order.push_back(f->addr());
  EXPECT_EQ(order, (std::vector<uint64_t>{0x100, 0x200, 0x300}));
  EXPECT_EQ(fm.get_by_name("dup")->addr(), 0x200u);
  fm.erase(0x200);
  EXPECT_EQ(fm.get_by_name("dup")->addr(), 0x300u);
  EXPECT_EQ(fm.get_by_name("none"), nullptr);
}

// Lists of every length from none to past the inline room keep their successors in order
// through copies, moves and assignments, and compare by address and kind.
TEST(SuccessorList, KeepsOrderInlineAndOnTheHeapThroughCopiesAndMoves) {
  for (size_t count = 0; count <= 5; ++count) {
    std::vector<CfgSuccessor> want;
    SuccessorList list;
    for (size_t i = 0; i < count; ++i) {
      const CfgSuccessor s{0x1000 + 4 * i, i % 2 ? EdgeType::CALL : EdgeType::FAKE_RETURN};
      want.push_back(s);
      list.push_back(s);
    }
    const std::vector<CfgSuccessor> got(list.begin(), list.end());
    EXPECT_EQ(got, want) << count;
    EXPECT_EQ(list.size(), count);
    SuccessorList copy = list;
    EXPECT_EQ(copy, list);
    SuccessorList moved = std::move(copy);
    EXPECT_EQ(moved, list);
    EXPECT_TRUE(copy.empty());
    SuccessorList assigned;
    assigned.push_back({0x9, EdgeType::TRANSITION});
    assigned = moved;
    EXPECT_EQ(assigned, list);
    if (count > 0) {
      SuccessorList other;
      for (size_t i = 0; i < count; ++i) other.push_back(list.at(i));
      other.clear();
      for (size_t i = 0; i < count; ++i) {
        CfgSuccessor s = list.at(i);
        if (i + 1 == count) s.type = EdgeType::TRANSITION;
        other.push_back(s);
      }
      EXPECT_FALSE(other == list) << count;
      EXPECT_NE(std::find(list.begin(), list.end(), want.back()), list.end());
    }
  }
}

TEST(CfgModel, NodesCarrySuccessorsWithoutReturnsAndAWritableOwner) {
  FunctionManager fm;
  Function& f = fm.create(0x100, "f");
  f = two_blocks();
  f.edit_transition_graph().add_edge({0x500, 0x130, EdgeType::RETURN, false, std::nullopt});
  CfgModel m;
  m.build(fm);
  const CfgNode* n = m.get_any_node(0x120);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->successors(), (std::vector<uint64_t>{0x500, 0x130}));
  EXPECT_EQ(m.get_any_node(0x121), nullptr);
  m.get_any_node(0x130)->function_address = 0x900;
  EXPECT_EQ(m.get_any_node(0x130)->function_address, 0x900u);
}

}  // namespace
}  // namespace corvalent::cfg
