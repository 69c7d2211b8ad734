/*
 * These tests pin how rows of typed cells become CSV text and how that text is parsed back.
 * Writing is checked against literal output, first in the default dialect and then in each quoting
 * mode set on a Dialect. The last test feeds written rows to the parser, together with
 * hand-written endings the writer would not produce.
 */
#include "support/csv.h"

#include <gtest/gtest.h>

namespace {

TEST(Csv, WritesAsPythonsCsvModule) {
  using C = csv::Cell;
  struct Case { std::vector<C> row; const char* text; };
  const Case cases[] = {
      {{C{std::string("a")}, C{int64_t{1}}, C{2.5}, C{true}, C{}}, "a,1,2.5,True,\r\n"},
      {{C{std::string("x,y")}, C{std::string("say \"hi\"")}}, "\"x,y\",\"say \"\"hi\"\"\"\r\n"},
      {{C{std::string("mov r0, r1\nbx lr")}}, "\"mov r0, r1\nbx lr\"\r\n"},
      {{C{std::string("")}}, "\"\"\r\n"},
      {{C{std::string("")}, C{std::string("")}}, ",\r\n"},
      {{C{std::string(" lead")}, C{uint64_t{18446744073709551615ull}}, C{100.0}}, " lead,18446744073709551615,100.0\r\n"},
  };
  // A lone empty string is written as a quoted pair, while two need only the comma: an unquoted
  // lone one would leave a blank line, which reads back as a row without fields.
  for (const auto& c : cases) EXPECT_EQ(csv::format_row(c.row), c.text);
}

TEST(Csv, QuotingModes) {
  using C = csv::Cell;
  csv::Dialect all;
  all.quoting = csv::Quoting::ALL;
  EXPECT_EQ(csv::format_row({C{std::string("a")}, C{int64_t{3}}}, all), "\"a\",\"3\"\r\n");
  csv::Dialect nonnum;
  nonnum.quoting = csv::Quoting::NONNUMERIC;
  EXPECT_EQ(csv::format_row({C{std::string("a")}, C{int64_t{3}}}, nonnum), "\"a\",3\r\n");
  csv::Dialect none;
  none.quoting = csv::Quoting::NONE;
  EXPECT_EQ(csv::format_row({C{std::string("plain")}}, none), "plain\r\n");
  // With quoting off, a comma inside a cell cannot be represented, so the writer throws instead of
  // producing two fields.
  EXPECT_THROW(csv::format_row({C{std::string("a,b")}}, none), csv::Error);
}

TEST(Csv, ReadsBackWhatItWrites) {
  std::string text = csv::format_row({std::string("0x10"), std::string("ldr r0, [pc, #4]\nbx lr"), std::string("q\"q")}) +
                     csv::format_row({std::string("")}) + "\r\n" + "last,row";
  auto rows = csv::parse(text);
  // Four rows from five line breaks: the one inside the quoted field belongs to its value, and the
  // last row ends with the text, without a line break.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"0x10", "ldr r0, [pc, #4]\nbx lr", "q\"q"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{""}));
  EXPECT_TRUE(rows[2].empty());
  EXPECT_EQ(rows[3], (std::vector<std::string>{"last", "row"}));
  EXPECT_THROW(csv::parse("\"open"), csv::Error);
}

}  // namespace
