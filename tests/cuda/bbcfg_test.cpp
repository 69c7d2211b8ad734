// Reading the disassembler's basic-block graph: graphs, nodes, edges with ports, subgraphs,
// and the instruction texts of block labels.
#include <gtest/gtest.h>

#include "cuda/bbcfg.h"
#include "cuda_test_util.h"

namespace {

using namespace cuda_test;
using fennick::BbcfgEndpoint;
using fennick::parse_bbcfg_block_instructions;
using fennick::parse_cubin_bbcfg;

// In a raw string, \l stays a backslash and a letter, as in real DOT text. The two kernels both
// have a block ending in .L_x_1, and a second graph follows the first to show which one is
// returned.
const std::string kDot = R"(digraph "first" {
  node [shape=Mrecord];
  subgraph "cluster_k1" {
    label="k1";
    "k1" [label="{k1:\l0000:  MOV R1, R2 ;\l}"];
    "k1.L_x_1" [label="{.L_x_1:\l0010:  EXIT ;\l}"];
    "k1" -> "k1.L_x_1":p:sw [color=red];
    "k1.L_x_1":sw -> "k1";
    subgraph inner { "k1.deep" [label="x"]; }
  }
  subgraph cluster_k2 {
    "k2" [label="{}"];
    "k2.L_x_1" [label="{}"];
    "k2" -> "k2.L_x_1";
  }
  top [label="t"];
}
digraph second { only; }
)";

TEST(BbcfgReader, GraphsNodesEdgesAndSubgraphsInFileOrder) {
  Captured log("bbcfg");
  // The text holds two graphs; the result is the first and the second is dropped.
  auto g = parse_cubin_bbcfg(kDot, log.logger);
  EXPECT_EQ(g.name, "first");
  ASSERT_EQ(g.nodes.size(), 1u);  // "node" defaults are no node; subgraph nodes stay there
  EXPECT_EQ(g.nodes[0].name, "top");
  ASSERT_EQ(g.subgraphs.size(), 2u);
  const auto& k1 = g.subgraphs[0];
  EXPECT_EQ(k1.name, "cluster_k1");
  ASSERT_EQ(k1.nodes.size(), 2u);
  EXPECT_EQ(k1.nodes[0].name, "k1");
  EXPECT_EQ(k1.nodes[1].name, "k1.L_x_1");
  ASSERT_TRUE(k1.nodes[0].attribute("label"));
  // The attribute loses its outer quotes but keeps its \l escapes, which
  // parse_bbcfg_block_instructions decodes later.
  EXPECT_EQ(*k1.nodes[0].attribute("label"), "{k1:\\l0000:  MOV R1, R2 ;\\l}");
  ASSERT_EQ(k1.edges.size(), 2u);
  EXPECT_EQ(k1.edges[0].src, (BbcfgEndpoint{"k1", std::nullopt, std::nullopt}));
  // Two suffixes are read as port and compass point.
  EXPECT_EQ(k1.edges[0].dst, (BbcfgEndpoint{"k1.L_x_1", "p", "sw"}));
  // A lone suffix is stored as the port, even when it spells a compass point such as sw.
  EXPECT_EQ(k1.edges[1].src, (BbcfgEndpoint{"k1.L_x_1", "sw", std::nullopt}));
  ASSERT_EQ(k1.subgraphs.size(), 1u);  // nested: only under its parent
  EXPECT_EQ(k1.subgraphs[0].nodes[0].name, "k1.deep");
  // Same block label in two kernels: two blocks, told apart by their full names.
  EXPECT_EQ(g.subgraphs[1].nodes[1].name, "k2.L_x_1");
  EXPECT_TRUE(log.capture->contains("parsing cubin bbcfg", logging::INFO));
}

TEST(BbcfgReader, FileTextUndirectedAndErrors) {
  Captured log("bbcfg_err");
  const test_files::ScratchDir scratch("fennick_bbcfg_");
  const std::string dir = scratch.root.string();
  write(dir + "/g.dot", "graph u { a -- b; }");
  // The argument may be DOT text or the path of a file that holds it.
  auto g = parse_cubin_bbcfg(dir + "/g.dot", log.logger);
  EXPECT_EQ(g.name, "u");
  ASSERT_EQ(g.edges.size(), 1u);
  EXPECT_EQ(g.edges[0].dst.name, "b");
  try {
    // Text without a graph gives invalid_argument, while the syntax error below gives
    // runtime_error. Neither type derives from the other, so callers can tell them apart.
    parse_cubin_bbcfg("", log.logger);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "No graphs found");
  }
  EXPECT_THROW(parse_cubin_bbcfg("digraph { a -> ; }", log.logger), std::runtime_error);
  // The reader is usable again after an error.
  EXPECT_EQ(parse_cubin_bbcfg("digraph x { a; }", log.logger).nodes.size(), 1u);
}

TEST(BbcfgReader, EndpointTexts) {
  struct Case {
    std::string text;
    BbcfgEndpoint want;
  } cases[] = {
      {"a:p:sw", {"a", "p", "sw"}},
      {"a:sw", {"a", "sw", std::nullopt}},
      {"a:b:c:d", {"a:b:c:d", std::nullopt, std::nullopt}},
      {"\"k.a\":s", {"k.a", "s", std::nullopt}},
      {"a\":s", {"a", "s", std::nullopt}},
      {"\"a\"", {"a", std::nullopt, std::nullopt}},
      {"a:p:xy", {"a:p:xy", std::nullopt, std::nullopt}},
  };
  // A suffix is split off only when the whole text fits a known form: in a:p:xy the last part is
  // no compass point, so the text stays one name. Quotes are removed even when unpaired, as in
  // a":s.
  for (const auto& c : cases) EXPECT_EQ(fennick::parse_endpoint(c.text), c.want) << c.text;
}

TEST(BbcfgReader, BlockLabelInstructions) {
  using V = std::vector<std::string>;
  struct Case {
    std::string label;
    V want;
  } cases[] = {
      {"{0000: MOV R1, R2 ;\\l0010: EXIT ;\\l}", {"MOV R1, R2", "EXIT"}},
      {"{k:\\l0000:  ST.E \\[R2.64\\], R5 ;\\l0010:  @P0 BRA `(.L_x_1) ;\\l}", {"ST.E [R2.64], R5", "@P0 BRA `(.L_x_1)"}},
      {"{.L:\\l00010: NOP ;\\l: NOP ;\\l.directive\\l0020:  \\<x\\> ;\\l}", {"<x>"}},
      {"", {}},
      {"{}", {}},
      {"0000:\\t;", {";"}},  // an escaped tab is white space; the lone ";" is the text
      {"{0000:  \\x41DD ;\\l}", {"ADD"}},
      {"{0000:  LD caf\xc3\xa9 ;\\l}", {"LD caf\xc3\xa9"}},  // UTF-8 stays UTF-8
  };
  // A line counts when it starts with a four-digit address and a colon, so 00010:, a bare colon
  // and .directive are dropped. The address and the closing semicolon are removed. \x takes
  // exactly two hex digits: \x41DD is A followed by DD, hence ADD.
  for (const auto& c : cases) EXPECT_EQ(parse_bbcfg_block_instructions(c.label), c.want) << c.label;
  // A trailing backslash, too few hex digits, a code point above 10FFFF and a named character are
  // errors; they are not passed through as text.
  for (const char* bad : {"0000: X\\", "0000: \\x4", "0000: \\u12", "0000: \\U00110000", "0000: \\N{DASH}"})
    EXPECT_THROW(parse_bbcfg_block_instructions(bad), std::invalid_argument) << bad;
}

}  // namespace
