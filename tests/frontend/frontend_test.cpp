// The front end on host files: staging and the KORV patch, the output path of deps, and
// whole runs of the command line with their exit statuses.
#include "brenna_cli/command_line.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/elf_file.h"
#include "storage/cleanup.h"
#include "support/errors.h"
#include "support/posixpath.h"
#include "support/subprocess.h"

namespace fs = std::filesystem;
using corvalent::CorvalentError;
using corvalent::CorvalentException;

namespace {

std::string fx(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name; }

class FrontendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = std::make_shared<logging::CaptureHandler>();
    brenna_cli::logger().add_handler(capture);
    brenna_cli::logger().set_level(logging::DEBUG);
    setenv("MIRRENDEL_STUB_BUCKET", "", 1);  // no stub libraries: nothing here needs the store
    tmp = fs::temp_directory_path() /
          ("brenna_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
           std::to_string(::getpid()));
    fs::remove_all(tmp);
    fs::create_directories(tmp);
  }
  void TearDown() override {
    brenna_cli::logger().remove_handler(capture);
    fs::remove_all(tmp);
  }
  int run(std::vector<std::string> args) {
    out.str("");
    capture->clear();
    return brenna_cli::run(args, out);
  }
  static std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void expect_failure(const std::function<void()>& f, CorvalentError code, const std::string& prefix) {
    try {
      f();
      ADD_FAILURE() << "no failure, expected " << prefix;
    } catch (const CorvalentException& e) {
      EXPECT_EQ(e.error_code, code) << e.message;
      EXPECT_TRUE(e.message.starts_with(prefix)) << e.message;
    }
  }

  std::shared_ptr<logging::CaptureHandler> capture;
  std::ostringstream out;
  fs::path tmp;
};

TEST_F(FrontendTest, StagingUsesHostFilesInPlaceUnlessStrippedOrKorv) {
  const std::string plain = fx("prog_v1_a64.elf");
  EXPECT_EQ(brenna_cli::download_file(plain, tmp.string()).path, plain);
  EXPECT_EQ(brenna_cli::download_file("file://" + plain, tmp.string()).path, plain);
  EXPECT_TRUE(listing(tmp).empty());
  // A stripped input, and any input in KORV mode, is copied under its own name.
  EXPECT_EQ(brenna_cli::download_file(fx("prog_v1_a64.stripped.elf"), tmp.string()).path,
            (tmp / "prog_v1_a64.stripped.elf").string());
  EXPECT_EQ(brenna_cli::download_file(plain, tmp.string(), true).path, (tmp / "prog_v1_a64.elf").string());
  EXPECT_EQ(read(tmp / "prog_v1_a64.elf"), read(plain));
  // A local input that is missing or no readable ELF is bad input; other staging failures
  // are the staging's own.
  expect_failure([&] { brenna_cli::download_file((tmp / "missing.elf").string(), tmp.string(), true); },
                 CorvalentError::BAD_INPUT_ERROR, "file not found: " + (tmp / "missing.elf").string());
  std::ofstream(tmp / "cut.elf") << read(plain).substr(0, 400);
  expect_failure([&] { brenna_cli::download_file((tmp / "cut.elf").string(), tmp.string()); },
                 CorvalentError::BAD_INPUT_ERROR, "invalid elf file " + (tmp / "cut.elf").string());
  expect_failure([&] { brenna_cli::download_file(tmp.string(), tmp.string(), true); }, CorvalentError::BAD_INPUT_ERROR,
                 "file is a folder, not an ELF: " + tmp.string());

  fs::create_directories(tmp / "dir");
  std::ofstream(tmp / "text.txt") << "plain text\n";
  // A folder is no missing file: the message says which it is.
  expect_failure([&] { brenna_cli::ensure_elf_exists((tmp / "dir").string()); }, CorvalentError::BAD_INPUT_ERROR,
                 "file is a folder, not an ELF: " + (tmp / "dir").string());
  expect_failure([&] { brenna_cli::ensure_elf_exists((tmp / "gone").string()); }, CorvalentError::BAD_INPUT_ERROR,
                 "file not found: " + (tmp / "gone").string());
  expect_failure([&] { brenna_cli::ensure_elf_exists((tmp / "text.txt").string()); }, CorvalentError::BAD_INPUT_ERROR,
                 "file is not elf: " + (tmp / "text.txt").string());
  brenna_cli::ensure_elf_exists(plain);
}

TEST_F(FrontendTest, KorvPatchMovesOnlyTheReportedSymbolsEntries) {
  fs::copy_file(fx("korv.elf"), tmp / "korv.elf");
  const std::string path = (tmp / "korv.elf").string();
  pellam::LocalFile staged{path};
  EXPECT_EQ(brenna_cli::preprocess_elf(staged, true, std::nullopt, false, false), staged);
  auto elf = corvalent::ElfFile::open(path);
  std::map<std::string, uint64_t> values;
  for (const auto& s : elf->symbols(*elf->symtab())) values[s.name] = s.value;
  // The section symbol and the mapping symbol share the functions' old value and come first
  // in the table; they keep it.
  EXPECT_EQ(values["CODE1_RAM"], 0x121u);
  EXPECT_EQ(values["$t"], 0x121u);
  EXPECT_EQ(values["f_local"], 0x801u);
  EXPECT_EQ(values["f_alias"], 0x801u);
  EXPECT_EQ(values["rom_entry"], 0x805u);
  EXPECT_TRUE(capture->contains("+ patch. 00000121 -> 00000801  main.c_f_local", logging::DEBUG));
  EXPECT_TRUE(capture->contains("+ patch. 00000121 -> 00000801  f_alias", logging::DEBUG));
  auto messages = capture->messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](const std::string& m) { return m.find("patch.") != std::string::npos; }), 2);

  // Nothing reported at another address: the file is not rewritten.
  fs::copy_file(fx("prog_v1_a64.elf"), tmp / "plain.elf");
  const auto before = fs::last_write_time(tmp / "plain.elf");
  brenna_cli::preprocess_elf({(tmp / "plain.elf").string()}, true, "aarch64", false, false);
  EXPECT_EQ(read(tmp / "plain.elf"), read(fx("prog_v1_a64.elf")));
  EXPECT_EQ(fs::last_write_time(tmp / "plain.elf"), before);

  std::ofstream(tmp / "text.txt") << "plain text\n";
  expect_failure([&] { brenna_cli::preprocess_elf({(tmp / "text.txt").string()}, true, std::nullopt, false, false); },
                 CorvalentError::BAD_INPUT_ERROR, "file is not elf: ");
  // Outside KORV mode nothing is read at all.
  EXPECT_EQ(brenna_cli::preprocess_elf({"/no/such/file"}, false, std::nullopt, false, false).path, "/no/such/file");
}

TEST_F(FrontendTest, DepsOutputPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"out", "out/deps-info.json"},       {"out/", "out/deps-info.json"},       {"out\\", "out/deps-info.json"},
      {"out//\\/", "out/deps-info.json"},  {"result.json", "result.json"},      {"RESULT.JSON", "RESULT.JSON"},
      {"dir.json/", "dir.json"},           {".json", ".json/deps-info.json"},   {"dir.old", "dir.old/deps-info.json"},
      {"s3://b/x/deps", "s3://b/x/deps/deps-info.json"}, {"deps-info.json", "deps-info.json"},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(brenna_cli::deps_output_path(output), expected) << output;
  // The root alone would land in the working folder: refused.
  for (std::string root : {"/", "//", "\\"})
    expect_failure([&] { brenna_cli::deps_output_path(root); }, CorvalentError::BAD_INPUT_ERROR, "invalid output location: ");
}

TEST_F(FrontendTest, ExitStatusesOfTheCommandLine) {
  std::ofstream(tmp / "text.txt") << "plain text\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string logged;  // a line the run logs, or ""
  };
  const std::string text = (tmp / "text.txt").string();
  const std::vector<Case> cases = {
      {{}, 2, ""},
      {{"frobnicate"}, 2, ""},
      {{"-l", "verbose", "deps", "--input", "x"}, 2, ""},
      {{"deps"}, 2, ""},  // --input is required
      {{"wexley"}, 2, ""},
      {{"slice", fx("prog_v1_a64.elf"), "o", "-p"}, 2, ""},
      {{"slice", fx("prog_v1_a64.elf"), "o", "--indirect-jumps-timeout", "x"}, 2, ""},
      {{"--help"}, 0, ""},
      {{"hollenby", "--threshold", "-1", fx("mem_app.elf")}, 2, ""},  // a negative share of the budget
      {{"hollenby", "--asm-path", "x.asm"}, 3, "--architecture is required when using --asm-path"},
      {{"hollenby"}, 3, "provide either an ELF file or --asm-path"},
      // no report: not the 1 of a FAIL or UNBOUNDED verdict
      {{"hollenby", "--asm-path", "x.asm", "--architecture", "x86"}, 2, "Undefined error occurred"},
      {{"wexley", "--elf-path", (tmp / "nope.elf").string()}, 3, "file not found: "},
      {{"wexley", "--elf-path", text}, 2, "wexley failed: "},
      // A map named for the region budgets that cannot be read leaves them out: bad input.
      {{"wexley", "--elf-path", fx("mem_app.elf"), "--map-file", (tmp / "missing.map").string()}, 3,
       "file not found: " + (tmp / "missing.map").string() + ": No such file or directory"},
      {{"wexley", "--elf-path", fx("mem_app.elf"), "--map-file", tmp.string()}, 3, "map file cannot be read: " + tmp.string()},
      // A missing input folder or file is no empty result.
      {{"deps", "--input", (tmp / "missing").string(), "--output", (tmp / "o").string()}, 3,
       "file not found: " + (tmp / "missing").string() + ": No such file or directory"},
      {{"deps", "--input", (tmp / "missing.json").string(), "--output", (tmp / "o").string()}, 3, "file not found: "},
      {{"deps", "--input", std::string(FIXTURE_DIR) + "/deps", "--output", (tmp / "nodir" / "x.json").string()}, 5,
       "writing to file failed: "},
      {{"deps", "--input", "x", "--output", "/"}, 3, "invalid output location: /"},
      {{"slice", text, (tmp / "sliced").string()}, 3, "file is not elf: " + text},
      {{"diff", fx("prog_v1_a64.elf"), fx("prog_v2_a64.elf"), ""}, 3, "no output location given"},
      {{"slice", fx("prog_v1_a64.elf"), "s3://", "--symmap"}, 3, "invalid output location: s3:// names no bucket"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(run(c.args), c.status) << joined;
    if (!c.logged.empty()) {
      EXPECT_TRUE(capture->contains(c.logged, logging::ERROR)) << joined;
    }
    if (c.status == 3 || c.status == 5) {
      EXPECT_TRUE(capture->contains("corvalent error occurred", logging::ERROR)) << joined;
    }
  }
  // With CRITICAL the failure is not logged; the status stays.
  EXPECT_EQ(run({"-l", "critical", "hollenby"}), 3);
  EXPECT_FALSE(capture->contains("corvalent error occurred"));  // The help says what leaving out --max-recursion-depth does.
  EXPECT_EQ(run({"hollenby", "-h"}), 0);
  std::string help = out.str();
  std::replace(help.begin(), help.end(), '\n', ' ');
  help.erase(std::unique(help.begin(), help.end(), [](char a, char b) { return a == ' ' && b == ' '; }), help.end());
  EXPECT_NE(help.find("without it, the depth counts 1 and a recursion makes the verdict UNBOUNDED"), std::string::npos)
      << help;
}

TEST_F(FrontendTest, OptionsReachTheHandlers) {
  const auto parser = brenna_cli::make_parser();
  brenna_cli::SliceArgs plain = brenna_cli::slice_args(parser.parse_args({"slice", "e.elf", "o"}));
  EXPECT_EQ(plain.analyser.use_angr, std::nullopt);
  EXPECT_EQ(plain.arc, std::nullopt);
  EXPECT_EQ(plain.deps_path, std::nullopt);
  EXPECT_FALSE(plain.analyser.include_unknown || plain.analyser.show_progress || plain.analyser.allow_stripped);
  EXPECT_FALSE(plain.analyser.compress_out_csv || plain.analyser.filter_functions);
  EXPECT_TRUE(plain.analyser.resolve_indirect_jumps);
  EXPECT_EQ(plain.analyser.indirect_jumps_timeout, -1);
  EXPECT_EQ(plain.analyser.provided_architecture, "");

  brenna_cli::SliceArgs set = brenna_cli::slice_args(parser.parse_args(
      {"-p", "slice", "e.elf", "o", "--no-use-angr", "--no-resolve-indirect-jumps", "--include-unknown",
       "--indirect-jumps-timeout", "7", "--arch", "aarch64", "--deps-p", "d", "--sym"}));
  EXPECT_EQ(set.analyser.use_angr, false);
  EXPECT_FALSE(set.analyser.resolve_indirect_jumps);
  EXPECT_TRUE(set.analyser.include_unknown && set.analyser.show_progress && set.sym);
  EXPECT_EQ(set.analyser.indirect_jumps_timeout, 7);
  EXPECT_EQ(set.arc, "aarch64");
  EXPECT_EQ(set.analyser.provided_architecture, "aarch64");
  EXPECT_EQ(set.deps_path, "d");
  EXPECT_EQ(brenna_cli::slice_args(parser.parse_args({"slice", "e", "o", "--use-angr"})).analyser.use_angr, true);
  const brenna_cli::SliceArgs more = brenna_cli::slice_args(
      parser.parse_args({"slice", "e", "o", "--allow-stripped", "--compress-out-csv", "--filter-functions"}));
  EXPECT_TRUE(more.analyser.allow_stripped && more.analyser.compress_out_csv && more.analyser.filter_functions);

  // The diff's analysers take its options whole; its architecture only pre-processes.
  const brenna_cli::DiffArgs diff = brenna_cli::diff_args(parser.parse_args(
      {"-p", "diff", "a.elf", "b.elf", "o", "--compress-out-csv", "--filter-functions", "--arch", "aarch64", "--korv"}));
  EXPECT_EQ(diff.elf1 + " " + diff.elf2 + " " + diff.out, "a.elf b.elf o");
  EXPECT_TRUE(diff.korv_mode && diff.analyser.compress_out_csv && diff.analyser.filter_functions &&
              diff.analyser.show_progress);
  EXPECT_EQ(diff.arc, "aarch64");
  EXPECT_EQ(diff.analyser.provided_architecture, "");
  const brenna_cli::DiffArgs bare = brenna_cli::diff_args(parser.parse_args({"diff", "a", "b", "o"}));
  EXPECT_FALSE(bare.korv_mode || bare.analyser.compress_out_csv || bare.analyser.filter_functions ||
               bare.analyser.show_progress);
  EXPECT_EQ(bare.arc, std::nullopt);

  auto deps = parser.parse_args({"deps", "--input", "in"});
  EXPECT_EQ(deps.str("output"), "deps-info.json");
  EXPECT_EQ(deps.str("pregenerated"), "");
  auto wex = parser.parse_args({"-l", "Debug", "wexley", "--elf-path", "x", "--top-n", "3"});
  EXPECT_EQ(wex.str("log"), "DEBUG");
  EXPECT_EQ(wex.str("top_n"), "3");
  EXPECT_FALSE(wex.has("map_file"));

  EXPECT_EQ(brenna_cli::entry_list(" main , isr,"), (std::vector<std::string>{"main", "isr", ""}));
  EXPECT_EQ(brenna_cli::entry_list("   "), std::vector<std::string>{""});
  EXPECT_EQ(brenna_cli::entry_list(""), std::nullopt);
  // A top-level option after the subcommand is not that subcommand's.
  EXPECT_EQ(run({"slice", "e.elf", "o", "-l", "debug"}), 2);
}

TEST_F(FrontendTest, WexleyAndDepsReports) {
  ASSERT_EQ(run({"wexley", "--elf-path", fx("mem_app.elf"), "--map-file", fx("mem_app.map"), "--top-n", "3"}), 0);
  const std::string report = out.str();
  ASSERT_TRUE(report.ends_with("}\n"));
  auto doc = nlohmann::ordered_json::parse(report);
  EXPECT_EQ(doc["mode"], "report");
  EXPECT_FALSE(doc["memory_regions"].empty());
  EXPECT_EQ(doc["warnings"], nlohmann::ordered_json::array());
  EXPECT_NE(report.find("\n  \""), std::string::npos);  // two-space indentation

  fs::create_directories(tmp / "deps_out");
  ASSERT_EQ(run({"-l", "debug", "deps", "--input", std::string(FIXTURE_DIR) + "/deps", "--output", (tmp / "deps_out/").string()}), 0);
  auto deps = nlohmann::ordered_json::parse(read(tmp / "deps_out" / "deps-info.json"));
  EXPECT_EQ(deps["app"]["shared_name"], "libC.so");
}

TEST_F(FrontendTest, SliceNamesOutputsAfterTheAnalysedFile) {
  // A name with a "#": read as a URL it would be cut, and two such inputs would share names.
  fs::copy_file(fx("prog_v1_a64.elf"), tmp / "prog#1.elf");
  const std::string out_dir = (tmp / "out" / "nested").string();
  ASSERT_EQ(run({"slice", (tmp / "prog#1.elf").string(), out_dir + "///", "--symmap"}), 0) << out.str();
  EXPECT_EQ(listing(out_dir), (std::vector<std::string>{"prog#1.elf.elfinfo.csv", "prog#1.elf.symmap.csv"}));
  EXPECT_TRUE(capture->contains("slice: " + (tmp / "prog#1.elf").string() +
                                ". arc: None. dot: 0. seg: 0. blc: 0. sym: 1. var: 0. asm: 0"));

  // No output chosen: all five and the ELF information; --asm does not count as a choice.
  ASSERT_EQ(run({"slice", fx("prog_v2_a64.elf"), (tmp / "all").string(), "--asm", "--architecture", "aarch64"}), 0);
  EXPECT_EQ(listing(tmp / "all"),
            (std::vector<std::string>{"prog_v2_a64.elf.asm", "prog_v2_a64.elf.blocks.csv", "prog_v2_a64.elf.callgraph.dot",
                                      "prog_v2_a64.elf.elfinfo.csv", "prog_v2_a64.elf.segments.csv",
                                      "prog_v2_a64.elf.symmap.csv", "prog_v2_a64.elf.vars.csv"}));
  EXPECT_TRUE(capture->contains(". arc: aarch64. dot: 1. seg: 1. blc: 1. sym: 1. var: 1. asm: 1"));

  // The listing just written feeds the stack depth report.
  ASSERT_EQ(run({"hollenby", "--asm-path", (tmp / "all" / "prog_v2_a64.elf.asm").string(), "--architecture", "aarch64",
                 "--callgraph-dot", (tmp / "all" / "prog_v2_a64.elf.callgraph.dot").string(), "--stack-budget", "4096"}),
            0);
  auto report = nlohmann::ordered_json::parse(out.str());
  EXPECT_TRUE(report.contains("stack_analysis"));
  EXPECT_TRUE(out.str().ends_with("\n"));
}

// An output of a slice that leads back to the input ELF (a link left in the output folder)
// would replace the ELF: the command line is refused before anything is written.
TEST_F(FrontendTest, SliceRefusesOutputsThatWouldReplaceItsInput) {
  fs::copy_file(fx("prog_v1_a64.elf"), tmp / "prog.elf");
  const std::string elf = read(tmp / "prog.elf");
  fs::create_directories(tmp / "out");
  const struct {
    const char* link;
    std::vector<std::string> options;
    std::string label;
  } cases[] = {
      {"prog.elf.elfinfo.csv", {"--symmap"}, "out"},
      {"prog.elf.segments.csv", {}, "--segments"},
      {"prog.elf.blocks.csv.gz", {"--blocks", "--compress-out-csv"}, "--blocks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const fs::path link = tmp / "out" / c.link;
    fs::create_symlink(tmp / "prog.elf", link);
    std::vector<std::string> args = {"slice", (tmp / "prog.elf").string(), (tmp / "out").string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    testing::internal::CaptureStderr();
    const int status = run(args);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2);
    EXPECT_NE(err.find(c.label + " " + link.string() + " names the input of elf; it would be replaced"),
              std::string::npos)
        << err;
    EXPECT_EQ(read(tmp / "prog.elf"), elf);
    EXPECT_EQ(listing(tmp / "out"), std::vector<std::string>{c.link});
    fs::remove(link);
  }
  // Without the link the same slice runs.
  EXPECT_EQ(run({"slice", (tmp / "prog.elf").string(), (tmp / "out").string(), "--segments"}), 0);
  EXPECT_EQ(read(tmp / "prog.elf"), elf);
}

// A slice stopped by SIGINT removes its staging folder (here holding the KORV copy of the
// input) before the process exits with 130.
TEST_F(FrontendTest, AnInterruptedSliceLeavesNoTemporaryFolder) {
  const fs::path sys = tmp / "sys";
  fs::create_directories(sys);
  // Interrupts the run at its first record once the staging folder exists.
  struct Interrupt : logging::Handler {
    fs::path sys;
    void emit(const std::string&, const logging::Record&) override {
      for (const auto& e : fs::directory_iterator(sys))
        if (e.path().filename().string().starts_with("brenna_") && !fs::is_empty(e.path())) {
          ::kill(::getpid(), SIGINT);
          for (;;) ::pause();
        }
    }
  };
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("TMPDIR", sys.c_str(), 1);
    pellam::install_interrupt_cleanup();
    auto interrupt = std::make_shared<Interrupt>();
    interrupt->sys = sys;
    brenna_cli::logger().add_handler(interrupt);
    std::ostringstream ignored;
    brenna_cli::run({"-l", "debug", "slice", "--korv", fx("prog_v1_a64.elf"), (tmp / "out").string()}, ignored);
    ::_exit(99);  // the run ended without being interrupted
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signalled: " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(listing(sys), std::vector<std::string>{});
}

// The stack report's exit status is what a build gates on: 0 only when every verdict is
// PASS (or no budget asks for one), 1 for FAIL or UNBOUNDED, 3 for a name or listing that
// is no input, 5 when the report cannot be written.
TEST_F(FrontendTest, StackReportExitStatuses) {
  const std::string elf = fx("stack_gate.elf");
  std::ofstream(tmp / "tiny.asm") << "00008000 <main>:\n    8000:\tsub sp, #8\n    8002:\tadd sp, #8\n    8004:\tbx lr\n";
  const std::string tiny = (tmp / "tiny.asm").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string verdict;  // main's, when a report is expected
  };
  const std::vector<Case> cases = {
      {{"hollenby", "--asm-path", tiny, "--architecture", "cortexm", "--stack-budget", "64"}, 0, "PASS"},
      {{"hollenby", "--asm-path", tiny, "--architecture", "cortexm", "--stack-budget", "8"}, 1, "FAIL"},
      {{"hollenby", "--asm-path", tiny, "--architecture", "cortexm"}, 0, ""},
      {{"hollenby", elf, "--entry-functions", "_start", "--stack-budget", "65536"}, 1, ""},
      {{"hollenby", elf, "--entry-functions", "main,prinft", "--stack-budget", "65536"}, 3, ""},
      // a listing that is not there is a missing input, not a failed verdict
      {{"hollenby", "--asm-path", (tmp / "missing.asm").string(), "--architecture", "cortexm"}, 3, ""},
      // a budget with no usage to judge is a refused option
      {{"hollenby", "--asm-path", tiny, "--architecture", "cortexm", "--stack-budget", "0"}, 2, ""},
      {{"hollenby", "--asm-path", tiny, "--architecture", "cortexm", "--stack-budget=-5"}, 2, ""},
      {{"hollenby", "--asm-path", tmp.string(), "--architecture", "cortexm"}, 3, ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(run(c.args), c.status) << joined;
    if (!c.verdict.empty()) {
      EXPECT_EQ(nlohmann::ordered_json::parse(out.str())["stack_analysis"]["main"]["verdict"], c.verdict) << joined;
    }
  }
  EXPECT_TRUE(capture->contains("is a folder", logging::ERROR));
  run({"hollenby", elf, "--entry-functions", "main,prinft"});
  EXPECT_TRUE(capture->contains("unknown entry function 'prinft'", logging::ERROR));
  EXPECT_EQ(out.str(), "");

  // A report that cannot be written is a failure, not a silent success.
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  EXPECT_EQ(brenna_cli::run({"hollenby", "--asm-path", tiny, "--architecture", "cortexm"}, broken), 5);
}

TEST_F(FrontendTest, DiffDeliversOneTableAndNeverLosesIt) {
  const std::string dst = (tmp / "dst" / "deeper").string();
  // No --architecture: the comparison takes each architecture from its ELF.
  ASSERT_EQ(run({"diff", fx("prog_v1_a64.elf"), fx("prog_v2_a64.elf"), dst}), 0);
  const std::string table = "prog_v1_a64.elf~prog_v2_a64.elf.diff.csv";
  EXPECT_EQ(listing(dst), std::vector<std::string>{table});
  EXPECT_TRUE(read(fs::path(dst) / table).starts_with("status,symbol,stt_type,similarity_ratio,reason"));
  const std::string first = read(fs::path(dst) / table);

  // The same diff again: refused before the analysis, the table in place is kept.
  EXPECT_EQ(run({"diff", fx("prog_v1_a64.elf"), fx("prog_v2_a64.elf"), dst}), 5);
  EXPECT_TRUE(capture->contains("diff table exists already: " + dst + "/" + table, logging::ERROR));
  EXPECT_FALSE(capture->contains("corvalent done in"));
  EXPECT_EQ(read(fs::path(dst) / table), first);

  // Compressed, into the existing folder: the table lands beside the first one.
  ASSERT_EQ(run({"diff", "--compress-out-csv", fx("prog_v1_a64.elf"), fx("prog_v2_a64.elf"), dst}), 0);
  EXPECT_EQ(listing(dst), (std::vector<std::string>{table, table + ".gz"}));

  std::ofstream(tmp / "a_file") << "x";
  EXPECT_EQ(run({"diff", fx("prog_v1_a64.elf"), fx("prog_v2_a64.elf"), (tmp / "a_file").string()}), 5);
  EXPECT_EQ(run({"diff", (tmp / "missing.elf").string(), fx("prog_v2_a64.elf"), dst}), 3);
  EXPECT_TRUE(capture->contains("file not found: " + (tmp / "missing.elf").string()));
}

TEST_F(FrontendTest, ProgramsLogInThePlainFormat) {
  const std::string bin = TOOLS_BIN_DIR;
  support::ProcessResult r = support::run_process({bin + "/brenna-cli", "hollenby"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(^\d\d:\d\d:\d\d\.\d{3} \| E \| corvalent error occurred\n)"))) << r.err;
  EXPECT_EQ(r.out, "");

  r = support::run_process({bin + "/mirrendel", std::string(FIXTURE_DIR) + "/deps"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\n=== app\n- needed: 4\n"), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\d\d:\d\d:\d\d\.\d{3} \| I \| processing: )"))) << r.err;
  EXPECT_EQ(support::run_process({bin + "/mirrendel"}).exit_code, 2);
  EXPECT_EQ(support::run_process({bin + "/mirrendel", std::string(FIXTURE_DIR) + "/deps", "--out",
                                  (tmp / "missing" / "d.json").string()}).exit_code,
            5);
}

TEST_F(FrontendTest, UploadFilesToHostFolders) {
  auto make_src = [&](const std::string& name) {
    fs::path src = tmp / name;
    fs::create_directories(src);
    std::ofstream(src / "a.diff.csv") << "a";
    std::ofstream(src / "skip.elf") << "s";
    return src.string();
  };
  // Copy into a missing folder: created; the skipped entry stays behind.
  std::string src = make_src("src1");
  brenna_cli::upload_files(src, (tmp / "copy").string(), false, {{posixpath::abspath(src + "/skip.elf")}});
  EXPECT_EQ(listing(tmp / "copy"), std::vector<std::string>{"a.diff.csv"});
  // Copy again: replaced, a link there replaced by the file and its target left alone.
  // Move into it: the name is taken.
  std::ofstream(tmp / "victim") << "keep";
  fs::remove(tmp / "copy" / "a.diff.csv");
  fs::create_symlink(tmp / "victim", tmp / "copy" / "a.diff.csv");
  brenna_cli::upload_files(src, (tmp / "copy").string(), false, {{posixpath::abspath(src + "/skip.elf")}});
  EXPECT_EQ(read(tmp / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(tmp / "copy" / "a.diff.csv"));
  EXPECT_EQ(read(tmp / "copy" / "a.diff.csv"), "a");
  EXPECT_EQ(listing(tmp / "copy"), std::vector<std::string>{"a.diff.csv"});
  expect_failure([&] { brenna_cli::upload_files(src, (tmp / "copy").string(), true, {{src + "/skip.elf"}}); },
                 CorvalentError::IO_ERROR_ON_OUTPUT_FILE, "uploading file failed: ");
}

}  // namespace
