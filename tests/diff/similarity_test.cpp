// Similarity ratio, reason and synthetic names of the binary diff.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diff/similarity.h"

using namespace corvalent;

namespace {
using Texts = std::vector<std::string>;
}

// Each expected ratio fits one minus the edits between the two lists divided by the length of the
// longer one. One replacement in seven gives 1 - 1/7 = 0.8571429, one insertion into three gives 1
// - 1/4, and the moved entry costs a removal and an insertion, 1 - 2/4.
TEST(Similarity, RatioOverWholeEntries) {
  const Texts seven = {"push {r4, lr}", "mov r4 r0", "ldr r0 <mem: g>", "add r0 r0 r4", "cmp r0 0xa", "nop",
                       "pop {r4, pc}"};
  Texts one_changed = seven;
  one_changed[2] = "ldr r0 <mem: g+0x4>";
  struct Case {
    const char* what;
    Texts base, comparing;
    // The ratio is compared as text, so the seven decimals count too. Two empty lists have no
    // length to divide by and give the shorter "0.0".
    const char* ratio;
  } cases[] = {
      {"one of seven differs", seven, one_changed, "0.8571429"},
      {"equal lists", seven, seven, "1.0000000"},
      {"both empty", {}, {}, "0.0"},
      {"one empty", {}, {"a", "b"}, "0.0000000"},
      {"one entry inserted", {"a", "b", "c"}, {"a", "b", "x", "c"}, "0.7500000"},
      // Entries are compared whole: texts that share most characters are still different.
      {"whole entries", {"ldr r0 <mem: g>"}, {"ldr r0 <mem: g+0x4>"}, "0.0000000"},
      {"moved entries", {"a", "b", "c", "d"}, {"b", "c", "d", "a"}, "0.5000000"},
  };
  for (const Case& c : cases) {
    const SimilarityResult r = calculate_similarity_ratio_ext("f", "STT_FUNC", c.base, c.comparing, true);
    EXPECT_EQ(r.ratio, c.ratio) << c.what;
    EXPECT_EQ(r.symbol, "f");
    EXPECT_EQ(r.stt_type, "STT_FUNC");
    EXPECT_EQ(r.reason, find_reason(c.base, c.comparing, true)) << c.what;
  }
  // The flag reaches the reason only.
  const SimilarityResult r = calculate_similarity_ratio_ext("g", "STT_FUNC", seven, one_changed, false);
  EXPECT_EQ(r, (SimilarityResult{"g", "STT_FUNC", "0.8571429", "INSTRUCTION_MNEMONIC_MISMATCH"}));
  EXPECT_EQ(calculate_similarity_ratio_ext("e", "STT_FUNC", {}, {}, false),
            (SimilarityResult{"e", "STT_FUNC", "0.0", "-"}));
}

// The checks run from two empty lists to unequal lengths to the flag, and an earlier match hides
// the later ones. This is why both flag values give the same answers inside the loop.
TEST(Similarity, ReasonTestsInOrder) {
  const Texts three = {"a", "b", "c"}, four = {"a", "b", "c", "d"}, other_three = {"x", "y", "z"};
  for (bool matched : {true, false}) {
    EXPECT_EQ(find_reason({}, {}, matched), "-");
    EXPECT_EQ(find_reason(three, four, matched), "FUNCTION_SIZE_MISMATCH");
    EXPECT_EQ(find_reason({}, three, matched), "FUNCTION_SIZE_MISMATCH");
  }
  // Equal lengths: only the flag decides; the texts are not compared.
  EXPECT_EQ(find_reason(three, other_three, true), "MASKING_MISMATCH");
  EXPECT_EQ(find_reason(three, three, false), "INSTRUCTION_MNEMONIC_MISMATCH");
}

TEST(SyntheticNames, LooseTestThenPattern) {
  // The rows mark the limits of the pattern: six lower-case hex digits pass while five or thirteen
  // do not, an underscore must follow the "@", and a second "@" rules the name out.
  struct Case {
    const char* name;
    bool loose, removed;
  } cases[] = {
      {"deadbeef@1_2", true, true},
      {"0a1b2c3d@0_0", true, true},
      {"abcdef@12_ab_cd", true, true},
      {"abcdef@_", true, true},
      {"abcdef@1__2", true, true},
      {"abcde@1_2", false, false},
      {"abcdef0123456@1_2", false, false},
      {"abcdef@12", false, false},
      {"ABCDEF@1_2", false, false},
      {"memset@plt", false, false},
      {"main", false, false},
      {"abcdef@1_2@3", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looks_synthetic(c.name), c.loose) << c.name;
    EXPECT_EQ(is_synthetic_name(c.name), c.removed) << c.name;
  }
  // Filtering keeps the order and the duplicates of the names that stay, so "main" comes out
  // twice.
  EXPECT_EQ(filter_synthetic_symbols({"main", "deadbeef@1_2", "foo", "main", "abcdef@_", "memset@plt"}),
            (Texts{"main", "foo", "main", "memset@plt"}));
  EXPECT_TRUE(filter_synthetic_symbols({}).empty());
}
