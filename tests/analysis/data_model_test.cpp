/*
 * Pins down the contract of the analysis containers by building small instances by hand and
 * comparing every observable result. The tests move from the graph and ordered set, through
 * blocks, per-symbol results, call sites and name call graphs, to the container that indexes them
 * and the percentages computed from plain counts. Iteration order is part of the contract nearly
 * throughout, so contents are usually copied into vectors and compared in sequence instead of
 * being checked for membership alone. Tests share no state; the small helpers for blocks and
 * symbols build fresh objects on each call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/data_model.h"
#include "analysis/light_digraph.h"
#include "analysis/statistics.h"
#include "core/elf_file.h"

namespace corvalent {
namespace {

// Copies the node view into a vector, so that one comparison checks both the members and their
// order.
std::vector<std::string> node_list(const LightDiGraph<std::string>& g) {
  return {g.nodes().begin(), g.nodes().end()};
}

// Queries about an unknown node answer with zero or an empty range, and removing one does nothing.
// The final check would catch a lookup that quietly inserts its key, as a map subscript does.
TEST(LightDiGraph, EmptyGraphAnswersWithoutGrowing) {
  LightDiGraph<std::string> g;
  EXPECT_TRUE(g.nodes().empty());
  EXPECT_EQ(g.out_degree().begin(), g.out_degree().end());
  EXPECT_EQ(g.in_degree("x"), 0u);
  EXPECT_TRUE(g.successors("x").empty());
  EXPECT_FALSE(g.has_edge("x", "y"));
  g.remove_node("x");
  EXPECT_TRUE(g.nodes().empty());
}

TEST(LightDiGraph, EdgesNodesAndDegrees) {
  LightDiGraph<std::string> g;
  // Adding an edge creates both endpoints, source before target, so no add_node call is needed
  // first.
  g.add_edge("a", "b");
  EXPECT_EQ(node_list(g), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(g.in_degree("b"), 1u);
  EXPECT_EQ(g.in_degree("a"), 0u);
  std::vector<std::pair<std::string, size_t>> degrees;
  for (auto pair : g.out_degree()) degrees.push_back(pair);
  // The degree walk includes nodes without outgoing edges, hence the entry for b with 0.
  EXPECT_EQ(degrees, (std::vector<std::pair<std::string, size_t>>{{"a", 1}, {"b", 0}}));
  // A repeated edge must not be counted twice: the in-degree of b stays 1.
  g.add_edge("a", "b");
  EXPECT_EQ(g.in_degree("b"), 1u);
  // Adding a node that is already there must keep its edges, which the next check shows.
  g.add_node("a");
  EXPECT_TRUE(g.has_edge("a", "b"));
  EXPECT_FALSE(g.has_edge("a", "z"));
  EXPECT_TRUE(g.successors("z").empty());
  EXPECT_FALSE(g.has_node("z"));

  // With the same two names added the other way round, b comes first, so node order follows the
  // arguments and not the alphabet.
  LightDiGraph<std::string> reversed;
  reversed.add_edge("b", "a");
  EXPECT_EQ(node_list(reversed), (std::vector<std::string>{"b", "a"}));
}

TEST(LightDiGraph, SelfLoopsAndRemoval) {
  LightDiGraph<std::string> loop;
  // A self-loop puts the node in its own successors and predecessors, counting once in each
  // direction. Removal then has to cope with a neighbour that is the node being removed.
  loop.add_edge("a", "a");
  EXPECT_TRUE(loop.has_edge("a", "a"));
  EXPECT_EQ(loop.in_degree("a"), 1u);
  EXPECT_EQ(loop.out_degree("a"), 1u);
  loop.remove_node("a");
  EXPECT_TRUE(loop.nodes().empty());

  LightDiGraph<std::string> g;
  g.add_edge("a", "b");
  g.add_edge("b", "c");
  g.add_edge("c", "a");
  // Removing b has to clean both neighbours: a loses a successor and c loses a predecessor, while
  // the unrelated edge from c to a stays.
  g.remove_node("b");
  EXPECT_EQ(node_list(g), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(g.has_edge("c", "a"));
  EXPECT_FALSE(g.has_edge("a", "b"));
  EXPECT_EQ(g.in_degree("c"), 0u);
  EXPECT_EQ(g.out_degree("a"), 0u);
  // A node added again starts afresh: it goes to the end, giving a, c, b, and gets none of its
  // former edges back.
  g.add_node("b");
  EXPECT_EQ(node_list(g), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(g.out_degree("b"), 0u);
}

// Builds a block whose end address is derived as start plus size, so the end is exclusive: start
// 0x1000 with size 6 ends at 0x1006.
BlockPtr block(uint64_t start, uint64_t size, std::vector<InsnPtr> insns = {}) {
  return std::make_shared<CustomElfBlock>(start, start + size, size, true, std::move(insns), "f");
}

// A node with many successors (a jump table, a much-called function) keeps insertion
// order and exact membership on both sides of the size where the graph starts indexing
// its edges, through a removal that shifts later members (a view taken before it follows).
TEST(LightDiGraph, LargeSuccessorSetsKeepOrderAndMembership) {
  using Graph = LightDiGraph<uint64_t>;
  // The sizes cover a small set, the last size at the threshold, the first one past it and one
  // well beyond it. The values 1000, 993, 986 and so on leave remainder 6 when divided by 7 and
  // stay at or above 6 up to i = 142, so they cannot collide with the source node 1 or the absent
  // probe 2.
  for (size_t n : {size_t{3}, Graph::SCAN_UP_TO, Graph::SCAN_UP_TO + 1, 3 * Graph::SCAN_UP_TO}) {
    Graph g;
    std::vector<uint64_t> expected;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t v = 1000 - 7 * i;  // descending: order is insertion, not value
      g.add_edge(1, v);
      g.add_edge(1, v);  // again: no second member
      expected.push_back(v);
    }
    // This view is kept and read again after the removal below, so it must show the changed edges
    // and not a snapshot.
    const auto succ = g.successors(1);
    EXPECT_EQ(std::vector<uint64_t>(succ.begin(), succ.end()), expected) << n;
    EXPECT_EQ(succ.size(), n) << n;
    EXPECT_TRUE(g.has_edge(1, expected.back())) << n;
    EXPECT_FALSE(g.has_edge(1, 2)) << n;
    // Edges are directed: the target has no edge back to node 1.
    EXPECT_FALSE(g.has_edge(expected.back(), 1)) << n;

    // Removing the first successor moves the others down by one. With n = 3 the list 1000, 993,
    // 986 becomes 993, 986, and any stored positions must follow or the lookups below miss.
    g.remove_node(expected.front());
    expected.erase(expected.begin());
    EXPECT_EQ(std::vector<uint64_t>(succ.begin(), succ.end()), expected) << n;
    EXPECT_FALSE(g.has_edge(1, 1000)) << n;
    for (uint64_t v : expected) {
      EXPECT_TRUE(g.has_edge(1, v)) << n << " " << v;
      EXPECT_EQ(g.in_degree(v), 1u) << n << " " << v;
    }
    EXPECT_EQ(g.out_degree(1), expected.size()) << n;
  }
}

// The set type beside the graph: insertion order and membership on both sides of the size
// where it starts indexing, through erases that shift later members and through copies.
TEST(SmallOrderedSet, LargeSetsKeepOrderAndMembership) {
  using Set = SmallOrderedSet<uint64_t>;
  for (size_t n : {size_t{3}, Set::INDEX_FROM, Set::INDEX_FROM + 1, 3 * Set::INDEX_FROM}) {
    Set set;
    std::vector<uint64_t> expected;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t v = 1000 - 7 * i;
      // The second part of insert's result tells whether the value was new, so the immediate
      // repeat has to report false.
      EXPECT_TRUE(set.insert(v).second) << n;
      EXPECT_FALSE(set.insert(v).second) << n;
      expected.push_back(v);
    }
    EXPECT_EQ(std::vector<uint64_t>(set.begin(), set.end()), expected) << n;
    EXPECT_EQ(set.count(expected.back()), 1u) << n;
    EXPECT_EQ(set.count(2), 0u) << n;
    EXPECT_EQ(set.find(2), set.end()) << n;

    set.erase(expected.front());
    expected.erase(expected.begin());
    EXPECT_EQ(std::vector<uint64_t>(set.begin(), set.end()), expected) << n;
    // Checks the position that find returns and not just that it finds something. After 1000 is
    // erased, 993 must be found at 0; a position left over from before the erase would give 1.
    for (size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(static_cast<size_t>(set.find(expected[i]) - set.begin()), i) << n;

    // The copy must carry working lookups of its own: it refuses a value it already holds, accepts
    // the new value 5 and leaves the source set without it.
    Set copy = set;
    EXPECT_TRUE(copy == set) << n;
    EXPECT_FALSE(copy.insert(expected[0]).second) << n;
    EXPECT_TRUE(copy.insert(5).second) << n;
    EXPECT_EQ(copy.size(), expected.size() + 1) << n;
    EXPECT_FALSE(copy == set) << n;
    // 5 is smaller than the other members yet comes last, since a new member is appended.
    EXPECT_EQ(*std::prev(copy.end()), 5u) << n;
  }
}

// A long run of additions and removals against a plain model of the contract: node order
// (a node added again after its removal goes to the end), successor order, degrees and
// membership. Addresses 4 KiB apart hash to the same low bits, so the node table's probe
// runs are long and removals move their members; enough removals drop dead entries.
TEST(LightDiGraph, AgreesWithAPlainModelThroughRemovals) {
  // Reference model using linear searches and full sweeps, slow but easy to verify by reading.
  // Successors and predecessors are stored separately so that in-degrees can be checked without
  // deriving them from the graph under test.
  struct Model {
    std::vector<uint64_t> order;
    std::map<uint64_t, std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> sets;  // succ, pred
    bool has(uint64_t n) const { return sets.count(n) != 0; }
    void add_node(uint64_t n) {
      if (has(n)) return;
      order.push_back(n);
      // The bare subscript creates the entry with two empty lists; has() relies on it being there.
      sets[n];
    }
    void add_edge(uint64_t u, uint64_t v) {
      add_node(u);
      add_node(v);
      auto& succ = sets[u].first;
      // Returning on a duplicate before either list is touched keeps successors and predecessors
      // in step.
      if (std::find(succ.begin(), succ.end(), v) != succ.end()) return;
      succ.push_back(v);
      sets[v].second.push_back(u);
    }
    void remove_node(uint64_t n) {
      if (!has(n)) return;
      // The entry of n itself is swept too and erased only after the loop, because erasing it
      // during the iteration would invalidate the loop's iterator.
      for (auto& [node, s] : sets) {
        std::erase(s.first, n);
        std::erase(s.second, n);
      }
      sets.erase(n);
      std::erase(order, n);
    }
  };
  LightDiGraph<uint64_t> g;
  Model m;
  // A fixed seed makes each run produce the same operations, so a failing step number can be
  // reproduced.
  uint64_t state = 12345;
  auto next = [&](uint64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Uses the high bits of the state, because the low bits of a generator that wraps at a power
    // of two repeat with short periods.
    return (state >> 33) % bound;
  };
  for (int step = 0; step < 6000; ++step) {
    // Draws from 90 addresses, 0x400000 to 0x459000, few enough that nodes are often hit again,
    // removed and re-added. u and v may be equal, so self-loops occur as well.
    const uint64_t u = 0x400000 + 0x1000 * next(90);
    const uint64_t v = 0x400000 + 0x1000 * next(90);
    // For the first 4000 steps one draw in five is a removal and three in five add an edge; after
    // that cases 3 and 4 cannot come up and the three operations are equally likely.
    switch (next(step < 4000 ? 5 : 3)) {  // the last part removes more than it adds
      case 0:
        g.add_node(u);
        m.add_node(u);
        break;
      case 1:
      case 3:
      case 4:
        g.add_edge(u, v);
        m.add_edge(u, v);
        break;
      default:
        g.remove_node(u);
        m.remove_node(u);
    }
    // A full comparison is costly, so it runs every 97th step. The last step is named explicitly
    // because 5999 is not a multiple of 97.
    if (step % 97 != 0 && step != 5999) continue;
    ASSERT_EQ(std::vector<uint64_t>(g.nodes().begin(), g.nodes().end()), m.order) << step;
    ASSERT_EQ(g.nodes().size(), m.order.size()) << step;
    // Walks all 90 possible addresses, including absent ones, so nodes that should have gone are
    // noticed too.
    for (uint64_t a = 0x400000; a < 0x400000 + 0x1000 * 90; a += 0x1000) {
      ASSERT_EQ(g.has_node(a), m.has(a)) << step;
      // Absent nodes are finished here, since the at() below would throw for them.
      if (!m.has(a)) {
        ASSERT_TRUE(g.successors(a).empty()) << step;
        continue;
      }
      const auto& [succ, pred] = m.sets.at(a);
      auto view = g.successors(a);
      ASSERT_EQ(std::vector<uint64_t>(view.begin(), view.end()), succ) << step;
      ASSERT_EQ(g.in_degree(a), pred.size()) << step;
      for (uint64_t s : succ) ASSERT_TRUE(g.has_edge(a, s)) << step;
    }
  }
  std::vector<std::pair<uint64_t, size_t>> degrees, expected;
  for (auto pair : g.out_degree()) degrees.push_back(pair);
  for (uint64_t n : m.order) expected.emplace_back(n, m.sets.at(n).first.size());
  EXPECT_EQ(degrees, expected);
}

TEST(Records, BlocksAreIdentifiedByStartAndGrowInPlace) {
  auto b = block(0x1000, 6);
  EXPECT_EQ(b->end_addr, 0x1006u);
  // Different instruction objects: unequal, same hash.
  Insn nop;
  nop.address = 0x2000;
  nop.size = 4;
  nop.mnemonic = "nop";
  auto one = block(0x2000, 4, {std::make_shared<const Insn>(nop)});
  auto two = block(0x2000, 4, {std::make_shared<const Insn>(nop)});
  EXPECT_FALSE(*one == *two);
  EXPECT_EQ(BlockPtrHash{}(one), BlockPtrHash{}(two));

  BlockGraph g;
  g.add_node(b);
  BlockMap blocks;
  blocks[b->start_addr] = b;
  // The block grows while it is a graph node and a map value. Both must still find it by its
  // unchanged start, and the map sees the new size because it holds the same object.
  b->end_addr = 0x1010;
  b->size = 0x10;
  EXPECT_TRUE(g.has_node(b));
  EXPECT_EQ(blocks.at(0x1000)->size, 0x10u);

  BlockGap gap{"f", 0x2000, 0x2008, nullptr, nullptr};
  EXPECT_EQ(gap.size(), 8u);
}

// Uses one string for all three name arguments. The variables in the container test are also built
// here as function symbols; which list they are passed in is what places them.
ELFSymbolPtr symbol(const std::string& name, uint64_t addr) {
  return std::make_shared<ELFSymbol>(name, name, name, addr, 4, elf::STB_GLOBAL, elf::STT_FUNC,
                                     elf::STV_DEFAULT, "", "", false, false, false);
}

TEST(Records, PerSymbolResultsHashByNameIdAndCompareGraphsByIdentity) {
  auto s = symbol("f", 0x100);
  auto a = CustomElfSymbolData::empty_for(s);
  auto b = CustomElfSymbolData::empty_for(s);
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_TRUE(a->blocks.empty() && a->call_graph.empty() && !a->local_transition_graph && !a->control_flow_graph);
  EXPECT_TRUE(*a == *b);  // no graphs on either side
  a->make_graphs();
  b->make_graphs();
  // Both results now hold empty graphs, yet they differ, because graphs are compared by which
  // object they are and not by content.
  EXPECT_FALSE(*a == *b);
  EXPECT_TRUE(*a == *a);
  const auto graph = a->local_transition_graph;
  a->make_graphs();  // keeps the graphs there are
  EXPECT_EQ(a->local_transition_graph, graph);
}

// A result without graphs stands for its blocks as nodes in block order, unlinked; one with
// graphs gives its own.
TEST(Records, LocalTransitionGraphOfAResultWithoutGraphsIsItsBlocksUnlinked) {
  auto f = CustomElfSymbolData::empty_for(symbol("f", 0x100));
  EXPECT_TRUE(local_transition_graph_of(*f)->nodes().empty());
  auto later = std::make_shared<CustomElfBlock>(0x108, 0x10c, 4, true, std::vector<InsnPtr>{}, SharedName("f"));
  auto first = std::make_shared<CustomElfBlock>(0x100, 0x108, 8, true, std::vector<InsnPtr>{}, SharedName("f"));
  // The block with the higher address goes in first, so the expected order later, first tells
  // insertion order from address order.
  f->blocks.insert({later->start_addr, later});
  f->blocks.insert({first->start_addr, first});
  auto unlinked = local_transition_graph_of(*f);
  EXPECT_EQ(std::vector<BlockPtr>(unlinked->nodes().begin(), unlinked->nodes().end()),
            (std::vector<BlockPtr>{later, first}));
  for (const auto& b : {later, first}) EXPECT_EQ(unlinked->out_degree(b), 0u);
  EXPECT_EQ(f->local_transition_graph, nullptr);  // the result itself is left as it is
  f->make_graphs();
  // Once the result has graphs, the function must hand back that very object, edge included, and
  // not a rebuilt one.
  f->local_transition_graph->add_edge(first, later);
  EXPECT_EQ(local_transition_graph_of(*f), f->local_transition_graph);
}

// A function's call sites: an empty one holds no map, one made by its first site reads as an
// ordered map would, and a site taken out leaves the later ones in their order.
TEST(Records, CallSitesAreMadeByTheFirstSiteAndKeepTheirOrder) {
  AddressCallGraph sites;
  EXPECT_TRUE(sites.empty());
  EXPECT_TRUE(sites.begin() == sites.end());
  EXPECT_TRUE(sites.find(0x10) == sites.end());
  EXPECT_FALSE(sites.take(0x10));
  EXPECT_TRUE(sites == AddressCallGraph());
  sites[0x30].insert(0x900);
  sites[0x10].insert(0x800);
  sites[0x10].insert(0x700);
  // A bare subscript is enough to create a site, here one without callees, and it counts towards
  // the size of 3.
  sites[0x20];
  EXPECT_EQ(sites.size(), 3u);
  EXPECT_TRUE(sites.contains(0x20) && !sites.contains(0x40));
  // Callees keep insertion order: 0x800 was inserted before 0x700 and stays ahead of it.
  EXPECT_EQ(std::vector<uint64_t>(sites.find(0x10)->second.begin(), sites.find(0x10)->second.end()),
            (std::vector<uint64_t>{0x800, 0x700}));
  // Copied before the take below, so it must still have three sites afterwards.
  const AddressCallGraph copy = sites;
  auto taken = sites.take(0x30);
  ASSERT_TRUE(taken);
  EXPECT_EQ(std::vector<uint64_t>(taken->begin(), taken->end()), std::vector<uint64_t>{0x900});
  std::vector<uint64_t> order;
  for (const auto& [site, callees] : sites) order.push_back(site);
  EXPECT_EQ(order, (std::vector<uint64_t>{0x10, 0x20}));
  EXPECT_EQ(copy.size(), 3u);  // a copy has its own sites
  EXPECT_FALSE(copy == sites);
}

// Callers in the order first met, each callee once in its order; copies share the names but
// keep their own rows, also when one of them meets names the other never saw; a shared name
// is the graph's copy and outlives it.
TEST(NameCallGraphs, RowsCopiesAndSharedNames) {
  auto callees = [](const NameCallGraph::Row& row) { return std::vector<std::string>(row.begin(), row.end()); };
  // Declared outside the inner scope so that it is still alive when the graph is destroyed at the
  // closing brace; the last check then reads the name without the graph.
  SharedName kept("");
  {
    NameCallGraph graph;
    graph.reserve(4);
    graph["main"].insert("f");
    graph["f"];
    graph["main"].insert("g");
    graph["main"].insert("f");
    EXPECT_EQ(callees(graph.at("main")), (std::vector<std::string>{"f", "g"}));
    EXPECT_TRUE(graph.contains("f"));
    EXPECT_FALSE(graph.contains("g"));  // a callee only
    EXPECT_FALSE(graph.contains("nowhere"));
    // Unlike the subscript, at() refuses a name that is no caller, even though g is known as a
    // callee.
    EXPECT_THROW((void)graph.at("g"), std::out_of_range);
    std::vector<std::string> callers;
    for (const auto& [caller, row] : graph) callers.push_back(caller);
    EXPECT_EQ(callers, (std::vector<std::string>{"main", "f"}));

    NameCallGraph copy = graph;
    // Each side now gains a caller the other lacks: the copy has main, f, h and the original main,
    // f, g. Sizes are equal at 3, so the inequality below has to come from the contents.
    copy["h"].insert("main");
    graph["g"].insert("h");
    EXPECT_FALSE(graph.contains("h"));
    EXPECT_TRUE(copy.contains("h") && !copy.contains("g"));
    EXPECT_EQ(copy.size(), 3u);
    EXPECT_EQ(graph.size(), 3u);
    EXPECT_FALSE(copy == graph);

    kept = graph.shared_name("main");
    // Comparing addresses shows that repeated requests share one stored string instead of making
    // equal copies.
    EXPECT_EQ(&kept.str(), &graph.shared_name("main").str());
    EXPECT_EQ(graph.shared_name("new").str(), "new");
    EXPECT_FALSE(graph.contains("new"));  // a name kept is no caller
  }
  EXPECT_EQ(kept.str(), "main");
}

TEST(ResultContainer, BlockIndexAndLookups) {
  CustomElfData empty({}, {}, {});
  EXPECT_TRUE(empty.get_symbols().empty());
  EXPECT_TRUE(empty.get_blocks().empty());
  EXPECT_EQ(empty.get_block(0x1000), nullptr);
  EXPECT_EQ(empty.get_function_from_address(0x1000), nullptr);
  EXPECT_FALSE(empty.get_statistics().has_value());

  auto f1 = CustomElfSymbolData::empty_for(symbol("f1", 0x1000));
  auto f2 = CustomElfSymbolData::empty_for(symbol("f2", 0x1000));
  auto v1 = CustomElfSymbolData::empty_for(symbol("v1", 0x3000));
  // Two functions hold a block at the same start but with different sizes, which makes it visible
  // whose block wins.
  auto early = block(0x1000, 4), late = block(0x1000, 8), shifted = block(0x2000, 4);
  f1->blocks[0x1000] = early;
  f2->blocks[0x1000] = late;
  f2->blocks[0x1234] = shifted;  // held under another key: indexed by its own start
  CustomElfData data({f1, f2}, {v1}, {});
  EXPECT_EQ(data.get_symbols(), (std::vector<SymbolDataPtr>{f1, f2, v1}));
  // For a shared start the block of the later function wins, whereas the address lookup below
  // returns the first function, f1. The two lookups resolve duplicates in opposite ways.
  EXPECT_EQ(data.get_block(0x1000), late);
  // Lookup is by exact start: 0x1001 lies inside the block and still finds nothing.
  EXPECT_EQ(data.get_block(0x1001), nullptr);
  EXPECT_EQ(data.get_block(0x2000), shifted);
  EXPECT_EQ(data.get_function_from_address(0x1000), f1);

  // A result added after the index was built is indexed too, and the earlier ones stay.
  auto f3 = CustomElfSymbolData::empty_for(symbol("f3", 0x5000));
  f3->blocks[0x5000] = block(0x5000, 4);
  data.add_function(f3);
  EXPECT_EQ(data.get_block(0x5000), f3->blocks[0x5000]);
  EXPECT_EQ(data.get_block(0x1000), late);
  auto v2 = CustomElfSymbolData::empty_for(symbol("v2", 0x6000));
  v2->blocks[0x6000] = block(0x6000, 4);
  data.add_variable(v2);
  EXPECT_EQ(data.get_block(0x6000), v2->blocks[0x6000]);
  // Functions come before variables whatever the order of adding: f3 was added after v1 but is
  // listed ahead of it.
  EXPECT_EQ(data.get_symbols(), (std::vector<SymbolDataPtr>{f1, f2, f3, v1, v2}));

  // Writes through the returned call graph must reach the container. Looking the entry up by
  // literal text also pins the spelling of the constant.
  data.get_callgraph()["f1"].insert(std::string(NON_USER_CODE_IDENTIFIER));
  EXPECT_EQ(data.get_callgraph().at("f1").count("non-user-code"), 1u);
}

TEST(Statistics, PercentagesTable) {
  struct Case {
    // Counts go in pairs of functions then variables: all in the file, relevant, processed.
    int64_t args[6];
    double sym_cov, sym_inc, fn_cov, fn_inc, var_cov, var_inc;
  };
  // Coverage is processed over relevant, as a percentage with two decimals: 5 of 6 gives 83.33.
  // With nothing relevant and nothing processed it is 100. Incompleteness is the distance from 100
  // in either direction, so 5 processed of 4 relevant gives 125 and 25.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0}, 100.0, 0.0, 100.0, 0.0, 100.0, 0.0},
      {{0, 0, 3, 0, 2, 0}, 66.67, 33.33, 66.67, 33.33, 100.0, 0.0},
      {{0, 0, 3, 0, 1, 0}, 33.33, 66.67, 33.33, 66.67, 100.0, 0.0},
      {{0, 0, 0, 4, 0, 5}, 125.0, 25.0, 100.0, 0.0, 125.0, 25.0},
      {{0, 0, 8, 0, 1, 0}, 12.5, 87.5, 12.5, 87.5, 100.0, 0.0},
      {{0, 0, 0, 2, 0, 1}, 50.0, 50.0, 100.0, 0.0, 50.0, 50.0},
      {{10, 4, 6, 2, 5, 1}, 75.0, 25.0, 83.33, 16.67, 50.0, 50.0},
  };
  for (const auto& c : cases) {
    CustomElfDataStatistics s(c.args[0], c.args[1], c.args[2], c.args[3], c.args[4], c.args[5]);
    // The doubles are compared exactly, which works because the results are rounded to the same
    // two decimals as the table.
    EXPECT_EQ(s.relevant_symbols_coverage(), c.sym_cov);
    EXPECT_EQ(s.relevant_symbols_incompleteness(), c.sym_inc);
    EXPECT_EQ(s.relevant_functions_coverage(), c.fn_cov);
    EXPECT_EQ(s.relevant_functions_incompleteness(), c.fn_inc);
    EXPECT_EQ(s.relevant_variables_coverage(), c.var_cov);
    EXPECT_EQ(s.relevant_variables_incompleteness(), c.var_inc);
  }
  CustomElfDataStatistics s(10, 4, 6, 2, 5, 1);
  EXPECT_EQ(s.total_symbols(), 14);
  EXPECT_EQ(s.total_relevant_symbols(), 8);
  EXPECT_EQ(s.total_processed_symbols(), 6);
}

TEST(Statistics, Report) {
  CustomElfDataStatistics s(10, 4, 6, 2, 5, 1);
  // Pins the whole text, including the leading newline and the missing trailing one. Percentages
  // keep at least one decimal, so 75 prints as 75.0 while 83.33 keeps both.
  EXPECT_EQ(s.report(),
            "\n--- ELF FILE ANALYSES REPORT ---\n"
            "# of elf symbols: 14\n"
            "  of which functions: 10\n"
            "  of which variables: 4\n"
            "# of relevant symbols: 8\n"
            "  of which functions: 6\n"
            "  of which variables: 2\n"
            "# of processed symbols: 6\n"
            "  of which functions: 5\n"
            "  of which variables: 1\n"
            "% of relevant coverage: 75.0%\n"
            "  of which functions coverage: 83.33%\n"
            "  of which variables coverage: 50.0%\n"
            "% of relevant incompleteness: 25.0%\n"
            "  of which functions incompleteness: 16.67%\n"
            "  of which variables incompleteness: 50.0%\n"
            "--------------------------------");
  // With all counts zero the report must still print ordinary numbers, 100.0 and 0.0, and not the
  // outcome of dividing by zero.
  CustomElfDataStatistics zero(0, 0, 0, 0, 0, 0);
  std::string r = zero.report();
  EXPECT_NE(r.find("% of relevant coverage: 100.0%\n"), std::string::npos);
  EXPECT_NE(r.find("% of relevant incompleteness: 0.0%\n"), std::string::npos);
}

}  // namespace
}  // namespace corvalent
