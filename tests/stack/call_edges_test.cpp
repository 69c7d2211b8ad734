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
      {Architecture::AARCH64, {"blrax x8", "b.ne foo"}, {}, {}},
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

// A jump through a register or memory hands over to another function (a call made as a
// tail call) unless the register holds the return address or a case of a switch.
TEST(ExtractCallees, JumpsThroughRegistersThatHandOver) {
  struct Case {
    Architecture arch;
    Texts instructions;
    Texts indirect;
  };
  for (const auto& c : std::vector<Case>{
           // a pointer loaded from a table, then the frame popped: the call into the table
           {Architecture::ARM_CORTEXM,
            {"ldr r3, [pc, #8]", "ldr.w r3, [r3, r0, lsl #2]", "adds r0, r1, #1", "pop.w {r4, lr}", "bx r3"},
            {"indirect call via r3 at instruction 4"}},
           {Architecture::ARM_CORTEXM, {"bx r0"}, {"indirect call via r0 at instruction 0"}},
           {Architecture::ARM_CORTEXM, {"it ne", "bxne ip"}, {"indirect call via ip at instruction 1"}},
           {Architecture::ARM_CORTEXM, {"mov r2, r0", "mov pc, r2"}, {"indirect call via r2 at instruction 1"}},
           {Architecture::ARM_CORTEXM, {"ldr.w pc, [r0, #4]"}, {"indirect call via [r0, #4] at instruction 0"}},
           {Architecture::ARM_CORTEXM, {"ldr pc, [pc, #4]"}, {"indirect call via [pc, #4] at instruction 0"}},
           // returns: the link register, or the return address popped into another register
           {Architecture::ARM_CORTEXM, {"bx lr", "mov pc, lr", "ldr pc, [sp], #4", "pop {r4, pc}"}, {}},
           {Architecture::ARM_CORTEXM, {"push {r4, lr}", "pop {r4}", "pop {r3}", "bx r3"}, {}},
           {Architecture::ARM_CORTEXM, {"ldmia.w sp!, {r4, r5, r6}", "bx r6"}, {}},
           {Architecture::ARM_CORTEXM, {"ldr r3, [sp], #4", "bx r3"}, {}},
           {Architecture::ARM_CORTEXM, {"mov ip, lr", "bl #0x8000", "bx ip"}, {"indirect call via ip at instruction 2"}},
           {Architecture::ARM_CORTEXM, {"mov r4, lr", "bl #0x8000", "bx r4"}, {}},
           // a table of cases that follows the jump
           {Architecture::ARM_CORTEXM, {"ldr.w pc, [pc, r0, lsl #2]", "tbb [pc, r0]", "tbh [pc, r1, lsl #1]"}, {}},
           // or is reached through a base the function made from its pc, by load or move
           {Architecture::ARM_CORTEXM, {"adr r3, #4", "ldr.w pc, [r3, r0, lsl #2]"}, {}},
           {Architecture::ARM_CORTEXM, {"adr.w r2, #8", "ldr.w r3, [r2, r0, lsl #2]", "cmp r0, #1", "mov pc, r3"}, {}},
           {Architecture::ARM_CORTEXM, {"add r2, pc, #8", "ldr r3, [r2, r1, lsl #2]", "bx r3"}, {}},
           // a base loaded from memory, or remade after the adr, is a table of pointers
           {Architecture::ARM_CORTEXM, {"adr r2, #8", "ldr r2, [r4]", "ldr.w pc, [r2, r0, lsl #2]"},
            {"indirect call via [r2, r0, lsl #2] at instruction 2"}},
           {Architecture::ARM_CORTEXM, {"adr r2, #8", "ldr r3, [r2, #4]", "bx r3"},
            {"indirect call via r3 at instruction 2"}},
           // AArch64
           {Architecture::AARCH64, {"ldr x1, [x2, w3, sxtw #3]", "mov x16, x1", "br x16"},
            {"indirect call via x16 at instruction 2"}},
           {Architecture::AARCH64, {"ldr x1, [x0, #8]", "braaz x1"}, {"indirect call via x1 at instruction 1"}},
           {Architecture::AARCH64, {"br x30", "ret", "ret x1"}, {}},
           {Architecture::AARCH64, {"ldp x29, x16, [sp], #16", "br x16"}, {}},
           {Architecture::AARCH64,
            {"adrp x1, #0x401000", "add x1, x1, #0x120", "ldrb w0, [x1, w0, uxtw]", "adr x1, #0x401230",
             "add x0, x1, w0, sxtb #2", "br x0"},
            {}},
           {Architecture::AARCH64, {"ldrsw x1, [x2, x0, lsl #2]", "add x1, x2, x1", "br x1"},
            {"indirect call via x1 at instruction 2"}},
           // TriCore's ji is left as it was
           {Architecture::TRICORE, {"ji a2"}, {}},
       }) {
    Callees out = extract_callees(c.instructions, c.arch);
    EXPECT_EQ(out.indirect, c.indirect) << c.instructions.back();
    ASSERT_EQ(out.sites.size(), out.indirect.size());
    for (const auto& site : out.sites) EXPECT_TRUE(site.jump) << c.instructions.back();
  }
  // A call through a register is a site that is no jump.
  Callees call = extract_callees({"blx r3"}, Architecture::ARM_CORTEXM);
  EXPECT_EQ(call.sites, (std::vector<IndirectSite>{{0, false}}));
}

// A plain branch to a symbol's start is a tail call candidate (the caller keeps those that
// name another function); a place inside a function or a register is none.
TEST(ExtractCallees, BranchesToAStartAreTailCandidates) {
  const AddrToName map{{0x8000, "foo"}, {0x400100, "bar"}};
  struct Case {
    Architecture arch;
    Texts instructions;
    Texts tail;
  };
  for (const auto& c : std::vector<Case>{
           {Architecture::ARM_CORTEXM, {"pop {r4, lr}", "b.w #0x8000"}, {"foo"}},
           {Architecture::ARM_CORTEXM, {"b #0x8000", "B.N #0x8000", "bne.w #0x8000", "bls 0x8000 <foo>"}, {"foo"}},
           {Architecture::ARM_CORTEXM, {"b.w 0x8100 <work>", "beq <main+0x12>", "b.n 0x8004 <main+0x4>"}, {"work"}},
           {Architecture::ARM_CORTEXM, {"b #0x8002", "bx lr", "bx r3", "bl #0x8000", "blt.w #0x9000", "bic r0, r1"}, {}},
           {Architecture::AARCH64, {"b #0x400100", "b.eq #0x8000", "b 0x400100 <bar>", "br x16", "bl #0x8000"},
            {"bar", "foo"}},
           {Architecture::TRICORE, {"j 0x8000 <foo>"}, {}},
       }) {
    Callees out = extract_callees(c.instructions, c.arch, &map);
    EXPECT_EQ(out.tail, c.tail) << c.instructions[0];
  }
  // A call and a branch to the same function are one callee each way.
  Callees both = extract_callees({"bl #0x8000", "b.w #0x8000"}, Architecture::ARM_CORTEXM, &map);
  EXPECT_EQ(both.direct, Texts{"foo"});
  EXPECT_EQ(both.tail, Texts{"foo"});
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
  // A quoted ID's escapes are read back: `z\"q` names z"q.
  CallGraph expected{{"a", {"b"}}, {"c", {}}, {"x y", {"z\"q"}}};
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
