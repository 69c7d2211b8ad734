// The trace processor over object storage (a moto server on a loopback port): ELF folders
// listed and read from a bucket, and a fetched trace that a clean start keeps.
#include <gtest/gtest.h>

#include "brenna_test_util.h"
#include "storage/s3_test_env.h"
#include "support/csv.h"
#include "test_files.h"

using namespace brenna;
using namespace brenna_test;

namespace {

class BrennaS3 : public s3test::MotoTest {};

TEST_F(BrennaS3, ElfFoldersInABucketArePairedAndRegenerated) {
  Scratch s;
  Capture cap;
  put("bins/heap_a64", test_files::read_file(kTraceElfs + "/heap_a64"));
  put("bins/heap_a64.debug", test_files::read_file(kTraceElfs + "/heap_a64.debug"));
  put("bins/readme.txt", "not an ELF");
  RunOptions o;
  o.config_path = s.write("cfg.yml", "baremetal_trace: true\ntrasko:\n  elf_dirs: [" + uri("bins/") + "]\n");
  o.temp_dir = s.path("tmp");
  o.process_traces = false;
  o.log = &cap.logger;
  TraceDataProcessor run(o);
  sanity_check(run);
  create_temp_dirs(run);
  const ElfInfos elfs = copy_elf_files_to_temp(run, {});
  ASSERT_EQ(elfs.size(), 1u);
  EXPECT_TRUE(cap.has("varnock: heap_a64 (stripped + non-stripped)"));
  const std::string copy = elfs.at("heap_a64").elf.path;
  EXPECT_EQ(copy, run.temp_path() + "/elfs/heap_a64");
  auto elf = corvalent::ElfFile::open(copy);
  EXPECT_NE(elf->symtab(), nullptr);
  run.cleanup();
}

TEST_F(BrennaS3, ACleanStartKeepsTheFetchedTrace) {
  Scratch s;
  Capture cap;
  put("traces/run.ad", "trace bytes");
  fs::create_directories(s.root / "elfs");
  s.write("kestrum", "#!/bin/sh\n");
  RunOptions o;
  o.config_path = s.write("cfg.yml", "kestrum: " + s.path("kestrum") + "\nbaremetal_trace: true\ntrasko:\n  elf_dirs: [" +
                                         s.path("elfs") + "]\n");
  o.trace_file = uri("traces/run.ad");
  o.temp_dir = s.path("tmp");
  o.out_full = s.path("out");
  o.clean = true;
  o.log = &cap.logger;
  TraceDataProcessor run(o);
  EXPECT_EQ(run.trace_name(), "run");
  EXPECT_EQ(run.trace_file(), run.temp_path() + "/inputs/run.ad");
  // No ELF to decode against stops the run; everything before it ran on the fetched trace.
  EXPECT_THROW(run.process(), std::runtime_error);
  EXPECT_TRUE(cap.has("sanity check: passed"));
  EXPECT_EQ(test_files::read_file(run.trace_file()), "trace bytes");
  run.cleanup();
  EXPECT_FALSE(fs::exists(s.root / "tmp"));
}

// A whole run with the trace and both outputs in the bucket: a TRACE32 trace is
// downloaded, a CoreSight capture folder is synchronised into the run's inputs folder (and
// passes the sanity check as the folder it is), and the trace CSVs and their "symbols"
// folders are written into the bucket.
TEST_F(BrennaS3, TracesAndOutputsInABucket) {
  const std::string trace = "CALL mem_app.elf reset_handler\nCALL mem_app.elf mem_a_entry\nMARK mem_app.elf ->\n";
  struct Case {
    std::string config;
    std::string key;      // the trace's object
    std::string trace;    // the trace as configured
    std::string output;   // the output's name
  } cases[] = {
      {"baremetal_trace: true\n", "traces/run.ad", "traces/run.ad", "run"},
      {"coresight_trace: true\n", "caps/run7/cstrace.bin.merged", "caps/run7/cstrace.bin.merged", "run7_0"},
  };
  for (const auto& c : cases) {
    Scratch s;
    Capture cap;
    const std::string bins = s.elf_folder("bins", true);
    put(c.key, trace);
    RunOptions o;
    o.config_path = s.write("cfg.yml", "kestrum: " + std::string(STAND_IN_DIR) + "/kestrum\n" + c.config +
                                           "trasko:\n  elf_dirs: [" + bins + "]\n");
    o.trace_file = uri(c.trace);
    o.temp_dir = s.path("tmp");
    o.out_full = uri("out/" + c.output + "/full");
    o.out_lite = uri("out/" + c.output + "/lite");
    o.include_elfs = {bins + "/mem_app.elf"};
    o.log = &cap.logger;
    ASSERT_EQ(process(o), 0) << c.key << ": " << fmt::format("{}", fmt::join(cap.handler->messages(logging::ERROR), "\n"));
    auto full = csv::parse(get("out/" + c.output + "/full/trace32_full_" + c.output + ".csv"));
    auto lite = csv::parse(get("out/" + c.output + "/lite/trace32_lite_" + c.output + ".csv"));
    ASSERT_EQ(full.size(), 3u) << c.key;
    EXPECT_EQ(lite.size(), 4u);
    EXPECT_EQ(full[1][1], "reset_handler");
    EXPECT_EQ(full[2][1], "mem_a_entry");
    EXPECT_NE(full[2][22].find('\n'), std::string::npos);
    EXPECT_EQ(get("out/" + c.output + "/full/symbols/mem_app.elf").substr(1, 3), "ELF");
  }
}

}  // namespace
