#include "support/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Python's str blanks include the separators \x1c..\x1f; bytes and the C library stop at
// the six ASCII blanks. Readers depend on which one they use, so both are pinned.
TEST(Text, StripKnowsBothKindsOfBlank) {
  struct Case {
    std::string in, str_strip, str_rstrip, bytes_strip, bytes_rstrip;
  };
  const std::vector<Case> cases = {
      {" \t\n\r\v\fx y\f\v\r\n\t ", "x y", " \t\n\r\v\fx y", "x y", " \t\n\r\v\fx y"},
      {"\x1cx\x1f", "x", "\x1cx", "\x1cx\x1f", "\x1cx\x1f"},
      {" \t ", "", "", "", ""},
      {"", "", "", "", ""},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(text::strip(c.in), c.str_strip);
    EXPECT_EQ(text::rstrip(c.in), c.str_rstrip);
    EXPECT_EQ(text::strip_bytes(c.in), c.bytes_strip);
    EXPECT_EQ(text::rstrip_bytes(c.in), c.bytes_rstrip);
  }
}

TEST(Text, LowerTouchesAsciiLettersOnly) {
  EXPECT_EQ(text::lower("MOV R0, #0xAB"), "mov r0, #0xab");
  EXPECT_EQ(text::lower("\xc3\x84Z@["), "\xc3\x84z@[");
}

TEST(Text, JoinPutsTheSeparatorBetweenPartsOnly) {
  EXPECT_EQ(text::join({}, ", "), "");
  EXPECT_EQ(text::join({"a"}, ", "), "a");
  EXPECT_EQ(text::join({"a", "", "b"}, ","), "a,,b");
}

}  // namespace
