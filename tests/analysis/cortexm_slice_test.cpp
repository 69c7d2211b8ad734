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
  std::string operands;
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
  std::regex insn(R"(^\s*([0-9a-f]+):\s((?:[0-9a-f]{2,4} )+)\s*(\S+)\s*([^@]*).*$)");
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
      out[current].code.push_back({addr, size, mnemonic, m[4]});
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

// A program of three units built by GCC at -O2, and its relocatable objects: source lines
// where a call's return address starts another line, calls of objects (to functions the
// object defines and to undefined ones), an `ldr pc, [sp], #4` return, a trap path, a unit
// compiled to nothing, and the split-debug layout.
const std::string kLines = std::string(FIXTURE_DIR) + "/lines";
const char* kUnits[] = {"sensor", "control", "logger"};

// The functions of `llvm-objdump -d` cut to their symbols' spans: padding after a function
// belongs to no function symbol.
std::map<std::string, Function> function_code(const std::string& elf) {
  auto r = support::run_process({"llvm-readelf-16", "-s", "-W", elf});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::pair<uint64_t, uint64_t>> spans;
  std::regex func(R"(^\s*\d+: ([0-9a-f]+)\s+(\d+) FUNC .* (\S+)$)");
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, func)) continue;
    const uint64_t start = std::stoull(m[1], nullptr, 16) & ~uint64_t{1};
    spans[m[3]] = {start, start + std::stoull(m[2])};
  }
  auto functions = objdump(elf);
  for (auto& [name, f] : functions) {
    const auto [lo, hi] = spans.at(name);
    std::erase_if(f.code, [&](const ObjdumpInsn& i) { return i.address < lo || i.address >= hi; });
  }
  return functions;
}

struct Tables {
  int status = -1;
  std::string err;
  std::vector<BlockRow> blocks;
  std::vector<std::vector<std::string>> segments;
};

Tables slice(const fs::path& dir, const std::string& tag, std::vector<std::string> args) {
  const std::string blocks = (dir / (tag + ".b.csv")).string(), segments = (dir / (tag + ".s.csv")).string();
  args.insert(args.begin(), std::string(TOOLS_BIN_DIR) + "/corvalent");
  for (const std::string& a : {"--blocks", blocks.c_str(), "--slice", segments.c_str(), "-l", "warning"}) args.push_back(a);
  auto r = support::run_process(args);
  Tables t{r.exit_code, r.err, {}, {}};
  if (r.exit_code != 0) return t;
  t.blocks = blocks_of(blocks);
  t.segments = csv::parse(test_files::read_file(segments));
  return t;
}

// A block row in terms that survive linking: its function, its span and successors as
// offsets from their functions' starts, and its source text.
using PlacedBlock = std::tuple<std::string, uint64_t, uint64_t, std::set<std::string>, std::string>;

std::set<PlacedBlock> placed(const std::vector<BlockRow>& blocks) {
  std::map<std::string, uint64_t> start;
  for (const auto& b : blocks) start[b.function] = start.contains(b.function) ? std::min(start[b.function], b.from) : b.from;
  std::set<PlacedBlock> out;
  for (const auto& b : blocks) {
    std::set<std::string> successors;
    for (const auto& id : b.successors) {
      const auto tab = id.find('\t');
      const std::string name = id.substr(0, tab);
      // A callee's block is listed only where the callee is analysed too; calls are
      // compared through the segments.
      if (name != b.function) continue;
      successors.insert(name + "+" + std::to_string(std::stoull(id.substr(tab + 1), nullptr, 16) - start.at(name)));
    }
    out.insert({b.function, b.from - start[b.function], b.to - start[b.function], successors, b.src_location});
  }
  return out;
}

// (caller, callee) of every segment that names a callee.
std::set<std::pair<std::string, std::string>> call_edges(const std::vector<std::vector<std::string>>& segments) {
  std::set<std::pair<std::string, std::string>> out;
  for (size_t i = 1; i < segments.size(); ++i)
    if (!segments[i][3].empty()) out.emplace(segments[i][2], segments[i][3]);
  return out;
}

class GccLines : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("corvalent_lines_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    linked_ = new Tables(slice(dir_, "linked", {"-e", kLines + "/lines.elf"}));
    objects_ = new std::map<std::string, Tables>;
    for (const char* unit : kUnits) (*objects_)[unit] = slice(dir_, unit, {"-e", kLines + "/" + unit + ".o"});
  }
  static void TearDownTestSuite() {
    fs::remove_all(dir_);
    delete linked_;
    delete objects_;
  }
  static inline fs::path dir_;
  static inline Tables* linked_ = nullptr;
  static inline std::map<std::string, Tables>* objects_ = nullptr;
};

TEST_F(GccLines, TonselAndTheBlocksAgreeWithTheSymbolizerOnEveryAddressWithARow) {
  ASSERT_EQ(linked_->status, 0) << linked_->err;
  const std::string elf = kLines + "/lines.elf";
  const auto functions = function_code(elf);
  std::vector<uint64_t> all;
  for (const auto& [name, f] : functions)
    for (const auto& insn : f.code) all.push_back(insn.address);
  const auto located = symbolize(elf, all);

  // The fixture shows the case: a call whose return address holds several rows.
  const auto rows = line_rows(elf);
  size_t shared_return_rows = 0;
  for (const auto& [name, f] : functions)
    for (const auto& insn : f.code)
      if (insn.mnemonic == "bl" && rows.contains(insn.address + insn.size) && rows.at(insn.address + insn.size).size() > 1)
        ++shared_return_rows;
  EXPECT_GE(shared_return_rows, 1u);

  std::vector<std::string> args = {std::string(TOOLS_BIN_DIR) + "/tonsel", elf};
  std::vector<uint64_t> with_row;
  for (uint64_t a : all)
    if (located.at(a).second != 0) {
      with_row.push_back(a);
      args.push_back("0x" + (std::stringstream() << std::hex << a).str());
    }
  ASSERT_GT(with_row.size(), 50u);
  auto r = support::run_process(args, {.env = {{"CORVALENT_CACHE_DIR", (dir_ / "cache").string()}}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream out(r.out);
  std::regex answer(R"(^([0-9a-f]+): [0-9a-f]+ (.*):(\d+):\d+$)");
  size_t i = 0;
  for (std::string line; std::getline(out, line); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, answer)) << line;
    ASSERT_LT(i, with_row.size());
    EXPECT_EQ(std::stoull(m[1], nullptr, 16), with_row[i]);
    EXPECT_EQ(m[2].str(), located.at(with_row[i]).first) << line;
    EXPECT_EQ(std::stoull(m[3]), located.at(with_row[i]).second) << line;
  }
  EXPECT_EQ(i, with_row.size());

  for (const auto& b : linked_->blocks)
    EXPECT_EQ(b.src_location, expected_source_text(b, functions.at(b.function), located))
        << b.function << " block at " << std::hex << b.from;
}

TEST_F(GccLines, ObjectsGiveTheCallsCalleesAndLinesOfTheLinkedProgram) {
  ASSERT_EQ(linked_->status, 0) << linked_->err;
  std::set<PlacedBlock> object_blocks;
  std::set<std::pair<std::string, std::string>> object_calls;
  for (const auto& [unit, t] : *objects_) {
    ASSERT_EQ(t.status, 0) << unit << "\n" << t.err;
    for (const auto& b : t.blocks) {
      // A branch field that is not relocated yet must not read as a jump to itself.
      EXPECT_FALSE(b.successors.contains(b.function + "\t0x" + (std::stringstream() << std::hex << b.from).str()))
          << unit << " " << b.function << " at " << std::hex << b.from;
      EXPECT_FALSE(b.src_location.empty()) << unit << " " << b.function << " at " << std::hex << b.from;
    }
    auto blocks = placed(t.blocks);
    object_blocks.insert(blocks.begin(), blocks.end());
    auto calls = call_edges(t.segments);
    object_calls.insert(calls.begin(), calls.end());
  }
  EXPECT_EQ(object_blocks, placed(linked_->blocks));
  const auto linked_calls = call_edges(linked_->segments);
  EXPECT_EQ(object_calls, linked_calls);
  // Calls of functions defined in the same object and in another one alike.
  for (const auto& edge : {std::pair<std::string, std::string>{"Reset_Handler", "scaled"}, {"step", "average"},
                           {"fill_and_sum", "fill_buffer"}, {"read_sensor", "log_value"}})
    EXPECT_TRUE(linked_calls.contains(edge)) << edge.first << "->" << edge.second;

  // `tonsel obj.o ADDR` answers at the object's addresses as the program does at its own.
  const std::string tonsel = std::string(TOOLS_BIN_DIR) + "/tonsel";
  auto position = [&](const std::string& elf, uint64_t address) {
    auto r = support::run_process({tonsel, elf, "0x" + (std::stringstream() << std::hex << address).str()},
                                  {.env = {{"CORVALENT_CACHE_DIR", (dir_ / "cache").string()}}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.substr(r.out.find(' ', r.out.find(' ') + 1) + 1);
  };
  std::map<std::string, uint64_t> linked_start;
  for (const auto& b : linked_->blocks)
    if (!linked_start.contains(b.function) || b.from < linked_start[b.function]) linked_start[b.function] = b.from;
  for (const auto& [unit, t] : *objects_) {
    std::map<std::string, uint64_t> start;
    for (const auto& b : t.blocks)
      if (!start.contains(b.function) || b.from < start[b.function]) start[b.function] = b.from;
    for (const auto& [name, address] : start)
      EXPECT_EQ(position(kLines + "/" + unit + ".o", address), position(kLines + "/lines.elf", linked_start.at(name)))
          << unit << " " << name;
  }
}

TEST_F(GccLines, ReturnsThroughLdrPcAndTrapsEndTheirBlocks) {
  ASSERT_EQ(linked_->status, 0) << linked_->err;
  const auto functions = function_code(kLines + "/lines.elf");
  // The trap after a failed check is in a block of its own function, as is every other
  // instruction.
  expect_each_instruction_in_one_block(functions, linked_->blocks);
  size_t pc_loads = 0, traps = 0;
  for (const auto& b : linked_->blocks) {
    const auto& code = functions.at(b.function).code;
    auto last = std::find_if(code.rbegin(), code.rend(), [&](const auto& i) { return i.address < b.to; });
    ASSERT_NE(last, code.rend());
    if (last->mnemonic.starts_with("ldr") && last->operands.starts_with("pc, [sp], #4")) {
      // `ldr pc, [sp], #4` returns: no successor, and no call to unknown code.
      ++pc_loads;
      EXPECT_TRUE(b.successors.empty()) << b.function;
    }
    if (last->mnemonic == "udf") {
      ++traps;
      EXPECT_TRUE(b.successors.empty()) << b.function;
    }
  }
  EXPECT_GE(pc_loads, 1u);
  EXPECT_GE(traps, 1u);
  for (size_t i = 1; i < linked_->segments.size(); ++i)
    EXPECT_NE(linked_->segments[i][3], "non-user-code") << linked_->segments[i][2] << " " << linked_->segments[i][4];
}

TEST_F(GccLines, AnObjectOfAnEmptyUnitGivesHeaderOnlyTables) {
  // Its symbol table holds FILE and SECTION symbols only; it is not stripped.
  Tables t = slice(dir_, "empty", {"-e", kLines + "/empty.o"});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_TRUE(t.blocks.empty());
  EXPECT_EQ(t.segments.size(), 1u);
}

TEST_F(GccLines, TheDebugFileGivesTheLinesOfCodeWithoutDwarf) {
  ASSERT_EQ(linked_->status, 0) << linked_->err;
  Tables split = slice(dir_, "split", {"-e", kLines + "/lines_code.elf", "-d", kLines + "/lines.debug"});
  ASSERT_EQ(split.status, 0) << split.err;
  EXPECT_EQ(split.err.find("no dwarf info"), std::string::npos) << split.err;
  EXPECT_EQ(placed(split.blocks), placed(linked_->blocks));
}

}  // namespace
