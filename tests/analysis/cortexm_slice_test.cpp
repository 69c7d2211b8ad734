// The blocks and segments tables of a Cortex-M firmware built from C (loops, a switch, calls
// through pointers, recursion, a literal pool), checked against llvm-objdump and
// llvm-symbolizer on the same ELF.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "support/csv.h"
#include "support/subprocess.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

const std::string kElf = std::string(FIXTURE_DIR) + "/slicer_cm4.elf";

struct ObjdumpInsn {
  uint64_t address;
  uint64_t size;
  std::string mnemonic;
};

struct Function {
  std::vector<ObjdumpInsn> code;                 // instructions, data words left out
  std::map<uint64_t, std::vector<uint8_t>> data;  // data words by address
};

// Functions of `llvm-objdump -d`, by name; mapping-symbol labels ("$d.1") continue the
// function before them.
std::map<std::string, Function> objdump(const std::string& elf) {
  auto r = support::run_process({"llvm-objdump-16", "-d", elf});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, Function> out;
  std::regex label(R"(^[0-9a-f]+ <([^>]+)>:$)");
  std::regex insn(R"(^\s*([0-9a-f]+):\s((?:[0-9a-f]{2,4} )+)\s*(\S+).*$)");
  std::string current;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, label)) {
      if (!m[1].str().starts_with("$")) current = m[1];
      continue;
    }
    if (current.empty() || !std::regex_match(line, m, insn)) continue;
    uint64_t addr = std::stoull(m[1], nullptr, 16);
    std::string bytes = m[2];
    std::string mnemonic = m[3];
    std::vector<uint8_t> raw;
    std::istringstream bs(bytes);
    uint64_t size = 0;
    for (std::string group; bs >> group;) {
      size += group.size() / 2;
      for (size_t i = 0; i + 1 < group.size(); i += 2) raw.push_back(std::stoul(group.substr(i, 2), nullptr, 16));
    }
    if (mnemonic.starts_with(".")) {
      out[current].data[addr] = raw;
    } else {
      out[current].code.push_back({addr, size, mnemonic});
    }
  }
  return out;
}

struct BlockRow {
  std::string function;
  uint64_t from, to;
  std::set<std::string> successors;
  std::string src_location;
  size_t asm_lines;
};

std::vector<BlockRow> blocks_of(const std::string& path) {
  auto rows = csv::parse(test_files::read_file(path));
  std::vector<BlockRow> out;
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto& r = rows[i];
    BlockRow b{r[0], std::stoull(r[2], nullptr, 16), std::stoull(r[3], nullptr, 16), {}, r[6], 0};
    std::istringstream ids(r[5]);
    for (std::string line; std::getline(ids, line);) b.successors.insert(line);
    b.asm_lines = static_cast<size_t>(std::count(r[4].begin(), r[4].end(), '\n'));
    out.push_back(b);
  }
  return out;
}

// "file:min:max;" per file in first-seen order, from llvm-symbolizer's line-table answers.
std::map<uint64_t, std::pair<std::string, uint64_t>> symbolize(const std::string& elf,
                                                               const std::vector<uint64_t>& addresses) {
  std::string input;
  for (uint64_t a : addresses) input += "0x" + (std::stringstream() << std::hex << a).str() + "\n";
  auto r = support::run_process({"llvm-symbolizer-16", "--obj=" + elf, "--no-inlines"}, {.input = input});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<uint64_t, std::pair<std::string, uint64_t>> out;
  std::istringstream in(r.out);
  size_t i = 0;
  for (std::string name, location, blank; i < addresses.size() && std::getline(in, name) && std::getline(in, location);
       ++i) {
    std::getline(in, blank);
    auto last = location.rfind(':');
    auto line_sep = location.rfind(':', last - 1);
    out[addresses[i]] = {location.substr(0, line_sep), std::stoull(location.substr(line_sep + 1, last - line_sep - 1))};
  }
  return out;
}

// Line rows of the ELF by address, in the order llvm-dwarfdump prints them (end-of-sequence
// rows left out): (line, file index) per row.
std::map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>> line_rows(const std::string& elf) {
  auto r = support::run_process({"llvm-dwarfdump-16", "--debug-line", elf});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>> out;
  std::regex row(R"(^0x([0-9a-f]+)\s+(\d+)\s+(\d+)\s+(\d+)\s.*$)");
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row) || line.find("end_sequence") != std::string::npos) continue;
    out[std::stoull(m[1], nullptr, 16)].emplace_back(std::stoull(m[2]), std::stoull(m[4]));
  }
  return out;
}

// Every instruction of a function lies in exactly one block of that function; data words
// (literal pools, switch tables) lie in none.
void expect_each_instruction_in_one_block(const std::map<std::string, Function>& functions,
                                          const std::vector<BlockRow>& blocks) {
  for (const auto& [name, f] : functions) {
    for (const auto& insn : f.code) {
      int holders = 0;
      for (const auto& b : blocks)
        if (b.function == name && b.from <= insn.address && insn.address < b.to) ++holders;
      EXPECT_EQ(holders, 1) << name << " instruction at " << std::hex << insn.address;
    }
    for (const auto& [addr, bytes] : f.data)
      for (const auto& b : blocks) EXPECT_FALSE(b.from <= addr && addr < b.to) << name << " data at " << std::hex << addr;
  }
  size_t instructions = 0;
  for (const auto& b : blocks) instructions += b.asm_lines;
  size_t expected = 0;
  for (const auto& [name, f] : functions) expected += f.code.size();
  EXPECT_EQ(instructions, expected);
}

// The source text of a block row: "file:min:max;" per file in first-seen order, from the
// symbolizer's answers for the block's instructions.
std::string expected_source_text(const BlockRow& b, const Function& f,
                                 const std::map<uint64_t, std::pair<std::string, uint64_t>>& located) {
  std::vector<std::string> files;
  std::map<std::string, std::pair<uint64_t, uint64_t>> span;
  for (const auto& insn : f.code) {
    if (insn.address < b.from || insn.address >= b.to) continue;
    auto [file, line] = located.at(insn.address);
    if (file == "??") continue;
    if (!span.contains(file)) {
      files.push_back(file);
      span[file] = {line, line};
    }
    span[file] = {std::min(span[file].first, line), std::max(span[file].second, line)};
  }
  std::string text;
  for (const auto& file : files)
    text += file + ":" + std::to_string(span[file].first) + ":" + std::to_string(span[file].second) + ";";
  return text;
}

class CortexMSlice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("corvalent_cm4_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto r = support::run_process({std::string(TOOLS_BIN_DIR) + "/corvalent", "-e", kElf, "--blocks",
                                   (dir_ / "b.csv").string(), "--slice", (dir_ / "s.csv").string(), "-l", "error"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    functions_ = new std::map<std::string, Function>(objdump(kElf));
    blocks_ = new std::vector<BlockRow>(blocks_of((dir_ / "b.csv").string()));
  }
  static void TearDownTestSuite() {
    fs::remove_all(dir_);
    delete functions_;
    delete blocks_;
  }
  static inline fs::path dir_;
  static inline std::map<std::string, Function>* functions_ = nullptr;
  static inline std::vector<BlockRow>* blocks_ = nullptr;
};

TEST_F(CortexMSlice, EveryInstructionLiesInExactlyOneBlockOfItsFunction) {
  ASSERT_GE(functions_->size(), 6u);
  expect_each_instruction_in_one_block(*functions_, *blocks_);
}

TEST_F(CortexMSlice, EveryCallEndsABlockAndEverySwitchCaseIsAnEdge) {
  std::set<uint64_t> ends;
  for (const auto& b : *blocks_) ends.insert(b.to);
  for (const auto& [name, f] : *functions_) {
    for (const auto& insn : f.code) {
      // Calls, branches, table branches and returns end their block.
      bool ends_block = (insn.mnemonic.starts_with("b") && insn.mnemonic != "bic" && insn.mnemonic != "bfi") ||
                        insn.mnemonic.starts_with("pop") || insn.mnemonic == "tbb" || insn.mnemonic.starts_with("cb");
      if (ends_block) {
        EXPECT_TRUE(ends.contains(insn.address + insn.size)) << name << " " << insn.mnemonic << " at " << std::hex
                                                             << insn.address;
      }
      if (insn.mnemonic != "tbb") continue;
      // The byte table right after the tbb: each entry is a half-word offset from it.
      uint64_t table = insn.address + insn.size;
      std::vector<uint8_t> entries;
      for (auto it = f.data.lower_bound(table); it != f.data.end(); ++it)
        entries.insert(entries.end(), it->second.begin(), it->second.end());
      ASSERT_FALSE(entries.empty());
      const BlockRow* dispatch = nullptr;
      for (const auto& b : *blocks_)
        if (b.function == name && b.to == table) dispatch = &b;
      ASSERT_NE(dispatch, nullptr);
      for (uint8_t e : entries) {
        std::string edge = name + "\t0x" + (std::stringstream() << std::hex << table + 2 * e).str();
        EXPECT_TRUE(dispatch->successors.contains(edge)) << edge;
      }
    }
  }
}

TEST_F(CortexMSlice, SourceLocationsMatchTheSymbolizer) {
  std::vector<uint64_t> all;
  for (const auto& [name, f] : *functions_)
    for (const auto& insn : f.code) all.push_back(insn.address);
  const auto located = symbolize(kElf, all);
  // The naked function holds two rows at one address (the function's line, then the asm
  // statement's); the last one describes the code there, for the resolver as for
  // llvm-symbolizer.
  const auto rows = line_rows(kElf);
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.second.size() > 1; }));
  for (const auto& b : *blocks_)
    EXPECT_EQ(b.src_location, expected_source_text(b, functions_->at(b.function), located))
        << b.function << " block at " << std::hex << b.from;
}

TEST_F(CortexMSlice, SegmentsEndAtCallsAndNameTheirCallee) {
  auto rows = csv::parse(test_files::read_file(dir_ / "s.csv"));
  ASSERT_GT(rows.size(), 1u);
  std::set<std::string> callees;
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto& r = rows[i];
    ASSERT_EQ(r.size(), 10u);
    if (r[3].empty()) continue;
    callees.insert(r[2] + "->" + r[3]);
    // A segment that names a callee ends at the call.
    std::string last_line = r[4].substr(r[4].rfind('\n') + 1);
    EXPECT_TRUE(last_line.starts_with("bl ") || last_line.starts_with("bx ") || last_line.starts_with("tbb ")) << last_line;
  }
  for (std::string edge : {"Reset_Handler->apply", "Reset_Handler->magic", "Reset_Handler->classify",
                           "Reset_Handler->sum_table", "classify->fib", "fib->fib", "apply->non-user-code"})
    EXPECT_TRUE(callees.contains(edge)) << edge;
}

}  // namespace
