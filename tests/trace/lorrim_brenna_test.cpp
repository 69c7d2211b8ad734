// Bundles written by the trace processor itself: a trace of a known run of the AArch64
// fixture, in the stand-in decoder's text format, goes through the trace processor's
// command line with the stand-in decoder; the validator's command line must pass the
// bundle with both passes, and each edit that breaks a rule must be reported.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "lorrim_run_util.h"
#include "support/subprocess.h"

using namespace lorrim_test;

namespace {

const std::string kBrenna = std::string(TOOLS_BIN_DIR) + "/brenna";
const std::string kLorrim = std::string(TOOLS_BIN_DIR) + "/lorrim";
const std::string kKestrum = std::string(STAND_IN_DIR) + "/kestrum";
const std::string kElfName = "lorrim_flow_a64.elf";

// The decoder record of each link of a run, written as it stands: containers
// "0:<elf>", long names (the trace processor puts the short names in the name columns),
// the previous link's function and container ("_" and "0:_" before the first).
std::vector<std::vector<std::string>> decoder_records(const std::vector<RunStep>& steps, const std::string& path_id,
                                                      const std::string& core) {
  const std::string container = "0:" + kElfName;
  std::vector<std::vector<std::string>> out;
  std::string prev = "_", prev_container = "0:_";
  for (size_t i = 0; i < steps.size(); ++i) {
    const RunStep& st = steps[i];
    std::string from_addr, to_addr;
    for (const auto& [from, to] : st.ranges) {
      from_addr += (from_addr.empty() ? "" : "|") + hex(from);
      to_addr += (to_addr.empty() ? "" : "|") + hex(to);
    }
    const std::string n = std::to_string(i);
    out.push_back({prev, st.from, st.to, container, st.from, container, st.to, std::to_string(10 * (i + 1)), "10",
                   std::to_string(4 * st.ranges.size()), prev_container, prev, i ? "10" : "0", i ? "4" : "0", "0", "0",
                   "call", path_id, n, from_addr, to_addr, core});
    prev = st.from;
    prev_container = container;
  }
  return out;
}

std::string stand_in_trace(const std::vector<std::vector<std::string>>& records) {
  std::string text = "# a run of the fixture, one record per call or return\n";
  for (const auto& r : records) {
    std::string line = csv::format_row(std::vector<csv::Cell>(r.begin(), r.end()));
    line.resize(line.size() - 2);  // without its CR LF
    text += "RAW " + line + "\n";
  }
  return text;
}

struct Processed {
  fs::path bundle;  // the full output folder
  std::string table;
};

// Runs the trace processor's command line over the trace with the fixture in its ELF
// folder; the full output folder is the bundle.
Processed process_trace(const fs::path& dir, const std::string& trace_text,
                        const std::vector<std::string>& more_args = {}) {
  fs::create_directories(dir / "bins");
  fs::copy_file(kFlowElf, dir / "bins" / kElfName);
  write_file(dir / "run.ad", trace_text);
  write_file(dir / "cfg.yml", "kestrum: " + kKestrum + "\nbaremetal_trace: true\ntrasko:\n  elf_dirs: [" +
                                  (dir / "bins").string() + "]\n");
  std::vector<std::string> args = {kBrenna, "-f", (dir / "cfg.yml").string(), "-x", (dir / "run.ad").string(),
                                   "--out-full", (dir / "full").string(), "--temp-dir", (dir / "tmp").string()};
  args.insert(args.end(), more_args.begin(), more_args.end());
  auto r = support::run_process(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return {dir / "full", "trace32_full_run.csv"};
}

support::ProcessResult run_lorrim(std::vector<std::string> args) {
  args.insert(args.begin(), kLorrim);
  return support::run_process(args);
}

struct CacheDir {
  explicit CacheDir(const fs::path& dir) { ::setenv("CORVALENT_CACHE_DIR", (dir / "cache").c_str(), 1); }
  ~CacheDir() { ::unsetenv("CORVALENT_CACHE_DIR"); }
};

}  // namespace

TEST(LorrimBrennaBundle, ProcessedRunValidatesCleanAndEachBreakIsReported) {
  Scratch scratch;
  CacheDir cache(scratch.dir);
  const Symbols s = symbols_of(kFlowElf);
  const auto steps = fixture_run(s);
  const Processed p = process_trace(scratch.dir, stand_in_trace(decoder_records(steps, "p_0", "0")));
  ASSERT_TRUE(fs::exists(p.bundle / p.table));
  ASSERT_TRUE(fs::exists(p.bundle / "symbols" / kElfName));

  // Every link is in the full table, in run order, with the short names and its assembly.
  const Table table = Table::read(p.bundle / p.table);
  ASSERT_EQ(table.size(), steps.size());
  EXPECT_EQ(table.cell(0, "r.prev_name"), " _ ");
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(table.cell(i, "s1.name"), steps[i].from) << i;
    EXPECT_EQ(table.cell(i, "s2.name"), steps[i].to) << i;
    EXPECT_FALSE(table.cell(i, "r.asm").empty()) << i;
  }

  auto r = run_lorrim({"-b", p.bundle.string(), "-e"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find(" | I | Sanity Validation Completed Successfully"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" | I | Execution Validation Completed Successfully"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(" | E | "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(" | W | "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(" | D | "), std::string::npos) << r.err;  // the program has no -l: INFO

  expect_each_break_reported(p.bundle, p.table, s);

  // Bundles that mix two builds are refused, with (-e) or without execution validation,
  // naming what disagrees: the tables of this build beside another build's ELF (the
  // position-independent one, at other addresses), and a symbol map of another build.
  for (const bool execution : {false, true}) {
    SCOPED_TRACE(execution);
    auto mixed = [&](const std::string& name, const std::function<void(const fs::path&)>& edit) {
      const fs::path copy = scratch.dir / name;
      fs::remove_all(copy);
      fs::copy(p.bundle, copy, fs::copy_options::recursive);
      edit(copy);
      std::vector<std::string> args{"-b", copy.string()};
      if (execution) args.push_back("-e");
      auto v = run_lorrim(args);
      fs::remove_all(copy);
      return v;
    };
    auto other_elf = mixed("other_elf", [](const fs::path& b) {
      fs::copy_file(fs::path(FIXTURE_DIR) / "lorrim_flow_a64_pie.elf", b / "symbols" / kElfName,
                    fs::copy_options::overwrite_existing);
    });
    EXPECT_NE(other_elf.exit_code, 0);
    EXPECT_NE(other_elf.err.find("Symbol map "), std::string::npos) << other_elf.err;
    EXPECT_NE(other_elf.err.find(" is of another build than its ELF: row 1 puts main at "), std::string::npos)
        << other_elf.err;
    // The map alone from another build: its rows put the functions elsewhere.
    auto other_map = mixed("other_map", [](const fs::path& b) {
      const fs::path map = b / "symbols" / (kElfName + ".symmap.csv");
      Table t = Table::read(map);
      for (size_t i = 0; i < t.size(); ++i)
        t.cell(i, "start_address") = std::to_string(std::stoull(t.cell(i, "start_address")) + 0x1000);
      t.write(map);
    });
    EXPECT_NE(other_map.exit_code, 0);
    EXPECT_NE(other_map.err.find(" is of another build than its ELF: row 1 puts "), std::string::npos) << other_map.err;
    // A row of another build in the table: main's first range where that build had other
    // code (target's here).
    auto other_rows = mixed("other_rows", [&](const fs::path& b) {
      Table t = Table::read(b / p.table);
      t.cell(0, "r.from_addr") = fmt::format("{:x}", s.target);
      t.cell(0, "r.to_addr") = fmt::format("{:x}", s.target + 4);
      t.write(b / p.table);
    });
    EXPECT_NE(other_rows.exit_code, 0);
    EXPECT_NE(other_rows.err.find("the table and the ELF are not of one build"), std::string::npos) << other_rows.err;
  }
}

// Two cores ran the fixture at the same time: their links are interleaved in the table,
// and both paths have a context 0. Each path is its own chain in both passes, so the
// bundle validates, and so does its shrunk test table in place of the full one.
TEST(LorrimBrennaBundle, InterleavedPathsWithTheSameContextNumberValidate) {
  Scratch scratch;
  CacheDir cache(scratch.dir);
  const auto steps = fixture_run(symbols_of(kFlowElf));
  const auto one = decoder_records(steps, "1_0", "0");
  const auto two = decoder_records(steps, "2_0", "1");
  std::vector<std::vector<std::string>> records;
  for (size_t i = 0; i < steps.size(); ++i) {
    records.push_back(one[i]);
    records.push_back(two[i]);
  }
  const Processed p = process_trace(scratch.dir, stand_in_trace(records));
  ASSERT_EQ(Table::read(p.bundle / p.table).size(), records.size());

  auto r = run_lorrim({"-b", p.bundle.string(), "-e"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find(" | E | "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" | I | Execution Validation Completed Successfully"), std::string::npos) << r.err;

  r = run_lorrim({"-b", p.bundle.string(), "-s"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path shrunk = p.bundle / ("test_" + p.table);
  const auto rows = csv::parse(test_files::read_file(shrunk));
  EXPECT_EQ(rows.size(), records.size() + 1);  // contexts 0 of both paths: every row
  // Beside the trace, the shrunk copy is never taken for the bundle's trace.
  r = run_lorrim({"-b", p.bundle.string(), "-e"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Trace  | " + p.table), std::string::npos) << r.err;
  fs::rename(p.bundle / p.table, p.bundle / (p.table + ".full"));
  r = run_lorrim({"-b", p.bundle.string(), "-e"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Trace  | test_" + p.table), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(" | E | "), std::string::npos) << r.err;
}

// A link the decoder gives no address range (main's call of nonleaf): the full table
// leaves such a row out unless the trace processor keeps empty rows, and without it the
// chain has a gap that the sanity pass reports. With the rows kept, the bundle validates:
// the link's empty address cells pass, and the replay goes on across it.
TEST(LorrimBrennaBundle, LinksWithoutRangesNeedTheKeptEmptyRows) {
  Scratch scratch;
  CacheDir cache(scratch.dir);
  auto records = decoder_records(fixture_run(symbols_of(kFlowElf)), "p_0", "0");
  records[4][19].clear();
  records[4][20].clear();
  const std::string trace = stand_in_trace(records);

  const Processed dropped = process_trace(scratch.dir / "dropped", trace);
  EXPECT_EQ(Table::read(dropped.bundle / dropped.table).size(), records.size() - 1);
  auto r = run_lorrim({"-b", dropped.bundle.string(), "-e"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(" | E |  SanityValidator validation failed. Detected mismatch between 'prev_name' and "
                       "context's last 'from_name'"),
            std::string::npos)
      << r.err;

  const Processed kept = process_trace(scratch.dir / "kept", trace, {"--keep-empty"});
  EXPECT_EQ(Table::read(kept.bundle / kept.table).size(), records.size());
  r = run_lorrim({"-b", kept.bundle.string(), "-e"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find(" | I | Execution Validation Completed Successfully"), std::string::npos) << r.err;
}
