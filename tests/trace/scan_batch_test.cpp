// Batch runs of the trace processor over chosen configurations, with a recording stand-in
// for the trace processor run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "scan_test_util.h"
#include "trace/brenna.h"
#include "trace/brenna_scan.h"

namespace {

using namespace brenna_scan;
using scan_test::Capture;
using scan_test::Scratch;
namespace fs = std::filesystem;

struct Recorder {
  std::vector<brenna::RunOptions> runs;
  std::vector<bool> config_present;  // was "config.yml" there when the run started
  int fail_from = -1;                // runs from this index on report failure
  RunFn fn() {
    return [this](const brenna::RunOptions& o) {
      runs.push_back(o);
      config_present.push_back(fs::exists(o.config_path));
      // The stand-in writes a result and, when cleaning, empties its temporary root as the
      // trace processor does.
      if (o.clean && fs::exists(o.temp_dir)) fs::remove_all(o.temp_dir);
      fs::create_directories(o.temp_dir);
      if (!o.out_full.empty()) std::ofstream(o.out_full + "/result_" + std::to_string(runs.size()) + ".csv") << "x";
      return fail_from >= 0 && static_cast<int>(runs.size()) > fail_from ? 1 : 0;
    };
  }
};

std::vector<FlatConfig> scanned(const Scratch& s) { return scan(scan_test::make_trace_root(s), false); }

TEST(ScanBatch, FoldersConfigurationFileAndRunOptions) {
  Scratch s;
  const auto configs = scanned(s);
  const std::string out = s.path("out");
  Recorder rec;
  BatchOptions o;
  o.kestrum = "/opt/kestrum";
  o.output = out;
  o.keep_temp = true;
  o.run = rec.fn();
  std::ostringstream echo;
  o.out = &echo;
  const BatchResult r = process_configurations(configs, {0, -1}, o);
  EXPECT_EQ(r.runs, 3);
  EXPECT_EQ(r.failed, 0);
  ASSERT_EQ(rec.runs.size(), 3u);
  const auto& first = rec.runs[0];
  EXPECT_EQ(first.out_lite, out + "/AD/P1_1.0_arm64_B1_T1/");
  EXPECT_EQ(first.out_full, out + "/PEVRA/P1_1.0_arm64_B1_T1/");
  EXPECT_EQ(first.config_path, out + "/temp/P1_1.0_arm64_B1_T1/config.yml");
  EXPECT_EQ(first.temp_dir, out + "/temp/P1_1.0_arm64_B1_T1/run");
  EXPECT_EQ(first.trace_file, configs[0].trace->files[0]);
  EXPECT_EQ(rec.runs[1].trace_file, configs[0].trace->files[1]);
  EXPECT_TRUE(first.process_traces && first.keep_temp && first.analyser.show_progress && !first.dryrun && !first.keep_empty);
  EXPECT_EQ(first.jobs, 1);
  EXPECT_EQ(rec.runs[2].out_full, out + "/PEVRA/P2_v1_tricore_B_T/");  // -1: the last configuration
  EXPECT_TRUE(fs::is_regular_file(out + "/temp/P2_v1_tricore_B_T/config.yml"));

  // Without filtering there is no lite output; without an output nothing is decoded.
  Recorder plain;
  o.filter_functions = false;
  o.run = plain.fn();
  process_configurations(configs, {3}, o);
  EXPECT_EQ(plain.runs[0].out_lite, "");
  EXPECT_EQ(plain.runs[0].out_full, out + "/P2_v1_tricore_B_T/");
  Recorder none;
  o.output = "";
  o.keep_temp = false;
  o.run = none.fn();
  process_configurations(configs, {3}, o);
  EXPECT_EQ(none.runs[0].out_full, "");
  EXPECT_FALSE(none.runs[0].process_traces);
  const fs::path sys_temp = fs::path(none.runs[0].config_path).parent_path();
  EXPECT_EQ(sys_temp.parent_path(), fs::temp_directory_path());
  EXPECT_FALSE(fs::exists(sys_temp));  // removed at the configuration's end without keep_temp

  EXPECT_THROW(process_configurations(configs, {4}, o), std::out_of_range);
}

// A clean run empties its temporary root; the configuration file must outlive that for
// the next trace file of the same configuration, and the outputs of earlier trace files
// of a shared folder must stay.
TEST(ScanBatch, CleanKeepsTheConfigurationAndEarlierResults) {
  Scratch s;
  const auto configs = scanned(s);
  Recorder rec;
  BatchOptions o;
  o.output = s.path("out");
  o.clean = true;
  o.run = rec.fn();
  const BatchResult r = process_configurations(configs, {0, 1, 2}, o);  // T1 (two files), C1 and C2 (CoreSight)
  EXPECT_EQ(r.runs, 4);
  EXPECT_EQ(rec.config_present, (std::vector<bool>{true, true, true, true}));
  std::vector<bool> cleans;
  for (const auto& run : rec.runs) cleans.push_back(run.clean);
  EXPECT_EQ(cleans, (std::vector<bool>{true, false, true, false}));
  // Both CoreSight traces wrote into their bundle's shared folder, and both results stay.
  EXPECT_TRUE(fs::exists(s.path("out/PEVRA/P1_1.0_arm64_B2/result_3.csv")));
  EXPECT_TRUE(fs::exists(s.path("out/PEVRA/P1_1.0_arm64_B2/result_4.csv")));
}

TEST(ScanBatch, RemovesOnlyThisCallsConfigurationFolders) {
  Scratch s;
  const auto configs = scanned(s);
  const std::string out = s.path("out");
  s.write("out/keep.txt", "someone else's file");
  s.write("out/PEVRA/other_config/result.csv", "earlier result of another configuration");
  s.write("out/PEVRA/P2_v1_tricore_B_T/stale.csv", "earlier result of this configuration");
  s.write("out/AD/P2_v1_tricore_B_T/stale.csv", "earlier lite result");
  Recorder rec;
  BatchOptions o;
  o.output = out;
  o.run = rec.fn();
  process_configurations(configs, {3}, o);
  EXPECT_TRUE(fs::exists(out + "/keep.txt"));
  EXPECT_TRUE(fs::exists(out + "/PEVRA/other_config/result.csv"));
  EXPECT_FALSE(fs::exists(out + "/PEVRA/P2_v1_tricore_B_T/stale.csv"));
  EXPECT_FALSE(fs::exists(out + "/AD/P2_v1_tricore_B_T/stale.csv"));
  EXPECT_TRUE(fs::exists(out + "/PEVRA/P2_v1_tricore_B_T/result_1.csv"));
  EXPECT_FALSE(fs::exists(out + "/temp/P2_v1_tricore_B_T"));  // temporary data removed at the end
  // The same configuration twice in one call: processed twice, the first result kept.
  Recorder twice;
  o.run = twice.fn();
  process_configurations(configs, {3, 3}, o);
  EXPECT_EQ(twice.runs.size(), 2u);
  EXPECT_TRUE(fs::exists(out + "/PEVRA/P2_v1_tricore_B_T/result_1.csv"));
  EXPECT_TRUE(fs::exists(out + "/PEVRA/P2_v1_tricore_B_T/result_2.csv"));
}

TEST(ScanBatch, NeverRemovesTheRootHomeOrWorkingFolder) {
  Scratch s;
  const std::string old = fs::current_path();
  ASSERT_EQ(chdir(s.root.c_str()), 0);
  EXPECT_FALSE(removable_output_folder("/"));
  EXPECT_FALSE(removable_output_folder("."));
  EXPECT_FALSE(removable_output_folder(s.root.parent_path()));  // holds the working folder
  EXPECT_FALSE(removable_output_folder(getenv("HOME") ? getenv("HOME") : "/"));
  EXPECT_FALSE(removable_output_folder("s3://bucket/out/"));
  EXPECT_TRUE(removable_output_folder(s.path("sub")));
  // A temporary folder given as "." holds a folder of the batch's own, which goes at the
  // configuration's end; nothing else of the working folder is touched.
  const auto configs = scanned(s);
  std::set<std::string> before;
  for (const auto& e : fs::directory_iterator(s.root)) before.insert(e.path().filename().string());
  Recorder rec;
  BatchOptions o;
  o.temp_dir = ".";
  o.run = rec.fn();
  process_configurations(configs, {3}, o);
  ASSERT_EQ(rec.runs.size(), 1u);
  EXPECT_EQ(fs::path(rec.runs[0].config_path).parent_path().parent_path(), s.root);
  std::set<std::string> after;
  for (const auto& e : fs::directory_iterator(s.root)) after.insert(e.path().filename().string());
  EXPECT_EQ(after, before);
  ASSERT_EQ(chdir(old.c_str()), 0);
}

// The temporary folder a user names may hold the user's files: the batch works in a
// folder of its own inside it and removes that alone; a folder it had to make goes too.
TEST(ScanBatch, AGivenTemporaryFolderKeepsWhatItHeld) {
  Scratch s;
  const auto configs = scanned(s);
  s.write("mydata/docs/thesis.txt", "a year of work");
  fs::create_directories(s.root / "mydata" / "elfs");
  Recorder rec;
  BatchOptions o;
  o.output = s.path("out");
  o.temp_dir = s.path("mydata");
  o.run = rec.fn();
  process_configurations(configs, {0, 3}, o);
  ASSERT_EQ(rec.runs.size(), 3u);
  EXPECT_EQ(fs::path(rec.runs[0].temp_dir).parent_path().parent_path(), s.root / "mydata");
  std::set<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(s.root / "mydata"))
    left.insert(fs::relative(e.path(), s.root / "mydata").string());
  EXPECT_EQ(left, (std::set<std::string>{"docs", "docs/thesis.txt", "elfs"}));
  o.temp_dir = s.path("made/here");
  process_configurations(configs, {3}, o);
  EXPECT_FALSE(fs::exists(s.root / "made" / "here"));
}

TEST(ScanBatch, ObjectStorageOutputUsesASystemTemporaryFolder) {
  Scratch s;
  const auto configs = scanned(s);
  const std::string old = fs::current_path();
  ASSERT_EQ(chdir(s.root.c_str()), 0);
  BatchOptions o;
  o.output = "s3://bucket/out";
  const BatchFolders f = batch_folders(configs[3], o);
  ASSERT_EQ(chdir(old.c_str()), 0);
  EXPECT_EQ(f.full, "s3://bucket/out/PEVRA/P2_v1_tricore_B_T/");
  EXPECT_EQ(f.lite, "s3://bucket/out/AD/P2_v1_tricore_B_T/");
  EXPECT_TRUE(f.temp_is_own);
  EXPECT_EQ(fs::path(f.temp).parent_path(), fs::temp_directory_path());
  EXPECT_FALSE(fs::exists(s.path("s3:")));
  fs::remove_all(f.temp);
}

// A run that fails without an output folder (as a cache task's does) takes its folder of
// the system's temporary location with it, unless temporary data is kept.
TEST(ScanBatch, FailureRemovesAnUnkeptSystemTemporaryFolder) {
  Scratch s;
  const auto configs = scanned(s);
  const char* old = getenv("TMPDIR");
  const std::string saved = old ? old : "";
  s.dir("tmp");
  setenv("TMPDIR", s.path("tmp").c_str(), 1);
  BatchOptions o;
  o.raise_exception = true;
  o.run = [](const brenna::RunOptions& run) -> int {
    std::ofstream(run.temp_dir + "/../copy.elf") << "prepared";
    throw std::runtime_error("stripped elf");
  };
  EXPECT_THROW(process_configurations(configs, {3}, o), std::runtime_error);
  EXPECT_TRUE(fs::is_empty(s.path("tmp")));
  o.keep_temp = true;
  EXPECT_THROW(process_configurations(configs, {3}, o), std::runtime_error);
  EXPECT_EQ(std::distance(fs::directory_iterator(s.path("tmp")), fs::directory_iterator()), 1);
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

TEST(ScanBatch, FailedRunsAreCountedAndSharedFoldersRefused) {
  Scratch s;
  const auto configs = scanned(s);
  Recorder rec;
  rec.fail_from = 1;
  BatchOptions o;
  o.output = s.path("out");
  o.run = rec.fn();
  Capture capture;
  const BatchResult r = process_configurations(configs, {0, 3}, o);
  EXPECT_EQ(r.runs, 3);
  EXPECT_EQ(r.failed, 2);
  EXPECT_TRUE(capture.has("2 of 3 trace runs failed"));
  EXPECT_TRUE(capture.has("Done"));

  // Two configurations whose names join to the same identifier.
  auto clash = configs;
  auto p = std::make_shared<Project>(*configs[3].project);
  p->name = "P2_v1";
  auto v = std::make_shared<Version>(*configs[3].version);
  v->name = "tricore";
  auto a = std::make_shared<Architecture>(*configs[3].architecture);
  a->name = "B";
  auto b = std::make_shared<Bundle>(*configs[3].bundle);
  b->name = "T";
  auto t = std::make_shared<Trace>(Trace{"", "", {}});
  clash.push_back(FlatConfig{p, v, a, b, nullptr});
  ASSERT_EQ(clash[4].unique_identifier(), "P2_v1_tricore_B_T/");
  Recorder none;
  o.run = none.fn();
  EXPECT_THROW(process_configurations(clash, {3, 4}, o), brenna::ValueError);
  EXPECT_TRUE(none.runs.empty());
}

}  // namespace
