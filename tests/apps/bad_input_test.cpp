// One bad input, every program: a missing file, an empty file, a text file and an ELF cut
// short each end the program promptly with the status of bad input (3), so that a calling
// script can tell bad input from a usage error (2) or a failed run. Where a program's own
// rules give another status for such input, the table says so and why.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

std::string program(const std::string& name) { return std::string(TOOLS_BIN_DIR) + "/" + name; }

TEST(BadInput, EveryProgramEndsWithTheStatusOfBadInput) {
  test_files::ScratchDir dir("bad_input_test_");
  const std::string elf = std::string(FIXTURE_DIR) + "/a64_static.elf";
  const std::string whole = test_files::read_file(elf);
  // The four kinds of bad input; the cut ELF keeps its header, its tables lie past the end.
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"missing", dir.path("missing.elf")},
      {"empty", dir.write("empty.elf", "")},
      {"text", dir.write("notes.txt", "plain text, no ELF\n")},
      {"truncated", dir.write("cut.elf", whole.substr(0, 400))},
  };
  const std::string symmap = dir.write("map.csv", "name\r\n");
  struct Case {
    std::string program;
    std::vector<std::string> args;  // "IN" stands for the bad input
    std::vector<int> status;        // per kind of input, in the order above
  };
  const int B = 3;
  const std::vector<Case> cases = {
      {"corvalent", {"-e", "IN", "--dump-sym-map", dir.path("o.csv")}, {B, B, B, B}},
      {"corvalent", {"-e", elf, "-d", "IN", "--dump-sym-map", dir.path("o.csv")}, {B, B, B, B}},
      {"brenna-cli", {"slice", "IN", dir.path("sliced")}, {B, B, B, B}},
      {"brenna-cli", {"diff", "IN", elf, dir.path("diffed")}, {B, B, B, B}},
      {"brenna-cli", {"hollenby", "IN"}, {B, B, B, B}},
      // Its rules: an input that is no ELF is a failed report (2); a missing one is bad input.
      {"brenna-cli", {"wexley", "--elf-path", "IN"}, {B, 2, 2, 2}},
      {"brenna-cli", {"deps", "--input", "IN", "--output", dir.path("deps.json")}, {B, B, B, B}},
      {"mirrendel", {"IN"}, {B, B, B, B}},
      {"mirrendel", {"IN", "--out", dir.path("deps.json")}, {B, B, B, B}},
      {"garrow", {"IN"}, {B, B, B, B}},
      {"varnock", {"-e", "IN", "-d", elf, "-o", dir.path("v.elf")}, {B, B, B, B}},
      {"fennick", {"--input", "IN", "--output", dir.path("fatbin"), "--symmap", symmap}, {B, B, B, B}},
      // Their rules give 1 for a file they cannot use, or an empty result for a root
      // that holds nothing (brenna_scan).
      {"tonsel", {"IN", "0x10"}, {1, 1, 1, 1}},
      {"tonsel", {"IN"}, {1, 1, 1, 1}},
      {"ondrell", {"IN"}, {1, 1, 1, 1}},
      {"lorrim", {"-b", "IN"}, {1, 1, 1, 1}},
      {"brenna", {"-f", "IN", "-x", "trace"}, {1, 1, 1, 1}},
      {"brenna_scan", {"IN"}, {0, 0, 0, 0}},
      {"quenby", {"cache", "IN"}, {1, 1, 1, 1}},
      {"brimwell", {"--input-dir", "IN", "--output-dir", dir.path("stubs")}, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    for (size_t kind = 0; kind < inputs.size(); ++kind) {
      std::vector<std::string> argv{program(c.program)};
      std::string shown = c.program;
      for (const std::string& a : c.args) {
        argv.push_back(a == "IN" ? inputs[kind].second : a);
        shown += " " + (a == "IN" ? "<" + inputs[kind].first + ">" : a);
      }
      const support::ProcessResult r = support::run_process(
          argv, {.env = {{"CORVALENT_CACHE_DIR", dir.path("cache")}, {"MIRRENDEL_STUB_BUCKET", ""}},
                 .timeout = std::chrono::seconds(120),
                 .cwd = dir.root.string()});
      EXPECT_FALSE(r.signalled) << shown << "\n" << r.err;
      EXPECT_EQ(r.exit_code, c.status[kind]) << shown << "\n" << r.out << r.err;
    }
  }
  EXPECT_EQ(test_files::read_file(elf), whole);
}

// What the message says of a folder given for a file, of a mistyped option and of a
// missing file: which it is, with the path, in words of this toolkit (no "file not found"
// for a folder, no address complaint for an option, no Python error shapes).
TEST(BadInput, MessagesSayWhatIsWrong) {
  test_files::ScratchDir dir("bad_input_messages_");
  const std::string elf = std::string(FIXTURE_DIR) + "/a64_static.elf";
  const std::string folder = dir.path("folder");
  fs::create_directories(folder);
  const std::string file = dir.write("file", "x");
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string says;
    std::vector<std::string> never;
  };
  const std::vector<Case> cases = {
      {{"tonsel", folder, "0x10"}, 1, "Not an ELF file but a folder: " + folder, {"not found"}},
      {{"tonsel", "--bogus", elf}, 2, "tonsel: error: unrecognized option: --bogus", {"address"}},
      {{"brenna-cli", "slice", folder, dir.path("out")}, 3, "file is a folder, not an ELF: " + folder, {"not found"}},
      {{"brenna-cli", "diff", folder, elf, dir.path("out")}, 3, "file is a folder, not an ELF: " + folder,
       {"not found"}},
      // the table is made; its destination cannot be: an output that cannot be written
      {{"brenna-cli", "diff", elf, elf, file + "/out"}, 5, "uploading file failed: ", {"Undefined"}},
      {{"brenna-cli", "wexley", "--elf-path", dir.path("gone.elf")}, 3,
       "file not found: " + dir.path("gone.elf") + ": No such file or directory", {"Errno"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.argv;
    argv[0] = program(argv[0]);
    const support::ProcessResult r = support::run_process(
        argv, {.env = {{"CORVALENT_CACHE_DIR", dir.path("cache")}}, .timeout = std::chrono::seconds(120),
               .cwd = dir.root.string()});
    const std::string said = r.out + r.err;
    EXPECT_EQ(r.exit_code, c.status) << c.argv[0] << " " << c.argv[1] << "\n" << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    for (const std::string& word : c.never) EXPECT_EQ(said.find(word), std::string::npos) << word << ": " << said;
    EXPECT_EQ(said.find("Traceback"), std::string::npos) << said;
  }
}

// hollenby's 1 says a verdict is FAIL or UNBOUNDED: a run that ends without a report (here
// one whose report cannot be written) may not end with it.
TEST(BadInput, HollenbysVerdictStatusIsOnlyAVerdicts) {
  test_files::ScratchDir dir("bad_input_hollenby_");
  const support::ProcessResult r = support::run_process(
      {"sh", "-c", "exec \"$0\" hollenby \"$1\" --stack-budget 4096 >/dev/full", program("brenna-cli"),
       std::string(FIXTURE_DIR) + "/a64_static.elf"},
      {.env = {{"CORVALENT_CACHE_DIR", dir.path("cache")}}, .timeout = std::chrono::seconds(120),
       .cwd = dir.root.string()});
  EXPECT_NE(r.exit_code, 0) << r.err;
  EXPECT_NE(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("cannot write the stack report"), std::string::npos) << r.err;
}

}  // namespace
