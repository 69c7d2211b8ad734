// The scanner over a trace root in object storage (a moto server on a loopback port): ELF
// files under "Bins/" are told by their first bytes, not by their names.
#include <gtest/gtest.h>

#include <algorithm>

#include "brenna_test_util.h"
#include "scan_test_util.h"
#include "support/csv.h"
#include "storage/s3_test_env.h"
#include "support/subprocess.h"
#include "test_files.h"
#include "trace/brenna_scan.h"

namespace {

class ScanS3 : public s3test::MotoTest {};

TEST_F(ScanS3, ElfsInABucketAreFoundByTheirMagic) {
  const std::string elf = test_files::read_file(std::string(FIXTURE_DIR) + "/trace_elfs/mem_app.elf");
  ASSERT_EQ(elf.substr(0, 4), std::string("\x7f" "ELF", 4));
  const std::string a = "root/P/1.0/cm/";
  put(a + "Bins/app.elf", elf);
  put(a + "Bins/sub/firmware", elf);  // no extension: found by its content
  put(a + "Bins/readme.elf", "text named like an ELF");
  put(a + "Bins/short", "\x7f" "E");
  put(a + "Bins/empty", "");
  put(a + "Bins/.cache/cfg/copy.elf", elf);
  put(a + "config.ini", "[trace]\nArchitecture = armcortexm\nBaremetal = yes\n");
  put(a + "Data/B/traces/T/t.ad", "CALL mem_app.elf reset_handler\n");
  // Named like ELFs, but none is one: the architecture has no ELF and is dropped.
  put("root/P/1.0/text/Bins/a.elf", "not an ELF");
  put("root/P/1.0/text/Data/B/traces/T/t.ad", "t");

  scan_test::Capture capture;
  const auto configs = brenna_scan::scan(uri("root/"), false);
  ASSERT_EQ(configs.size(), 1u);
  const brenna_scan::Architecture& arch = *configs[0].architecture;
  EXPECT_EQ(arch.name, "cm");
  EXPECT_EQ(arch.path, uri(a));
  std::vector<std::string> bins = arch.bins;
  std::sort(bins.begin(), bins.end());
  EXPECT_EQ(bins, (std::vector<std::string>{uri(a + "Bins/app.elf"), uri(a + "Bins/sub/firmware")}));
  EXPECT_EQ(arch.arch, "armcortexm");
  EXPECT_TRUE(arch.bare);
  EXPECT_TRUE(capture.has("discarding: " + uri("root/P/1.0/text/") + ". no bins or buns"));
  // The export names the folders of the ELFs found; the table cannot size object traces.
  const std::string yaml = brenna_scan::configuration_yaml(configs[0], "kestrum");
  EXPECT_NE(yaml.find("  - " + uri(a + "Bins/sub")), std::string::npos) << yaml;
  EXPECT_NE(brenna_scan::format_configurations(configs).find(" N/A "), std::string::npos);

  // The program, given the bucket's root, prints the same table.
  const support::ProcessResult table = support::run_process({BRENNA_SCAN_BIN, uri("root/")});
  EXPECT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.out, brenna_scan::format_configurations(configs) + "\n");

  // A root named without its trailing "/" is no folder of the store.
  EXPECT_TRUE(brenna_scan::scan(uri("root"), false).empty());
}

// A batch run, and a data provider run, of a configuration whose ELFs, map and trace lie
// in the bucket: the trace processor fetches them and decodes the trace against the
// firmware found there.
TEST_F(ScanS3, BatchRunOverABucketRoot) {
  brenna_test::Scratch s;
  const std::string firmware = std::string(FIXTURE_DIR) + "/mem_app.elf";
  const std::string a = "root/P/1.0/cm/";
  put(a + "Bins/mem_app.elf", test_files::read_file(brenna_test::kTraceElfs + "/mem_app.elf"));
  put(a + "Bins/mem_app.map", brenna_test::readable_map_of(firmware));
  put(a + "config.ini", "[trace]\nBaremetal = yes\n");
  put(a + "Data/B/traces/T/t_a.ad", "CALL mem_app.elf reset_handler\nCALL mem_app.elf mem_b_entry\n");
  const std::string out = s.path("out");
  const support::ProcessResult r = support::run_process(
      {BRENNA_SCAN_BIN, uri("root/"), "-c", "0", "-g", std::string(STAND_IN_DIR) + "/kestrum", "-o", out});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto rows = csv::parse(test_files::read_file(out + "/PEVRA/P_1.0_cm_B_T/trace32_full_t_a.csv"));
  ASSERT_EQ(rows.size(), 3u) << r.err;
  EXPECT_EQ(rows[1][1], "reset_handler");
  EXPECT_EQ(rows[2][1], "mem_b_entry");
  EXPECT_TRUE(std::filesystem::exists(out + "/AD/P_1.0_cm_B_T/trace32_lite_t_a.csv"));

  // The data provider over the bucket's traces folder, into a local output.
  const support::ProcessResult q =
      support::run_process({QUENBY_BIN, "-g", std::string(STAND_IN_DIR) + "/kestrum", "process", "-t",
                            uri(a + "Data/B/traces"), "-o", s.path("out2")});
  ASSERT_EQ(q.exit_code, 0) << q.err;
  const auto full = csv::parse(test_files::read_file(s.path("out2/P_1.0_cm_B_T/trace32_full_t_a.csv")));
  ASSERT_EQ(full.size(), 3u) << q.err;
  EXPECT_EQ(full[2][1], "mem_b_entry");

  // Into the bucket, the folder given with a trailing "/": no empty key component, and
  // the status of the folder (named without the "/") is clean.
  const std::string kestrum = std::string(STAND_IN_DIR) + "/kestrum";
  const support::ProcessResult b =
      support::run_process({QUENBY_BIN, "-g", kestrum, "process", "-t", uri(a + "Data/B/traces"), "-o", uri("out3/")});
  ASSERT_EQ(b.exit_code, 0) << b.err;
  EXPECT_EQ(csv::parse(get("out3/P_1.0_cm_B_T/trace32_full_t_a.csv")).size(), 3u);
  EXPECT_EQ(get("out3/P_1.0_cm_B_T/symbols/mem_app.elf").substr(1, 3), "ELF");
  const support::ProcessResult st = support::run_process(
      {QUENBY_BIN, "-l", "info", "-g", kestrum, "process", "-t", uri(a + "Data/B/traces"), "-o", uri("out3"), "--status"});
  EXPECT_EQ(st.exit_code, 0) << st.err;
  EXPECT_NE(st.err.find("Status: \u2713"), std::string::npos) << st.err;
  EXPECT_EQ(get("out3/P_1.0_cm_B_T/status.csv"), "trace,diff\r\n");
}

// The cache run and its report for a Bins folder in the bucket: the report is written
// there too.
TEST_F(ScanS3, CacheRunAndStatusOfABucketBinsFolder) {
  brenna_test::Scratch s;  // its own package cache folder
  const std::string a = "root/P/1.0/a64/";
  for (const char* name : {"heap_a64", "heap_a64.debug"})
    put(a + "Bins/" + name, test_files::read_file(brenna_test::kTraceElfs + "/" + name));
  put(a + "Data/B/traces/T/t.ad", "CALL heap_a64 use\n");
  const std::string bins = uri(a + "Bins");
  support::ProcessResult r = support::run_process({QUENBY_BIN, "-j", "2", "cache", bins});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = support::run_process({QUENBY_BIN, "-l", "info", "cache", "--status", bins});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Status: \u2713"), std::string::npos) << r.err;
  EXPECT_EQ(get(a + "Bins/status.csv"), "elf,cfg,sym,var\r\n");
}

}  // namespace
