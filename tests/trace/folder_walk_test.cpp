// Programs that take a folder, run over one that holds the links that used to take their
// walks astray: a link to /proc (whose /proc/self/root is the whole file system, and whose
// folders of other processes no one may list), a link back to the input's top, and a link
// to a folder beside the input that holds an ELF of its own. Every run must end, find the
// ELFs inside and nothing from outside, and warn about the links it did not follow.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;

const std::string kDeps = std::string(FIXTURE_DIR) + "/deps";

struct ProgramRun {
  int status;
  std::string text;  // standard output, then standard error
};

ProgramRun run(const std::vector<std::string>& argv) {
  support::RunOptions o;
  // Before the walks stayed inside, a link to /proc took them over the whole file system.
  o.timeout = std::chrono::seconds(120);
  const support::ProcessResult r = support::run_process(argv, o);
  return {r.signalled ? -1 : r.exit_code, r.out + r.err};
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class FolderWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("folder_walk_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // base/in/lib/libC.so and libD.so, with the three links; base/beside/libA.so outside.
  std::string elf_folder() {
    const fs::path in = base_ / "in";
    fs::create_directories(in / "lib");
    fs::create_directories(base_ / "beside");
    fs::copy_file(kDeps + "/libC.so", in / "lib" / "libC.so");
    fs::copy_file(kDeps + "/libD.so", in / "lib" / "libD.so");
    fs::copy_file(kDeps + "/libA.so", base_ / "beside" / "libA.so");
    links(in, in / "lib");
    return in.string();
  }
  void links(const fs::path& top, const fs::path& inner) {
    fs::create_directory_symlink("/proc", top / "proc");
    fs::create_directory_symlink(top, inner / "loop");
    fs::create_directory_symlink(base_ / "beside", top / "beside");
  }
  fs::path base_;
};

TEST_F(FolderWalk, ElfFolderProgramsStayInside) {
  const std::string in = elf_folder();
  const std::string out = (base_ / "out").string();
  const std::string json = out + "/deps-info.json";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::function<std::string()> result;  // what the run found
  };
  const std::vector<Case> cases = {
      {"mirrendel", {MIRRENDEL_BIN, in, "--out", json}, [&] { return read(json); }},
      {"brenna-cli deps", {BRENNA_CLI_BIN, "deps", "--input", in, "--output", json}, [&] { return read(json); }},
      {"tonsel", {TONSEL_BIN, in}, nullptr},
  };
  for (const Case& c : cases) {
    fs::remove_all(out);
    fs::create_directories(out);
    const ProgramRun r = run(c.argv);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.text;
    const std::string found = c.result ? c.result() : r.text;
    EXPECT_NE(found.find("libC.so"), std::string::npos) << c.name << "\n" << found;
    EXPECT_NE(found.find("libD.so"), std::string::npos) << c.name << "\n" << found;
    EXPECT_EQ(found.find("libA.so"), std::string::npos) << c.name << "\n" << found;
    for (const std::string& warning : {"folder link leads out of " + in + ", not followed: " + in + "/beside",
                                       "folder link leads out of " + in + ", not followed: " + in + "/proc",
                                       "folder link cycle, not followed: " + in + "/lib/loop"})
      EXPECT_NE(r.text.find(warning), std::string::npos) << c.name << ": " << warning << "\n" << r.text;
  }
}

TEST_F(FolderWalk, TraceRootProgramsStayInside) {
  // One project whose Bins and trace folders link back to the root and to /proc, and a
  // "project" that is /proc.
  const fs::path arch = base_ / "root" / "P" / "v1" / "cortexm";
  const fs::path bins = arch / "Bins";
  fs::create_directories(bins);
  fs::copy_file(std::string(FIXTURE_DIR) + "/mem_app.stripped.elf", bins / "mem_app.elf");
  fs::create_directories(arch / "Data" / "B" / "traces" / "T");
  std::ofstream(arch / "Data" / "B" / "traces" / "T" / "t.ad") << "CALL mem_app.elf reset_handler\n";
  std::ofstream(arch / "config.ini") << "[trace]\nArchitecture = armcortexm\nBaremetal = yes\n";
  fs::create_directory_symlink(base_ / "root", arch / "Data" / "B" / "traces" / "T" / "loop");
  fs::create_directory_symlink(base_ / "root", bins / "loop");
  fs::create_directory_symlink("/proc", bins / "proc");
  fs::create_directory_symlink("/proc", base_ / "root" / "proc");
  const std::vector<std::string> skipped = {
      "folder link leads out of " + bins.string() + ", not followed: " + bins.string() + "/loop",
      "folder link leads out of " + bins.string() + ", not followed: " + bins.string() + "/proc"};

  const ProgramRun scan = run({BRENNA_SCAN_BIN, (base_ / "root").string(), "-l", "info"});
  ASSERT_EQ(scan.status, 0) << scan.text;
  EXPECT_NE(scan.text.find("projects: 1"), std::string::npos) << scan.text;
  EXPECT_NE(scan.text.find("cortexm"), std::string::npos) << scan.text;
  for (const std::string& warning : skipped) EXPECT_NE(scan.text.find(warning), std::string::npos) << scan.text;

  // The cache run finds its one ELF once (through the loop it used to find it again).
  const ProgramRun cache = run({QUENBY_BIN, "-l", "info", "cache", "--status", bins.string()});
  EXPECT_NE(cache.status, -1) << cache.text;
  EXPECT_EQ(cache.text.find("multiple stripped elfs"), std::string::npos) << cache.text;
  EXPECT_NE(cache.text.find("mem_app.elf"), std::string::npos) << cache.text;
  for (const std::string& warning : skipped) EXPECT_NE(cache.text.find(warning), std::string::npos) << cache.text;
}

}  // namespace
