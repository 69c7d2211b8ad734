// The configuration table, the size texts and the scanner's command line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "scan_test_util.h"
#include "trace/brenna_scan.h"

namespace {

using namespace brenna_scan;
using scan_test::Scratch;
namespace fs = std::filesystem;

TEST(ScanTable, SizeTexts) {
  const struct {
    long long size;
    const char* text;
  } cases[] = {{0, "0 B"},           {1024, "1024 B"},           {1025, "1.00 KB"},        {1536, "1.50 KB"},
               {1048576, "1024.00 KB"}, {1073741824, "1024.00 MB"}, {1073741825, "1.00 GB"}};
  for (const auto& c : cases) EXPECT_EQ(get_formatted_size_string(c.size), c.text) << c.size;

  Scratch s;
  const std::string file = s.write("t/a.bin", std::string(2048, 'a'));
  s.write("t/dir/b.bin", std::string(1024, 'b'));
  s.write("t/dir/x.flag", "flag");
  s.write("t/dir/x.flag.metadata", "meta");
  s.write("t/dir/sub/deep.bin", std::string(4096, 'd'));
  EXPECT_EQ(get_directory_size(s.path("t/dir")), 1024);
  EXPECT_EQ(get_total_file_size_str(Trace{"T", "", {file, s.path("t/dir"), s.path("t/missing")}}), "3.00 KB");
  EXPECT_EQ(get_total_file_size_str(Trace{"T", "", {}}), "0 B");
  EXPECT_EQ(get_total_file_size_str(Trace{"T", "", {file, "s3://b/k.ad"}}), "N/A");
  EXPECT_EQ(get_total_file_size_str(Trace{"T", "", {"s3://b/k.ad", file}}), "N/A");
}

TEST(ScanTable, RowsOfAScannedRoot) {
  Scratch s;
  const auto configs = scan(scan_test::make_trace_root(s), false);
  EXPECT_EQ(format_configurations(configs),
            " #   project   version     arch    bundle   cs   trace   files     size  \n"
            "--- --------- --------- --------- -------- ---- ------- ------- ---------\n"
            " 0        P1       1.0     arm64       B1           T1       2   3.00 KB \n"
            " 1        P1       1.0     arm64       B2    \u2713      C1       1     100 B \n"
            " 2        P1       1.0     arm64       B2    \u2713      C2       1      10 B \n"
            " 3        P2        v1   tricore        B            T       1       1 B ");
}

// Columns wider than their share of 200 characters are narrowed (each keeps that share and
// a part of the rest in proportion to its excess) and their cells wrapped; the others keep
// their widths. Widths count characters, not bytes.
TEST(ScanTable, WideTablesWrapWithin200Characters) {
  const auto chars = [](const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  std::string bundle, trace;
  for (int i = 0; i < 150; ++i) bundle += static_cast<char>('a' + i % 26);
  for (int i = 0; i < 120; ++i) trace += i % 2 ? "\u00fc" : "u";  // 120 characters, 180 bytes
  auto p = std::make_shared<Project>(Project{"P", "/r/P", {}});
  auto v = std::make_shared<Version>(Version{"1", "/r/P/1", {}});
  auto a = std::make_shared<Architecture>(Architecture{"a", "/r/P/1/a", {}, {}, "", false});
  auto b = std::make_shared<Bundle>();
  b->name = bundle;
  auto t = std::make_shared<Trace>(Trace{trace, "/r/t", {}});
  const std::string table = format_configurations({FlatConfig{p, v, a, b, t}});
  std::vector<std::string> lines;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Room 174, fair share 19, narrow columns 30: the bundle gets 19 + 59 + 1 and the trace
  // 19 + 46.
  ASSERT_EQ(lines.size(), 4u) << table;
  for (const auto& line : lines) EXPECT_EQ(chars(line), 200u) << line;
  EXPECT_EQ(lines[1].substr(0, 12), "--- --------");
  EXPECT_EQ(lines[2], " 0         P         1      a   " + bundle.substr(0, 79) + std::string(8, ' ') +
                          trace.substr(0, 97) + "       0    0 B ");
  EXPECT_EQ(lines[3], std::string(40, ' ') + bundle.substr(79) + std::string(18, ' ') + trace.substr(97) +
                          std::string(16, ' '));

  // A very long name beside one just above its share: the first gets 124 characters a
  // line, and every line is still 200 characters wide.
  b->name = std::string(20, 'b');
  t->name = std::string(1000, 't');
  std::istringstream tall(format_configurations({FlatConfig{p, v, a, b, t}}));
  size_t count = 0;
  for (std::string line; std::getline(tall, line); ++count) EXPECT_EQ(chars(line), 200u) << line;
  EXPECT_EQ(count, 2u + (1000 + 123) / 124);
  t->name = trace;

  // Within 200 characters nothing is wrapped.
  b->name = "B";
  const std::string narrow = format_configurations({FlatConfig{p, v, a, b, t}});
  EXPECT_EQ(std::count(narrow.begin(), narrow.end(), '\n'), 2) << narrow;
  EXPECT_NE(narrow.find(" " + trace + " "), std::string::npos) << narrow;
}

using scan_test::CliRun;

CliRun run_scan(const std::string& args) { return scan_test::run_cli(BRENNA_SCAN_BIN, args); }

TEST(ScanCommandLine, TableExportProcessAndUsageErrors) {
  Scratch s;
  const std::string root = scan_test::make_trace_root(s);
  CliRun r = run_scan(root);
  EXPECT_EQ(r.status, 0);
  // The table after the scan's warning about the ".ad" file lying directly in "traces/".
  const std::string table = format_configurations(scan(root, false)) + "\n";
  ASSERT_GE(r.out.size(), table.size());
  EXPECT_EQ(r.out.substr(r.out.size() - table.size()), table);
  EXPECT_NE(r.out.find(" | brenna_scan | W | trace file at the root: "), std::string::npos) << r.out;

  r = run_scan(root + " --export");  // no numbers: only the table
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("exporting"), std::string::npos);

  r = run_scan(root + " -c 0 --export");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("brenna_scan: error: kestrum path not set"), std::string::npos) << r.out;

  const struct {
    const char* args;
    const char* message;
  } usage[] = {{"", "the following arguments are required: root"},
               {"R -c", "argument -c/--configs: expected at least one argument"},
               {"R -c x", "argument -c/--configs: invalid int value: 'x'"},
               {"R -l verbose", "argument -l/--log: invalid choice: 'verbose'"}};
  for (const auto& u : usage) {
    r = run_scan(u.args);
    EXPECT_EQ(r.status, 2) << u.args;
    EXPECT_NE(r.out.find("usage: brenna_scan"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("brenna_scan: error: ") + u.message), std::string::npos) << r.out;
  }

  // Processing without output and decoder: runs that do not decode, a system temporary
  // folder each; "-l INFO" shows the scanner's messages.
  r = run_scan(root + " -c 3 -l INFO");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("projects: 2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("process_configurations: [3]. output: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Done"), std::string::npos) << r.out;

  // A run that fails (the decoder is missing) makes the status non-zero with a count.
  r = run_scan(root + " -c 3 -o " + s.path("out") + " -g " + s.path("nokestrum"));
  EXPECT_NE(r.status, 0) << r.out;
}

}  // namespace
