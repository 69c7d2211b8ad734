// The `process` subcommand: bundle location, trace lookup, the batch run with a stand-in
// trace processor, post-processing, transfer, and the status report.
#include <gtest/gtest.h>

#include <fstream>

#include "scan_test_util.h"
#include "trace/brenna.h"
#include "trace/quenby.h"

namespace {

using namespace quenby;
using scan_test::Capture;
using scan_test::Scratch;
namespace fs = std::filesystem;

using test_files::read_file;

TEST(QuenbyProcess, BundleLocationsAndTraceLists) {
  Scratch s;
  // t2 is created before t1, yet the list is expected in sorted order. The DISABLED_ folder and
  // the output folder are left out, and so is t0 below, because it is a file.
  for (const char* d : {"b/traces/t2", "b/traces/t1", "b/traces/DISABLED_t3", "b/traces/output"}) s.dir(d);
  s.write("b/traces/t0", "a file");
  const Tools tools{"/k", std::nullopt, "python3"};
  EXPECT_EQ(ParseDataProcessor(tools, "x", {}, "o", std::nullopt, 1)._list_project_traces(s.path("b/traces")),
            (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(ParseDataProcessor(tools, "x", {"t2", "t9"}, "o", std::nullopt, 1)._list_project_traces(s.path("b/traces")),
            (std::vector<std::string>{"t2"}));
  // With nothing before the project, the root is an empty string, not "/". The relative
  // "P/V/A/Data/B/traces" is refused because no root part is left at all. Both "Data" and "traces"
  // are matched with their case.
  const struct {
    std::string location;
    std::vector<std::string> details;  // root, project, version, architecture, bundle
    std::string error;
  } cases[] = {
      {"/P/V/A/Data/B/traces", {"", "P", "V", "A", "B"}, ""},
      {"/x/P/V/A/Data/B/traces//", {"/x", "P", "V", "A", "B"}, ""},
      {"/x/./P/V/A//Data/B/traces", {"/x", "P", "V", "A", "B"}, ""},
      {"/x/P/V/A/data/B/traces", {}, "Expected 'Data' directory not found in the path."},
      {"P/V/A/Data/B/traces", {}, "Path structure does not match expected pattern."},
      {"/x/P/V/A/Data/B/Traces", {}, "Expected last directory to be 'traces'."},
  };
  for (const auto& c : cases) {
    try {
      // The dereference is valid because each location in the table is non-empty; one that is
      // refused throws before any field is read.
      const auto tbd = ParseDataProcessor(tools, c.location, {}, "o", "", 1)._to_trace_details();
      EXPECT_EQ((std::vector<std::string>{tbd->root, tbd->project, tbd->version, tbd->architecture, tbd->bundle}),
                c.details)
          << c.location;
      EXPECT_EQ(c.error, "") << c.location;
    } catch (const brenna::ValueError& e) {
      EXPECT_EQ(e.what(), c.error) << c.location;
    }
  }
  EXPECT_THROW(ParseDataProcessor(tools, "", {}, "o", std::nullopt, 1)._do_sanity_check(), brenna::ValueError);
}

// Writes a full output per trace file as the trace processor names it: after the file
// ("trace32_full_run1.csv" for "T1/run1.ad"), or for a CoreSight capture after the trace
// folder and the part.
brenna_scan::RunFn stand_in(const std::string& record) {
  // The record path is captured by value, since the processor calls this function long after the
  // parameter has gone.
  return [record](const brenna::RunOptions& o) {
    // One line per call, appended, so the record shows both how many runs there were and their
    // order.
    std::ofstream(record, std::ios::app) << (o.process_traces ? "trace " : "prepare ") << o.trace_file << "\n";
    if (o.process_traces) {
      const fs::path file(o.trace_file);
      const std::string trace = file.parent_path().filename().string();
      // An .ad file gives its own stem, so T1/run1.ad becomes run1. Any other file has its
      // folder's name put in front, so C1/cap becomes C1_cap; without that, C1 and C2 would both
      // write trace32_full_cap.csv into their shared folder.
      const std::string name = file.extension() == ".ad" ? file.stem().string() : trace + "_" + file.stem().string();
      // The stream does not create folders, so the output folder has to exist before the run. If
      // it did not, no file would appear and the checks on the outputs would fail.
      std::ofstream(o.out_full + "/trace32_full_" + name + ".csv") << "rows";
    }
    return 0;
  };
}

TEST(QuenbyProcess, SharedFoldersRunInOneTaskThenPostProcessAndMove) {
  Scratch s;
  const std::string root = scan_test::make_trace_root(s);
  const std::string kestrum = s.write("kestrum", "");
  // The script stands in for the post-processing tool. It writes to its fourth argument only if
  // the first is --input_folder; otherwise it ends with a non-zero status and writes nothing.
  const std::string script = s.write("pp.sh", "test \"$1\" = --input_folder && echo segments > \"$4\"\n");
  s.dir("moved");
  const std::string bundle = root + "/P1/1.0/arm64/Data/B2/traces";
  // The empty trace list selects every trace of the bundle. Two workers are offered, but the
  // shared folder keeps the work in one task.
  ParseDataProcessor p(Tools{kestrum, script, "/bin/sh"}, bundle, {}, s.path("out"), s.path("moved"), 2,
                       stand_in(s.path("runs.txt")));
  const ProcessResult r = p.process();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.tasks, 1);  // C1 and C2 share the CoreSight bundle's folder
  EXPECT_EQ(r.failed, 0);
  const std::string moved = s.path("moved/P1_1.0_arm64_B2");
  EXPECT_TRUE(fs::exists(moved + "/trace32_full_C1_cap.csv"));
  EXPECT_TRUE(fs::exists(moved + "/trace32_full_C2_cap.csv"));
  EXPECT_EQ(read_file(moved + "/unique_segments_C2.csv"), "segments\n");
  EXPECT_FALSE(fs::exists(s.path("out/P1_1.0_arm64_B2")));
  // The shared configuration is prepared once, with the first trace, before either trace is
  // processed.
  EXPECT_EQ(read_file(s.path("runs.txt")), "prepare " + bundle + "/C1/cap\ntrace " + bundle + "/C1/cap\ntrace " + bundle +
                                          "/C2/cap\n");
  // Moving again into the same place fails, and the run says so.
  ParseDataProcessor again(Tools{kestrum, script, "/bin/sh"}, bundle, {}, s.path("out"), s.path("moved"), 1,
                           stand_in(s.path("runs2.txt")));
  EXPECT_EQ(again.process().failed, 1);
}

TEST(QuenbyProcess, StatusCountsOutputsWhereTheRunWroteThem) {
  Scratch s;
  const std::string root = scan_test::make_trace_root(s);
  const std::string kestrum = s.write("kestrum", "");
  const std::string bundle = root + "/P1/1.0/arm64/Data/B1/traces";
  // Naming T1 keeps T2 out of this run. The output folder ends in the trace name here, unlike the
  // CoreSight bundle above, whose traces share one folder.
  ParseDataProcessor p(Tools{kestrum, std::nullopt, "python3"}, bundle, {"T1"}, s.path("out"), std::nullopt, 1,
                       stand_in(s.path("runs.txt")));
  Capture capture("data-provider");
  EXPECT_TRUE(p.process().ok);
  auto errs = p.check_status();
  ASSERT_TRUE(errs.has_value());
  EXPECT_TRUE(errs->empty());
  EXPECT_TRUE(capture.has("Status: \u2713"));
  // With nothing missing, the report is still written but holds just its header, with CRLF line
  // ends.
  EXPECT_EQ(read_file(s.path("out/P1_1.0_arm64_B1_T1/status.csv")), "trace,diff\r\n");
  // Taking away one output after a good run shows that the status is counted from the files on
  // disk, not remembered from the run.
  fs::remove(s.path("out/P1_1.0_arm64_B1_T1/trace32_full_run2.csv"));
  errs = p.check_status();
  ASSERT_TRUE(errs.has_value());
  EXPECT_TRUE(capture.has("Status: x"));
  // The diff of 1 is the one removed file. The header appears once, so the second check replaced
  // the report instead of adding to it.
  EXPECT_EQ(read_file(s.path("out/P1_1.0_arm64_B1_T1/status.csv")), "trace,diff\r\n" + bundle + "/T1/,1\r\n");

  // T2 holds no trace file, so it has no configuration: its task reports it and fails.
  ParseDataProcessor both(Tools{kestrum, std::nullopt, "python3"}, bundle, {}, s.path("out2"), std::nullopt, 2,
                          stand_in(s.path("runs3.txt")));
  // The failure of T2 does not stop T1: both tasks are counted and only one of them fails.
  const ProcessResult r = both.process();
  EXPECT_EQ(r.tasks, 2);
  EXPECT_EQ(r.failed, 1);
}

}  // namespace
