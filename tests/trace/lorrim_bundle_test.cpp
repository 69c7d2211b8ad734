// The trace table test, address expansion, contexts per ELF, bundle discovery, the
// validation and shrink modes, and the program's exit statuses, on bundles built in a
// scratch folder around the AArch64 fixture.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/errors.h"
#include "support/subprocess.h"
#include "trace/lorrim.h"
#include "lorrim_test_util.h"

using namespace lorrim_test;

namespace {

// FIXTURE_DIR and TOOLS_BIN_DIR are string macros that the build must define. kElf is the valid
// input of the bundles here, while kPie and kX86 serve to test discovery.
const fs::path kElf = fs::path(FIXTURE_DIR) / "lorrim_flow_a64.elf";
const fs::path kPie = fs::path(FIXTURE_DIR) / "lorrim_flow_a64_pie.elf";
const fs::path kX86 = fs::path(FIXTURE_DIR) / "lorrim_other_x86.elf";
const std::string kLorrim = std::string(TOOLS_BIN_DIR) + "/lorrim";

// A bundle: the trace CSV and the ELF copy in "symbols".
fs::path make_bundle(const fs::path& dir, const std::vector<Link>& links) {
  // Callers pass a folder that does not exist yet, so this relies on write_file creating the
  // parents of its path; create_directories below comes too late for the CSV.
  write_file(dir / "trace32_full_t.csv", trace_csv(links));
  fs::create_directories(dir / "symbols");
  // copy_file without options throws when the target exists, so a folder can be made into a bundle
  // once.
  fs::copy_file(kElf, dir / "symbols" / "lorrim_flow_a64.elf");
  // A text file beside the ELF must be passed over silently: the discovery test counts two ELFs
  // and two warnings with this file in place.
  write_file(dir / "symbols" / "lorrim_flow_a64.elf.sym", "main 0x400000\n");
  return dir;
}

// main -> leaf -> main, with leaf's two instructions as the traced range of the second
// link.
std::vector<Link> small_run() {
  // Both links start from Link's defaults, and b overrides what the chain rules compare: its index
  // goes up by one, prev repeats the function a came from, prevc repeats a's container, and "->"
  // ends the path. Changing one of these alone makes a broken run, as ProgramExitStatuses does
  // with idx.
  Link a;
  Link b;
  b.idx = "1";
  b.prev = "main";
  b.from = "leaf";
  b.to = "->";
  b.prevc = a.s1c;
  return {a, b};
}

// Lets a braced list stand inside EXPECT_EQ: the parentheses of the call keep the preprocessor
// from splitting the list at its commas.
std::vector<uint64_t> hexes(std::initializer_list<uint64_t> v) { return v; }

}  // namespace

TEST(LorrimBundle, TraceFileTest) {
  Scratch s;
  write_file(s.dir / "a.csv", trace_csv({Link{}}));
  // Same content as a.csv, so the rejection below can come from the suffix alone, which is matched
  // by case.
  write_file(s.dir / "a.CSV", trace_csv({Link{}}));
  write_file(s.dir / "noaddr.csv", trace_csv({Link{}}, false));
  write_file(s.dir / "empty.csv", "");
  std::string text = trace_csv({Link{}});
  // Ten characters are replaced by nine, which drops one letter from a column name. find hits its
  // first occurrence, the header; if the column were ever renamed, find would give npos and
  // replace would throw instead of leaving a valid table.
  text.replace(text.find("r.link_idx"), 10, "r.link_ix");
  write_file(s.dir / "nolink.csv", text);
  EXPECT_TRUE(lorrim::TraceDataValidator::is_trace_file((s.dir / "a.csv").string()));
  EXPECT_TRUE(lorrim::TraceDataValidator::is_trace_file((s.dir / "noaddr.csv").string()));
  EXPECT_FALSE(lorrim::TraceDataValidator::is_trace_file((s.dir / "a.CSV").string()));
  EXPECT_FALSE(lorrim::TraceDataValidator::is_trace_file((s.dir / "nolink.csv").string()));
  EXPECT_FALSE(lorrim::TraceDataValidator::is_trace_file((s.dir / "empty.csv").string()));
  EXPECT_FALSE(lorrim::TraceDataValidator::is_trace_file((s.dir / "missing.csv").string()));
  EXPECT_FALSE(lorrim::TraceDataValidator::is_trace_file(""));
}

TEST(LorrimBundle, AddressRangesExpandByInstructionSize) {
  Capture capture;
  // No trace file and no ELFs are given: get_addrs_in_range works from its two strings and the
  // architecture, so the cases need no fixture.
  lorrim::TraceDataValidator v("", {}, true, corvalent::Architecture::AARCH64, capture.logger);
  struct Case {
    std::string from, to;
    std::vector<uint64_t> want;
  };
  // The i-th start pairs with the i-th end, in hex with or without 0x. The expected lists hold the
  // steps of 4 from the start that lie below end + 4. For 1000 to ffe the limit is 0x1002, so
  // 0x1000 is still in; for 1000 to ff0 it is 0xff4, so nothing is.
  const std::vector<Case> cases = {
      {"1000|2000", "1008|2004", hexes({0x1000, 0x1004, 0x1008, 0x2000, 0x2004})},
      {"0x1000", "0x1006", hexes({0x1000, 0x1004, 0x1008})},  // off the grid: one beyond
      {"1000", "ffe", hexes({0x1000})},
      {"1000", "ff0", {}},
      {"1000|2000", "100c", {}},  // different counts
      {"", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(v.get_addrs_in_range(c.from, c.to), c.want) << c.from << " " << c.to;
}

TEST(LorrimBundle, ContextsSplitWhereTheElfChanges) {
  Scratch s;
  // Ranges are checked against each ELF's code (.text at 0x400000, 0x60 bytes): the
  // ELFs are copies of the fixture.
  lorrim::ElfMap elfs;
  fs::create_directories(s.dir / "other");
  for (const char* name : {"a.elf", "b.elf", "other/a.elf"}) fs::copy_file(fs::path(FIXTURE_DIR) / "lorrim_flow_a64.elf", s.dir / name);
  elfs[(s.dir / "a.elf").string()] = false;
  // The flag is the one discovery sets for the position-independent fixture. b.elf has the same
  // bytes as a.elf, and its addresses are still expected exactly as the table gives them.
  elfs[(s.dir / "b.elf").string()] = true;
  elfs[(s.dir / "other" / "a.elf").string()] = false;  // same base name: the first wins
  std::vector<Link> links(4);
  // The ELF name is the part after the first colon, up to the next one: "c0:b.elf:x" must resolve
  // to b.elf. The last name is in no entry of elfs.
  const char* containers[] = {"c0:a.elf", "c0:b.elf:x", "c0:a.elf", "c0:nope.elf"};
  for (int i = 0; i < 4; ++i) {
    links[i].s1c = containers[i];
    // Row i covers two instructions, 0x10 apart from the next row: row 1 is 0x400010 to 0x400014.
    // Row 3 ends at 0x400034, still inside the 0x60 bytes of code, so its failure comes from the
    // ELF name and not from the range.
    links[i].from_addr = fmt::format("{:x}", 0x400000 + 0x10 * i);
    links[i].to_addr = fmt::format("{:x}", 0x400000 + 0x10 * i + 4);
  }
  write_file(s.dir / "t.csv", trace_csv(links));
  lorrim::TraceTable table = lorrim::TraceTable::read((s.dir / "t.csv").string());
  Capture capture;
  lorrim::TraceDataValidator v((s.dir / "t.csv").string(), elfs, true, corvalent::Architecture::AARCH64, capture.logger);
  lorrim::TraceDataValidator::Contexts contexts;
  // update_contexts adds to the same map row by row, so the rows must go in table order. Row 2
  // returns to a.elf and must open a third context instead of joining the first, which would lose
  // the order of execution.
  for (size_t i = 0; i < 3; ++i) v.update_contexts(lorrim::TraceRow(table, i), contexts);
  ASSERT_EQ(contexts.size(), 1u);
  const auto& list = contexts.at("p_0");
  // Fatal on purpose: the indexing below would read past the end of a shorter list.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].elf, (s.dir / "a.elf").string());
  EXPECT_EQ(list[1].elf, (s.dir / "b.elf").string());
  EXPECT_EQ(list[2].elf, (s.dir / "a.elf").string());
  EXPECT_EQ(list[1].trace_addrs, hexes({0x400010, 0x400014}));
  try {
    v.update_contexts(lorrim::TraceRow(table, 3), contexts);
    FAIL() << "no error for an ELF outside the bundle";
  } catch (const corvalent::CorvalentException& e) {
    EXPECT_EQ(e.message, "Cannot match elf path in bundle from trace data elf basename nope.elf.");
  }
}

TEST(LorrimBundle, DiscoveryFindsTheTableAndTheSupportedElfs) {
  Scratch s;
  const fs::path b = s.dir / "bundle";
  make_bundle(b, small_run());
  fs::copy_file(kPie, b / "symbols" / "lorrim_flow_a64_pie.elf");
  fs::copy_file(kX86, b / "symbols" / "other_x86.elf");
  // Two bytes, fewer than the four of the ELF magic. The literal is split because E is a hex digit
  // and would otherwise be read as part of the \x escape.
  write_file(b / "symbols" / "tiny", "\x7f" "E");
  // A second CSV beside the trace, without the trace columns; it must not be taken as the trace.
  write_file(b / "notes.csv", "a,b\n1,2\n");
  // Entries that are no readable files are passed over with a warning.
  fs::create_directories(b / "symbols" / "sub");
  fs::create_symlink(s.dir / "nowhere", b / "symbols" / "dangling");
  Capture capture;
  lorrim::BundleData data = lorrim::get_bundle_data(b.string(), capture.logger);
  // The expected paths go through canonical because discovery returns resolved paths, and the
  // scratch folder may itself lie behind a link.
  EXPECT_EQ(data.trace, fs::canonical(b / "trace32_full_t.csv").string());
  ASSERT_EQ(data.elfs.size(), 2u);
  auto it = data.elfs.begin();
  EXPECT_EQ(it->first, fs::canonical(b / "symbols" / "lorrim_flow_a64.elf").string());
  EXPECT_FALSE(it->second);
  ++it;
  EXPECT_EQ(it->first, fs::canonical(b / "symbols" / "lorrim_flow_a64_pie.elf").string());
  EXPECT_TRUE(it->second);
  // The x86-64 ELF in the same folder must not affect the architecture.
  EXPECT_EQ(data.arch, corvalent::Architecture::AARCH64);
  const auto warnings = capture.handler->messages(logging::WARNING);
  // Exactly two: the x86-64 ELF, the two-byte file and the .sym file are skipped without a
  // warning. The order is by name, as "sub" was created before "dangling".
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("dangling"), std::string::npos);
  EXPECT_NE(warnings[1].find("sub"), std::string::npos);
}

TEST(LorrimBundle, DiscoveryEdgeCases) {
  Scratch s;
  Capture capture;
  // Only an x86-64 ELF: no ELF, no architecture.
  const fs::path x = s.dir / "x86";
  write_file(x / "trace32_full_t.csv", trace_csv(small_run()));
  fs::create_directories(x / "symbols");
  fs::copy_file(kX86, x / "symbols" / "other_x86.elf");
  auto data = lorrim::get_bundle_data(x.string(), capture.logger);
  EXPECT_FALSE(data.trace.empty());
  EXPECT_TRUE(data.elfs.empty());
  EXPECT_EQ(data.arch, std::nullopt);

  // "Symbols" is not the ELF folder; a link named "symbols" to a folder elsewhere is.
  const fs::path c = s.dir / "case";
  write_file(c / "trace32_full_t.csv", trace_csv(small_run()));
  fs::create_directories(c / "Symbols");
  fs::copy_file(kElf, c / "Symbols" / "lorrim_flow_a64.elf");
  // This needs a file system that tells case apart; otherwise "Symbols" would be found as
  // "symbols", and the link made next would clash with it.
  EXPECT_TRUE(lorrim::get_bundle_data(c.string(), capture.logger).elfs.empty());
  fs::create_directory_symlink(c / "Symbols", c / "symbols");
  data = lorrim::get_bundle_data(c.string(), capture.logger);
  ASSERT_EQ(data.elfs.size(), 1u);
  // The ELF is reported under the real folder, with the link resolved.
  EXPECT_EQ(data.elfs.begin()->first, fs::canonical(c / "Symbols" / "lorrim_flow_a64.elf").string());

  // A relative bundle path finds its bundle; the paths come back absolute.
  const fs::path cwd = fs::current_path();
  fs::current_path(s.dir);
  data = lorrim::get_bundle_data("case", capture.logger);
  // The working directory belongs to the whole process, so it is put back before the checks, and
  // the canonical paths below do not depend on it.
  fs::current_path(cwd);
  EXPECT_EQ(data.trace, fs::canonical(c / "trace32_full_t.csv").string());
  EXPECT_EQ(data.elfs.size(), 1u);

  // An empty path, a regular file and a missing folder get the same message, with the path as it
  // was passed in.
  for (const std::string& bad : {std::string(""), (c / "trace32_full_t.csv").string(), (s.dir / "none").string()}) {
    try {
      lorrim::get_bundle_data(bad, capture.logger);
      FAIL() << bad;
    } catch (const corvalent::CorvalentException& e) {
      EXPECT_EQ(e.message, "Error parsing arguments. Bundle path " + bad + " is not a directory.");
    }
  }
}

TEST(LorrimBundle, ValidationLogsTheHeaderAndTheVerdict) {
  Scratch s;
  const fs::path b = make_bundle(s.dir / "bundle", small_run());
  Capture capture;
  EXPECT_TRUE(lorrim::validate(b.string(), false, capture.logger));
  const auto lines = capture.handler->messages(logging::INFO);
  ASSERT_EQ(lines.size(), 2u);
  // The header is one log message with line breaks in it, which is why two messages are expected
  // in total. The bundle appears as the caller gave it, the trace and the ELF by base name.
  EXPECT_EQ(lines[0], "Validating data\n" + std::string(50, '-') + "\nBundle | " + b.string() +
                          "\nTrace  | trace32_full_t.csv\nELF    | lorrim_flow_a64.elf");
  EXPECT_EQ(lines[1], "Sanity Validation Completed Successfully");

  // A table with no rows passes, with or without the execution pass.
  write_file(b / "trace32_full_t.csv", trace_csv({}));
  Capture empty("test.lorrim.empty");
  EXPECT_TRUE(lorrim::validate(b.string(), true, empty.logger));
  // The sanity verdict is the last message even though the execution pass was asked for: with no
  // rows, no execution messages follow it.
  EXPECT_EQ(empty.handler->messages(logging::INFO).back(), "Sanity Validation Completed Successfully");

  // Without a supported ELF the bundle is refused before the header.
  fs::remove(b / "symbols" / "lorrim_flow_a64.elf");
  Capture refused("test.lorrim.refused");
  EXPECT_FALSE(lorrim::validate(b.string(), false, refused.logger));
  EXPECT_EQ(refused.all(),
            std::vector<std::string>({"Bundle structure is incorrect or the architecture is not supported for "
                                      "validation."}));
}

TEST(LorrimBundle, ShrinkKeepsTheFirstTwoContextsOfEveryPath) {
  Scratch s;
  std::vector<Link> links;
  // The contexts interleave the paths: a_0, b_0, c_0, a_1 and so on, 36 rows in all. Two contexts
  // for each of three paths are therefore the first six rows.
  for (int ctx = 0; ctx < 12; ++ctx)
    for (const char* path : {"a", "b", "c"}) {
      Link l;
      l.path = fmt::format("{}_{}", path, ctx);
      links.push_back(l);
    }
  write_file(s.dir / "trace32_full_t.csv", trace_csv(links));
  auto out = lorrim::shrink_trace_data((s.dir / "trace32_full_t.csv").string());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (s.dir / "test_trace32_full_t.csv").string());
  const auto rows = csv::parse(test_files::read_file(*out));
  ASSERT_EQ(rows.size(), 7u);
  // The shrunk table gains a leading column with an empty header, which holds each row's number in
  // the source table.
  EXPECT_EQ(rows[0][0], "");
  EXPECT_EQ(std::vector<std::string>(rows[0].begin() + 1, rows[0].end()), full_columns());
  const std::vector<std::string> kept = {"0", "1", "2", "3", "4", "5"};
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(rows[i + 1][0], kept[i]);
    // Column 18 is the path column: it is at 17 in the full table and moves one to the right
    // because of the leading number column.
    EXPECT_EQ(rows[i + 1][18], links[i].path);
  }
  // The shrunk table is a trace table the validator reads as it reads the full one.
  EXPECT_TRUE(lorrim::TraceDataValidator::is_trace_file(*out));
  // A missing input gives an empty optional, not an exception; the refusal further down does
  // throw.
  EXPECT_FALSE(lorrim::shrink_trace_data((s.dir / "none.csv").string()).has_value());
  EXPECT_FALSE(lorrim::shrink_trace_data("").has_value());

  // A shrunk name that leads back to the trace (a link) would replace the trace: refused,
  // the trace left whole.
  const std::string whole = test_files::read_file(s.dir / "trace32_full_t.csv");
  // create_symlink fails on an existing name, so the first run's output has to go.
  fs::remove(*out);
  fs::create_symlink(s.dir / "trace32_full_t.csv", *out);
  try {
    lorrim::shrink_trace_data((s.dir / "trace32_full_t.csv").string());
    // Non-fatal, so that the comparison of the trace's content after the try block still runs.
    ADD_FAILURE() << "the trace was replaced";
  } catch (const corvalent::CorvalentException& e) {
    EXPECT_EQ(e.error_code, corvalent::CorvalentError::IO_ERROR_ON_OUTPUT_FILE);
    EXPECT_EQ(e.message, "shrunk trace " + *out + " names the input of trace; it would be replaced");
  }
  EXPECT_EQ(test_files::read_file(s.dir / "trace32_full_t.csv"), whole);
}

TEST(LorrimBundle, ProgramExitStatuses) {
  Scratch s;
  const fs::path good = make_bundle(s.dir / "good", small_run());
  std::vector<Link> broken = small_run();
  // The index jumps from 0 to 5 while the rest of the run stays valid, so the link index rule is
  // the one that reports.
  broken[1].idx = "5";
  const fs::path bad = make_bundle(s.dir / "bad", broken);
  auto run = [](std::vector<std::string> args) {
    // The program path has to come first, as run_process takes the whole command line. The log
    // lines are then checked in err and the help text in out.
    args.insert(args.begin(), kLorrim);
    return support::run_process(args);
  };
  auto r = run({"-b", good.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find(" | I | Sanity Validation Completed Successfully"), std::string::npos) << r.err;
  r = run({"-b", bad.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(" | E |  SanityValidator validation failed. Link index is not incremented for one digit. "
                       "Was: 0. Is: 5"),
            std::string::npos)
      << r.err;
  // A table cut off inside its last record (right after "r.link_idx") is refused with its
  // line, not read as a link whose address ranges are unset.
  {
    std::vector<Link> links;
    for (int i = 0; i < 40; ++i) {
      Link l = small_run()[0];
      l.path = "p_" + std::to_string(i);
      links.push_back(l);
    }
    const fs::path cut = make_bundle(s.dir / "cut", links);
    const std::string text = test_files::read_file((cut / "trace32_full_t.csv").string());
    // The path's number is enclosed by commas, so the search finds the row of p_20 and no other.
    const std::string row = "call,p_20,0,";
    const size_t at = text.find(row);
    ASSERT_NE(at, std::string::npos);
    // The - 1 drops the comma after the link index. The record then ends with its 19th field of
    // 23; keeping the comma would add an empty 20th.
    write_file(cut / "trace32_full_t.csv", text.substr(0, at + row.size() - 1));
    r = run({"-b", cut.string()});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("Invalid csv: " + (cut / "trace32_full_t.csv").string() + " line 42: the row has 19 fields, "
                         "the header 23"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Completed Successfully"), std::string::npos) << r.err;
  }
  r = run({"-b", (s.dir / "none").string()});
  // A bundle path that is no folder ends with 1, like a failed validation; 2 is for a command line
  // without the required option.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error parsing arguments. Bundle path"), std::string::npos);
  r = run({});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("-b/--bundle"), std::string::npos);
  r = run({"-h"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Checks that a processed AArch64 trace bundle"), std::string::npos);

  // Shrink mode writes the test table and stops; -e has no effect there.
  r = run({"-b", good.string(), "-s", "-e"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(good / "test_trace32_full_t.csv"));
  EXPECT_NE(r.err.find("Shrunk test trace: '" + fs::canonical(good / "test_trace32_full_t.csv").string() + "'"),
            std::string::npos)
      << r.err;
  fs::create_directories(s.dir / "empty");
  r = run({"-b", (s.dir / "empty").string(), "-s"});
  // In shrink mode a folder without a trace is no failure: the program reports None and still ends
  // with 0.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("Shrunk test trace: 'None'"), std::string::npos);
}
