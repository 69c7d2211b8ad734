// Pieces shared by the tests that replay the AArch64 fixture's run: its symbols, the known
// run (one link per call or return, with the address ranges each from-function executed),
// a trace table edited cell by cell, and the table of edits that break a valid bundle, each
// with what the validator must report.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cfg/image.h"
#include "lorrim_test_util.h"
#include "support/csv.h"
#include "trace/lorrim.h"

namespace lorrim_test {

inline const fs::path kFlowElf = fs::path(FIXTURE_DIR) / "lorrim_flow_a64.elf";

struct Symbols {
  uint64_t main, leaf, target, nonleaf, count;
};

inline Symbols symbols_of(const fs::path& elf) {
  auto image = corvalent::cfg::Image::load(elf.string(), corvalent::Architecture::AARCH64);
  auto find = [&](const std::string& name) {
    for (const auto& s : image->symbols())
      if (s.name == name) return s.addr;
    ADD_FAILURE() << "no symbol " << name;
    return uint64_t{0};
  };
  return {find("main"), find("leaf"), find("target"), find("nonleaf"), find("count")};
}

inline std::string hex(uint64_t v) { return fmt::format("0x{:x}", v); }

// One link of the run: the function left, the function entered ("->" at the end), and
// the ranges (first and last instruction) the left function executed.
struct RunStep {
  std::string from, to;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

// main calls leaf, target through a register, nonleaf (which calls leaf in a signed
// frame), count (two loop turns) and target through an authenticated register call.
inline std::vector<RunStep> fixture_run(const Symbols& s) {
  const uint64_t m = s.main;
  return {
      {"main", "leaf", {{m, m + 8}}},
      {"leaf", "main", {{s.leaf, s.leaf + 4}}},
      {"main", "target", {{m + 12, m + 16}}},
      {"target", "main", {{s.target, s.target + 4}}},
      {"main", "nonleaf", {{m + 20, m + 20}}},
      {"nonleaf", "leaf", {{s.nonleaf, s.nonleaf + 8}}},
      {"leaf", "nonleaf", {{s.leaf, s.leaf + 4}}},
      {"nonleaf", "main", {{s.nonleaf + 12, s.nonleaf + 16}}},
      {"main", "count", {{m + 24, m + 24}}},
      {"count", "main", {{s.count, s.count + 8}, {s.count + 4, s.count + 12}}},
      {"main", "target", {{m + 28, m + 32}}},
      {"target", "main", {{s.target, s.target + 4}}},
      {"main", "->", {{m + 36, m + 40}}},
  };
}

// The starts ("r.from_addr") or the ends ("r.to_addr") of a step's ranges.
inline std::string range_cell(const RunStep& step, bool ends) {
  std::string cell;
  for (const auto& [from, to] : step.ranges) cell += (cell.empty() ? "" : "|") + fmt::format("{:x}", ends ? to : from);
  return cell;
}

// The run as hand-written links of one path.
inline std::vector<Link> run_links(const Symbols& s, const std::string& path = "p_0") {
  const std::string elf = "c0:lorrim_flow_a64.elf";
  const auto steps = fixture_run(s);
  std::vector<Link> links;
  std::string prev = " _ ";
  for (size_t i = 0; i < steps.size(); ++i) {
    Link l;
    l.path = path;
    l.idx = std::to_string(i);
    l.prev = prev;
    l.from = steps[i].from;
    l.to = steps[i].to;
    l.s1c = l.s2c = elf;
    l.prevc = i == 0 ? "c0:_" : elf;
    l.from_addr = range_cell(steps[i], false);
    l.to_addr = range_cell(steps[i], true);
    prev = l.from;
    links.push_back(l);
  }
  return links;
}

// A trace table as text cells, header first, edited by column name.
struct Table {
  std::vector<std::vector<std::string>> rows;

  static Table read(const fs::path& path) { return {csv::parse(test_files::read_file(path))}; }
  void write(const fs::path& path) const {
    std::string text;
    for (const auto& row : rows) text += csv::format_row(std::vector<csv::Cell>(row.begin(), row.end()));
    write_file(path, text);
  }
  size_t size() const { return rows.empty() ? 0 : rows.size() - 1; }
  size_t column(const std::string& name) const {
    for (size_t c = 0; c < rows.at(0).size(); ++c)
      if (rows[0][c] == name) return c;
    throw std::out_of_range("no column " + name);
  }
  // The cell of data row `row` (0 is the first row after the header).
  std::string& cell(size_t row, const std::string& name) { return rows.at(row + 1).at(column(name)); }
  const std::string& cell(size_t row, const std::string& name) const { return rows.at(row + 1).at(column(name)); }
};

// An edit of a valid bundle's table (the fixture's run, rows in run order) and the error
// lines it must give. The lines that name the ELF path, which depends on where the
// bundle lies, are given without it: a line that starts with " |" is what follows the
// path, the "Execution validation failed" line what precedes it; the others are whole.
struct Break {
  const char* name;
  std::function<void(Table&)> edit;
  std::vector<std::string> errors;
};

inline std::vector<Break> rule_breaks(const Symbols& s, const Table& clean) {
  const std::string failed_for = "Execution validation failed for path: " + clean.cell(0, "r.path_ids") + ". elf: ";
  const long was = std::stol(clean.cell(4, "r.link_idx"));
  return {
      {"link index", [was](Table& t) { t.cell(5, "r.link_idx") = std::to_string(was + 3); },
       {fmt::format(" SanityValidator validation failed. Link index is not incremented for one digit. Was: {}. Is: {}",
                    was, was + 3)}},
      {"name chain", [](Table& t) { t.cell(3, "s1.name") = "leaf"; },
       {" SanityValidator validation failed. Detected mismatch between 'from_name' and context's last 'to_name'"}},
      // leaf's range runs on into the next function: no run of this build does that.
      {"address outside its function", [s](Table& t) { t.cell(1, "r.to_addr") = fmt::format("{:x}", s.leaf + 8); },
       {fmt::format(" SanityValidator validation failed. Address ranges error - row 2: leaf ran {}-{} outside its "
                    "code in ELF lorrim_flow_a64.elf ({}-{}): the table and the ELF are not of one build",
                    hex(s.leaf), hex(s.leaf + 8), hex(s.leaf), hex(s.leaf + 8))}},
      // Ranges that leave the ELF's code fail their row instead of expanding into every
      // address up to the end (the first would take a terabyte).
      {"range past the code",
       [s](Table& t) {
         t.cell(1, "r.from_addr") = fmt::format("{:x}", s.leaf);
         t.cell(1, "r.to_addr") = "ffffffffff";
       },
       {fmt::format(" SanityValidator validation failed. Address ranges error - range {{{:x}}}, {{ffffffffff}} lies "
                    "outside the code of the ELF",
                    s.leaf)}},
      {"range before the code",
       [s](Table& t) {
         t.cell(2, "r.from_addr") = "0|" + t.cell(2, "r.from_addr");
         t.cell(2, "r.to_addr") = "10|" + t.cell(2, "r.to_addr");
       },
       {" SanityValidator validation failed. Address ranges error - range {0}, {10} lies outside the code of the ELF"}},
      // main's first range skips an instruction.
      {"impossible transition",
       [s](Table& t) {
         t.cell(0, "r.from_addr") = fmt::format("{:x}|{:x}", s.main, s.main + 8);
         t.cell(0, "r.to_addr") = fmt::format("{:x}|{:x}", s.main, s.main + 8);
       },
       {" | ExecutionValidator validation failed. Incorrect trace data flow", failed_for}},
  };
}

struct BundleRun {
  bool ok;
  std::vector<std::string> errors;
  std::vector<std::string> info;
};

inline BundleRun validate_bundle_dir(const fs::path& dir) {
  Capture capture;
  const bool ok = lorrim::validate(dir.string(), true, capture.logger);
  return {ok, capture.errors(), capture.handler->messages(logging::INFO)};
}

// Applies each break to a copy of the valid bundle `bundle` (trace table `table_name`)
// and checks the error lines of both passes.
inline void expect_each_break_reported(const fs::path& bundle, const std::string& table_name, const Symbols& s) {
  const Table clean = Table::read(bundle / table_name);
  for (const Break& b : rule_breaks(s, clean)) {
    SCOPED_TRACE(b.name);
    const fs::path copy = bundle.parent_path() / (bundle.filename().string() + "_broken");
    fs::remove_all(copy);
    fs::copy(bundle, copy, fs::copy_options::recursive);
    Table table = clean;
    b.edit(table);
    table.write(copy / table_name);
    BundleRun r = validate_bundle_dir(copy);
    const fs::path real = fs::canonical(copy);
    fs::remove_all(copy);
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(r.errors.size(), b.errors.size()) << (r.errors.empty() ? "" : r.errors[0]);
    for (size_t i = 0; i < b.errors.size(); ++i) {
      const std::string& got = r.errors[i];
      if (b.errors[i].starts_with(" |") || b.errors[i].starts_with("Execution validation failed")) {
        EXPECT_TRUE(got.starts_with((real / "symbols" / "lorrim_flow_a64.elf").string() + b.errors[i]) ||
                    got == b.errors[i] + (real / "symbols" / "lorrim_flow_a64.elf").string())
            << got;
      } else {
        EXPECT_EQ(got, b.errors[i]);
      }
    }
  }
}

}  // namespace lorrim_test
