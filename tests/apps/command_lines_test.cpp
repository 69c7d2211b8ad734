// What every program and tool shares on its command line: "-h" answers with the usage under
// the program's name and exit status 0; "-l" takes a level name in any case and refuses
// what is no level; a failed run reports its failure in exactly one error line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/subprocess.h"
#include "test_files.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Program {
  const char* dir;                 // "apps" or "tools"
  const char* name;                // the file name of the program
  const char* usage;               // the name its usage shows
  bool has_log_level;              // takes "-l/--log"
  std::vector<std::string> fail;   // a failing run: "MISSING" stands for a missing input, "SCRATCH" for an
                                   // empty folder, "OUT" for an output folder
  int fail_status;
  const char* message;             // the text that names the failure
};

const std::vector<Program>& programs() {
  static const std::vector<Program> table = {
      {"apps", "corvalent", "corvalent", true, {"-e", "MISSING"}, 3, "MISSING"},
      {"apps", "brenna-cli", "brenna-cli", true, {"wexley", "--elf-path", "MISSING"}, 3, "MISSING"},
      {"apps", "garrow", "garrow", false, {"MISSING"}, 3, "path not found: MISSING"},
      {"apps", "varnock", "varnock", true, {"-e", "MISSING", "-d", "MISSING"}, 3, "MISSING"},
      {"apps", "brimwell", "brimwell", true, {"--input-dir", "MISSING", "--output-dir", "OUT"}, 1, "MISSING"},
      {"apps", "fennick", "fennick", true, {"--input", "MISSING", "--output", "OUT", "--symmap", "MISSING"}, 3,
       "MISSING"},
      {"apps", "ondrell", "ondrell", true, {"MISSING"}, 1, "map file not found: MISSING"},
      {"apps", "mirrendel", "mirrendel", false, {"MISSING"}, 3, "MISSING"},
      {"apps", "brenna", "brenna", true, {"-f", "MISSING", "-x", "MISSING"}, 1, "MISSING"},
      {"apps", "brenna_scan", "brenna_scan", true, {"SCRATCH", "-c", "1", "--export"}, 1, "kestrum path not set"},
      {"apps", "quenby", "quenby", true, {"cache", "SCRATCH"}, 1, "Expected last directory to be 'Bins'"},
      {"apps", "lorrim", "lorrim", false, {"-b", "MISSING"}, 1, "MISSING"},
      {"apps", "tonsel", "tonsel", false, {"MISSING", "0x10"}, 1, "File not found: MISSING"},
      {"tools", "elf-facts", "elf-facts", false, {"MISSING"}, 3, "MISSING"},
      {"tools", "cfg-probe", "cfg-probe", false, {"MISSING"}, 1, "MISSING"},
  };
  return table;
}

class CommandLines : public ::testing::Test {
 protected:
  test_files::ScratchDir scratch_{"command_lines_"};

  std::string path_of(const Program& p) const {
    return std::string(std::string_view(p.dir) == "apps" ? TOOLS_BIN_DIR : PROGRAM_TOOLS_DIR) + "/" + p.name;
  }
  std::string missing() const { return (scratch_.root / "missing.elf").string(); }

  std::vector<std::string> failing_args(const Program& p) const {
    std::vector<std::string> args;
    for (std::string a : p.fail) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"MISSING", missing()},
                              {"OUT", (scratch_.root / "out").string()}, {"SCRATCH", scratch_.root.string()}})
        if (auto at = a.find(from); at != std::string::npos) a.replace(at, from.size(), to);
      args.push_back(a);
    }
    return args;
  }
  std::string message(const Program& p) const {
    std::string m = p.message;
    if (auto at = m.find("MISSING"); at != std::string::npos) m.replace(at, 7, missing());
    return m;
  }
  support::ProcessResult run(const Program& p, std::vector<std::string> args) const {
    args.insert(args.begin(), path_of(p));
    support::RunOptions options;
    options.cwd = scratch_.root.string();
    options.timeout = std::chrono::seconds(120);
    return support::run_process(args, options);
  }
};

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A line that reports an error: a log record at ERROR, "<prog>: error: ..." or "Error: ...".
size_t error_lines(const std::string& text) {
  size_t n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.find(" | E | ") != std::string::npos || line.find(": error: ") != std::string::npos ||
        line.starts_with("Error"))
      ++n;
    start = end + 1;
  }
  return n;
}

TEST_F(CommandLines, HelpAnswersUnderTheProgramsName) {
  for (const Program& p : programs()) {
    for (const char* help : {"-h", "--help"}) {
      const auto r = run(p, {help});
      EXPECT_EQ(r.exit_code, 0) << p.name << " " << help << "\n" << r.err;
      EXPECT_THAT(r.out, ::testing::StartsWith("usage: " + std::string(p.usage) + " ")) << p.name;
      EXPECT_EQ(r.err, "") << p.name;
    }
  }
}

TEST_F(CommandLines, LogLevelsInAnyCase) {
  for (const Program& p : programs()) {
    if (!p.has_log_level) continue;
    // The failing run, so that each level is taken by the parser and then a run starts.
    for (const char* level : {"DEBUG", "debug", "Warning", "critical"}) {
      std::vector<std::string> args = {"-l", level};
      for (const std::string& a : failing_args(p)) args.push_back(a);
      const auto r = run(p, args);
      EXPECT_EQ(r.exit_code, p.fail_status) << p.name << " -l " << level << "\n" << r.err;
      EXPECT_THAT(r.err, Not(HasSubstr("invalid choice"))) << p.name << " -l " << level;
    }
    const auto refused = run(p, {"-l", "verbose", "-h"});
    EXPECT_EQ(refused.exit_code, 2) << p.name;
    EXPECT_THAT(refused.err, HasSubstr(std::string(p.usage) + ": error: argument -l/--log: invalid choice: '"))
        << p.name;
  }
}

TEST_F(CommandLines, AFailedRunPrintsOneErrorLine) {
  for (const Program& p : programs()) {
    const auto r = run(p, failing_args(p));
    EXPECT_EQ(r.exit_code, p.fail_status) << p.name << "\n" << r.out << r.err;
    const std::string both = r.out + r.err;
    EXPECT_EQ(error_lines(both), 1u) << p.name << "\n" << both;
    EXPECT_THAT(both, HasSubstr(message(p))) << p.name;
    // The cause once: not a log line and an "error:" line of the same text.
    if (std::string_view(p.message) != "MISSING") EXPECT_EQ(count(both, message(p)), 1u) << p.name << "\n" << both;
  }
}

}  // namespace
