// The programs against paths set up to trip them, as a build that runs them in CI on
// untrusted input might be: a named pipe given as an input, a pipe or a link planted under
// an output's name in an output folder, an output that names one of the run's inputs, and a
// standard output that cannot take the answer. None of them may hang a run, send its
// output elsewhere, destroy an input or report a lost answer as success.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/output_lock.h"
#include "support/subprocess.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using test_files::read_file;

std::string program(const std::string& name) { return std::string(TOOLS_BIN_DIR) + "/" + name; }
std::string fixture(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name; }

class HostilePaths : public ::testing::Test {
 protected:
  test_files::ScratchDir dir{"hostile_paths_"};

  // Runs a program in the scratch folder; a run that does not end within the timeout is
  // killed, which the callers see as `signalled`.
  support::ProcessResult run(const std::string& name, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{program(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run_process(argv, {.env = {{"CORVALENT_CACHE_DIR", dir.path("cache")},
                                               {"MIRRENDEL_STUB_BUCKET", ""},
                                               {"LLVM_TOOL_IFS", "llvm-ifs-16"}},
                                       .timeout = std::chrono::seconds(120),
                                       .cwd = dir.root.string()});
  }
  void fifo(const std::string& name) const { ASSERT_EQ(::mkfifo(dir.path(name).c_str(), 0600), 0) << name; }
  bool regular_file(const std::string& name) const {
    struct stat st {};
    return ::lstat(dir.path(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  // A version configuration of a dynamic AArch64 program and its library.
  std::string version_config(const std::string& name) const {
    return dir.write(name, "{\"artifacts\":[{\"name\":\"app\",\"url\":\"" + fixture("a64_dyn.elf") +
                               "\",\"symlinks\":[\"app\"]},{\"name\":\"liba64lib.so\",\"url\":\"" +
                               fixture("liba64lib.so") + "\",\"symlinks\":[\"liba64lib.so\"]}]}");
  }
};

// A named pipe opened for reading blocks until a writer comes: every input is checked to
// be a regular file first. A configuration that cannot be read ends brenna with 1, as its
// other set-up failures do.
TEST_F(HostilePaths, PipesGivenAsInputsAreRefused) {
  fs::copy_file(fixture("mem_app.elf"), dir.path("x.elf"));
  fifo("p");
  fifo("p2");
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"brenna-cli", {"wexley", "--elf-path", "x.elf", "--map-file", "p"}, 3, "map file cannot be read: p: not a regular file"},
      {"brenna-cli", {"hollenby", "--asm-path", "p", "--architecture", "cortexm"}, 3, "assembly listing p is not a regular file"},
      {"corvalent", {"-e", "x", "-mtts", "p"}, 3, "loading mtts config failed, p is not a regular file"},
      {"brenna", {"-f", "p", "-x", "p2"}, 1, "config p: not a regular file"},
      {"mirrendel", {"p"}, 3, "p: neither a regular file nor a folder"},
      {"mirrendel", {"p.json"}, 3, "not a regular file"},
      {"brenna-cli", {"deps", "--input", "p.json", "--output", "d.json"}, 3, "not a regular file"},
  };
  fifo("p.json");
  for (const Case& c : cases) {
    std::string shown = c.program;
    for (const auto& a : c.args) shown += " " + a;
    const support::ProcessResult r = run(c.program, c.args);
    EXPECT_FALSE(r.signalled) << shown << ": still blocked after the timeout";
    EXPECT_EQ(r.exit_code, c.status) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << "\n" << r.err;
  }
}

// An output name the program makes in an output folder replaces whatever is planted there:
// a pipe would hang the run, a link to a device would swallow the output, a link to a file
// anywhere would have it overwritten.
TEST_F(HostilePaths, NamesPlantedInOutputFoldersAreReplaced) {
  fs::copy_file(fixture("mem_app.elf"), dir.path("x.elf"));
  fs::copy_file(fixture("liba64lib.so"), dir.make_dir("libs") + "/liba64lib.so");
  version_config("vc.json");
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string output;  // the name the run makes, under the folder "o"
  };
  const std::vector<Case> cases = {
      {"brenna-cli", {"-l", "WARNING", "slice", "x.elf", "o", "--symmap"}, "x.elf.symmap.csv"},
      {"brenna-cli", {"-l", "WARNING", "slice", "x.elf", "o", "--blocks"}, "x.elf.blocks.csv"},
      {"garrow", {"x.elf", "--silent", "--symmap", "o"}, "x.elf.csv"},
      {"corvalent", {"-e", "x.elf", "-ce", "x.elf", "-co", "o", "-l", "WARNING"}, "x.elf~x.elf.diff.csv"},
      {"brenna-cli", {"-l", "WARNING", "deps", "--input", "vc.json", "--output", "o"}, "deps-info.json"},
      {"brimwell", {"--input-dir", "libs", "--output-dir", "o", "-l", "WARNING"}, "stub/liba64lib.so"},
      {"brimwell", {"--input-dir", "libs", "--output-dir", "o", "-l", "WARNING"}, "symmap/liba64lib.so.symmap.csv"},
  };
  const std::vector<std::string> plants = {"pipe", "link to a device", "link to a file"};
  for (const Case& c : cases) {
    for (const std::string& plant : plants) {
      std::string shown = plant + ": " + c.program;
      for (const auto& a : c.args) shown += " " + a;
      fs::remove_all(dir.path("o"));
      const std::string name = "o/" + c.output;
      fs::create_directories(fs::path(dir.path(name)).parent_path());
      const std::string victim = dir.write("victim", "precious");
      if (plant == "pipe") fifo(name);
      else fs::create_symlink(plant == "link to a file" ? victim : "/dev/null", dir.path(name));
      const support::ProcessResult r = run(c.program, c.args);
      EXPECT_FALSE(r.signalled) << shown << ": still blocked after the timeout";
      EXPECT_EQ(r.exit_code, 0) << shown << "\n" << r.err;
      EXPECT_TRUE(regular_file(name)) << shown;
      EXPECT_GT(fs::file_size(dir.path(name)), 0u) << shown;
      EXPECT_EQ(read_file(victim), "precious") << shown;
    }
  }
}

// An output may not replace an input of its own run: refused before anything is written,
// the input left as it was.
TEST_F(HostilePaths, OutputsNeverReplaceInputs) {
  // The dependency JSON over its own version configuration (mirrendel refuses it alike).
  const std::string config = read_file(version_config("vc.json"));
  support::ProcessResult r = run("brenna-cli", {"deps", "--input", "vc.json", "--output", "vc.json"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find("--output vc.json names the input of --input; it would be replaced"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir.path("vc.json")), config);

  // A folder walk: the report may not replace an ELF the walk reads (one named `.json`).
  fs::create_directories(dir.path("walked"));
  fs::copy_file(std::string(FIXTURE_DIR) + "/libstub_a.so", dir.path("walked/libold.json"));
  const std::string elf = read_file(dir.path("walked/libold.json"));
  for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"mirrendel", {"walked", "--out", "walked/libold.json"}},
           {"brenna-cli", {"deps", "--input", "walked", "--output", "walked/libold.json"}}}) {
    r = run(program, args);
    EXPECT_EQ(r.exit_code, 3) << program << "\n" << r.err;
    EXPECT_NE(r.err.find("walked/libold.json names the input of path; it would be replaced"), std::string::npos)
        << program << "\n" << r.err;
    EXPECT_EQ(read_file(dir.path("walked/libold.json")), elf) << program;
  }

  // The test impact map is written to the working folder, where its configuration may be.
  const std::string mtts = dir.write("symbol_impacts_test_map.json", "{\"test_execution_reports_location\": \"r\"}");
  r = run("corvalent", {"-e", "x", "-mtts", "symbol_impacts_test_map.json"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find("names the input of --map-test-to-symbol"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(mtts), "{\"test_execution_reports_location\": \"r\"}");

  // garrow over a folder, its maps into the same folder: the map of "a" is "a.csv", which
  // is an ELF of the folder still to be read.
  const std::string a64 = read_file(fixture("heap_a64.elf"));
  fs::copy_file(fixture("mem_app.elf"), dir.make_dir("g") + "/a");
  dir.write("g/a.csv", a64);
  r = run("garrow", {"g", "--silent", "--symmap", "g"});
  EXPECT_EQ(r.exit_code, 5) << r.err;
  EXPECT_NE(r.err.find("names the input of elf; it would be replaced"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir.path("g/a.csv")), a64);
  EXPECT_FALSE(fs::exists(dir.path("g/a.csv.csv")));
}

// Two runs that name one output set (two builds with one file name sliced into one folder)
// would each publish their files one by one and leave a mix: while one run writes a set,
// another that names any of its files is refused (5) and writes nothing.
TEST_F(HostilePaths, ASecondWriterOfAnOutputSetIsRefused) {
  fs::copy_file(fixture("mem_app.elf"), dir.path("x.elf"));
  dir.make_dir("out");
  {
    const pellam::OutputLocks first({{"--elfinfo", dir.path("out/x.elf.elfinfo.csv")},
                                     {"--blocks", dir.path("out/x.elf.blocks.csv")}});
    for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"brenna-cli", {"slice", "x.elf", "out"}},
             {"corvalent", {"-e", "x.elf", "--blocks", "out/x.elf.blocks.csv", "--dump-sym-map", "out/x.symmap.csv"}}}) {
      support::ProcessResult r = run(program, args);
      EXPECT_EQ(r.exit_code, 5) << program << "\n" << r.err;
      EXPECT_NE(r.err.find("is being written by another run"), std::string::npos) << program << "\n" << r.err;
      EXPECT_TRUE(fs::is_empty(dir.path("out"))) << program;
    }
  }
  // Once the first run is over, the second goes ahead.
  support::ProcessResult r = run("brenna-cli", {"slice", "x.elf", "out"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(regular_file("out/x.elf.blocks.csv"));
}

// An answer printed on a standard output that cannot take it is lost: the run fails with
// the status of a failed output (5). Only garrow's reader that went away early (a closed
// pipe) is a quiet end.
TEST_F(HostilePaths, LostStandardOutputFailsTheRun) {
  const std::string elf = fixture("mem_app.elf");
  struct Case {
    std::string program;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"garrow", {elf}},
      {"tonsel", {elf, "0x10"}},
      {"brenna-cli", {"wexley", "--elf-path", elf}},
      {"brenna-cli", {"hollenby", elf}},
      {"mirrendel", {elf}},
  };
  for (const Case& c : cases) {
    std::string command = "exec \"$0\" \"$@\" >/dev/full";
    std::vector<std::string> argv{"sh", "-c", command, program(c.program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const support::ProcessResult r = support::run_process(
        argv, {.env = {{"CORVALENT_CACHE_DIR", dir.path("cache")}, {"MIRRENDEL_STUB_BUCKET", ""}},
               .timeout = std::chrono::seconds(120)});
    EXPECT_EQ(r.exit_code, 5) << c.program << "\n" << r.err;
    EXPECT_NE(r.err.find("writ"), std::string::npos) << c.program << "\n" << r.err;
  }
  const support::ProcessResult closed = support::run_process(
      {"bash", "-c", "set -o pipefail; \"$0\" --disasm \"$1\" | head -c 10 >/dev/null", program("garrow"), elf});
  EXPECT_EQ(closed.exit_code, 0) << closed.err;
}

}  // namespace
