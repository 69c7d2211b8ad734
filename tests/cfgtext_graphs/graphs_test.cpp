// Per-function block graphs built from blocks tables.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "cfgtext/jessamor_graphs.h"
#include "support/csv.h"

namespace jessamor {
namespace {

// The order has to match csv_of, which fills the cells by position: the name twice, then the
// remaining values of the row.
const std::vector<std::string> kHeader = {"s1.name", "s1.long_name", "r.from_addr", "r.to_addr",
                                          "r.asm", "db.block_ids", "r.src_location"};

// CSV text of rows (s1.name, from, to, asm, block_ids[, src_location, more...]).
std::string csv_of(const std::vector<std::vector<std::string>>& rows, const std::vector<std::string>& header = kHeader) {
  std::string text = csv::format_row(std::vector<csv::Cell>(header.begin(), header.end()));
  for (const auto& r : rows) {
    // The first value fills both name columns, so value i of a row lands in column i + 1. A row of
    // five values gives six cells, and the padding below adds one empty src_location to reach the
    // seven columns of kHeader.
    std::vector<csv::Cell> cells{r[0], r[0]};
    for (size_t i = 1; i < r.size(); ++i) cells.push_back(r[i]);
    while (cells.size() < header.size()) cells.push_back(std::string());
    text += csv::format_row(cells);
  }
  return text;
}

// The part of a BlockEdge that describes the shape of the graph. The assembly text and the weights
// are left out, and tests that need them read connections() directly.
struct Edge {
  std::string from, to;
  EdgeType type;
  bool noreturn;
  // Memberwise equality is what lets whole vectors of edges be compared in one EXPECT_EQ.
  bool operator==(const Edge&) const = default;
};
// GoogleTest finds this operator through the namespace of Edge and uses it to print readable edges
// when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Edge& e) {
  return os << "{" << e.from << " -> " << e.to << (e.type == EdgeType::INNER ? " inner" : " outer")
            << (e.noreturn ? " noreturn" : "") << "}";
}

// Keeps the order of connections(), so the expected lists below check the order of the edges as
// well as their content.
std::vector<Edge> edges_of(const Symbol& s) {
  std::vector<Edge> edges;
  for (const BlockEdge& e : s.connections()) edges.push_back({e.from_block_id, e.to_block_id, e.edge_type, e.is_noreturn});
  return edges;
}

class JessamorGraphs : public ::testing::Test {
 protected:
  // The logger outlives a single test while capture_ is new for each, so old handlers are removed
  // before the new one is added. Propagation is off to keep the records in this handler, and the
  // DEBUG level lets low-level messages through, so an empty capture means that nothing was logged
  // from that level up.
  void SetUp() override {
    log_.set_propagate(false);
    log_.clear_handlers();
    log_.set_level(logging::DEBUG);
    log_.add_handler(capture_);
  }
  // Runs both stages, text to table and table to graphs. An empty function list selects every
  // function in the table; "t.csv" is just the name handed to the parser, and no such file is
  // opened.
  FunctionGraphs build(const std::string& csv_text, std::vector<std::string> functions = {},
                       corvalent::Architecture arch = corvalent::Architecture::ARM_CORTEXM) {
    return parse_blocks_file(parse_blocks_table(csv_text, "t.csv"), functions, arch, log_);
  }
  logging::Logger& log_ = logging::get_logger("jessamor_test");
  std::shared_ptr<logging::CaptureHandler> capture_ = std::make_shared<logging::CaptureHandler>();
};

// f calls g (which returns) and abort (which never returns), then returns.
const std::vector<std::vector<std::string>> kCalls = {
    {"f", "0x100", "0x104", "push {r7, lr}\nbl 0x200\n", "f\t0x104\ng\t0x200", "a.c:3:4;"},
    {"f", "0x104", "0x108", "bl 0x300\n", "abort\t0x300\nf\t0x108", "a.c:5:5;"},
    {"f", "0x108", "0x10a", "pop {r7, pc}\n", "", "a.c:6:9;b.h:1:2;"},
    {"g", "0x200", "0x202", "bx lr\n", ""},
    {"abort", "0x300", "0x302", "b 0x300\n", "abort\t0x300"},
};

TEST_F(JessamorGraphs, CallsGetCallSitesAndReturnLinks) {
  const FunctionGraphs graphs = build(csv_of(kCalls));
  std::vector<std::string> keys;
  for (const auto& [key, graph] : graphs) keys.push_back(key);
  // A key is a tab followed by the function name, with nothing before the tab in these tables. The
  // keys come out sorted, although f is the first row.
  EXPECT_EQ(keys, (std::vector<std::string>{"\tabort", "\tf", "\tg"}));

  const Symbol& f = graphs.at("\tf");
  // Block 0x100 lists its own continuation 0x104 and the target 0x200. The call becomes an INNER
  // edge to a call site node and an OUTER edge from there back to 0x104. The number after ##
  // follows the position of the calling block, 0 for the first and 1 for the second. Because abort
  // never returns, its call is flagged noreturn and its link leads to the exit node instead of
  // 0x108.
  const std::vector<Edge> expected = {
      {"\tf\t0x100", "\tg\t0x200##0", EdgeType::INNER, false},
      {"\tg\t0x200##0", "\tf\t0x104", EdgeType::OUTER, false},
      {"\tf\t0x104", "\tabort\t0x300##1", EdgeType::INNER, true},
      {"\tabort\t0x300##1", "\tf\texit_node", EdgeType::OUTER, false},
      {"\tf\t0x108", "\tf\texit_node", EdgeType::INNER, false},
  };
  EXPECT_EQ(edges_of(f), expected);
  EXPECT_EQ(f.start_node()->from_block_id, "\tf\t0x100");
  // Calling abort on the way does not make f itself noreturn, since block 0x108 still returns.
  EXPECT_FALSE(f.is_noreturn());
  EXPECT_EQ(f.neo4j_id(), -1);
  // Each cell is split at the semicolons, the trailing one adds no empty entry, and the order of
  // the rows is kept.
  EXPECT_EQ(f.source_locations(), (std::vector<std::string>{"a.c:3:4", "a.c:5:5", "a.c:6:9", "b.h:1:2"}));
  // The result runs from the smallest start to the largest end among the a.c entries: 3:4, 5:5 and
  // 6:9 give 3:9. The b.h entry does not affect it.
  EXPECT_EQ(f.final_source_location(), "a.c:3:9");
  // A block's assembly travels on the edge that leaves it. The return link stands for no
  // instructions of f, so its text is empty.
  EXPECT_EQ(f.connections()[0].asm_text, "push {r7, lr}\nbl 0x200\n");
  EXPECT_EQ(f.connections()[1].asm_text, "");

  // The endless loop: an edge to itself and one to the exit node, and it never returns.
  const Symbol& abort = graphs.at("\tabort");
  EXPECT_TRUE(abort.is_noreturn());
  // A plain jump to the function's own entry keeps the plain block id. A call of the entry would
  // get a call site id with ## instead, as function r shows further down.
  EXPECT_EQ(edges_of(abort), (std::vector<Edge>{{"\tabort\t0x300", "\tabort\t0x300", EdgeType::INNER, false},
                                                {"\tabort\t0x300", "\tabort\texit_node", EdgeType::INNER, false}}));
  EXPECT_TRUE(capture_->records().empty());
  // The tabs inside an id are escaped in the JSON, so the search text holds a backslash and a t
  // rather than a real tab.
  EXPECT_NE(f.to_json().find("\"from\": \"\\tg\\t0x200##0\""), std::string::npos);
}

TEST_F(JessamorGraphs, SelectionOfFunctions) {
  const std::string text = csv_of(kCalls);
  auto keys = [&](std::vector<std::string> functions) {
    std::vector<std::string> out;
    for (const auto& [key, graph] : build(text, functions)) out.push_back(key);
    return out;
  };
  // The order of the request has no effect, because the result is sorted by key.
  EXPECT_EQ(keys({"g", "f"}), (std::vector<std::string>{"\tf", "\tg"}));
  EXPECT_EQ(keys({"f", " g"}), std::vector<std::string>{"\tf"});  // pieces are not trimmed
  // A list of empty names selects nothing, unlike an empty list, which selects everything.
  EXPECT_EQ(keys({"", ""}), std::vector<std::string>{});
  EXPECT_EQ(keys({"f", "f"}), std::vector<std::string>{"\tf"});
  // An unknown name is no error; it simply matches no function.
  EXPECT_EQ(keys({"missing"}), std::vector<std::string>{});
}

TEST_F(JessamorGraphs, FallThroughToNoBlock) {
  const FunctionGraphs graphs = build(csv_of({
      // A padding instruction that leads nowhere contributes no edge.
      {"pad", "0x100", "0x102", " nop \n", ""},
      // A block 4 bytes on takes the fall-through, marked as not processed.
      {"skip", "0x100", "0x102", "movs r0, #1\n", ""},
      {"skip", "0x106", "0x108", "bx lr\n", ""},
      // Nothing there either: an unknown call site, then the exit node.
      {"lost", "0x100", "0x102", "movs r0, #1\n", ""},
  }));
  // The block of pad is its only one, so dropping the edge leaves the graph empty and brings the
  // second warning about the exit node.
  EXPECT_TRUE(graphs.at("\tpad").connections().empty());
  const Symbol& skip = graphs.at("\tskip");
  // ASSERT rather than EXPECT, because the lines below index into the list.
  ASSERT_EQ(skip.connections().size(), 2u);
  EXPECT_EQ(skip.connections()[0].to_block_id, "\tskip\t0x106");
  // The block ends at 0x102 and the next one starts at 0x106. The edge bridges that gap, and the
  // extra line in its text records that the bytes between were not covered.
  EXPECT_EQ(skip.connections()[0].asm_text, "movs r0, #1\n[unprocessed]\n");
  // No block starts at 0x102 or at 0x106, so the placeholder fills both the part before the tab
  // and the name, followed by the end address 0x102 and the block number.
  EXPECT_EQ(edges_of(graphs.at("\tlost")),
            (std::vector<Edge>{
                {"\tlost\t0x100", "unknown-target/external\tunknown-target/external\t0x102##0", EdgeType::INNER, false},
                {"unknown-target/external\tunknown-target/external\t0x102##0", "\tlost\texit_node", EdgeType::OUTER,
                 false}}));
  const std::vector<std::string> warnings = capture_->messages(logging::WARNING);
  // The warnings follow the sorted keys lost, pad, skip and not the order of the rows. skip is
  // warned about too, even though a following block was found for it.
  const std::vector<std::string> expected = {
      "Block \tlost\t0x100 links to an unknown target without a branching instruction.\nAddress: 0x100 -> 0x102.\n"
      "Full asm: movs r0, #1\n.",
      "Block \tpad\t0x100 links to an unknown target without a branching instruction.\nAddress: 0x100 -> 0x102.\n"
      "Full asm:  nop \n.",
      "Function pad in  is not linked to exit node.",
      "Block \tskip\t0x100 links to an unknown target without a branching instruction.\nAddress: 0x100 -> 0x102.\n"
      "Full asm: movs r0, #1\n.",
  };
  EXPECT_EQ(warnings, expected);
  // Checks that messages go to the logger passed in by the caller.
  for (const auto& r : capture_->records()) EXPECT_EQ(r.name, "jessamor_test");
}

TEST_F(JessamorGraphs, StubsTakeTheStartOfTheirFunction) {
  const FunctionGraphs graphs = build(csv_of({
      {"puts", "0x500", "0x502", "bx lr\n", ""},
      {"puts@plt", "0x600", "0x60c", "bx ip\n", ""},
      {"memcpy@plt", "0x700", "0x70c", "bx ip\n", ""},
  }));
  // The stub's row names no target. The name without "@plt" leads to puts, whose start 0x500
  // becomes the address of the call site. The stub does not get control back, so the OUTER link
  // goes straight to the exit node.
  EXPECT_EQ(edges_of(graphs.at("\tputs@plt")),
            (std::vector<Edge>{{"\tputs@plt\t0x600", "\tputs\t0x500##0", EdgeType::INNER, false},
                               {"\tputs\t0x500##0", "\tputs@plt\texit_node", EdgeType::OUTER, false}}));
  // With no row for memcpy there is no start to look up, and the address part of the id reads
  // unknown-addr.
  EXPECT_EQ(graphs.at("\tmemcpy@plt").connections()[0].to_block_id, "\tmemcpy\tunknown-addr##0");
  // Without its function selected, the stub keeps the address the table gives.
  const FunctionGraphs alone = build(csv_of({
                                         {"puts", "0x500", "0x502", "bx lr\n", ""},
                                         {"puts@plt", "0x600", "0x60c", "bx ip\n", ""},
                                     }),
                                     {"puts@plt"});
  // The row of puts is in the table, but the selection leaves it out, so its start 0x500 does not
  // reach the stub.
  EXPECT_EQ(alone.at("\tputs@plt").connections()[0].to_block_id, "\tputs\tunknown-addr##0");
}

TEST_F(JessamorGraphs, CallsInsideTheFunction) {
  const FunctionGraphs graphs = build(csv_of({
      // A call of the function's own entry is a call site, not a loop to the start node.
      {"r", "0x100", "0x104", "bl 0x100\n", "r\t0x100\nr\t0x104"},
      // A call of another block of the function goes to that block's node.
      {"r", "0x104", "0x108", "bl 0x10c\n", "r\t0x108\nr\t0x10c"},
      {"r", "0x108", "0x10a", "bx lr\n", ""},
      {"r", "0x10c", "0x10e", "bx lr\n", ""},
      // Two call targets: two edges, one return link.
      {"t", "0x200", "0x202", "blx r3\n", "g\t0x300\nh\t0x400"},
      {"t", "0x202", "0x204", "bx lr\n", ""},
      // A jump out of the function returns through the exit node; one inside does not.
      {"j", "0x500", "0x502", "bne 0x504\n", "j\t0x502\nj\t0x504"},
      {"j", "0x502", "0x504", "b 0x300\n", "g\t0x300"},
      {"j", "0x504", "0x506", "bx lr\n", ""},
  }));
  // The call at 0x104 goes to the plain node 0x10c, and the return link therefore starts at that
  // node and ends at 0x108, the end address of the calling block. 0x10c also keeps its own edge to
  // the exit node from its bx lr, so it has two ways out.
  EXPECT_EQ(edges_of(graphs.at("\tr")),
            (std::vector<Edge>{{"\tr\t0x100", "\tr\t0x100##0", EdgeType::INNER, false},
                               {"\tr\t0x100##0", "\tr\t0x104", EdgeType::OUTER, false},
                               {"\tr\t0x104", "\tr\t0x10c", EdgeType::INNER, false},
                               {"\tr\t0x10c", "\tr\t0x108", EdgeType::OUTER, false},
                               {"\tr\t0x108", "\tr\texit_node", EdgeType::INNER, false},
                               {"\tr\t0x10c", "\tr\texit_node", EdgeType::INNER, false}}));
  // The row lists only the two targets, so the return link to 0x202 comes from the block's end
  // address. Both call sites carry ##0 because the same block makes both calls, and only the first
  // target gets the link back.
  EXPECT_EQ(edges_of(graphs.at("\tt")),
            (std::vector<Edge>{{"\tt\t0x200", "\tg\t0x300##0", EdgeType::INNER, false},
                               {"\tg\t0x300##0", "\tt\t0x202", EdgeType::OUTER, false},
                               {"\tt\t0x200", "\th\t0x400##0", EdgeType::INNER, false},
                               {"\tt\t0x202", "\tt\texit_node", EdgeType::INNER, false}}));
  // The number is ##1 although this is the first call site in j: it comes from 0x502 being the
  // second block, not from a count of calls.
  EXPECT_EQ(edges_of(graphs.at("\tj")),
            (std::vector<Edge>{{"\tj\t0x500", "\tj\t0x502", EdgeType::INNER, false},
                               {"\tj\t0x500", "\tj\t0x504", EdgeType::INNER, false},
                               {"\tj\t0x502", "\tg\t0x300##1", EdgeType::INNER, false},
                               {"\tg\t0x300##1", "\tj\texit_node", EdgeType::OUTER, false},
                               {"\tj\t0x504", "\tj\texit_node", EdgeType::INNER, false}}));
  // g and h are not in the table: jumping there counts as returning.
  EXPECT_FALSE(graphs.at("\tj").is_noreturn());
}

TEST_F(JessamorGraphs, WeightsFromTheCycleColumns) {
  const std::vector<std::string> header = {"s1.name", "s1.long_name", "r.from_addr", "r.to_addr", "r.asm",
                                           "db.block_ids", "r.src_location", "r.cyc_pred", "r.cyc_std"};
  // These rows must spell out the empty src_location, because the cycle values after it are placed
  // by position. The second row leaves the predicted cycles blank and gives only the deviation.
  const FunctionGraphs graphs = build(csv_of({{"f", "0x100", "0x104", "bl 0x200\n", "g\t0x200", "", "7.126", "0.5"},
                                              {"f", "0x104", "0x106", "bx lr\n", "", "", "", "1"}},
                                             header));
  const Symbol& f = graphs.at("\tf");
  ASSERT_EQ(f.connections().size(), 3u);
  // The weight keeps its full value; rounding to two decimals, 7.126 to 7.13, happens only in the
  // JSON.
  EXPECT_EQ(f.connections()[0].weight, 7.126);
  EXPECT_EQ(f.connections()[0].weight_std, 0.5);
  EXPECT_EQ(f.connections()[1].weight, 0.0);  // the return link
  // A blank cell becomes NaN, which never compares equal to itself, so isnan is needed here.
  EXPECT_TRUE(std::isnan(f.connections()[2].weight));
  EXPECT_EQ(f.connections()[2].weight_std, 1.0);
  const std::string json = f.to_json();
  EXPECT_NE(json.find("\"time\": 7.13"), std::string::npos);
  EXPECT_NE(json.find("\"time\": NaN"), std::string::npos);
  // Without a single source location in the rows there is no range to build, and the result is
  // empty rather than an empty string.
  EXPECT_EQ(f.final_source_location(), std::nullopt);
}

TEST_F(JessamorGraphs, FunctionNamedLikeAMissingValueIsKept) {
  // Table readers often turn such cells into missing values or numbers. Here the name column has
  // to stay text, or these functions would vanish or change their keys.
  const FunctionGraphs graphs = build(csv_of({{"nan", "0x100", "0x102", "bx lr\n", ""},
                                              {"NULL", "0x200", "0x202", "bx lr\n", ""},
                                              {"42", "0x300", "0x302", "bx lr\n", ""}}));
  EXPECT_EQ(graphs.size(), 3u);
  EXPECT_EQ(graphs.at("\tnan").connections()[0].to_block_id, "\tnan\texit_node");
  EXPECT_EQ(graphs.at("\t42").symbol_name(), "42");
}

TEST_F(JessamorGraphs, OverlappingBlocksBeforeTheStartRow) {
  // The block ending first starts after the entry: its call of the entry is checked before
  // the start node is known, and is then no call of the start node.
  const FunctionGraphs graphs = build(csv_of({{"o", "0x100", "0x110", "movs r0, #0\nbx lr\n", ""},
                                              {"o", "0x104", "0x108", "bl 0x100\n", "o\t0x100"}}));
  // Blocks are taken by end address, so the first connection belongs to the second row, which ends
  // at 0x108, before 0x110.
  const Symbol& o = graphs.at("\to");
  EXPECT_EQ(o.start_node()->from_block_id, "\to\t0x100");
  // The id has no ## suffix, unlike the call of the entry in function r, where the start node was
  // already known.
  EXPECT_EQ(o.connections()[0].to_block_id, "\to\t0x100");
  // Its end, 0x108, starts no block: execution resumes nowhere known, so at the exit node.
  EXPECT_EQ(o.connections()[1].from_block_id, "\to\t0x100");
  EXPECT_EQ(o.connections()[1].to_block_id, "\to\texit_node");
  // The link keeps the OUTER type even when it ends at the exit node.
  EXPECT_EQ(o.connections()[1].edge_type, EdgeType::OUTER);
}

TEST_F(JessamorGraphs, FileEntryAndItsFailures) {
  // The process id keeps test runs that happen at the same time out of each other's directory.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("jessamor_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned. Binary mode keeps the line endings exactly as given.
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  const std::string good = write("good.csv", csv_of(kCalls));
  EXPECT_EQ(function_blocks_to_cfg(good, "", corvalent::Architecture::ARM_CORTEXM, log_).size(), 3u);
  // The selection is one string split at commas. The space in the next call stays part of the
  // second name, so only f matches there.
  EXPECT_EQ(function_blocks_to_cfg(good, "f,g", corvalent::Architecture::ARM_CORTEXM, log_).size(), 2u);
  EXPECT_EQ(function_blocks_to_cfg(good, "f, g", corvalent::Architecture::ARM_CORTEXM, log_).size(), 1u);
  // A lone comma splits into two empty names and selects nothing, while the empty string above
  // selects all three functions.
  EXPECT_TRUE(function_blocks_to_cfg(good, ",", corvalent::Architecture::ARM_CORTEXM, log_).empty());

  // Returns the message of the exception, or a fixed text when nothing was thrown, so that a
  // search for the expected words then fails as an ordinary check.
  auto message_of = [&](auto&& call) -> std::string {
    try {
      call();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  };
  const std::string missing = (dir / "missing.csv").string();
  EXPECT_THROW(function_blocks_to_cfg(missing, "", corvalent::Architecture::ARM_CORTEXM, log_), FileError);
  EXPECT_NE(message_of([&] { function_blocks_to_cfg(missing, "", corvalent::Architecture::ARM_CORTEXM, log_); }).find(missing), std::string::npos);
  // The file is the valid one from above, so the architecture alone causes the exception.
  EXPECT_THROW(function_blocks_to_cfg(good, "", corvalent::Architecture::X86, log_), std::invalid_argument);

  // The block id has a space where a tab should separate name and address. The message counts data
  // rows from 1, without the header.
  const std::string bad_line = write("bad_line.csv", csv_of({{"f", "0x100", "0x104", "bl 0x200\n", "g 0x200"}}));
  EXPECT_THROW(function_blocks_to_cfg(bad_line, "", corvalent::Architecture::ARM_CORTEXM, log_), std::invalid_argument);
  EXPECT_NE(message_of([&] { function_blocks_to_cfg(bad_line, "", corvalent::Architecture::ARM_CORTEXM, log_); }).find("bad_line.csv: row 1"),
            std::string::npos);
  // The address contains the letter o in place of a zero. The message has to name the file, the
  // row, the column and the text itself.
  const std::string bad_addr = write("bad_addr.csv", csv_of({{"f", "0x1o0", "0x104", "bx lr\n", ""}}));
  EXPECT_NE(message_of([&] { function_blocks_to_cfg(bad_addr, "", corvalent::Architecture::ARM_CORTEXM, log_); })
                .find("bad_addr.csv: row 1: column r.from_addr: invalid literal for int() with base 16: '0x1o0'"),
            std::string::npos);
  // Written by hand because csv_of adds a name column and pads short rows. The source location
  // column must exist even though its cells may be empty.
  const std::string no_src =
      write("no_src.csv", "s1.name,r.from_addr,r.to_addr,r.asm,db.block_ids\r\nf,0x100,0x102,bx lr,\r\n");
  EXPECT_THROW(function_blocks_to_cfg(no_src, "", corvalent::Architecture::ARM_CORTEXM, log_), KeyError);
  // Three cells stand under two column names, which counts as an unreadable file and not as a bad
  // value.
  EXPECT_THROW(function_blocks_to_cfg(write("ragged.csv", "s1.name,r.from_addr\r\nf,1,2\r\n"), "", corvalent::Architecture::ARM_CORTEXM, log_),
               FileError);
  // In UTF-8 the byte e9 opens a three-byte sequence, and the carriage return after it cannot
  // continue one, so the text is not valid UTF-8.
  EXPECT_THROW(function_blocks_to_cfg(write("latin1.csv", "s1.name\r\n\xe9\r\n"), "", corvalent::Architecture::ARM_CORTEXM, log_), FileError);
  // The quote is never closed, so the field runs on to the end of the file.
  EXPECT_THROW(function_blocks_to_cfg(write("quote.csv", "s1.name\r\n\"f\r\n"), "", corvalent::Architecture::ARM_CORTEXM, log_), FileError);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace jessamor
