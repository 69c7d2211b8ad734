// Scoped runs through the library entry: the scope grows one call level for analysis, and
// the writers emit only the functions asked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "driver/process.h"
#include "support/csv.h"
#include "support/errors.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace corvalent {
namespace {

// Runs process() on one ELF fixture, with a function scope or without, and judges each run by the
// files it leaves in a scratch directory and by its log lines. The options carry both the
// directory's paths and the logger into the run, so a message can be checked only if .log points
// at the captured logger.
const std::string kElf = std::string(FIXTURE_DIR) + "/slicer_cm4.elf";

class ScopedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; tests within one process
    // reuse the path, so TearDown has to empty it.
    dir = fs::temp_directory_path() / ("corvalent_scope_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    log.set_level(logging::INFO);
    log.propagate = false;
    log.clear_handlers();
    log.add_handler(capture);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Row 0 is the header, so a header-only table gives an empty set; a function with several blocks
  // counts once.
  std::set<std::string> functions_in(const fs::path& blocks) {
    std::set<std::string> out;
    auto rows = csv::parse(test_files::read_file(blocks));
    for (size_t i = 1; i < rows.size(); ++i) out.insert(rows[i][0]);
    return out;
  }

  fs::path dir;
  logging::Logger& log = logging::get_logger("test.scope");
  std::shared_ptr<logging::CaptureHandler> capture = std::make_shared<logging::CaptureHandler>();
};

TEST_F(ScopedRun, WritersEmitOnlyTheScopeAndCallsKeepTheirNames) {
  // The name is given twice so that the run also meets a duplicate in its scope.
  ProcessOptions o{.analyser = {.elf_file_path = kElf, .scope_functions = std::vector<std::string>{"classify", "classify"}},
                   .output_file_path = (dir / "s.csv").string(),
                   .blocks_file_path = (dir / "b.csv").string(),
                   .out_plot_file = (dir / "g.dot").string(),
                   .log = &log};
  process(o);
  EXPECT_EQ(functions_in(dir / "b.csv"), std::set<std::string>{"classify"});
  // fib was analysed one call level deep, so the call edge is named.
  std::string text = test_files::read_file(dir / "g.dot");
  EXPECT_NE(text.find("\"classify\" -> \"fib\";"), std::string::npos) << text;
  EXPECT_EQ(text.find("Reset_Handler"), std::string::npos) << text;
}

TEST_F(ScopedRun, ScopeThatMatchesNothingWritesHeadersOnly) {
  // "Classify" differs from the real "classify" only in case, so a match that ignored case would
  // fail here.
  ProcessOptions o{.analyser = {.elf_file_path = kElf, .scope_functions = std::vector<std::string>{"Classify", "nosuch"}},
                   .blocks_file_path = (dir / "b.csv").string(),
                   .log = &log};
  process(o);
  EXPECT_TRUE(functions_in(dir / "b.csv").empty());
  EXPECT_TRUE(capture->contains("scope Classify,nosuch matched no symbol; disassembling nothing", logging::WARNING));
}

TEST_F(ScopedRun, UnsupportedModesFailAfterTheClosingSteps) {
  ProcessOptions o{.analyser = {.elf_file_path = kElf}, .slice_to_cfg = (dir / "x.csv").string(), .log = &log};
  try {
    process(o);
    // Reached only if process() returns without throwing.
    FAIL();
  } catch (const CorvalentException& e) {
    EXPECT_EQ(e.error_code, CorvalentError::BAD_INPUT_ERROR);  // no slice data at that path
  }
  // Checked after the catch, since the closing line must be logged even when the run throws.
  EXPECT_TRUE(capture->contains("corvalent done in "));
}

}  // namespace
}  // namespace corvalent
