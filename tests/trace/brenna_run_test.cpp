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
  EXPECT_FALSE(fs::exists(r.s.root / "tmp" / "elfs"));
  run.cleanup();
  run.cleanup();  // a second clean-up has nothing left to do
  EXPECT_TRUE(run.released());
  EXPECT_THROW(run.process(), std::runtime_error);
}

TEST(BrennaRun, TemporaryRootIsRemovedUnlessKept) {
  for (bool keep : {false, true}) {
    SmallRun r;
    r.o.keep_temp = keep;
    TraceDataProcessor run(r.o);
    run.process();
    EXPECT_TRUE(r.cap.has("no targets"));
    EXPECT_EQ(fs::exists(r.s.root / "tmp" / "elfs"), keep);
    EXPECT_EQ(fs::exists(r.s.root / "tmp" / "symbols"), keep);
    EXPECT_TRUE(run.released());
  }
}

// A root named by the caller may hold the caller's files: the clean-up removes what the
// run made there and nothing else, whether the run succeeds or fails.
TEST(BrennaRun, CleanUpOfANamedRootRemovesOnlyWhatTheRunMade) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failed run" : "run");
    SmallRun r(fails);
    r.s.write("tmp/Bins/app.elf", "the user's");
    r.s.write("tmp/notes.txt", "the user's");
    if (fails) {
      EXPECT_EQ(process(r.o), 1);
    } else {
      TraceDataProcessor run(r.o);
      run.process();
    }
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(r.s.root / "tmp"))
      left.push_back(fs::relative(e.path(), r.s.root / "tmp").string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Bins", "Bins/app.elf", "notes.txt"}));
    EXPECT_EQ(test_files::read_file(r.s.root / "tmp" / "Bins" / "app.elf"), "the user's");
  }
  // A root that holds only what an earlier run left in the run's own folders goes whole.
  SmallRun r;
  r.s.write("tmp/elfs/app", "an earlier run's copy");
  TraceDataProcessor run(r.o);
  run.process();
  EXPECT_FALSE(fs::exists(r.s.root / "tmp"));
}

TEST(BrennaRun, CleanStartKeepsWhatTheRunFetched) {
  SmallRun r;
  r.s.write("tmp/old.csv", "stale");
  r.s.write("tmp/elfs/app", "stale");
  r.s.write("out/old_result.csv", "old");
  r.o.clean = true;
  r.o.keep_temp = true;
  r.o.out_lite = r.s.path("out");
  TraceDataProcessor run(r.o);
  // What the constructor fetched lies in the inputs folder (none here: put one there).
  r.s.write("tmp/inputs/trace.ad", "fetched");
  run.process();
  EXPECT_TRUE(fs::exists(r.s.root / "tmp" / "inputs" / "trace.ad"));
  EXPECT_FALSE(fs::exists(r.s.root / "tmp" / "old.csv"));
  EXPECT_FALSE(fs::exists(r.s.root / "tmp" / "elfs" / "app"));
  EXPECT_TRUE(fs::exists(r.s.root / "tmp" / "tasks"));
  EXPECT_FALSE(fs::exists(r.s.root / "out" / "old_result.csv"));
  EXPECT_TRUE(fs::exists(r.s.root / "out" / "symbols"));
}

TEST(BrennaEntry, FailedRunIsReportedCleanedUpAndNotSuccess) {
  SmallRun r(true);
  RunOptions o = r.o;
  EXPECT_EQ(process(o), 1);
  auto errors = r.cap.handler->messages(logging::ERROR);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "unsupported elf architecture");  // the ELF folder is empty
  EXPECT_TRUE(errors[1].starts_with("the trace run failed in its phase trace decoding:\n")) << errors[1];
  EXPECT_FALSE(fs::exists(r.s.root / "tmp"));

  // Asked to, the entry hands the same failure back, after the clean-up.
  o.raise_exception = true;
  EXPECT_THROW(process(o), std::runtime_error);
  EXPECT_FALSE(fs::exists(r.s.root / "tmp"));

  // A configuration that cannot be read leaves the entry without a report.
  r.cap.handler->clear();
  o.config_path = r.s.path("missing.yml");
  o.raise_exception = false;
  EXPECT_THROW(process(o), std::runtime_error);
  EXPECT_FALSE(r.cap.has("the trace run failed"));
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
