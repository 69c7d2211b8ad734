// A trace root of two projects taken through the programs the way a user runs them: the
// scanner's table, export and batch run ("brenna_scan"), then the data provider's cache
// run with its status report and its processing run with a post-processing script
// ("quenby"). The traces are decoded by the stand-in decoder against the fixture ELFs;
// the checks read what the programs wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "brenna_test_util.h"
#include "support/csv.h"
#include "support/subprocess.h"
#include "test_files.h"

namespace {

using namespace brenna_test;

const std::string kKestrum = std::string(STAND_IN_DIR) + "/kestrum";

struct AppRun {
  int status;
  std::string out;
  std::string err;
};

AppRun app(const std::string& program, const std::vector<std::string>& args, const std::string& cwd = "",
        const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  support::RunOptions o;
  o.cwd = cwd;
  o.env = env;
  const support::ProcessResult r = support::run_process(argv, o);
  return {r.exit_code, r.out, r.err};
}

std::string all_of(const AppRun& r) { return "status " + std::to_string(r.status) + "\n" + r.out + r.err; }

// The "s1.name" cells of a trace CSV, in order.
std::vector<std::string> functions_of(const std::string& csv_path) {
  const auto rows = csv::parse(test_files::read_file(csv_path));
  std::vector<std::string> names;
  if (rows.empty()) return names;
  const auto column = std::find(rows[0].begin(), rows[0].end(), "s1.name") - rows[0].begin();
  for (size_t i = 1; i < rows.size(); ++i)
    if (static_cast<size_t>(column) < rows[i].size()) names.push_back(rows[i][static_cast<size_t>(column)]);
  return names;
}

using Names = std::vector<std::string>;

// The trace root, under "<scratch>/root":
//   ProjA/1.0/cortexm: config.ini (armcortexm, bare-metal); Bins: the stripped Cortex-M
//     firmware with its linker map, and a ".cache/" folder for its analysis caches;
//     Data/B1 (TRACE32): traces t1 (t1_a.ad, t1_b.ad) and t2 (t2_a.ad);
//     Data/CS1 (CoreSight): traces c1 (two parts) and c2 (one part), each a
//       "cstrace.bin.merged/" capture folder with one ".flag" file per part.
//   ProjA/1.0/aarch64: config.ini (bare-metal, architecture from the ELFs); Bins: a
//     stripped AArch64 program and its debug build; Data/B2: trace u1.
//   ProjB/2.0/cortexm: the firmware again; Data/B9: trace r1.
struct TraceRoot {
  Scratch s;
  std::string root;
  // Text of each trace file, so that the table's sizes can be checked.
  std::map<std::string, std::string> texts;

  TraceRoot() {
    root = s.path("root");
    const std::string a = "root/ProjA/1.0/cortexm/";
    firmware(a);
    s.write(a + "config.ini", "[trace]\nArchitecture = armcortexm\nBaremetal = yes\n");
    trace(a + "Data/B1/traces/t1/t1_a.ad", "CALL mem_app.elf reset_handler\nCALL mem_app.elf mem_a_entry\n"
                                           "CALL mem_app.elf malloc\n");
    trace(a + "Data/B1/traces/t1/t1_b.ad", "CALL mem_app.elf reset_handler\nCALL mem_app.elf mem_b_entry\n");
    s.write(a + "Data/B1/traces/t1/notes.txt", "not a trace");
    trace(a + "Data/B1/traces/t2/t2_a.ad", "# a second run\nCALL mem_app.elf mem_b_entry\nCALL mem_app.elf malloc\n");
    capture(a + "Data/CS1/traces/c1/", "PART 0\nCALL mem_app.elf reset_handler\nCALL mem_app.elf mem_a_entry\n"
                                       "PART 1\nCALL mem_app.elf mem_b_entry\n", 2);
    capture(a + "Data/CS1/traces/c2/", "PART 0\nCALL mem_app.elf malloc\n", 1);

    const std::string b = "root/ProjA/1.0/aarch64/";
    fs::create_directories(root + "/ProjA/1.0/aarch64/Bins");
    for (const char* name : {"heap_a64", "heap_a64.debug"})
      fs::copy_file(kTraceElfs + "/" + name, s.path(b + "Bins/" + name));
    s.write(b + "config.ini", "[trace]\nBaremetal = on\n");
    // A context ended by a marker: its last record has no assembly.
    trace(b + "Data/B2/traces/u1/u1_a.ad", "CALL heap_a64 use\nCALL heap_a64 calloc\nMARK heap_a64 ->\n");

    const std::string c = "root/ProjB/2.0/cortexm/";
    firmware(c);
    s.write(c + "config.ini", "[trace]\nArchitecture = armcortexm\nBaremetal = yes\n");
    trace(c + "Data/B9/traces/r1/r1_a.ad", "CALL mem_app.elf mem_b_entry\n");
    // Not a project: a plain file in the root.
    s.write("root/README", "trace root of the team");
  }
  void firmware(const std::string& arch) {
    fs::create_directories(s.root / arch / "Bins" / ".cache");
    fs::copy_file(kTraceElfs + "/mem_app.elf", s.root / arch / "Bins" / "mem_app.elf");
    s.write(arch + "Bins/mem_app.map", readable_map_of(std::string(FIXTURE_DIR) + "/mem_app.elf"));
  }
  void trace(const std::string& name, const std::string& text) {
    s.write(name, text);
    texts[name] = text;
  }
  void capture(const std::string& folder, const std::string& text, int parts) {
    trace(folder + "cstrace.bin.merged/cstrace.bin.merged", text);
    for (int i = 0; i < parts; ++i) s.write(folder + "cstrace.bin.merged/" + std::to_string(i) + ".flag", "");
  }
  // The number of bytes of the trace files (all below 1 KB, so the table shows "N B").
  std::string size_of(const std::vector<std::string>& names) const {
    size_t total = 0;
    for (const auto& n : names) total += texts.at(n).size();
    return std::to_string(total);
  }
};

// The table's rows as their cells (split at blanks: the empty CoreSight mark drops out,
// and a size is its number and its unit).
std::vector<Names> table_rows(const std::string& table) {
  std::vector<Names> rows;
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream cells(line);
    Names row;
    std::string cell;
    while (cells >> cell) row.push_back(cell);
    rows.push_back(row);
  }
  return rows;
}

TEST(ScanQuenbyEndToEnd, TableAndExportOfTheTraceRoot) {
  TraceRoot t;
  const AppRun table = app(BRENNA_SCAN_BIN, {t.root, "-l", "info"});
  ASSERT_EQ(table.status, 0) << all_of(table);
  EXPECT_NE(table.err.find("projects: 2"), std::string::npos) << table.err;
  const std::string a = "root/ProjA/1.0/cortexm/Data/";
  const std::vector<Names> expected = {
      {"#", "project", "version", "arch", "bundle", "cs", "trace", "files", "size"},
      {"0", "ProjA", "1.0", "aarch64", "B2", "u1", "1", t.size_of({"root/ProjA/1.0/aarch64/Data/B2/traces/u1/u1_a.ad"}), "B"},
      {"1", "ProjA", "1.0", "cortexm", "B1", "t1", "2",
       t.size_of({a + "B1/traces/t1/t1_a.ad", a + "B1/traces/t1/t1_b.ad"}), "B"},
      {"2", "ProjA", "1.0", "cortexm", "B1", "t2", "1", t.size_of({a + "B1/traces/t2/t2_a.ad"}), "B"},
      {"3", "ProjA", "1.0", "cortexm", "CS1", "\u2713", "c1", "1",
       t.size_of({a + "CS1/traces/c1/cstrace.bin.merged/cstrace.bin.merged"}), "B"},
      {"4", "ProjA", "1.0", "cortexm", "CS1", "\u2713", "c2", "1",
       t.size_of({a + "CS1/traces/c2/cstrace.bin.merged/cstrace.bin.merged"}), "B"},
      {"5", "ProjB", "2.0", "cortexm", "B9", "r1", "1", t.size_of({"root/ProjB/2.0/cortexm/Data/B9/traces/r1/r1_a.ad"}), "B"},
  };
  std::vector<Names> rows = table_rows(table.out);
  ASSERT_EQ(rows.size(), expected.size() + 1) << table.out;
  EXPECT_EQ(rows[1][0].find_first_not_of('-'), std::string::npos) << "rule under the header: " << table.out;
  rows.erase(rows.begin() + 1);
  EXPECT_EQ(rows, expected) << table.out;

  // The export writes into the working folder; the numbers are those of the table.
  const std::string work = t.s.path("work");
  fs::create_directories(work);
  const AppRun exported = app(BRENNA_SCAN_BIN, {t.root, "-c", "1", "3", "--export", "-g", kKestrum}, work);
  ASSERT_EQ(exported.status, 0) << all_of(exported);
  EXPECT_NE(exported.out.find("exporting: ProjA_1.0_cortexm_B1_t1.yml\n{\n  \"kestrum\": \"" + kKestrum + "\""),
            std::string::npos)
      << exported.out;
  const std::string bins = t.root + "/ProjA/1.0/cortexm/Bins";
  EXPECT_EQ(test_files::read_file(work + "/ProjA_1.0_cortexm_B1_t1.yml"),
            "architecture: armcortexm\nbaremetal_trace: true\nkestrum: " + kKestrum + "\ntrasko:\n  elf_dirs:\n  - " +
                bins + "\n");
  EXPECT_EQ(test_files::read_file(work + "/ProjA_1.0_cortexm_CS1_c1.yml"),
            "architecture: armcortexm\nbaremetal_trace: true\ncoresight_trace: true\nkestrum: " + kKestrum +
                "\ntrasko:\n  elf_dirs:\n  - " + bins + "\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 2);

  // Without a decoder path nothing is exported; a number outside the table stops the export.
  const AppRun unset = app(BRENNA_SCAN_BIN, {t.root, "-c", "0", "--export"}, work);
  EXPECT_EQ(unset.status, 1);
  EXPECT_NE(unset.err.find("kestrum path not set"), std::string::npos) << unset.err;
  const AppRun beyond = app(BRENNA_SCAN_BIN, {t.root, "-c", "0", "6", "--export", "-g", kKestrum}, work);
  EXPECT_EQ(beyond.status, 1);
  EXPECT_NE(beyond.err.find("invalid configuration number: 6"), std::string::npos) << beyond.err;
  EXPECT_TRUE(fs::exists(work + "/ProjA_1.0_aarch64_B2_u1.yml"));
}

TEST(ScanQuenbyEndToEnd, BatchRunWritesLiteAndFullFolders) {
  TraceRoot t;
  const std::string out = t.s.path("out");
  const AppRun batch = app(BRENNA_SCAN_BIN, {t.root, "-c", "1", "2", "3", "4", "5", "-g", kKestrum, "-o", out});
  ASSERT_EQ(batch.status, 0) << all_of(batch);

  const std::string t1 = "ProjA_1.0_cortexm_B1_t1/";
  EXPECT_EQ(functions_of(out + "/PEVRA/" + t1 + "trace32_full_t1_a.csv"),
            (Names{"reset_handler", "mem_a_entry", "malloc"}));
  EXPECT_EQ(functions_of(out + "/PEVRA/" + t1 + "trace32_full_t1_b.csv"), (Names{"reset_handler", "mem_b_entry"}));
  EXPECT_EQ(functions_of(out + "/PEVRA/ProjA_1.0_cortexm_B1_t2/trace32_full_t2_a.csv"),
            (Names{"mem_b_entry", "malloc"}));
  // The two traces of the CoreSight bundle share its folders; one CSV per capture part.
  const std::string cs = out + "/PEVRA/ProjA_1.0_cortexm_CS1/";
  EXPECT_EQ(functions_of(cs + "trace32_full_c1_0.csv"), (Names{"reset_handler", "mem_a_entry"}));
  EXPECT_EQ(functions_of(cs + "trace32_full_c1_1.csv"), (Names{"mem_b_entry"}));
  EXPECT_EQ(functions_of(cs + "trace32_full_c2_0.csv"), (Names{"malloc"}));
  EXPECT_EQ(functions_of(out + "/PEVRA/ProjB_2.0_cortexm_B9_r1/trace32_full_r1_a.csv"), (Names{"mem_b_entry"}));
  // The lite outputs lie in "AD", beside the full ones in "PEVRA".
  for (const std::string& lite : {"AD/" + t1 + "trace32_lite_t1_a.csv", "AD/" + t1 + "trace32_lite_t1_b.csv",
                                 std::string("AD/ProjA_1.0_cortexm_CS1/trace32_lite_c2_0.csv"),
                                 std::string("AD/ProjB_2.0_cortexm_B9_r1/trace32_lite_r1_a.csv")}) {
    const auto rows = csv::parse(test_files::read_file(out + "/" + lite));
    ASSERT_GE(rows.size(), 2u) << lite;
    EXPECT_EQ(rows[0].size(), 20u) << lite;
  }
  EXPECT_EQ(functions_of(out + "/AD/ProjB_2.0_cortexm_B9_r1/trace32_lite_r1_a.csv"), (Names{"mem_b_entry"}));
  // The temporary folders are gone, and the aarch64 configuration (not chosen) made nothing.
  EXPECT_FALSE(fs::exists(out + "/temp/" + t1));
  EXPECT_FALSE(fs::exists(out + "/PEVRA/ProjA_1.0_aarch64_B2_u1"));
  // The firmware's analysis was cached beside it.
  EXPECT_TRUE(fs::exists(t.root + "/ProjA/1.0/cortexm/Bins/.cache/slicer"));

  // A second batch of one configuration replaces that configuration's earlier results
  // and leaves the others alone.
  const std::string r1 = out + "/PEVRA/ProjB_2.0_cortexm_B9_r1/";
  t.s.write("out/PEVRA/ProjB_2.0_cortexm_B9_r1/stale.csv", "old");
  const AppRun again = app(BRENNA_SCAN_BIN, {t.root, "-c", "-1", "-g", kKestrum, "-o", out});
  ASSERT_EQ(again.status, 0) << all_of(again);
  EXPECT_FALSE(fs::exists(r1 + "stale.csv"));
  EXPECT_EQ(functions_of(r1 + "trace32_full_r1_a.csv"), (Names{"mem_b_entry"}));
  EXPECT_EQ(functions_of(out + "/PEVRA/" + t1 + "trace32_full_t1_a.csv"),
            (Names{"reset_handler", "mem_a_entry", "malloc"}));

  // A decoder that fails: every run fails, the batch says how many and ends with status 1.
  const AppRun failing = app(BRENNA_SCAN_BIN, {t.root, "-c", "1", "2", "-g", kKestrum, "-o", t.s.path("out_failed")}, "",
                          {{"KESTRUM_STAND_IN_EXIT", "4"}});
  EXPECT_EQ(failing.status, 1) << all_of(failing);
  // Said once.
  const std::string all = all_of(failing);
  const size_t said = all.find("3 of 3 trace runs failed");
  EXPECT_NE(said, std::string::npos) << all;
  EXPECT_EQ(all.find("3 of 3 trace runs failed", said + 1), std::string::npos) << all;
}

// The bytes of every file of a folder, by name.
std::map<std::string, std::string> folder_files(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out[e.path().filename().string()] = test_files::read_file(e.path().string());
  return out;
}

// One trace gives one bundle, whichever program runs it: the scanner's batch, the data
// provider's processing and the trace processor on the exported configuration write the
// same full trace CSV (a context ended by "->" included), and the validator passes it.
TEST(ScanQuenbyEndToEnd, OneTraceGivesOneBundleThroughEveryProgram) {
  TraceRoot t;
  const std::string out = t.s.path("out");
  const AppRun batch = app(BRENNA_SCAN_BIN, {t.root, "-c", "0", "-g", kKestrum, "-o", out});
  ASSERT_EQ(batch.status, 0) << all_of(batch);
  const std::string scanned = out + "/PEVRA/ProjA_1.0_aarch64_B2_u1";

  const std::string provided = t.s.path("out2") + "/ProjA_1.0_aarch64_B2_u1";
  const AppRun process = app(QUENBY_BIN, {"-g", kKestrum, "process", "-t", t.root + "/ProjA/1.0/aarch64/Data/B2/traces",
                                          "-o", t.s.path("out2")});
  ASSERT_EQ(process.status, 0) << all_of(process);
  // A traces folder that is not there is a missing input (1); one without traces is none.
  const AppRun missing = app(QUENBY_BIN, {"-g", kKestrum, "process", "-t",
                                          t.root + "/ProjA/1.0/aarch64/Data/Gone/traces", "-o", t.s.path("out3")});
  EXPECT_EQ(missing.status, 1) << all_of(missing);
  EXPECT_NE(all_of(missing).find("Traces folder not found: "), std::string::npos) << all_of(missing);
  fs::create_directories(t.root + "/ProjA/1.0/aarch64/Data/Empty/traces");
  const AppRun empty = app(QUENBY_BIN, {"-g", kKestrum, "process", "-t",
                                        t.root + "/ProjA/1.0/aarch64/Data/Empty/traces", "-o", t.s.path("out4")});
  EXPECT_EQ(empty.status, 0) << all_of(empty);
  EXPECT_NE(all_of(empty).find("No traces found in path: "), std::string::npos) << all_of(empty);

  const std::string work = t.s.path("work");
  fs::create_directories(work);
  const AppRun exported = app(BRENNA_SCAN_BIN, {t.root, "-c", "0", "--export", "-g", kKestrum}, work);
  ASSERT_EQ(exported.status, 0) << all_of(exported);
  const std::string direct = t.s.path("direct");
  const AppRun run = app(BRENNA_BIN, {"-f", work + "/ProjA_1.0_aarch64_B2_u1.yml", "-x",
                                      t.root + "/ProjA/1.0/aarch64/Data/B2/traces/u1/u1_a.ad", "--out-full", direct});
  ASSERT_EQ(run.status, 0) << all_of(run);

  const std::string csv = "/trace32_full_u1_a.csv";
  EXPECT_EQ(functions_of(direct + csv), (Names{"use", "calloc"}));
  EXPECT_EQ(test_files::read_file(scanned + csv), test_files::read_file(direct + csv));
  EXPECT_EQ(test_files::read_file(provided + csv), test_files::read_file(direct + csv));
  // The scanner's batch analyses as the direct run does; the data provider copies the ELF alone.
  EXPECT_EQ(folder_files(scanned + "/symbols"), folder_files(direct + "/symbols"));
  EXPECT_EQ(folder_files(provided + "/symbols"),
            (std::map<std::string, std::string>{{"heap_a64", folder_files(direct + "/symbols").at("heap_a64")}}));
  for (const std::string& bundle : {scanned, provided, direct}) {
    const AppRun check = app(LORRIM_BIN, {"-b", bundle});
    EXPECT_EQ(check.status, 0) << bundle << "\n" << all_of(check);
    EXPECT_NE(check.err.find("Sanity Validation Completed Successfully"), std::string::npos) << all_of(check);
  }
}

TEST(ScanQuenbyEndToEnd, CacheRunAndItsStatusReport) {
  TraceRoot t;
  for (const std::string& arch : {std::string("cortexm"), std::string("aarch64")}) {
    const std::string bins = t.root + "/ProjA/1.0/" + arch + "/Bins";
    SCOPED_TRACE(bins);
    if (arch == "aarch64") fs::create_directories(bins + "/.cache");
    // Before any cache run: no CFG folder, no status file.
    AppRun r = app(QUENBY_BIN, {"-l", "info", "cache", "--status", bins});
    EXPECT_EQ(r.status, 0) << all_of(r);
    EXPECT_NE(r.err.find("Status check failed. No control-flow-graphs cache found. Expected loc: " + bins +
                         "/.cache/cfg/"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(bins + "/status.csv"));

    // The default job count: worker processes, a stripped ELF and its debug build in one.
    r = app(QUENBY_BIN, {"cache", bins});
    ASSERT_EQ(r.status, 0) << all_of(r);
    r = app(QUENBY_BIN, {"-l", "info", "cache", "--status", bins});
    EXPECT_EQ(r.status, 0) << all_of(r);
    EXPECT_NE(r.err.find("Status: \u2713"), std::string::npos) << r.err;
    EXPECT_EQ(test_files::read_file(bins + "/status.csv"), "elf,cfg,sym,var\r\n");

    // A lost symbol list shows in the report, for the ELF as the Bins folder lists it.
    for (const auto& e : fs::directory_iterator(bins + "/.cache/slicer"))
      if (e.path().extension() == ".sym") fs::remove(e.path());
    r = app(QUENBY_BIN, {"-l", "info", "cache", "--status", bins});
    EXPECT_NE(r.err.find("Status: x"), std::string::npos) << r.err;
    const std::string elf = arch == "cortexm" ? "mem_app.elf" : "heap_a64";
    EXPECT_EQ(test_files::read_file(bins + "/status.csv"), "elf,cfg,sym,var\r\n" + bins + "/" + elf + ",True,False,True\r\n");

    // Caching only the ELF named on the command line still takes its debug build along.
    fs::remove_all(bins + "/.cache");
    fs::create_directories(bins + "/.cache");
    r = app(QUENBY_BIN, {"-j", "2", "cache", "--include-elfs", bins + "/" + elf, bins});
    EXPECT_EQ(r.status, 0) << all_of(r);
    r = app(QUENBY_BIN, {"-l", "info", "cache", "--status", bins});
    EXPECT_NE(r.err.find("Status: \u2713"), std::string::npos) << r.err;
  }
}

// The post-processing script: the distinct functions of a result folder's full CSVs.
const char* kSegmentsScript = R"(import argparse, csv, glob, os
p = argparse.ArgumentParser()
p.add_argument("--input_folder")
p.add_argument("--output_file")
a = p.parse_args()
names = set()
for f in glob.glob(os.path.join(a.input_folder, "trace32_full_*.csv")):
    with open(f, newline="") as h:
        names.update(row["s1.name"] for row in csv.DictReader(h))
with open(a.output_file, "w") as out:
    out.write("\n".join(sorted(names)) + "\n")
)";

TEST(ScanQuenbyEndToEnd, ProcessRunWithPostProcessingStatusAndTransfer) {
  TraceRoot t;
  const std::string script = t.s.write("segments.py", kSegmentsScript);
  const std::string out = t.s.path("out");
  const std::string data = t.root + "/ProjA/1.0/cortexm/Data/";

  // TRACE32: one result folder per trace, the script's file in each.
  AppRun r = app(QUENBY_BIN, {"-j", "2", "-g", kKestrum, "process", "-t", data + "B1/traces", "-o", out, "-p", script});
  ASSERT_EQ(r.status, 0) << all_of(r);
  const std::string t1 = out + "/ProjA_1.0_cortexm_B1_t1/";
  EXPECT_EQ(functions_of(t1 + "trace32_full_t1_a.csv"), (Names{"reset_handler", "mem_a_entry", "malloc"}));
  EXPECT_EQ(functions_of(t1 + "trace32_full_t1_b.csv"), (Names{"reset_handler", "mem_b_entry"}));
  EXPECT_EQ(test_files::read_file(t1 + "unique_segments_t1.csv"), "malloc\nmem_a_entry\nmem_b_entry\nreset_handler\n");
  EXPECT_EQ(test_files::read_file(out + "/ProjA_1.0_cortexm_B1_t2/unique_segments_t2.csv"), "malloc\nmem_b_entry\n");

  r = app(QUENBY_BIN, {"-l", "info", "-g", kKestrum, "process", "-t", data + "B1/traces", "-o", out, "--status"});
  EXPECT_EQ(r.status, 0) << all_of(r);
  EXPECT_NE(r.err.find("Status: \u2713"), std::string::npos) << r.err;
  EXPECT_EQ(test_files::read_file(t1 + "status.csv"), "trace,diff\r\n");
  fs::remove(t1 + "trace32_full_t1_b.csv");
  r = app(QUENBY_BIN, {"-l", "info", "-g", kKestrum, "process", "-t", data + "B1/traces", "-o", out, "--status"});
  EXPECT_NE(r.err.find("Status: x"), std::string::npos) << r.err;
  EXPECT_EQ(test_files::read_file(t1 + "status.csv"), "trace,diff\r\n" + data + "B1/traces/t1/,1\r\n");

  // CoreSight: both traces in the bundle's one folder, each counted by its ".flag" files.
  r = app(QUENBY_BIN, {"-g", kKestrum, "process", "-t", data + "CS1/traces", "-o", out, "-p", script});
  ASSERT_EQ(r.status, 0) << all_of(r);
  const std::string cs = out + "/ProjA_1.0_cortexm_CS1/";
  EXPECT_EQ(functions_of(cs + "trace32_full_c1_0.csv"), (Names{"reset_handler", "mem_a_entry"}));
  EXPECT_EQ(functions_of(cs + "trace32_full_c1_1.csv"), (Names{"mem_b_entry"}));
  EXPECT_EQ(functions_of(cs + "trace32_full_c2_0.csv"), (Names{"malloc"}));
  EXPECT_EQ(test_files::read_file(cs + "unique_segments_c2.csv"), "malloc\nmem_a_entry\nmem_b_entry\nreset_handler\n");
  r = app(QUENBY_BIN, {"-l", "info", "-g", kKestrum, "process", "-t", data + "CS1/traces", "-o", out, "--status"});
  EXPECT_NE(r.err.find("Status: \u2713"), std::string::npos) << r.err;
  EXPECT_EQ(test_files::read_file(cs + "status.csv"), "trace,diff\r\n");
  // Each bundle's table is its own: B1's still names its missing output.
  EXPECT_EQ(test_files::read_file(t1 + "status.csv"), "trace,diff\r\n" + data + "B1/traces/t1/,1\r\n");

  // A failing script stops its trace before the transfer; the others are moved.
  const std::string moved = t.s.path("moved");
  fs::create_directories(moved);
  const std::string picky = t.s.write("picky.py", "import sys\nif sys.argv[-1].endswith('_t2.csv'):\n"
                                                  "    sys.exit('no segments for t2')\n");
  r = app(QUENBY_BIN, {"-g", kKestrum, "process", "-t", data + "B1/traces", "-o", t.s.path("out2"), "-p", picky,
                       "--transfer-target", moved});
  EXPECT_EQ(r.status, 1) << all_of(r);
  EXPECT_NE(r.err.find("Post processing of traces failed for t2. no segments for t2"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("quenby: 1 of 2 trace tasks failed"), std::string::npos) << r.err;
  EXPECT_EQ(functions_of(moved + "/ProjA_1.0_cortexm_B1_t1/trace32_full_t1_b.csv"),
            (Names{"reset_handler", "mem_b_entry"}));
  EXPECT_FALSE(fs::exists(t.s.path("out2/ProjA_1.0_cortexm_B1_t1")));
  EXPECT_TRUE(fs::exists(t.s.path("out2/ProjA_1.0_cortexm_B1_t2/trace32_full_t2_a.csv")));
}

}  // namespace
