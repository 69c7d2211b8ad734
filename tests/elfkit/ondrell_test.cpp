/*
 * Runs the linker-map reader against small maps built in the tests and checks both what it returns
 * and what it logs. A map goes from a string into a temporary file, through process(), and comes
 * back as image, module and symbol rows, or as an empty optional with the reason in the captured
 * log. The row parsers are also called directly with token lists, and the last test runs the built
 * program for its exit status.
 */
#include "elfkit/ondrell.h"

#include <gtest/gtest.h>

#include "elfgen_test_util.h"
#include "support/errors.h"

using namespace elfgen_test;

namespace {

const std::string kGoodMap =
    "Linker map of fw\n"
    "Load Map of the image\n"
    "Image Summary\n"
    "  Section   Base      Size(hex)  Size(dec)  SecOffs\n"
    "  .text     08000010  b8         184        1010\n"
    "  .data     20000000  84         132        2000\n"
    "Load Map end of image summary\n"
    "ignored line\n"
    "Module Summary\n"
    "Origin+Size Section Module\n"
    "08000010+40 .text main.o\n"
    "20000000+84 .data  init  data.o\n"
    "Global Symbols (sorted numerically)\n"
    ".text 08000011+20 main\n"
    "08000100+4 no_section\n"
    ".other 20000000+4 lost\n";

struct MapCase {
  const char* name;
  std::string text;
  const char* message;  // expected in the log; the read gives nothing
};

}  // namespace

TEST(OndrellTest, ReadsTheThreeTables) {
  TempDir dir;
  write_file(dir.file("fw.map"), kGoodMap);
  CapturedLog log("test.ondrell.good");
  std::optional<ondrell::MapContent> content = ondrell::process(dir.file("fw.map"), log.logger);
  ASSERT_TRUE(content);
  ASSERT_EQ(content->img_items.size(), 2u);
  // The size 84 is hexadecimal and must agree with the decimal column: 0x84 is 132. The offset
  // 2000 is read as hexadecimal too.
  EXPECT_EQ(content->img_items[1], (ondrell::ImageEntry{".data", 0x20000000, 0x84, 0x2000}));
  ASSERT_EQ(content->mod_items.size(), 2u);
  // The row splits into four tokens: the first is origin+size, the last the module, and those
  // between are joined with one space, so the double space in the map is gone.
  EXPECT_EQ(content->mod_items[1], (ondrell::ModuleEntry{0x20000000, 0x84, ".data init", "data.o"}));
  // All three symbol rows are kept, including the one in .other, which the image summary does not
  // list; that one costs a warning, not the row.
  ASSERT_EQ(content->sym_items.size(), 3u);
  EXPECT_EQ(content->sym_items[0], (ondrell::SymbolEntry{".text", 0x08000011, 0x20, "main"}));
  EXPECT_EQ(content->sym_items[1], (ondrell::SymbolEntry{"", 0x08000100, 4, "no_section"}));
  EXPECT_TRUE(log.capture->contains("missing section: .other", logging::WARNING));
}

TEST(OndrellTest, RefusesBrokenMapsWithTheirReason) {
  // Each piece is valid alone, so a case fails just for the piece it repeats, alters or leaves
  // out.
  const std::string image = "Image Summary\nSection Base Size(hex) Size(dec) SecOffs\n.text 0 4 4 0\n";
  const std::string module = "Module Summary\nOrigin+Size Section Module\n0+4 .text a.o\n";
  const std::string symbols = "Global Symbols (sorted numerically)\n.text 0+4 f\n";
  const std::vector<MapCase> cases = {
      {"repeated image", image + module + symbols + image, "image summary already processed"},
      {"repeated symbols", image + module + symbols + symbols, "global symbols already processed"},
      {"bad image header", "Image Summary\nSection Base Size\n" + module + symbols,
       "invalid image summary header: Section Base Size"},
      {"bad module header", image + "Module Summary\nOrigin Section Module\n" + symbols,
       "invalid module summary header: Origin Section Module"},
      {"no module table", image + symbols, "invalid map file: "},
      {"empty file", "", "invalid map file: "},
      {"indented heading", image + module + " Global Symbols (sorted numerically)\n.text 0+4 f\n",
       "invalid map file: "},
  };
  for (const MapCase& c : cases) {
    // Several cases expect the same message, so each gets its own log; a shared one could let an
    // earlier case satisfy a later check.
    TempDir dir;
    write_file(dir.file("m.map"), c.text);
    CapturedLog log(std::string("test.ondrell.") + c.name);
    EXPECT_FALSE(ondrell::process(dir.file("m.map"), log.logger)) << c.name;
    EXPECT_TRUE(log.capture->contains(c.message)) << c.name;
  }
  CapturedLog log("test.ondrell.missing");
  EXPECT_FALSE(ondrell::process("/nonexistent/x.map", log.logger));
  EXPECT_TRUE(log.capture->contains("map file not found: /nonexistent/x.map", logging::ERROR));
}

TEST(OndrellTest, RowParsersLogWhyTheyRejectARow) {
  CapturedLog log("test.ondrell.rows");
  // Hexadecimal 10 is 16, not the 15 given. The next call has matching sizes but lacks the fifth
  // token.
  EXPECT_FALSE(ondrell::parse_image_entry({".text", "0", "10", "15", "0"}, log.logger));
  EXPECT_TRUE(log.capture->contains("invalid image entry (size mismatch)"));
  EXPECT_FALSE(ondrell::parse_image_entry({".text", "0", "10", "16"}, log.logger));
  EXPECT_TRUE(log.capture->contains("invalid image entry. tokens: 4"));
  EXPECT_FALSE(ondrell::parse_module_entry({"0+4+4", ".text", "a.o"}, log.logger));
  EXPECT_TRUE(log.capture->contains("invalid origin+size: 0+4+4"));
  EXPECT_FALSE(ondrell::parse_symbol_entry({"a", "b", "c", "d"}, log.logger));
  EXPECT_TRUE(log.capture->contains("invalid symbol entry. tokens: 4. ['a', 'b', 'c', 'd']"));
  EXPECT_FALSE(ondrell::parse_symbol_entry({}, log.logger));
  EXPECT_TRUE(log.capture->contains("invalid symbol entry. tokens: 0. []"));
  EXPECT_FALSE(ondrell::parse_symbol_entry({".text", "0x10", "f"}, log.logger));
  EXPECT_TRUE(log.capture->contains("invalid origin+size: 0x10"));
}

TEST(OndrellTest, ABadNumberFailsNamingTheFileAndLine) {
  TempDir dir;
  write_file(dir.file("m.map"), "Image Summary\nSection Base Size(hex) Size(dec) SecOffs\n.text zz 4 4 0\n");
  CapturedLog log("test.ondrell.number");
  // A folder as the path throws, unlike a missing file, which gives an empty result and an error
  // in the log.
  EXPECT_THROW(ondrell::process(dir.str(), log.logger), corvalent::CorvalentException);
  try {
    ondrell::process(dir.file("m.map"), log.logger);
    FAIL() << "no error";
  } catch (const corvalent::CorvalentException& e) {
    EXPECT_NE(e.message.find(dir.file("m.map") + ": line 3: "), std::string::npos) << e.message;
    EXPECT_NE(e.message.find("'zz'"), std::string::npos) << e.message;
  }
}

TEST(OndrellTest, ProgramExitsNonZeroOnAnUnusableMap) {
  TempDir dir;
  write_file(dir.file("fw.map"), kGoodMap);
  write_file(dir.file("bad.map"), "nothing\n");
  std::string cmd = program("ondrell") + " -l info " + dir.file("fw.map") + " 2>" + dir.file("log");
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  // The summary goes to stderr at info level, and its 3 includes the symbol whose section is
  // missing.
  EXPECT_NE(read_file(dir.file("log")).find("| I | sym: 3"), std::string::npos) << read_file(dir.file("log"));
  cmd = program("ondrell") + " " + dir.file("bad.map") + " 2>/dev/null";
  EXPECT_NE(std::system(cmd.c_str()), 0);
}
