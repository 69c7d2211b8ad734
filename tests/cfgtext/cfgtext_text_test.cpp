// The annotated CFG text: the entry points on blocks CSV files, the function text and the
// loops block.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "cfgtext/pradwick.h"
#include "support/csv.h"
#include "support/pyformat.h"

using namespace pradwick;
namespace fs = std::filesystem;

namespace {

// The order here is the order of Row's fields, since table_text fills cells by position. One test
// renames index 4, so moving a column means changing Row, table_text and that index together.
const std::vector<std::string> kHeader{"s1.name", "s1.long_name", "r.from_addr", "r.to_addr", "r.asm", "db.block_ids",
                                       "r.src_location"};

// One blocks row with its cells as plain text. An empty string stands for a missing cell, so a Row
// cannot express a cell that is present but empty.
struct Row {
  std::string name, long_name, from, to, asm_text, ids, src;
};

// Formats the header and then each row through the csv support code, so line breaks and tabs
// inside asm_text and ids are left to its quoting. Passing another header changes the column names
// only; the cells keep Row's order.
std::string table_text(const std::vector<Row>& rows, const std::vector<std::string>& header = kHeader) {
  std::string out = csv::format_row({header.begin(), header.end()});
  for (const auto& r : rows) {
    std::vector<csv::Cell> cells;
    for (const auto& v : {r.name, r.long_name, r.from, r.to, r.asm_text, r.ids, r.src}) {
      // Stops at the header's width, so a shorter header gives rows cut to fit and not records
      // wider than the header, which the reader refuses.
      if (cells.size() == header.size()) break;
      cells.push_back(v.empty() ? csv::Cell{} : csv::Cell{v});
    }
    out += csv::format_row(cells);
  }
  return out;
}

// A scratch directory that lives as long as the object. Its name depends on the process id alone,
// so two objects alive at once in one process would share the directory, and the first destroyed
// would remove the other's files. Each test therefore holds a single one.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("cfgtext_text_" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string write(const std::string& name, const std::string& text) const {
    // Binary mode keeps the row ends exactly as given, which the CRLF and LF cases depend on. The
    // stream is a temporary, so it is flushed and closed at the end of this statement, before a
    // caller can open the returned path.
    std::ofstream(path_ / name, std::ios::binary) << text;
    return (path_ / name).string();
  }
  // Builds a path without creating anything. It serves files that zlib writes itself, a file that
  // must be absent, and paths expected inside error messages.
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The function of the worked example: a branch, a call, a join and a return.
const std::vector<Row> kF{
    {"f", "f", "0x10c", "0x110", "movs r0, #1\n", "f\t0x110", ""},
    {"f", "f", "0x100", "0x108", "push {r4, lr}\ncmp r0, #0\nbeq #0x110\n", "f\t0x108\nf\t0x110", "f.c:3:4;"},
    {"f", "f", "0x108", "0x10c", "bl #0x200\n", "g\t0x200", "f.c:5:5;"},
    {"f", "f", "0x110", "0x112", "pop {r4, pc}\n", "", "f.c:7:7;"},
};

// Expected text for kF. Blocks come out by address although the 0x10c row is first in the table.
// Block 0x108 lists only g's 0x200, yet its edge goes to bb_0x10c, where execution continues after
// the call. Block 0x10c has no source cell and so no source line, and 0x110, with no successors,
// is marked as the exit.
const std::string kFText =
    "function: f (entry: bb_0x100)\n"
    "\n"
    "[f_0x100] 0x100-0x108  (entry)\n"
    "source: f.c:3:4;\n"
    "  push {r4, lr}\n"
    "  cmp r0, #0\n"
    "  beq #0x110\n"
    "  -> bb_0x108 (ne=fallthrough), bb_0x110 (eq=taken)\n"
    "\n"
    "[f_0x108] 0x108-0x10c\n"
    "source: f.c:5:5;\n"
    "  bl #0x200\n"
    "  -> bb_0x10c\n"
    "\n"
    "[f_0x10c] 0x10c-0x110\n"
    "  movs r0, #1\n"
    "  -> bb_0x110\n"
    "\n"
    "[f_0x110] 0x110-0x112  (exit)\n"
    "source: f.c:7:7;\n"
    "  pop {r4, pc}\n";

// Stands between two parts of the output. A function text ends in a newline, so the leading
// newline leaves a blank line before the dashes; a not-found notice has no newline of its own, so
// there the dashes follow on the very next line.
const std::string kRule = "\n" + std::string(60, '-') + "\n\n";

}  // namespace

// Feeds the same table in several encodings and expects the same bytes each time. The function is
// sometimes named and sometimes left as nullopt, which selects every function in the table; as f
// is the only one, both give kFText.
TEST(CfgtextText, WorkedExampleIsByteExact) {
  TempDir dir;
  std::string path = dir.write("f.blocks.csv", table_text(kF));
  EXPECT_EQ(function_blocks_to_cfg(path, std::string("f"), Architecture::ARM_CORTEXM), kFText);
  // The same table compressed, as the main analysis may leave it.
  std::string text = table_text(kF);
  gzFile gz = gzopen(dir.path("f.blocks.csv.gz").c_str(), "wb");
  gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
  // Closing writes out the remaining compressed data and the gzip trailer, so it has to come
  // before the file is read back.
  gzclose(gz);
  EXPECT_EQ(function_blocks_to_cfg(dir.path("f.blocks.csv.gz"), std::nullopt, Architecture::ARM_CORTEXM), kFText);
  // Compressed in gzip members cut mid-row, as the stream layer cuts a large table.
  const size_t cut = text.size() / 2;
  // The order matters: "wb" starts the file afresh and "ab" then appends a second gzip member. A
  // reader that stopped at the end of the first member would see only half of the text.
  for (const auto& [mode, part] : {std::pair{"wb", text.substr(0, cut)}, std::pair{"ab", text.substr(cut)}}) {
    gz = gzopen(dir.path("m.blocks.csv.gz").c_str(), mode);
    gzwrite(gz, part.data(), static_cast<unsigned>(part.size()));
    gzclose(gz);
  }
  EXPECT_EQ(function_blocks_to_cfg(dir.path("m.blocks.csv.gz"), std::nullopt, Architecture::ARM_CORTEXM), kFText);
  // LF row ends read as CRLF ones do.
  std::string lf = text;
  // Rewrites one CRLF per pass until none is left. The bare newlines inside the asm and ids cells
  // are not touched, so only the row ends change.
  for (size_t p; (p = lf.find("\r\n")) != std::string::npos;) lf.replace(p, 2, "\n");
  // The name list " f ," also shows that blanks around a name are trimmed and that an empty entry
  // after a comma is ignored, not reported as a missing function.
  EXPECT_EQ(function_blocks_to_cfg(dir.write("lf.csv", lf), std::string(" f ,"), Architecture::ARM_CORTEXM), kFText);
}

// Covers how names are selected and ordered, then the errors for a bad architecture, file, column,
// address and quoting. Where the message matters, the call sits in a try block with ADD_FAILURE
// after it, so returning without a throw also fails the test.
TEST(CfgtextText, NamesNoticesOrderAndErrors) {
  TempDir dir;
  // g is placed before f although its address is higher, so the expected order g, f can only come
  // from the table. Its long name differs from its short one, which shows that the long name is
  // used for matching and in the output.
  std::vector<Row> rows{{"g", "g_long", "0x200", "0x202", "bx lr", "", ""}};
  rows.insert(rows.end(), kF.begin(), kF.end());
  std::string path = dir.write("t.csv", table_text(rows));
  const std::string g = "function: g_long (entry: bb_0x200)\n\n[g_long_0x200] 0x200-0x202  (entry, exit)\n  bx lr\n";
  const std::string missing =
      "Function 'h' not found in binary, the function is either inlined or wrong symbol name was provided.";
  EXPECT_EQ(function_blocks_to_cfg(path, std::nullopt, Architecture::ARM_CORTEXM), g + kRule + kFText);
  // A list holding nothing but blanks and commas selects every function, just as nullopt does.
  EXPECT_EQ(function_blocks_to_cfg(path, std::string(" , ,"), Architecture::ARM_CORTEXM), g + kRule + kFText);
  // The request names f first, but the output keeps the table's order.
  EXPECT_EQ(function_blocks_to_cfg(path, std::string("f, g_long"), Architecture::ARM_CORTEXM), g + kRule + kFText);
  // h is asked for twice and reported once. A missing name becomes a notice in the text, not an
  // exception, so f is still printed.
  EXPECT_EQ(function_blocks_to_cfg(path, std::string("h,f,h"), Architecture::ARM_CORTEXM), missing + kRule + kFText);
  EXPECT_EQ(function_blocks_to_cfg(path, std::string("h"), Architecture::ARM_CORTEXM), missing);
  Table table = read_blocks_csv(path);
  // At this level an explicit empty list is an error, unlike the blank string above, which means
  // every function.
  EXPECT_THROW(df_to_cfg_text(table, std::vector<std::string>{}, Architecture::ARM_CORTEXM), std::invalid_argument);
  // Names read as the toolkit reads them; one loops are not read for is refused by name.
  EXPECT_EQ(parse_arch("cortexm"), Architecture::ARM_CORTEXM);
  EXPECT_EQ(parse_arch("armcortexm"), Architecture::ARM_CORTEXM);
  EXPECT_EQ(parse_arch("tricore"), Architecture::TRICORE);
  // Matching is exact: "CortexM" fails on case, and "arm" is not accepted as a short form of
  // "armcortexm".
  for (const char* name : {"x86", "arm", "CortexM", ""}) {
    try {
      parse_arch(name);
      ADD_FAILURE() << name;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "Unknown arch " + pyformat::str_repr(name) + ". Choose from: ['cortexm', 'aarch64', 'tricore']");
    }
  }
  try {
    // X86 is a valid enumerator, so the refusal has to come from the entry point itself, with the
    // same wording that parse_arch uses for an unknown name.
    function_blocks_to_cfg(path, std::string("f"), Architecture::X86);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown arch 'x86'. Choose from: ['cortexm', 'aarch64', 'tricore']");
  }
  EXPECT_THROW(function_blocks_to_cfg(dir.path("absent.csv"), std::nullopt, Architecture::ARM_CORTEXM), FileError);
  std::vector<std::string> no_asm = kHeader;
  no_asm[4] = "r.asm_text";
  // c.csv stays in the directory, and the message check further down reads it again, so no write
  // in between may reuse that name.
  EXPECT_THROW(function_blocks_to_cfg(dir.write("c.csv", table_text(kF, no_asm)), std::nullopt, Architecture::ARM_CORTEXM), MissingColumn);
  std::vector<Row> bad = kF;
  bad[0].from = "0xzz";
  try {
    function_blocks_to_cfg(dir.write("b.csv", table_text(bad)), std::nullopt, Architecture::ARM_CORTEXM);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), dir.path("b.csv") + ": invalid literal for int() with base 16: '0xzz' (r.from_addr)");
  }
  try {
    function_blocks_to_cfg(dir.path("c.csv"), std::nullopt, Architecture::ARM_CORTEXM);
    ADD_FAILURE();
  } catch (const MissingColumn& e) {
    EXPECT_EQ(e.what(), dir.path("c.csv") + ": no column 'r.asm'");
  }
  EXPECT_THROW(function_blocks_to_cfg(dir.write("q.csv", "s1.name\n\"open"), std::nullopt, Architecture::ARM_CORTEXM), std::invalid_argument);
}

// A column's position reads the same cell of every row: short records are padded with
// missing cells, longer ones refused, and a row added by hand must fit too.
TEST(CfgtextText, EveryRowIsAsWideAsTheHeader) {
  TempDir dir;
  // The blank line before the header and the one between the records are skipped, not read as rows
  // of missing cells. That leaves two rows: "1" padded to three cells, and "1,,3" with its middle
  // cell missing.
  Table table = read_blocks_csv(dir.write("w.csv", "\na,b,c\n1\n\n1,,3\n"));
  EXPECT_EQ(table.columns(), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(table.rows().size(), 2u);
  EXPECT_EQ(table.rows()[0], (Table::Row{"1", std::nullopt, std::nullopt}));
  EXPECT_EQ(table.rows()[1], (Table::Row{"1", std::nullopt, "3"}));
  EXPECT_EQ(table.column("c"), 2u);
  EXPECT_THROW(table.column("d"), MissingColumn);
  try {
    read_blocks_csv(dir.write("x.csv", "a,b\n1,2\n1,2,3\n"));
    ADD_FAILURE() << "a record wider than the header was taken";
  } catch (const std::invalid_argument& e) {
    // The row number counts the header as row 1, so the second data record is row 3.
    EXPECT_EQ(e.what(), dir.path("x.csv") + ": row 3 has 3 fields, the header 2");
  }
  // With only blank lines there is no header to take, and the file is refused.
  EXPECT_THROW(read_blocks_csv(dir.write("e.csv", "\n\n")), std::invalid_argument);
  EXPECT_THROW(table.add_row({"1", "2"}), std::invalid_argument);
  EXPECT_THROW(table.add_row({"1", "2", "3", "4"}), std::invalid_argument);
  table.add_row({"x", "y", std::nullopt});
  // Two rows read plus one added makes 3, so the two refused rows left nothing behind in the
  // table.
  EXPECT_EQ(table.rows().size(), 3u);
}

// Successor cells that must not be taken literally. The first block calls its own address, which
// is reported as an unresolved relocation and not as a loop. None of the second block's entries
// gives an edge: another function's block, an address with no block, a line without a tab, an
// empty line and a line with too many fields. Its edge goes to 0x13c, the next block by address,
// although the block itself ends at 0x138. A source cell of blanks prints no source line.
TEST(CfgtextText, CallBlocksAndSuccessors) {
  TempDir dir;
  std::vector<Row> rows{
      {"f", "f", "0x130", "0x134", "bl #0x130", "f\t0x130", ""},
      {"f", "f", "0x134", "0x138", "bl #0x300", "h\t0x300\nf\t0x999\nf 0x100\n\nbroken\tx\ty", ""},
      {"f", "f", "0x13c", "0x13e", "bx lr", "", "   "},
  };
  std::string text = function_blocks_to_cfg(dir.write("c.csv", table_text(rows)), std::nullopt, Architecture::ARM_CORTEXM);
  EXPECT_EQ(text,
            "function: f (entry: bb_0x130)\n\n"
            "[f_0x130] 0x130-0x134  (entry, external-call (unresolved reloc))\n  bl #0x130\n  -> bb_0x134\n\n"
            "[f_0x134] 0x134-0x138\n  bl #0x300\n  -> bb_0x13c\n\n"
            "[f_0x13c] 0x13c-0x13e  (exit)\n  bx lr\n");
}

// Two nested counting loops inside a recursive call. L2 has two exits, the cbz at 0x106 and the
// bne at 0x10a, so its count of 10 is only an upper bound, while L1 has a single exit and an exact
// 4. Each loop's source is that of its header block.
TEST(CfgtextText, LoopsAnnotatedOnBlocksAndEdges) {
  TempDir dir;
  // for (i = 0; i < 4; i++) for (j = 0; j < 10; j++) if (a[j]) break;  with a recursion after it.
  std::vector<Row> rows{
      {"main", "main", "0x100", "0x104", "movs r4, #0", "main\t0x104", "m.c:2:2;"},
      {"main", "main", "0x104", "0x106", "movs r5, #0", "main\t0x106", "m.c:3:3;"},
      {"main", "main", "0x106", "0x10a", "ldr r0, [r1]\ncbz r0, 0x112", "main\t0x10a\nmain\t0x112", "m.c:4:4;"},
      {"main", "main", "0x10a", "0x112", "adds r5, #1\ncmp r5, #10\nbne 0x106", "main\t0x106\nmain\t0x112", ""},
      {"main", "main", "0x112", "0x118", "adds r4, #1\ncmp r4, #4\nbne 0x104", "main\t0x104\nmain\t0x118", "m.c:2:2;"},
      {"main", "main", "0x118", "0x11c", "bl main", "main\t0x100", ""},
      {"main", "main", "0x11c", "0x11e", "pop {r4, r5, pc}", "", ""},
  };
  std::string text = function_blocks_to_cfg(dir.write("l.csv", table_text(rows)), std::string("main"), Architecture::ARM_CORTEXM);
  const std::string expected_head =
      "function: main (entry: bb_0x100)\n\n"
      "loops: 3 (2 with a derived trip count; max nesting depth 3)\n"
      "  iters = executions of a block per single call of main (product of enclosing trip counts);\n"
      "  ? = not derivable from the code \u2014 treat that block's cost as per-iteration, not per-call.\n"
      "  A block with no iters annotation is in no loop and runs once per call.\n"
      "  R1  recursion  header bb_0x100  latch bb_0x118  depth 1  blocks 6  source=m.c:2:2  trips ?  reason=recursion "
      "(recursive call, not an iteration \u2014 depth is not statically bounded here)\n"
      "  L1  loop  header bb_0x104  latch bb_0x112  depth 2  in R1  blocks 4  source=m.c:3:3  trips 4 exact  (init r4=0 "
      "@bb_0x100; step +1 (adds r4, #1 @bb_0x112); limit 4 (cmp r4, #4 @bb_0x112); continue on ne)\n"
      "  L2  loop  header bb_0x106  latch bb_0x10a  depth 3  in L1  blocks 2  source=m.c:4:4  trips <=10  (init r5=0 "
      "@bb_0x104; step +1 (adds r5, #1 @bb_0x10a); limit 10 (cmp r5, #10 @bb_0x10a); continue on ne; 2 exit tests "
      "\u2014 this bounds the loop from above)\n"
      "\n"
      "[main_0x100] 0x100-0x104  (entry, loop-header R1, recursion, iters=?)\n";
  // Only the head is compared as a whole; the lines after it are searched for one by one, so a
  // failure there points at a single annotation.
  EXPECT_EQ(text.substr(0, expected_head.size()), expected_head);
  // L2 has a bound, yet iters is unknown: the recursion R1 encloses it with no trip count, and a
  // product with an unknown factor is unknown.
  EXPECT_NE(text.find("[main_0x106] 0x106-0x10a  (loop-header L2, trips<=10, in L1, iters=?)\n"), std::string::npos);
  EXPECT_NE(text.find("[main_0x10a] 0x10a-0x112  (in L2, iters=?)\n"), std::string::npos);
  EXPECT_NE(text.find("  -> bb_0x106 (ne=taken, back-edge, loop L2), bb_0x112 (eq=fallthrough)\n"), std::string::npos);
  EXPECT_NE(text.find("  -> bb_0x100 (back-edge, loop R1)\n"), std::string::npos);
  EXPECT_NE(text.find("[main_0x11c] 0x11c-0x11e  (exit)\n"), std::string::npos);

  // Without the recursion the counts multiply per call.
  rows[5] = {"main", "main", "0x118", "0x11c", "nop", "main\t0x11c", ""};
  text = function_blocks_to_cfg(dir.write("m.csv", table_text(rows)), std::string("main"), Architecture::ARM_CORTEXM);
  EXPECT_NE(text.find("[main_0x104] 0x104-0x106  (loop-header L1, trips=4, iters=4)\n"), std::string::npos) << text;
  // 4 outer trips times at most 10 inner ones gives 40, and one inexact factor makes the whole
  // product a bound.
  EXPECT_NE(text.find("[main_0x10a] 0x10a-0x112  (in L2, iters<=40)\n"), std::string::npos) << text;
}

// Renders hand-made records, so that layout cases are reached without a table that would produce
// them. l1 leaves parent, depth and trips at their defaults, which print as no "in", depth 1 and
// "trips ?".
TEST(CfgtextText, LoopsBlockFormatting) {
  LoopRecord l1;
  l1.id = "L1";
  l1.kind = "loop";
  l1.header = "0x1f0";
  l1.latches = {"0x21c"};
  l1.body = {"0x1f0", "0x200", "0x21c"};
  l1.reason = "trip count not derivable";
  LoopRecord l2;
  l2.id = "L2";
  l2.kind = "loop";
  l2.header = "0x200";
  l2.latches = {"0x210", "0x218"};
  l2.body = {"0x200", "0x210"};
  // An index into the list passed to render_loops_block, not an id: 0 is l1, printed as "in L1".
  // Reordering that list would change the parent shown.
  l2.parent = 0;
  l2.depth = 2;
  l2.trips = 8;
  l2.provenance = "max";
  l2.evidence = "...";
  LoopRecord l100 = l1;
  l100.id = "L100";
  l100.reason = "";
  LoopRecord exact = l1;
  exact.id = "L10";
  exact.trips = 16;
  exact.provenance = "exact";
  exact.evidence = "";
  exact.reason = "";
  exact.source = "a.c:1:2;b.c:3:4";
  auto lines = render_loops_block({l1, l2, l100, exact}, "f", {{"0x240", "0x230"}, {"zz", "0x10"}},
                                  {{"0x300", "0x2f0"}});
  // One summary line, three lines of explanation, four loops, two cycle notes and a closing blank
  // line make 11.
  ASSERT_EQ(lines.size(), 11u);
  // A bound counts as derived, so L2 with "max" and L10 with "exact" make the 2.
  EXPECT_EQ(lines[0], "loops: 4 (2 with a derived trip count; max nesting depth 2)");
  EXPECT_EQ(lines[4],
            "  L1  loop  header bb_0x1f0  latch bb_0x21c  depth 1  blocks 3  trips ?  reason=other (trip count not "
            "derivable)");
  EXPECT_EQ(lines[5], "  L2  loop  header bb_0x200  latch bb_0x210,bb_0x218  depth 2  in L1  blocks 2  trips <=8  (...)");
  // Ids are padded to three characters, so the longer L100 pushes its line one column to the
  // right. An empty reason leaves out the parentheses, while empty evidence on the next line still
  // prints "()".
  EXPECT_EQ(lines[6], "  L100 loop  header bb_0x1f0  latch bb_0x21c  depth 1  blocks 3  trips ?  reason=other");
  EXPECT_EQ(lines[7], "  L10 loop  header bb_0x1f0  latch bb_0x21c  depth 1  blocks 3  source=a.c:1:2;b.c:3:4  trips 16 exact  ()");
  // The edges are sorted, not kept in the order passed: "zz", which is not a hex address, comes
  // out ahead of 0x240.
  EXPECT_EQ(lines[8],
            "cycles: 2 backward edge(s) that are not natural loops \u2014 bb_zz -> bb_0x10, bb_0x240 -> bb_0x230. "
            "Multi-entry/irreducible: no trip count is derivable, and blocks on them can run more often than iters says.");
  EXPECT_TRUE(lines[9].starts_with("cycles: 1 backward edge(s) on blocks the entry cannot reach \u2014 bb_0x300 -> bb_0x2f0. "))
      << lines[9];
  EXPECT_EQ(lines[10], "");
  EXPECT_EQ(render_loops_block({}, "f", {{"0x240", "0x230"}}, {}).size(), 2u);
  // With neither loops nor cycles the result is empty, without even the closing blank line, so a
  // function without loops gets no loops block at all.
  EXPECT_TRUE(render_loops_block({}, "f", {}, {}).empty());
  EXPECT_EQ(reason_token("the definition of r3 is more than 64 blocks back"), "limit-too-far-back");
  EXPECT_EQ(reason_token("whatever"), "other");
  // Each value is a count and a flag saying that it is only an upper bound. A block whose count is
  // missing prints "?", whereas a block absent from the map, like "d", is in no loop and runs
  // once.
  std::unordered_map<std::string, IterCount> iters{{"a", {std::nullopt, false}}, {"b", {BigCount(4), true}},
                                                   {"c", {BigCount(12), false}}};
  EXPECT_EQ(iters_annotation("a", iters), "iters=?");
  EXPECT_EQ(iters_annotation("b", iters), "iters<=4");
  EXPECT_EQ(iters_annotation("c", iters), "iters=12");
  EXPECT_EQ(iters_annotation("d", iters), "iters=1");
}
