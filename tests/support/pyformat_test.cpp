/*
 * These tests pin text and number formatting that must equal Python's: float and string repr,
 * rounding, hexadecimal and splitting. Expected values are literals, so no Python is needed to run
 * them.
 */
#include "support/pyformat.h"

#include <gtest/gtest.h>

namespace {

TEST(PyFormat, FloatReprMatchesPython) {
  struct Case { double v; const char* repr; };
  const Case cases[] = {
      {100.0, "100.0"}, {66.67, "66.67"}, {0.1, "0.1"}, {125.0, "125.0"}, {0.0, "0.0"},
      {1e16, "1e+16"},  {1.5e-05, "1.5e-05"}, {0.0001, "0.0001"}, {123456789012345.6, "123456789012345.6"},
      {-2.5, "-2.5"},   {1e22, "1e+22"}, {9999999999999998.0, "9999999999999998.0"},
  };
  // The notation changes with magnitude: 9999999999999998.0 is still written out but 1e16 gets an
  // exponent, and 0.0001 is the small side's last plain value.
  for (const auto& c : cases) EXPECT_EQ(pyformat::float_repr(c.v), c.repr);
}

TEST(PyFormat, RoundIsHalfEvenOnTheBinaryValue) {
  EXPECT_EQ(pyformat::py_round(2.675, 2), 2.67);  // 2.675 is 2.67499999... in binary
  EXPECT_EQ(pyformat::py_round(0.5, 0), 0.0);
  EXPECT_EQ(pyformat::py_round(66.666666, 2), 66.67);
  EXPECT_EQ(pyformat::hex(0x8000000), "0x8000000");
}

}  // namespace

// repr(str): Python's choice of quote and its escapes.
TEST(PyFormat, StrReprMatchesPython) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"both ' and \"", "'both \\' and \"'"},
      {"a\\b", "'a\\\\b'"},
      {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"},
      {std::string("\x01\x7f", 2), "'\\x01\\x7f'"},
      {"", "''"},
  };
  // Single quotes are the default; double quotes are chosen only when the text has a single quote
  // and no double one.
  for (const auto& [text, repr] : cases) EXPECT_EQ(pyformat::str_repr(text), repr) << text;
  // Passing the quote overrides that choice, so the apostrophe has to be escaped.
  EXPECT_EQ(pyformat::str_repr("it's", '\''), "'it\\'s'");
}

// str.split(sep) keeps empty pieces.
TEST(PyFormat, SplitMatchesPython) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(pyformat::split("a|b", '|'), (V{"a", "b"}));
  EXPECT_EQ(pyformat::split("|a||", '|'), (V{"", "a", "", ""}));
  EXPECT_EQ(pyformat::split("", '|'), (V{""}));
}
