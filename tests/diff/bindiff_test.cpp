// The binary diff end to end: two builds of one program (one function's code changed, one
// function added and one dropped, one constant changed, one global swapped, the rest moved)
// compared through `process`, for Cortex-M (GCC, literal pools) and AArch64 (clang,
// adrp/add/ldr).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "driver/process.h"
#include "analysis/run_context.h"
#include "diff/bindiff.h"
#include "diff/masking.h"
#include "support/errors.h"
#include "support/log.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace corvalent;

namespace {

std::string fixture(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name; }

ProcessOptions diff_options(const std::string& base, const std::string& comparing, const fs::path& out,
                            bool verbose = false, bool compress = false) {
  ProcessOptions o;
  o.analyser.elf_file_path = fixture(base);
  o.comparing_elf_file_path = fixture(comparing);
  o.compare_out = out.string();
  o.compare_verbose = verbose;
  o.analyser.compress_out_csv = compress;
  return o;
}

std::vector<std::vector<std::string>> rows_of(const std::string& csv) {
  std::vector<std::vector<std::string>> rows;
  size_t at = 0;
  while (at < csv.size()) {
    size_t end = csv.find("\r\n", at);
    std::string line = csv.substr(at, end - at);
    std::vector<std::string> fields;
    size_t f = 0;
    for (;;) {
      size_t comma = line.find(',', f);
      fields.push_back(line.substr(f, comma - f));
      if (comma == std::string::npos) break;
      f = comma + 1;
    }
    rows.push_back(fields);
    at = end == std::string::npos ? csv.size() : end + 2;
  }
  return rows;
}

class ProgramDiff : public ::testing::TestWithParam<std::string> {};

// Exactly the edited functions, with their reasons; nothing for the functions that moved.
TEST_P(ProgramDiff, NamesExactlyTheEditedFunctions) {
  const std::string arch = GetParam();
  const test_files::ScratchDir tmp("bindiff_test");
  const std::string v1 = "prog_v1_" + arch + ".elf", v2 = "prog_v2_" + arch + ".elf";
  process(diff_options(v1, v2, tmp.root, /*verbose=*/true));

  const std::string csv = test_files::read_file(tmp.root / (v1 + "~" + v2 + ".diff.csv"));
  auto rows = rows_of(csv);
  ASSERT_EQ(rows.size(), 6u) << csv;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"status", "symbol", "stt_type", "similarity_ratio", "reason"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"added", "added_fn", "STT_FUNC", "0.0", "-"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"removed", "removed_fn", "STT_FUNC", "0.0", "-"}));
  const std::vector<std::pair<std::string, std::string>> modified = {
      {"changed", "FUNCTION_SIZE_MISMATCH"}, {"constant", "MASKING_MISMATCH"}, {"swapped", "MASKING_MISMATCH"}};
  for (size_t i = 0; i < modified.size(); ++i) {
    const auto& row = rows[3 + i];
    ASSERT_EQ(row.size(), 5u) << csv;
    EXPECT_EQ(row[0], "modified");
    EXPECT_EQ(row[1], modified[i].first);
    EXPECT_EQ(row[2], "STT_FUNC");
    EXPECT_TRUE(std::regex_match(row[3], std::regex("0\\.[0-9]{7}"))) << row[3];
    EXPECT_EQ(row[4], modified[i].second);
  }

  EXPECT_EQ(test_files::read_file(tmp.root / ("bindiff_analysis_" + v1 + "~" + v2 + "_summary.json")),
            "{\n  \"added_symbols\": [\n    \"added_fn\"\n  ],\n  \"removed_symbols\": [\n    \"removed_fn\"\n  ],\n"
            "  \"modified_symbols\": [\n    \"changed\",\n    \"constant\",\n    \"swapped\"\n  ]\n}");
  for (const std::string& prefix : {"base_" + v1, "comparing_" + v2}) {
    std::string per_elf = test_files::read_file(tmp.root / ("bindiff_analysis_" + prefix + ".csv"));
    EXPECT_TRUE(per_elf.starts_with(
        "elf_name,elf_hash,elf_symbols_count,symbol_name,symbol_size,op_hash,op_masked_hash\r\n"))
        << prefix;
    // A variable's two digests are its name.
    EXPECT_NE(per_elf.find(",g_a,4,g_a,g_a\r\n"), std::string::npos) << per_elf;
  }
}

INSTANTIATE_TEST_SUITE_P(Architectures, ProgramDiff, ::testing::Values("cm4", "a64"));

// A build compared with itself gives the header only; a quiet run writes no summary and no
// per-build table; both builds asking for compression give the gzip copies only.
TEST(Bindiff, IdenticalBuildsQuietAndCompressedOutputs) {
  const test_files::ScratchDir tmp("bindiff_test");
  process(diff_options("prog_v1_cm4.elf", "prog_v1_cm4.elf", tmp.root));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.root)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"prog_v1_cm4.elf~prog_v1_cm4.elf.diff.csv"});
  EXPECT_EQ(test_files::read_file(tmp.root / names[0]), "status,symbol,stt_type,similarity_ratio,reason\r\n");

  const test_files::ScratchDir gz("bindiff_test");
  process(diff_options("prog_v1_a64.elf", "prog_v2_a64.elf", gz.root, /*verbose=*/true, /*compress=*/true));
  EXPECT_FALSE(fs::exists(gz.root / "prog_v1_a64.elf~prog_v2_a64.elf.diff.csv"));
  EXPECT_TRUE(test_files::gunzip(gz.root / "prog_v1_a64.elf~prog_v2_a64.elf.diff.csv.gz")
                  .starts_with("status,symbol,stt_type,similarity_ratio,reason\r\nadded,added_fn,"));
  EXPECT_TRUE(test_files::gunzip(gz.root / "bindiff_analysis_prog_v1_a64.elf~prog_v2_a64.elf_summary.json.gz")
                  .starts_with("{\n  \"added_symbols\""));
  // The per-build tables are never compressed.
  EXPECT_TRUE(fs::exists(gz.root / "bindiff_analysis_base_prog_v1_a64.elf.csv"));
}

// A missing output folder is not created: the run fails naming the output, and leaves
// nothing behind.
TEST(Bindiff, AMissingOutputFolderFails) {
  const test_files::ScratchDir tmp("bindiff_test");
  const fs::path missing = tmp.root / "absent";
  try {
    process(diff_options("prog_v1_cm4.elf", "prog_v2_cm4.elf", missing));
    FAIL() << "expected a failure";
  } catch (const CorvalentException& e) {
    EXPECT_EQ(e.error_code, CorvalentError::IO_ERROR_ON_OUTPUT_FILE);
    EXPECT_NE(std::string(e.what()).find("absent/prog_v1_cm4.elf~prog_v2_cm4.elf.diff.csv"), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(fs::exists(missing));
}

// A table the compiler numbered otherwise in the second build (CSWTCH.5 there CSWTCH.12),
// with the same content, is the same table: neither it nor the code reading it changed.
// Tables of the new code stay added.
TEST(Bindiff, RenumberedCompilerTablesAreMatchedByContent) {
  const test_files::ScratchDir tmp("bindiff_test");
  process(diff_options("renumber_v1.elf", "renumber_v2.elf", tmp.root));
  EXPECT_EQ(test_files::read_file(tmp.root / "renumber_v1.elf~renumber_v2.elf.diff.csv"),
            "status,symbol,stt_type,similarity_ratio,reason\r\n"
            "added,extra_a,STT_FUNC,0.0,-\r\n"
            "added,extra_b,STT_FUNC,0.0,-\r\n"
            "added,renumber.c_CSWTCH.10,STT_OBJECT,0.0,-\r\n"
            "added,renumber.c_CSWTCH.8,STT_OBJECT,0.0,-\r\n"
            "modified,_start,STT_FUNC,0.5238095,FUNCTION_SIZE_MISMATCH\r\n");
}

TEST(Bindiff, NumberingFamiliesAndRenamesInMaskedText) {
  logging::Logger& log = logging::get_logger("bindiff_test");
  auto entry = [](std::string name, std::string type, std::vector<std::string> masked, std::string content) {
    ReportSymbolEntry e;
    e.symbol_name = name;
    e.stt_type = std::move(type);
    e.masked_instructions = std::move(masked);
    e.masked_instructions_hash = e.stt_type == "STT_OBJECT" ? name : hash_instructions(e.masked_instructions);
    e.instructions_hash = e.masked_instructions_hash;
    e.content = std::move(content);
    e.symbol_size = 8;
    return e;
  };
  SymbolAnalysisMap base, comparing;
  base["f.part.0"] = entry("f.part.0", "STT_FUNC", {"ldr r0 <mem: tab.1+0x4>", "bx lr"}, "");
  base["tab.1"] = entry("tab.1", "STT_OBJECT", {}, "0102");
  base["other.3"] = entry("other.3", "STT_OBJECT", {}, "0303");
  base["user"] = entry("user", "STT_FUNC", {"bl f.part.0", "ldr r1 tab.1"}, "");
  // The function is paired only once its table is renamed; a name that merely begins
  // like a renamed one (tab.12) is left alone; another content stays apart.
  comparing["f.part.2"] = entry("f.part.2", "STT_FUNC", {"ldr r0 <mem: tab.7+0x4>", "bx lr"}, "");
  comparing["tab.7"] = entry("tab.7", "STT_OBJECT", {}, "0102");
  comparing["tab.12"] = entry("tab.12", "STT_OBJECT", {}, "0909");
  comparing["other.4"] = entry("other.4", "STT_OBJECT", {}, "0304");
  comparing["user"] = entry("user", "STT_FUNC", {"bl f.part.2", "ldr r1 tab.7", "ldr r2 tab.12"}, "");
  match_renumbered_symbols(base, comparing, log);
  std::vector<std::string> names;
  for (const auto& [name, e] : comparing) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"f.part.0", "tab.1", "tab.12", "other.4", "user"}));
  EXPECT_EQ(comparing.at("f.part.0").masked_instructions_hash, base.at("f.part.0").masked_instructions_hash);
  EXPECT_EQ(comparing.at("tab.1").masked_instructions_hash, "tab.1");
  EXPECT_EQ(comparing.at("user").masked_instructions,
            (std::vector<std::string>{"bl f.part.0", "ldr r1 tab.1", "ldr r2 tab.12"}));
}

}  // namespace

namespace {

// Which of two names at one address stands for the function does not depend on the order
// of the symbol table, so reordering it adds and removes nothing.
TEST(Bindiff, AliasesAtOneAddressDoNotDependOnSymbolOrder) {
  const test_files::ScratchDir tmp("bindiff_test");
  process(diff_options("aliases_ab.elf", "aliases_ba.elf", tmp.root));
  EXPECT_EQ(test_files::read_file(tmp.root / "aliases_ab.elf~aliases_ba.elf.diff.csv"),
            "status,symbol,stt_type,similarity_ratio,reason\r\n");
}

// A function compares its code up to the next function's start, whatever its symbol size
// says: the bytes past that are its neighbour's, which alone changed here.
TEST(Bindiff, AFunctionEndsWhereTheNextStarts) {
  const test_files::ScratchDir tmp("bindiff_test");
  process(diff_options("overreach_a.elf", "overreach_b.elf", tmp.root));
  EXPECT_EQ(test_files::read_file(tmp.root / "overreach_a.elf~overreach_b.elf.diff.csv"),
            "status,symbol,stt_type,similarity_ratio,reason\r\nmodified,next,STT_FUNC,0.5000000,MASKING_MISMATCH\r\n");
}

// The alignment fill after a function's last instruction is no code of its own: a build
// that places the function so that more fill follows it (newlib's strcmp when only its
// neighbours moved) has not changed it.
TEST(Bindiff, FillAfterTheLastInstructionIsNoChange) {
  const test_files::ScratchDir tmp("bindiff_test");
  process(diff_options("padding_a.elf", "padding_b.elf", tmp.root));
  EXPECT_EQ(test_files::read_file(tmp.root / "padding_a.elf~padding_b.elf.diff.csv"),
            "status,symbol,stt_type,similarity_ratio,reason\r\n");
}

}  // namespace

namespace {

// Two static functions of one name key (two sources called a.c) are compared as one: a
// change to the one at the lower address is not hidden by its twin.
TEST(Bindiff, FunctionsSharingANameKeyAreComparedTogether) {
  const test_files::ScratchDir tmp("bindiff_test");
  process(diff_options("twins_v1.elf", "twins_v2.elf", tmp.root));
  EXPECT_TRUE(test_files::read_file(tmp.root / "twins_v1.elf~twins_v2.elf.diff.csv")
                  .ends_with("\r\nmodified,a.c_helper,STT_FUNC,0.7500000,MASKING_MISMATCH\r\n"));
}

}  // namespace
