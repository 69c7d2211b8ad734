// Call edges from instruction texts and from call-graph dot files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "stack/call_edges.h"

namespace hollenby {
namespace {

using corvalent::Architecture;

using Texts = std::vector<std::string>;

struct EdgeCase {
  Architecture arch;
  Texts instructions;
  Texts direct;
  Texts indirect;
};

TEST(ExtractCallees, PatternsPerArchitecture) {
  const AddrToName map{{0x8000, "foo"}};
  std::vector<EdgeCase> cases{
      // Cortex-M
      {Architecture::ARM_CORTEXM, {"nop", "nop", "nop", "nop", "nop", "blx r3"}, {}, {"indirect call via r3 at instruction 5"}},
      {Architecture::ARM_CORTEXM, {"BLX R3"}, {}, {"indirect call via R3 at instruction 0"}},
      {Architecture::ARM_CORTEXM, {"bl.w foo", "BL bar", "bl <baz>", "bl 0x8000 <qux>"}, {"foo", "bar", "baz", "qux"}, {}},
      {Architecture::ARM_CORTEXM, {"blx 0x8000 <foo>", "blx <sym_1>"}, {"foo", "sym_1"}, {}},
      {Architecture::ARM_CORTEXM, {"bl #0x8000", "bl foo"}, {"foo"}, {}},
      {Architecture::ARM_CORTEXM, {"bl a", "bl b", "bl a"}, {"a", "b"}, {}},
      {Architecture::ARM_CORTEXM, {"bl #0X8000", "bl 1234", "bl 0x9000"}, {"#0X8000", "1234"}, {}},
      {Architecture::ARM_CORTEXM, {"blt foo", "b foo", "bls foo", "bx lr", "push {r7, lr}"}, {}, {}},
      // registers r9 to r12 and r14 as capstone prints them are indirect calls too
      {Architecture::ARM_CORTEXM, {"blx ip", "blx sb", "blx sl", "blx fp", "blx lr", "BLX IP"}, {},
       {"indirect call via ip at instruction 0", "indirect call via sb at instruction 1",
        "indirect call via sl at instruction 2", "indirect call via fp at instruction 3",
        "indirect call via lr at instruction 4", "indirect call via IP at instruction 5"}},
      {Architecture::ARM_CORTEXM, {"blx ipsum"}, {"ipsum"}, {}},
      // an exchange call to an immediate address (into Arm state) is a call
      {Architecture::ARM_CORTEXM, {"blx #0x8000", "blx #0x9000"}, {"foo"}, {}},
      // AArch64
      {Architecture::AARCH64, {"blr x8"}, {}, {"indirect call via x8 at instruction 0"}},
      {Architecture::AARCH64, {"blraa x8, x9", "blrab x1, sp", "blraaz x16", "blrabz x17"}, {},
       {"indirect call via x8 at instruction 0", "indirect call via x1 at instruction 1",
        "indirect call via x16 at instruction 2", "indirect call via x17 at instruction 3"}},
      {Architecture::AARCH64, {"BL foo", "bl foo", "bl 0x8000 <puts@plt>", "bl #0x8000"}, {"foo", "puts"}, {}},
      {Architecture::AARCH64, {"blrax x8", "br x8", "b.ne foo"}, {}, {}},
      // TriCore
      {Architecture::TRICORE, {"fcalli a2", "CALLI a12"}, {}, {"indirect call via a2 at instruction 0", "indirect call via a12 at instruction 1"}},
      {Architecture::TRICORE, {"calla foo", "fcall bar", "call 0x8000 <baz>", "fcalla qux"}, {"foo", "bar", "baz", "qux"}, {}},
      // anything else
      {Architecture::X86, {"call foo", "bl foo"}, {}, {}},
  };
  for (const auto& c : cases) {
    Callees out = extract_callees(c.instructions, c.arch, &map);
    EXPECT_EQ(out.direct, c.direct) << corvalent::to_string(c.arch) << " " << c.instructions[0];
    EXPECT_EQ(out.indirect, c.indirect) << corvalent::to_string(c.arch) << " " << c.instructions[0];
  }
}

TEST(ExtractCallees, AddressesNeedTheMap) {
  EXPECT_TRUE(extract_callees({"bl #0x8000"}, Architecture::ARM_CORTEXM).direct.empty());
  AddrToName empty;
  EXPECT_TRUE(extract_callees({"bl #0x8000"}, Architecture::ARM_CORTEXM, &empty).direct.empty());
  AddrToName other{{0x9000, "bar"}};
  EXPECT_TRUE(extract_callees({"bl #0x8000"}, Architecture::ARM_CORTEXM, &other).direct.empty());
}

TEST(ResolveCalleeToken, CleansAndResolves) {
  AddrToName map{{0x8000, "foo"}};
  struct Case {
    const char* token;
    const char* name;
  };
  for (const auto& c : std::vector<Case>{{"<foo>", "foo"},
                                         {"<<puts@plt>>", "puts"},
                                         {"@plt", ""},
                                         {"#0x8000", "foo"},
                                         {"0x0008000", "foo"},
                                         {"0x8001", ""},
                                         {"0x100000000000000008000", ""},
                                         {"#0X8000", "#0X8000"},
                                         {" name ", "name"}}) {
    EXPECT_EQ(resolve_callee_token(c.token, &map), c.name) << c.token;
  }
}

class DotFile : public ::testing::Test {
 protected:
  // One file per test process: the cases of this fixture run side by side.
  std::filesystem::path path_ =
      std::filesystem::path(::testing::TempDir()) / ("stack_edges_test_" + std::to_string(::getpid()) + ".callgraph.dot");
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  void TearDown() override { std::filesystem::remove(path_); }
};

TEST_F(DotFile, EdgesAndLoneNodes) {
  write("digraph G {\n"
        "  \"a\" -> \"b\";\n"
        "\"a\" -> \"b\";\r\n"
        "\"a\";\r"
        "\t\"c\" ;\n"
        "\"a\" -> \"d\" [color=red];\n"
        "\"\";\n"
        "\"x y\" -> \"z\\\"q\";\n"
        "// \"n\";\n"
        "}\n");
  CallGraph g = parse_callgraph_dot(path_.string());
  CallGraph expected{{"a", {"b"}}, {"c", {}}, {"x y", {"z\\\"q"}}};
  EXPECT_EQ(g, expected);
}

TEST_F(DotFile, PltNamesMatchTheListing) {
  write("\"main\" -> \"puts@plt\";\n\"puts\";\n\"puts@plt\" -> \"puts\";\n\"main\" -> \"puts\";\n\"r\" -> \"r\";\n");
  CallGraph g = parse_callgraph_dot(path_.string());
  CallGraph expected{{"main", {"puts"}}, {"puts", {}}, {"r", {"r"}}};
  EXPECT_EQ(g, expected);
}

TEST_F(DotFile, UndecodableBytesAreReplaced) {
  write("\"caf\xE9\" -> \"b\";\n");
  CallGraph g = parse_callgraph_dot(path_.string());
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g.begin()->first, "caf\xEF\xBF\xBD");
}

TEST_F(DotFile, MissingFileIsAnErrorNamingIt) {
  try {
    parse_callgraph_dot(path_.string() + ".missing");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(path_.string() + ".missing"));
  }
}

TEST(MergeDotEdges, ListingFirstDotAppends) {
  CallGraph graph{{"main", {"b", "a"}}, {"b", {}}};
  CallGraph dot{{"main", {"a", "c", "b", "d"}}, {"isr", {"b"}}, {"lone", {}}};
  merge_dot_edges(graph, dot);
  CallGraph expected{{"main", {"b", "a", "c", "d"}}, {"b", {}}, {"isr", {"b"}}, {"lone", {}}};
  EXPECT_EQ(graph, expected);
  std::vector<std::string> keys;
  for (const auto& [k, v] : graph) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"main", "b", "isr", "lone"}));
}

}  // namespace
}  // namespace hollenby
