// The CFG text of blocks tables that the main analysis writes for small programs whose
// loops have trip counts stated by their source: counted, nested, early-exit,
// parameter-bounded and recursive loops, on Cortex-M, AArch64 and TriCore.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "cfgtext/pradwick.h"
#include "support/subprocess.h"

using namespace pradwick;
namespace fs = std::filesystem;

namespace {

// The blocks table of a fixture, written by the analysis into a fresh folder.
std::string blocks_of(const std::string& elf, const fs::path& dir) {
  // The folder may already exist when one test asks for several tables: create_directories accepts
  // that, and the ELF name in the file name keeps the tables apart.
  fs::create_directories(dir);
  const std::string out = (dir / (elf + ".blocks.csv")).string();
  auto r = support::run_process({std::string(TOOLS_BIN_DIR) + "/corvalent", "-e", std::string(FIXTURE_DIR) + "/" + elf,
                                 "--blocks", out, "-l", "error"});
  // This is an EXPECT because gtest's fatal ASSERT needs a function returning void. After a failed
  // run the path is still returned, so later checks in the test may fail as well; the tool's
  // stderr shown here is the message to read first.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return out;
}

// The text of one function, from its header line to the next rule.
std::string function_text(const std::string& text, const std::string& name) {
  // The words on both sides of the name make the match exact: "counted" does not find
  // "tc_counted", and a name that merely starts with the wanted one does not match either.
  size_t start = text.find("function: " + name + " (entry:");
  // An unknown function gives empty text, on which the positive pattern checks fail. A negative
  // check would pass on it, so it needs a positive one before it.
  if (start == std::string::npos) return "";
  // A rule is sixty dashes on a line of their own. The last function may have none after it, and
  // then the rest of the text is taken.
  size_t end = text.find("\n" + std::string(60, '-') + "\n", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// This searches anywhere in the text, and the patterns work on bytes. That is why they write \S+
// where the report prints a long dash, which takes several bytes in UTF-8.
bool has(const std::string& text, const std::string& pattern) { return std::regex_search(text, std::regex(pattern)); }

// gtest builds a new object for each test, so every test starts without a folder and blocks_of
// creates it on demand.
class CfgtextFixtures : public ::testing::Test {
 protected:
  // remove_all does not fail on a path that was never created, so a test that stops before
  // blocks_of still tears down normally.
  void TearDown() override { fs::remove_all(dir_); }
  // The process id keeps test binaries that run at the same time from deleting each other's
  // tables.
  fs::path dir_ = fs::temp_directory_path() / ("cfgtext_fixtures_" + std::to_string(::getpid()));
};

}  // namespace

TEST_F(CfgtextFixtures, CortexMLoopsCarryTheirSourceTripCounts) {
  const std::string text =
      function_blocks_to_cfg(blocks_of("cfgtext_loops_cm4.elf", dir_), std::string("counted,nested,early,bounded,walk"),
                             Architecture::ARM_CORTEXM);
  const std::string counted = function_text(text, "counted");
  EXPECT_TRUE(has(counted, R"(loops: 1 \(1 with a derived trip count; max nesting depth 1\))")) << counted;
  EXPECT_TRUE(has(counted, R"(\(loop-header L1, trips=10, iters=10\))")) << counted;
  const std::string nested = function_text(text, "nested");
  // The block count of the outer loop is left open, while the inner loop below is pinned to 2
  // blocks.
  EXPECT_TRUE(has(nested, R"(L1  loop  header bb_0x\w+  latch bb_0x\w+  depth 1  blocks \d+  source=\S+  trips 4 exact)"))
      << nested;
  EXPECT_TRUE(has(nested, R"(L2  loop  header bb_0x\w+  latch bb_0x\w+  depth 2  in L1  blocks 2  source=\S+  trips 10 exact)"))
      << nested;
  // iters multiplies the trips of the enclosing loops: 10 inner laps in each of 4 outer laps give
  // 40.
  EXPECT_TRUE(has(nested, R"(\(loop-header L2, trips=10, in L1, iters=40\))")) << nested;
  const std::string early = function_text(text, "early");
  // With a second way out, 16 is a ceiling and not a count, so both trips and iters must print
  // "<=".
  EXPECT_TRUE(has(early, R"(\(loop-header L1, trips<=16, iters<=16\))")) << early;
  EXPECT_TRUE(has(early, R"(; 2 exit tests \S+ this bounds the loop from above\))")) << early;
  const std::string bounded = function_text(text, "bounded");
  // The limit is traced back to r0, the first argument register of the ARM calling convention, so
  // no number can be given and the reason has to name the register.
  EXPECT_TRUE(has(bounded, R"(trips \?  reason=limit-is-parameter \(no definition of r0 reaches bb_0x\w+ \S+ a parameter or a global\))"))
      << bounded;
  const std::string walk = function_text(text, "walk");
  EXPECT_TRUE(has(walk, R"(R1  recursion  header bb_0x\w+  latch bb_0x\w+  depth 1  blocks 2)")) << walk;
  EXPECT_TRUE(has(walk, R"(\(back-edge, loop R1\))")) << walk;
}

TEST_F(CfgtextFixtures, CortexMLoopsByGccCarryTheirSourceTripCounts) {
  // The list has a blank after its comma, unlike the one in the test above, so this also checks
  // that names are trimmed.
  const std::string text =
      function_blocks_to_cfg(blocks_of("cfgtext_loops_cm4_gcc.elf", dir_), std::string("counted, early"), Architecture::ARM_CORTEXM);
  EXPECT_TRUE(has(function_text(text, "counted"), R"(\(loop-header L1, trips=10, iters=10\))")) << text;
  EXPECT_TRUE(has(function_text(text, "early"), R"(\(loop-header L1, trips<=16, iters<=16\))")) << text;
}

TEST_F(CfgtextFixtures, AArch64LoopsCarryTheirSourceTripCounts) {
  // Without a name list the text must hold all the functions looked up below.
  const std::string text = function_blocks_to_cfg(blocks_of("cfgtext_loops_a64.elf", dir_), std::nullopt, Architecture::AARCH64);
  const std::string counted = function_text(text, "counted");
  EXPECT_TRUE(has(counted, R"(\(loop-header L1, trips=10, iters=10\))")) << counted;
  // This pins the whole derivation: from 0 in steps of 1 up to #0xa, shown as decimal 10,
  // continuing while not equal, which makes ten laps.
  EXPECT_TRUE(has(counted, R"(init w19=0 @bb_0x\w+; step \+1 \(add w19, w19, #1 @bb_0x\w+\); limit 10 \(cmp w19, #0xa @bb_0x\w+\); continue on ne)"))
      << counted;
  const std::string nested = function_text(text, "nested");
  EXPECT_TRUE(has(nested, R"(\(loop-header L1, trips=4, iters=4\))")) << nested;
  EXPECT_TRUE(has(nested, R"(\(loop-header L2, trips=10, in L1, iters=40\))")) << nested;
  const std::string early = function_text(text, "early");
  EXPECT_TRUE(has(early, R"(\(loop-header L1, trips<=16, iters<=16\))")) << early;
  const std::string bounded = function_text(text, "bounded");
  EXPECT_TRUE(has(bounded, R"(trips \?  reason=limit-is-parameter)")) << bounded;
  const std::string walk = function_text(text, "walk");
  EXPECT_TRUE(has(walk, R"(R1  recursion  header bb_0x\w+)")) << walk;
}

// depth() walks a tree node's children in a loop and calls itself for each: the loop is
// found (inside the recursion), whichever compiler laid it out.
TEST_F(CfgtextFixtures, ALoopThatCallsItselfStaysALoop) {
  const std::pair<const char*, Architecture> fixtures[] = {{"cfgtext_loops_cm4.elf", Architecture::ARM_CORTEXM},
                                                           {"cfgtext_loops_cm4_gcc.elf", Architecture::ARM_CORTEXM},
                                                           {"cfgtext_loops_a64.elf", Architecture::AARCH64}};
  for (const auto& [elf, arch] : fixtures) {
    const std::string depth = function_text(function_blocks_to_cfg(blocks_of(elf, dir_), std::string("depth"), arch), "depth");
    EXPECT_TRUE(has(depth, R"(R1  recursion  header bb_0x\w+)")) << elf << "\n" << depth;
    EXPECT_TRUE(has(depth, R"(L1  loop  header bb_0x\w+  latch bb_0x\w+  depth 2  in R1)")) << elf << "\n" << depth;
    // The two checks above have already shown that the text is not empty, so this absence means
    // something.
    EXPECT_FALSE(has(depth, "cycles: ")) << elf << "\n" << depth;
  }
}

TEST_F(CfgtextFixtures, TriCoreLoopsCarryTheirSourceTripCounts) {
  const std::string text = function_blocks_to_cfg(blocks_of("cfgtext_loops_tricore.elf", dir_), std::nullopt, Architecture::TRICORE);
  const std::string counted = function_text(text, "tc_counted");
  EXPECT_TRUE(has(counted, R"(\(loop-header L1, trips=10, iters=10\))")) << counted;
  // The hardware loop enters with 9 in a2 and runs once more than that, which gives the 10 trips.
  // The block address is spelled out, so relinking the fixture at another address breaks this
  // pattern.
  EXPECT_TRUE(has(counted, R"(trips 10 exact  \(hardware loop: a2=9 @entry \(mov.a a2, #9 @bb_0x80000000\); `loop a2, \S+` tests a2 before decrementing it, so the body runs 9\+1 times\))"))
      << counted;
  const std::string nested = function_text(text, "tc_nested");
  EXPECT_TRUE(has(nested, R"(\(loop-header L1, trips=4, iters=4\))")) << nested;
  EXPECT_TRUE(has(nested, R"(\(loop-header L2, trips=10, in L1, iters=40\))")) << nested;
  const std::string early = function_text(text, "tc_early");
  EXPECT_TRUE(has(early, R"(\(loop-header L1, trips<=16, iters<=16\))")) << early;
  const std::string walk = function_text(text, "tc_walk");
  // Header and latch are fixed addresses here, unlike in the other architectures' tests, so they
  // have to follow the fixture's layout.
  EXPECT_TRUE(has(walk, R"(R1  recursion  header bb_0x80000022  latch bb_0x80000024)")) << walk;
  // The existing TriCore program: a counted loop around a call.
  const std::string slicer = function_blocks_to_cfg(blocks_of("slicer_tricore.elf", dir_), std::string("main"), Architecture::TRICORE);
  EXPECT_TRUE(has(slicer, R"(\(loop-header L1, trips=5, iters=5\))")) << slicer;
}
