// The run's life: folders, counted warnings, clean-up, the keyword entry's failure
// handling and the command line's exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "brenna_test_util.h"

using namespace brenna;
using namespace brenna_test;

namespace {

// A bare-metal configuration over an empty ELF folder; with `traces`, a decoder and a
// trace file exist too.
struct SmallRun {
  Scratch s;
  Capture cap;
  RunOptions o;
  explicit SmallRun(bool traces = false) {
    fs::create_directories(s.root / "elfs");
    s.write("kestrum", "#!/bin/sh\n");
    s.write("trace/run.ad", "x");
    o.config_path = s.write("cfg.yml", "kestrum: " + s.path("kestrum") +
                                           "\nbaremetal_trace: true\ntrasko:\n  elf_dirs: [" + s.path("elfs") + "]\n");
    o.trace_file = s.path("trace/run.ad");
    o.temp_dir = s.path("tmp");
    o.process_traces = traces;
    if (traces) o.out_full = s.path("out");
    o.log = &cap.logger;
  }
};

TEST(BrennaRun, CountedWarningsFlushMostFrequentFirst) {
  Capture cap;
  CountedMessages counted;
  for (const char* m : {"b", "a", "a", "c", "b", "a", "c", "a", "a"}) counted.add(m);
  counted.flush(cap.logger);
  EXPECT_EQ(cap.handler->messages(), (std::vector<std::string>{"     5: a", "     2: b", "     2: c"}));
  EXPECT_EQ(cap.handler->records()[0].level, logging::WARNING);
  cap.handler->clear();
  counted.flush(cap.logger);
  EXPECT_TRUE(cap.handler->messages().empty());
}

TEST(BrennaRun, NameOfTheTrace) {
  struct Case {
    std::string path;
    bool ext;
    std::string expected;
  } cases[] = {{"", false, ""},          {"  /a/b/run.ad  ", false, "run.ad"}, {"a/x\\y\\z.bin", true, "z"},
               {"/a/b/", false, ""},     {"trace.tar.gz", true, "trace.tar"}, {"noext", true, "noext"},
               {".bashrc", true, ".bashrc"}, {"file.", true, "file"}};
  for (const auto& c : cases) EXPECT_EQ(get_filename(c.path, c.ext), c.expected) << c.path;
}

TEST(BrennaRun, DryRunCreatesNothing) {
  SmallRun r;
  r.o.dryrun = true;
  r.o.out_full = r.s.path("out");
  TraceDataProcessor run(r.o);
  run.process();
  EXPECT_TRUE(r.cap.has("sanity check: passed"));
  EXPECT_FALSE(fs::exists(r.s.root / "out"));
  EXPECT_FALSE(fs::exists(run.temp_path() + "/elfs"));
  run.cleanup();
  run.cleanup();  // a second clean-up has nothing left to do
  EXPECT_TRUE(run.released());
  EXPECT_FALSE(fs::exists(r.s.root / "tmp"));
  EXPECT_THROW(run.process(), std::runtime_error);
}

TEST(BrennaRun, TemporaryRootIsRemovedUnlessKept) {
  for (bool keep : {false, true}) {
    SmallRun r;
    r.o.keep_temp = keep;
    TraceDataProcessor run(r.o);
    run.process();
    EXPECT_TRUE(r.cap.has("no targets"));
    EXPECT_TRUE(r.cap.has("temp: " + run.temp_path()));
    EXPECT_EQ(fs::path(run.temp_path()).parent_path(), r.s.root / "tmp");
    EXPECT_EQ(fs::exists(run.temp_path() + "/elfs"), keep);
    EXPECT_EQ(fs::exists(run.temp_path() + "/symbols"), keep);
    EXPECT_TRUE(run.released());
  }
  // Without a temporary folder the run's own lies in the system's temporary location.
  SmallRun r;
  r.o.temp_dir.clear();
  TraceDataProcessor run(r.o);
  EXPECT_EQ(fs::path(run.temp_path()).parent_path(), fs::temp_directory_path());
  EXPECT_TRUE(fs::path(run.temp_path()).filename().string().starts_with("brenna_run_"));
  run.process();
  EXPECT_FALSE(fs::exists(run.temp_path()));
}

// The temporary folder a caller names may hold the caller's files, also folders named as
// the run's own ("elfs", "symbols"), or be the output folder itself: the run works in a
// fresh folder of its own inside it, and its clean-up removes that and nothing else,
// whether the run succeeds or fails. A folder the run had to make goes with it.
TEST(BrennaRun, CleanUpOfANamedRootRemovesOnlyWhatTheRunMade) {
  auto listing = [](const fs::path& folder) {
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      left.push_back(fs::relative(e.path(), folder).string());
    std::sort(left.begin(), left.end());
    return left;
  };
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failed run" : "run");
    SmallRun r(fails);
    r.s.write("tmp/elfs/app.elf", "the user's");
    r.s.write("tmp/symbols/notes.txt", "the user's");
    r.s.write("tmp/notes.txt", "the user's");
    const auto before = listing(r.s.root / "tmp");
    if (fails) {
      EXPECT_EQ(process(r.o), 1);
    } else {
      TraceDataProcessor run(r.o);
      run.process();
    }
    EXPECT_EQ(listing(r.s.root / "tmp"), before);
    EXPECT_EQ(test_files::read_file(r.s.root / "tmp" / "elfs" / "app.elf"), "the user's");
  }
  // The temporary folder is the output folder: what the run published there stays.
  {
    SmallRun r;
    r.o.out_full = r.s.path("out");
    r.o.temp_dir = r.o.out_full;
    r.s.write("out/notes.txt", "the user's");
    TraceDataProcessor run(r.o);
    run.process();
    EXPECT_EQ(listing(r.s.root / "out"), (std::vector<std::string>{"notes.txt", "symbols"}));
  }
  // A folder the run made to hold its own goes when the run is over.
  SmallRun made;
  made.o.temp_dir = made.s.path("new/tmp");
  TraceDataProcessor run(made.o);
  run.process();
  EXPECT_FALSE(fs::exists(made.s.root / "new" / "tmp"));
  EXPECT_TRUE(fs::exists(made.s.root / "new"));
}

// A clean start removes what trace runs write in an output folder (trace CSVs, the
// "symbols" folder) and nothing else: the folder may be the working folder or hold the
// run's own inputs.
TEST(BrennaRun, CleanStartRemovesOnlyTheOutputsOfTraceRuns) {
  SmallRun r;
  r.s.write("out/old_result.csv", "the user's");
  r.s.write("out/trace32_lite_old.csv", "an earlier run's");
  r.s.write("out/trace32_full_old.csv", "an earlier run's");
  r.s.write("out/symbols/old.elf", "an earlier run's");
  r.s.write("out/elfs/app.elf", "the user's");
  r.o.clean = true;
  r.o.out_lite = r.s.path("out");
  TraceDataProcessor run(r.o);
  run.process();
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(r.s.root / "out"))
    left.push_back(fs::relative(e.path(), r.s.root / "out").string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"elfs", "elfs/app.elf", "old_result.csv", "symbols"}));
  EXPECT_TRUE(r.cap.has("removing: " + r.s.path("out/trace32_full_old.csv")));
}

TEST(BrennaEntry, FailedRunIsReportedCleanedUpAndNotSuccess) {
  SmallRun r(true);
  RunOptions o = r.o;
  EXPECT_EQ(process(o), 1);
  auto errors = r.cap.handler->messages(logging::ERROR);
  ASSERT_EQ(errors.size(), 2u);
  // The ELF folder is empty: the message names it.
  EXPECT_TRUE(errors[0].starts_with("no ELF found in the elf folders: ")) << errors[0];
  EXPECT_NE(errors[0].find(r.s.path("elfs")), std::string::npos) << errors[0];
  EXPECT_TRUE(errors[1].starts_with("the trace run failed in its phase trace decoding:\n")) << errors[1];
  // The failure's kind in the report's words, no type of the language it is written in.
  EXPECT_TRUE(errors[1].ends_with("\nRuntimeError: no ELF found in the elf folders: " + r.s.path("elfs"))) << errors[1];
  EXPECT_FALSE(fs::exists(r.s.root / "tmp"));
  EXPECT_FALSE(fs::exists(r.s.root / "out"));  // made by the run, left empty by the failure

  // Asked to, the entry hands the same failure back, after the clean-up.
  o.raise_exception = true;
  EXPECT_THROW(process(o), std::runtime_error);
  EXPECT_FALSE(fs::exists(r.s.root / "tmp"));
  // A run object that cannot be built leaves nothing in the temporary folder either.
  r.s.write("tmp/notes.txt", "the user's");

  // A configuration that cannot be read leaves the entry without a report.
  r.cap.handler->clear();
  o.config_path = r.s.path("missing.yml");
  o.raise_exception = false;
  EXPECT_THROW(process(o), std::runtime_error);
  EXPECT_FALSE(r.cap.has("the trace run failed"));
  EXPECT_EQ(std::distance(fs::directory_iterator(r.s.root / "tmp"), fs::directory_iterator()), 1);
}

int run_cli(const std::string& args) {
  const std::string cmd = std::string(TOOLS_BIN_DIR) + "/brenna " + args + " >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(BrennaCommandLine, ExitStatuses) {
  SmallRun r(true);
  const std::string cfg = r.o.config_path, trace = r.o.trace_file, tmp = " --temp-dir " + r.s.path("tmp");
  EXPECT_EQ(run_cli("-h"), 0);
  EXPECT_EQ(run_cli("-x " + trace), 2);  // the configuration is required
  EXPECT_EQ(run_cli("-f " + cfg), 2);
  EXPECT_EQ(run_cli("-f " + cfg + " -x " + trace + " --log verbose"), 2);
  EXPECT_EQ(run_cli("-f " + cfg + " -x " + trace + " -j two"), 2);
  EXPECT_EQ(run_cli("-f " + r.s.path("missing.yml") + " -x " + trace + tmp), 1);
  EXPECT_EQ(run_cli("-f " + cfg + " -x " + trace + " --out-full " + r.s.path("out") + " -d --log INFO" + tmp), 0);
  // A run that fails in its phases does not end as a success.
  EXPECT_EQ(run_cli("-f " + cfg + " -x " + trace + " --out-full " + r.s.path("out") + tmp), 1);
}

}  // namespace
