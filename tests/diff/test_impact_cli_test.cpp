// The test impact mapping through the corvalent program's -mtts option.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = std::string(TOOLS_BIN_DIR) + "/corvalent";
const std::string kFx = std::string(FIXTURE_DIR) + "/test_impact";
// The expected map is read from the fixture source tree, while the configurations come from the
// fixture directory.
const std::string kSrc = std::string(FIXTURE_SRC_DIR) + "/test_impact";

struct ProgramRun {
  int status;
  std::string err;
};

// The program path goes in front of the arguments as the first one. The child gets its own working
// directory because the map is written there, and the test process stays where it is.
ProgramRun corvalent_in(const fs::path& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), kProgram);
  auto r = support::run_process(args, {.env = {{"COLUMNS", "80"}}, .cwd = cwd.string()});
  return {r.exit_code, r.err};
}

class TempDir {
 public:
  // The process id separates test processes that run at the same time, and the counter separates
  // several folders of one process.
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("test_impact_cli_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

TEST(TestImpactCli, MapsTheFixtureAheadOfEveryOtherMode) {
  // A comparing ELF and a segments output are given too: the mapping runs alone.
  TempDir work;
  // The new folder holds neither of the two ELF names, so status 0 also shows that they were not
  // needed. The segments path is relative and would appear in the same folder.
  auto run = corvalent_in(work.path(), {"-e", "unused.elf", "-ce", "unused2.elf", "--slice", "segments.csv", "-mtts",
                                        kFx + "/configs/valid.json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(test_files::read_file((work.path() / "symbol_impacts_test_map.json").string()),
            test_files::read_file(kSrc + "/expected_map.json"));
  EXPECT_FALSE(fs::exists(work.path() / "segments.csv"));
}

TEST(TestImpactCli, ConfigurationWithoutSettingsIsBadInput) {
  TempDir work;
  // The long spelling of the option is used here. Bad input ends with status 3, and the message
  // names the configuration and what it holds.
  auto run = corvalent_in(work.path(), {"-e", "unused.elf", "--map-test-to-symbol", kFx + "/configs/null.json"});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("invalid mtts config: " + kFx + "/configs/null.json holds null"), std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(work.path() / "symbol_impacts_test_map.json"));

  // A missing setting is no error of the data: the program's catch-all status.
  run = corvalent_in(work.path(), {"-e", "unused.elf", "-mtts", kFx + "/configs/missing_key.json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("missing key \"test_elfs_location\""), std::string::npos) << run.err;
}

}  // namespace
