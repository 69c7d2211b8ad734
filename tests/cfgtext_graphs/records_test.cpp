// The graph records: JSON text, edge list, debugging texts and the chosen source range.
#include <gtest/gtest.h>

#include <cmath>

#include "cfgtext/jessamor.h"

namespace jessamor {
namespace {

// The graph of f: a conditional branch, a call of g (which never returns) through a call
// site, and a return.
Symbol example_graph() {
  // The arguments are full name, container and short name. The container is empty here, so the ids
  // below start with a tab: an id is container, function and address joined by tabs.
  Symbol s("f", "", "f", -1, {});
  const std::string cmp = "cmp r0, #0\nbeq 0x10c";
  s.add_connection("\tf\t0x100", "\tf\t0x10c", EdgeType::INNER, 7.126, 0.5, cmp);
  s.add_connection("\tf\t0x100", "\tf\t0x104", EdgeType::INNER, 7.126, 0.5, cmp);
  // The suffix ##1 keeps this call site apart from g's own block at 0x200. The last argument marks
  // a target that never returns; the other edges leave it at false.
  s.add_connection("\tf\t0x104", "\tg\t0x200##1", EdgeType::INNER, 2, 0, "bl 0x200", true);
  s.add_connection("\tg\t0x200##1", "\tf\texit_node", EdgeType::OUTER, 0, 0, "");
  s.add_connection("\tf\t0x10c", "\tf\texit_node", EdgeType::INNER, 1.005, 0, "bx lr");
  s.update_start_node(StartNode{"\tf\t0x100"});
  return s;
}

TEST(JessamorRecords, JsonOfTheExampleGraph) {
  // Edges are grouped by source block, in the order of each block's first edge. The lists to and
  // is_noreturn run in parallel with one entry per edge, so the two edges of 0x100 give two of
  // each. The exit node closes the list without time or targets.
  const std::string expected = R"({
  "blocks": [
    {
      "from": "0x100",
      "time": 7.13,
      "asm": "cmp r0, #0\nbeq 0x10c",
      "to": [
        "0x10c",
        "0x104"
      ],
      "is_noreturn": [
        0,
        0
      ],
      "is_start": 1
    },
    {
      "from": "0x104",
      "time": 2.0,
      "asm": "bl 0x200",
      "to": [
        "\tg\t0x200##1"
      ],
      "is_noreturn": [
        1
      ]
    },
    {
      "from": "\tg\t0x200##1",
      "time": 0.0,
      "asm": "",
      "to": [
        "exit_node"
      ],
      "is_noreturn": [
        0
      ]
    },
    {
      "from": "0x10c",
      "time": 1.0,
      "asm": "bx lr",
      "to": [
        "exit_node"
      ],
      "is_noreturn": [
        0
      ]
    },
    {
      "from": "exit_node"
    }
  ]
})";
  const Symbol s = example_graph();
  EXPECT_EQ(s.to_json(), expected);
  EXPECT_EQ(s.to_json(), expected);  // nothing changes between calls
}

TEST(JessamorRecords, EdgeListKeepsRawIdsAndWeights) {
  const auto edges = example_graph().connections_to_networkx_format();
  ASSERT_EQ(edges.size(), 5u);
  // The edge list keeps insertion order and unrounded weights: 7.126 stays, where the JSON prints
  // 7.13.
  const double weights[] = {7.126, 7.126, 2.0, 0.0, 1.005};
  for (size_t i = 0; i < edges.size(); ++i) EXPECT_EQ(std::get<2>(edges[i]).weight, weights[i]) << i;
  EXPECT_EQ(std::get<0>(edges[2]), "\tf\t0x104");
  EXPECT_EQ(std::get<1>(edges[2]), "\tg\t0x200##1");
  EXPECT_TRUE(std::get<2>(edges[2]).is_noreturn);
  EXPECT_EQ(std::get<2>(edges[0]).weight_std, 0.5);
}

TEST(JessamorRecords, TimeIsRoundedToTwoDecimalsTiesToEven) {
  const struct {
    double weight;
    const char* text;
  } cases[] = {{7.126, "7.13"}, {2.675, "2.68"}, {0.125, "0.12"}, {1.005, "1.0"}, {2, "2.0"},
               {1e16, "1e+16"}, {1e15, "1000000000000000.0"}, {-0.005, "-0.0"}, {std::nan(""), "NaN"},
               {INFINITY, "Infinity"}};
  // The results fit scaling by 100, rounding and dividing again: as doubles, 2.675 * 100 is
  // exactly 267.5 and goes to the even 268, 0.125 gives 12.5 and goes to 12, and 1.005 lands just
  // under 100.5 and drops to 100. Comparing text also covers NaN, which is unequal to itself, and
  // the sign of -0.0.
  for (const auto& c : cases) EXPECT_EQ(json_number(round_time(c.weight)), c.text) << c.weight;
}

TEST(JessamorRecords, ShortensOnlyTheFunctionsOwnNodes) {
  const Symbol s("f", "", "f", -1, {});
  EXPECT_EQ(s.process_block_id("\tf\t0x100"), "0x100");
  EXPECT_EQ(s.process_block_id("\tf\texit_node"), "exit_node");
  // A call site keeps its full id even when container and name both match the symbol's.
  EXPECT_EQ(s.process_block_id("\tf\t0x100##3"), "\tf\t0x100##3");
  EXPECT_EQ(s.process_block_id("\tg\t0x200"), "\tg\t0x200");
  EXPECT_EQ(s.process_block_id("c\tf\t0x100"), "c\tf\t0x100");
  // An id must split at its tabs into exactly three fields; this one has two, the next four.
  EXPECT_THROW(s.process_block_id("\tf"), std::invalid_argument);
  EXPECT_THROW(s.process_block_id("\tf\t0x1\t2"), std::invalid_argument);
}

TEST(JessamorRecords, FirstEdgeOfABlockGivesTimeAndAsmRepeatsStay) {
  Symbol s("f", "", "f", -1, {});
  s.add_connection("\tf\t0x0", "\tf\t0x8", EdgeType::INNER, 1.5, 0, "first");
  // This edge repeats source and target. Its weight and text are dropped, but its target still
  // gets an entry of its own.
  s.add_connection("\tf\t0x0", "\tf\t0x8", EdgeType::INNER, 9, 0, "second");
  s.update_start_node(StartNode{"\tf\t0x0"});
  const std::string json = s.to_json();
  EXPECT_NE(json.find("\"time\": 1.5,\n      \"asm\": \"first\""), std::string::npos) << json;
  EXPECT_EQ(json.find("second"), std::string::npos);
  EXPECT_NE(json.find("\"to\": [\n        \"0x8\",\n        \"0x8\"\n      ]"), std::string::npos) << json;
}

TEST(JessamorRecords, JsonStringsAreAsciiEscaped) {
  std::string out;
  // The bytes are read as UTF-8: c3 a9 is U+00E9, and the four-byte sequence is U+1F600, which
  // needs the surrogate pair d83d de00. The byte 7f is escaped too, the slash is not.
  append_json_string(out, "a\"b\\c/\x01\x7f\xc3\xa9\xf0\x9f\x98\x80\b\f\r");
  EXPECT_EQ(out, "\"a\\\"b\\\\c/\\u0001\\u007f\\u00e9\\ud83d\\ude00\\b\\f\\r\"");
}

TEST(JessamorRecords, ToJsonFailures) {
  Symbol no_start("f", "", "f", -1, {});
  no_start.add_connection("\tf\t0x0", "\tf\texit_node", EdgeType::INNER, 0, 0, "bx lr");
  EXPECT_THROW(no_start.to_json(), AttributeError);

  // A start block that no edge leaves (its one edge to nowhere was dropped) is written as
  // a start entry of its own, so that a service serialising every graph goes on.
  Symbol start_without_edges("f", "", "f", -1, {});
  start_without_edges.add_connection("\tf\t0x4", "\tf\texit_node", EdgeType::INNER, 0, 0, "bx lr");
  start_without_edges.update_start_node(StartNode{"\tf\t0x0"});
  const std::string json = start_without_edges.to_json();
  // Equal positions mean that the start entry is the first block of the text, directly ahead of
  // 0x4.
  EXPECT_EQ(json.find("    {\n      \"from\": \"0x0\",\n      \"time\": 0.0,\n      \"asm\": \"\",\n      \"to\": [],\n"
                      "      \"is_noreturn\": [],\n      \"is_start\": 1\n    },\n    {\n      \"from\": \"0x4\""),
            json.find("    {")) << json;

  Symbol empty("f", "", "f", -1, {});
  empty.update_start_node(StartNode{"\tf\t0x0"});
  EXPECT_EQ(empty.to_json(),
            "{\n  \"blocks\": [\n    {\n      \"from\": \"0x0\",\n      \"time\": 0.0,\n      \"asm\": \"\",\n"
            "      \"to\": [],\n      \"is_noreturn\": [],\n      \"is_start\": 1\n    },\n    {\n      \"from\": "
            "\"exit_node\"\n    }\n  ]\n}");

  Symbol bad_id("f", "", "f", -1, {});
  // An id without tabs is accepted here and fails only when to_json splits it. The start node is
  // valid, so the error cannot come from a missing start.
  bad_id.add_connection("f 0x0", "\tf\texit_node", EdgeType::INNER, 0, 0, "");
  bad_id.update_start_node(StartNode{"\tf\t0x0"});
  EXPECT_THROW(bad_id.to_json(), std::invalid_argument);
}

TEST(JessamorRecords, WidestSourceRangeWins) {
  const struct {
    std::vector<std::string> items;
    std::optional<std::string> expected;
  } cases[] = {
      {{}, std::nullopt},
      {{"a.c:10:20", "a.c:5:30"}, "a.c:5:20"},  // a lowered first line keeps the old last line
      {{"a.c:5:30", "a.c:10:20"}, "a.c:5:30"},
      {{"a.c:1:5", "b.c:11:15"}, "b.c:11:15"},  // a tie goes to the later file
      {{"a.c:1:50", "b.c:11:15"}, "a.c:1:50"},
      {{"C:\\src\\a.c:3:9"}, "C:\\src\\a.c:3:9"},
      {{"a.c:20:10"}, "a.c:20:10"},
      {{"a.c: 7:+9"}, "a.c:7:9"},
  };
  // Items read file:first:last, split from the right so that the colon of C: stays in the path.
  // Width is last minus first: 1:5 and 11:15 are both 4 wide, so the later wins, while 1:50 is 49
  // wide and beats 4.
  for (const auto& c : cases) EXPECT_EQ(Symbol::find_source_location(c.items), c.expected);
  const Symbol s("f", "", "f", -1, {"x.c:1:2", "y.c:3:9"});
  EXPECT_EQ(s.final_source_location(), "y.c:3:9");
  // The range is chosen during construction, so a malformed item already fails there.
  for (const char* bad : {"a.c:12", "", "a.c:x:3", "a.c:1:2_"})
    EXPECT_THROW(Symbol("f", "", "f", -1, {bad}), std::invalid_argument) << bad;
}

TEST(JessamorRecords, DebuggingTexts) {
  const BlockEdge edge{"\tf\t0x100", "\tf\t0x104", 7.126, 0.5, EdgeType::INNER, "nop", false};
  EXPECT_EQ(edge.repr(),
            "BlockEdge(\n"
            "            edge_type=<EdgeType.INNER: 'inner'>\n"
            ",             weight=7.126\n"
            ",             weight_std=0.5\n"
            ",             from_block_id='\\tf\\t0x100'\n"
            ",             to_block_id='\\tf\\t0x104'\n"
            ",             asm='nop'\n"
            ",             is_noreturn=False\n"
            ")");
  // An apostrophe in the name switches the quotes to double ones, as Python's repr does.
  const Symbol s("f'", "", "f", -1, {});
  EXPECT_EQ(s.repr(),
            "Symbol(\n            container=''\n,             symbol_name=\"f'\"\n,             symbol_short_name='f'\n"
            ",             connections=\n[]\n)");
  Symbol two("f", "", "f", -1, {});
  two.add_connection("\tf\t0x0", "\tf\t0x4", EdgeType::OUTER, 0, 0, "");
  two.add_connection("\tf\t0x0", "\tf\t0x8", EdgeType::OUTER, 0, 0, "");
  EXPECT_NE(two.repr().find("is_noreturn=False\n), BlockEdge(\n            edge_type=<EdgeType.OUTER: 'outer'>"),
            std::string::npos);
}

}  // namespace
}  // namespace jessamor
