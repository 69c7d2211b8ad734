// The cache run for real (the trace processor preparing a stripped AArch64 program and its
// debug build) and the status report over what it left, through the program.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "scan_test_util.h"

namespace {

using scan_test::Scratch;
namespace fs = std::filesystem;

using test_files::read_file;

using scan_test::CliRun;

CliRun quenby(const std::string& args) { return scan_test::run_cli(QUENBY_BIN, args); }

TEST(QuenbyStatus, CacheRunThenStatusReport) {
  Scratch s;
  setenv("CORVALENT_CACHE_DIR", s.path("pkgcache").c_str(), 1);
  const std::string bins = s.path("root/Proj/V1/arm64/Bins");
  fs::create_directories(bins + "/.cache");
  for (const char* name : {"heap_a64", "heap_a64.debug"})
    fs::copy_file(std::string(FIXTURE_DIR) + "/trace_elfs/" + name, bins + "/" + name);
  s.write("root/Proj/V1/arm64/Data/B/traces/T/t.ad", "t");
  s.write("root/Proj/V1/other/Data/B/traces/T/t.ad", "t");

  // Nothing cached yet.
  CliRun r = quenby("-l info cache --status " + bins);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Status check failed. No control-flow-graphs cache found. Expected loc: " + bins + "/.cache/cfg/"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(bins + "/status.csv"));

  r = quenby("-j 1 cache " + bins);
  ASSERT_EQ(r.status, 0) << r.out;

  r = quenby("-l info cache --status " + bins);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Status: \u2713"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(bins + "/status.csv"), "elf,cfg,sym,var\r\n");

  // A lost symbol list is reported for the listed ELF.
  for (const auto& e : fs::directory_iterator(bins + "/.cache/slicer"))
    if (e.path().extension() == ".sym") fs::remove(e.path());
  r = quenby("-l info cache --status " + bins);
  EXPECT_NE(r.out.find("Status: x"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(bins + "/status.csv"), "elf,cfg,sym,var\r\n" + bins + "/heap_a64,True,False,True\r\n");

  // An architecture without bundles has no configuration: nothing is cached, and a usage
  // error ends with status 2.
  fs::create_directories(s.path("root/Proj/V1/bare/Bins"));
  r = quenby("cache " + s.path("root/Proj/V1/bare/Bins"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Caching data failed. No relevant configs found for Project: "), std::string::npos) << r.out;
  // An ELF folder that is not there is a missing input.
  r = quenby("cache " + s.path("root/Proj/V1/none/Bins"));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Caching data failed. ELF folder not found: " + s.path("root/Proj/V1/none/Bins")),
            std::string::npos)
      << r.out;
  r = quenby("process -t x -o y");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("quenby: error: the following arguments are required: -g/--kestrum"), std::string::npos);
  unsetenv("CORVALENT_CACHE_DIR");
}

}  // namespace
