// The batch data provider: records, location parsing, the cache run (with a
// recording stand-in for the trace processor, and once for real) and the status report.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "scan_test_util.h"
#include "trace/brenna.h"
#include "trace/quenby.h"

namespace {

using namespace quenby;
using scan_test::Capture;
using scan_test::Scratch;
namespace fs = std::filesystem;

using test_files::read_file;

TEST(QuenbyRecords, ToolCheck) {
  Scratch s;
  const std::string file = s.write("kestrum", "x");
  fs::create_symlink(file, s.path("link"));
  // The link exists but its target does not, so a check that only looked at the link entry would
  // pass it. The loop below expects it to be rejected like a missing file, whereas the link to the
  // real file above is accepted.
  fs::create_symlink(s.path("gone"), s.path("dangling"));
  EXPECT_NO_THROW((Tools{file, std::nullopt, "python3"}.do_sanity_check()));
  EXPECT_NO_THROW((Tools{s.path("link"), std::nullopt, "python3"}.do_sanity_check()));
  // A folder, a missing path, a dangling link and an empty string must all give the same message.
  // For the empty string that message ends in "file: ." with nothing between.
  for (const std::string& bad : {s.root.string(), s.path("missing"), s.path("dangling"), std::string()}) {
    try {
      Tools{bad, "p.py", "python3"}.do_sanity_check();
      // Reached only when the check did not throw. Without it, a bad path that was accepted would
      // pass the test unnoticed.
      ADD_FAILURE() << bad;
    } catch (const brenna::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Tool kestrum is not a file: " + bad + ".");
    }
  }
}

TEST(QuenbyRecords, ProjectDetailsOfBinsLocations) {
  // Local paths are normalised before they are split: "projA/x/../rel-1.0//A57" reads as projA,
  // rel-1.0, A57. An s3 location keeps its double slash, so "projA//rel-1.0" yields an empty
  // project and pushes projA into the root. A relative path that starts at the project leaves no
  // root and is refused.
  const struct {
    std::string location;
    ProjectDetails details;
    std::string error;
  } cases[] = {
      {"/data/scans/projA/rel-1.0/A57/Bins/", {"/data/scans", "projA", "rel-1.0", "A57"}, ""},
      {"/data/scans/projA/rel-1.0/A57/Bins", {"/data/scans", "projA", "rel-1.0", "A57"}, ""},
      {"scans/projA/rel-1.0/A57/Bins", {"scans", "projA", "rel-1.0", "A57"}, ""},
      {"/data/scans/./projA/x/../rel-1.0//A57/Bins", {"/data/scans", "projA", "rel-1.0", "A57"}, ""},
      {"s3://bkt/projB/rel-2/A72/Bins/", {"s3://bkt", "projB", "rel-2", "A72"}, ""},
      {"s3://bkt/dir/projA/rel-1.0/A57/Bins", {"s3://bkt/dir", "projA", "rel-1.0", "A57"}, ""},
      {"s3://bkt/projA//rel-1.0/A57/Bins", {"s3://bkt/projA", "", "rel-1.0", "A57"}, ""},
      {"projA/rel-1.0/A57/Bins", {}, "Path structure does not match expected pattern."},
      {"Bins", {}, "Path structure does not match expected pattern."},
      {"/data/scans/projA/rel-1.0/A57/bins", {}, "Expected last directory to be 'Bins'."},
      {"/data/scans/projA/rel-1.0/A57/Bins/extra", {}, "Expected last directory to be 'Bins'."},
      {"s3://bkt", {}, "Expected last directory to be 'Bins'."},
  };
  // Both ways out compare the error text. A row that should throw but returns fails on the second
  // expectation, since its error is not empty; a row that should return but throws fails in the
  // handler.
  for (const auto& c : cases) {
    CacheDataProcessor p(c.location, false, 1, {});
    try {
      EXPECT_EQ(p._to_project_details(), c.details) << c.location;
      EXPECT_EQ(c.error, "") << c.location;
    } catch (const brenna::ValueError& e) {
      EXPECT_EQ(e.what(), c.error) << c.location;
    }
  }
  // An empty location is no parse error: the details come back unset, and it is the sanity check
  // that refuses it. Callers that dereference the details therefore rely on a non-empty location.
  CacheDataProcessor empty("", false, 1, {});
  EXPECT_EQ(empty._to_project_details(), std::nullopt);
  EXPECT_THROW(empty._do_sanity_check(), brenna::ValueError);
}

// The stand-in trace processor run: records the configuration file and the ELFs of each
// run in a file (cache tasks may run in worker processes).
struct RunLog {
  std::string path;
  brenna_scan::RunFn fn(int status = 0) const {
    // The lambda takes a copy of the path instead of this, so the returned function stays valid
    // after the RunLog it came from is gone.
    const std::string file = path;
    return [file, status](const brenna::RunOptions& o) {
      std::string elfs;
      for (const auto& e : o.include_elfs) elfs += (elfs.empty() ? "" : ",") + fs::path(e).filename().string();
      // Append mode lets several runs, also from different processes, share one record. The
      // configuration is copied into it while the run is in progress, so the test does not need
      // the configuration file to exist afterwards.
      std::ofstream(file, std::ios::app) << "run " << elfs << " traces=" << o.process_traces
                                         << " analyse=" << o.analyse << " recache=" << o.recache
                                         << " lite=" << o.recache_lite << "\n"
                                         << read_file(o.config_path);
      // A non-zero status is how the tests below make a run count as failed.
      return status;
    };
  }
  std::string text() const { return read_file(path); }
};

TEST(QuenbyCache, LookupAndCacheConfigurationCoverEveryElf) {
  Scratch s;
  const std::string root = scan_test::make_trace_root(s);
  RunLog log{s.path("runs.txt")};
  CacheDataProcessor p(root + "/P1/1.0/arm64/Bins", true, 1, {}, log.fn());
  const auto configs = p._get_configs_for_version_n_arch(*p._to_project_details());
  ASSERT_EQ(configs.size(), 4u);  // one per bundle, B3 and B4 included, none with a trace
  for (const auto& c : configs) EXPECT_FALSE(c.trace);
  EXPECT_EQ(configs[0].bundle->name, "B1");

  // Must be in place before process() so that the opening message is caught. The channel name is
  // built from project, version and architecture.
  Capture channel("cache_P1_1.0_arm64");
  const CacheResult r = p.process();
  EXPECT_EQ(r.tasks, 1);
  EXPECT_EQ(r.failed, 0);
  // The first bundle carries QNX dumps and task maps; the cache run leaves them out, so
  // the trace processor prepares every ELF of the Bins folder.
  const std::string a = root + "/P1/1.0/arm64";
  // The two spaces after "run" are the empty ELF list: with one worker and no include list, the
  // run is not narrowed to certain ELFs. The folder name arm64 turns into aarch64 in the
  // configuration, and the subfolder of Bins gets its own entry.
  EXPECT_EQ(log.text(),
            "run  traces=0 analyse=0 recache=1 lite=1\n"
            "architecture: aarch64\n"
            "baremetal_trace: true\n"
            "kestrum: ''\n"
            "trasko:\n"
            "  elf_dirs:\n"
            "  - " + a + "/Bins\n"
            "  - " + a + "/Bins/sub\n");
  EXPECT_EQ(channel.messages(), (std::vector<std::string>{"Caching. Project \"P1\". Version = \"1.0\". Arch = \"arm64\""}));
}

TEST(QuenbyCache, WorkerTasksGroupPartnersAndCountFailures) {
  // ELFs are grouped by file name without the ".debug" ending, whatever their folder: /b/x and
  // /b/sub/x.debug form one group, while z has no partner and stays alone.
  EXPECT_EQ(CacheDataProcessor::group_elfs({"/b/x", "/b/y.elf", "/b/sub/x.debug", "/b/z", "/b/y.elf.debug"}),
            (std::vector<std::vector<std::string>>{{"/b/x", "/b/sub/x.debug"}, {"/b/y.elf", "/b/y.elf.debug"}, {"/b/z"}}));
  // An include list brings the partners that the Bins folder holds for its ELFs.
  EXPECT_EQ(CacheDataProcessor::with_partners({"/b/sub/x.debug", "/c/w"}, {"/b/x", "/b/y", "/b/sub/x.debug"}),
            (std::vector<std::string>{"/b/sub/x.debug", "/c/w", "/b/x"}));
  Scratch s;
  const std::string root = scan_test::make_trace_root(s);
  // Gives a.elf a partner in the Bins folder. Both processors below depend on it for the
  // "a.elf,a.elf.debug" list.
  s.elf("root/P1/1.0/arm64/Bins/a.elf.debug");
  {
    RunLog log{s.path("runs_one.txt")};
    // Only a.elf is asked for, yet its partner joins the same task, so two workers still get a
    // single task.
    CacheDataProcessor one(root + "/P1/1.0/arm64/Bins", false, 2, {root + "/P1/1.0/arm64/Bins/a.elf"}, log.fn());
    EXPECT_EQ(one.process().tasks, 1);
    EXPECT_NE(log.text().find("run a.elf,a.elf.debug "), std::string::npos) << log.text();
  }
  RunLog log{s.path("runs.txt")};
  CacheDataProcessor p(root + "/P1/1.0/arm64/Bins", false, 2, {}, log.fn());
  CacheResult r = p.process();
  // One task is the a.elf pair and the other is b.elf; tasks count groups, not files.
  EXPECT_EQ(r.tasks, 2);
  EXPECT_EQ(r.failed, 0);
  const std::string text = log.text();
  // Each run is searched for separately, because the order in which two workers append their lines
  // is not fixed. The space after the names ends the list, so an additional ELF in the group would
  // make the search fail.
  EXPECT_NE(text.find("run a.elf,a.elf.debug "), std::string::npos) << text;
  EXPECT_NE(text.find("run b.elf "), std::string::npos) << text;

  // Failing runs: every task reports on its channel and the run counts them.
  CacheDataProcessor failing(root + "/P1/1.0/arm64/Bins", false, 2, {}, log.fn(1));
  r = failing.process();
  EXPECT_EQ(r.tasks, 2);
  EXPECT_EQ(r.failed, 2);
  // One worker is used here because the messages are read from a logger captured in this process.
  CacheDataProcessor inline_run(root + "/P1/1.0/arm64/Bins", false, 1, {"/x/a.elf"}, log.fn(1));
  Capture channel("cache_P1_1.0_arm64");
  r = inline_run.process();
  EXPECT_EQ(r.failed, 1);
  // The first message is the opening "Caching." line, the second the failure.
  ASSERT_EQ(channel.messages().size(), 2u);
  // A result of 0 from rfind with start 0 means the message begins with this text; whatever
  // follows it is left unchecked.
  EXPECT_EQ(channel.messages()[1].rfind("Caching data failed. Error: 1 trace processor runs failed. ", 0), 0u);

  // No configuration matches version 2.0, so no task is started and nothing counts as failed. The
  // report goes to the module's own channel, not to a cache channel.
  CacheDataProcessor none(root + "/P1/2.0/arm64/Bins", false, 1, {}, log.fn());
  Capture module("data-provider");
  r = none.process();
  EXPECT_EQ(r.tasks, 0);
  EXPECT_EQ(module.messages(),
            (std::vector<std::string>{"Root     : " + root, "Project  : P1", "Version  : 2.0", "Arch     : arm64",
                                      "Caching data failed. No relevant configs found for Project: LocalFile(path='" +
                                          root + "/P1/2.0/arm64/Bins'), Version: 2.0 and Arch: arm64"}));
}

}  // namespace
