// The variables table from the command line, on the CFG engine's road: the program of
// vars/<arch>_table.s read by main, written by isr, compressed when asked. Skipped while
// this build refuses the engine road.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>

#include "support/csv.h"
#include "support/subprocess.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// Runs the built command-line tool as a child process on one ELF fixture per architecture and
// checks the counter row of the gzipped CSV it leaves. A case holds offsets from the start of a
// function, and the symbol map dumped by the same run supplies those starts, so no absolute
// address is fixed here. Outputs go to a directory named by process id, which TearDown removes
// even after a skip or a failed assertion.
struct Case {
  std::string elf;
  uint64_t counter_reads[2], counter_write;  // offsets in main and isr
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.elf; }
};

class VariablesCli : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("corvalent_vars_cli_" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_P(VariablesCli, TheEngineRoadWritesTheTableCompressedWhenAsked) {
  const std::string elf = std::string(FIXTURE_DIR) + "/" + GetParam().elf;
  const std::string vars = (dir / "v.csv").string(), symmap = (dir / "s.csv").string();
  auto r = support::run_process({std::string(TOOLS_BIN_DIR) + "/corvalent", "-e", elf, "--use-angr", "-coc",
                                 "--cfg-dir", (dir / "cfg").string(), "--dump-vars", vars, "--dump-sym-map", symmap});
  // Both the code and the text must match, so another failure that exits with 4 still fails the
  // assertion below.
  if (r.exit_code == 4 && r.err.find("not available yet") != std::string::npos)
    GTEST_SKIP() << "this build has no CFG engine road";
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(vars));
  std::map<std::string, uint64_t> starts;
  auto symbols = csv::parse(test_files::gunzip(symmap + ".gz"));
  // Row 0 is the header, hence the start at 1; addresses here are decimal.
  for (size_t i = 1; i < symbols.size(); ++i) starts[symbols[i][0]] = std::stoull(symbols[i][2]);
  auto rows = csv::parse(test_files::gunzip(vars + ".gz"));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0][0], "long_name");
  const Case& c = GetParam();
  // Cells 3 to 8 of the row: with main at 4096 and read offsets 4 and 8, the read addresses are
  // "4100;4104".
  const std::vector<std::string> want{
      "2", "main",
      std::to_string(starts["main"] + c.counter_reads[0]) + ";" + std::to_string(starts["main"] + c.counter_reads[1]),
      "1", "isr", std::to_string(starts["isr"] + c.counter_write)};
  bool found = false;
  for (const auto& row : rows)
    if (row.size() == 9 && row[0] == "counter") {
      found = true;
      EXPECT_EQ(row[2], "STB_GLOBAL");
      EXPECT_EQ(std::vector<std::string>(row.begin() + 3, row.end()), want);
    }
  // The row checks run only on a match, so a table without counter would otherwise pass.
  EXPECT_TRUE(found);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, VariablesCli,
                         ::testing::Values(Case{"vars_a64_table.elf", {4, 8}, 4}, Case{"vars_cm4_table.elf", {8, 12}, 8}),
                         [](const auto& info) { return info.index == 0 ? "AArch64" : "CortexM"; });

}  // namespace
