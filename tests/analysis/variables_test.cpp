// The variables table: the constant-address loads and stores of a block, and the rows the
// writer makes of them, on hand-written AArch64 and Thumb fixtures whose expected accesses
// are named by the fixture's own symbols.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>

#include "analysis/capstone_builder.h"
#include "analysis/constant_accesses.h"
#include "driver/process.h"
#include "analysis/run_context.h"
#include "analysis/writers/writers.h"
#include "core/elf_file.h"
#include "core/elf_file_info.h"
#include "support/csv.h"
#include "symbols/var_manager.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace corvalent {
namespace {

const std::string kFx = FIXTURE_DIR;

// A fixture's symbols by name (Thumb bit cleared) and the instructions of its functions.
class FixtureElf {
 public:
  explicit FixtureElf(const std::string& name) : path(kFx + "/" + name), elf(ElfFile::open(path)) {
    const ElfSection* symtab = elf->section_by_name(".symtab");
    for (const auto& s : elf->symbols(*symtab)) symbols[s.name] = {s.value & ~uint64_t{1}, s.size};
    for (const auto& section : elf->sections()) {
      if (!section.is_exec()) continue;
      auto bytes = elf->section_data(section);
      code.push_back({{section.addr, section.addr + section.size}, {bytes.begin(), bytes.end()}});
    }
  }
  uint64_t operator[](const std::string& name) const {
    auto it = symbols.find(name);
    EXPECT_NE(it, symbols.end()) << name;
    return it == symbols.end() ? 0 : it->second.first;
  }
  std::vector<InsnPtr> instructions(const std::string& function, Architecture arch) const {
    const auto [addr, size] = symbols.at(function);
    for (const auto& section : elf->sections()) {
      if (!section.is_exec() || addr < section.addr || addr + size > section.addr + section.size) continue;
      std::vector<InsnPtr> out;
      for (Insn& insn : Decoder(arch).decode_all(elf->section_data(section).subspan(addr - section.addr, size), addr))
        out.push_back(std::make_shared<const Insn>(std::move(insn)));
      return out;
    }
    ADD_FAILURE() << function << " lies in no executable section";
    return {};
  }

  std::string path;
  std::unique_ptr<ElfFile> elf;
  std::map<std::string, std::pair<uint64_t, uint64_t>> symbols;
  std::vector<ExecSection> code;  // the executable sections' bytes
};

struct Expected {
  size_t insn;  // index of the accessing instruction in its case
  std::string symbol;
  uint64_t offset;
  bool write;
  bool indexed = false;
};
struct FinderCase {
  std::string function;
  std::vector<Expected> accesses;
};

void expect_accesses(const std::string& fixture, Architecture arch, const std::vector<FinderCase>& cases,
                     bool with_code = false) {
  FixtureElf fx(fixture);
  ConstantAccessFinder finder(arch, with_code ? ConstantMemory(fx.code, true) : ConstantMemory());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    std::vector<InsnPtr> insns = fx.instructions(c.function, arch);
    std::vector<MemoryAccess> want;
    for (const auto& e : c.accesses) {
      ASSERT_LT(e.insn, insns.size());
      want.push_back({insns[e.insn]->address, fx[e.symbol] + e.offset, e.write, e.indexed});
    }
    EXPECT_EQ(finder.block_accesses(insns), want);
  }
}

constexpr bool R = false, W = true;

TEST(ConstantAccesses, AArch64FoldsWhatTheBlockComputes) {
  expect_accesses("vars_a64_accesses.elf", Architecture::AARCH64,
                  {
                      {"adrp_ldr_str", {{1, "counter", 0, R}, {2, "counter", 4, W}}},
                      {"adrp_add_pairs", {{2, "table", 0, R}, {2, "table", 8, R}, {3, "table", 16, W}, {3, "table", 20, W}}},
                      {"movz_movk", {{2, "counter", 0, R}}},
                      {"indexed", {{2, "table", 8, R}, {3, "table", 8, W}, {4, "table", 16, R}}},
                      {"literal", {{0, "pool", 0, R}}},
                      {"clobbered", {{1, "counter", 0, R}}},
                      {"not_plain", {{6, "counter", 0, R}}},
                      // An unknown index from a known base: past the table's start.
                      {"index_register", {{3, "table", 8, R}, {4, "table", 0, R, true}}},
                      {"copies_and_vectors",
                       {{3, "table", 0, W}, {4, "table", 0, R}, {4, "table", 16, R}, {5, "table", 32, W}}},
                  });
}

TEST(ConstantAccesses, ThumbFoldsWhatTheBlockComputes) {
  expect_accesses("vars_cm4_accesses.elf", Architecture::ARM_CORTEXM,
                  {
                      {"movw_movt", {{2, "counter", 0, R}, {3, "counter", 4, W}}},
                      {"literal_pool", {{0, "cm_pool", 0, R}}},
                      {"lists",
                       {{2, "table", 0, R}, {2, "table", 4, R}, {3, "table", 0, W}, {3, "table", 4, W},
                        {4, "table", 8, R}, {4, "table", 12, R}}},
                      {"it_block", {{5, "counter", 0, R}}},
                      {"indexed_and_added", {{2, "table", 0, R}, {3, "table", 4, R}, {5, "table", 13, W}}},
                      {"exclusive_and_pc", {{5, "cm_pool2", 0, R}}},
                  });
}

// Thumb code reaches a global through a literal pool holding its address: given the code
// bytes, the word loaded from the pool is that address. A pool of the data sections (the
// AArch64 case's `.rodata` quad) stays unknown.
TEST(ConstantAccesses, LiteralPoolsInTheCodeGiveTheirGlobals) {
  expect_accesses("vars_cm4_accesses.elf", Architecture::ARM_CORTEXM,
                  {
                      {"literal_pool", {{0, "cm_pool", 0, R}, {1, "counter", 0, R}, {2, "counter", 4, W}}},
                      {"exclusive_and_pc", {{5, "cm_pool2", 0, R}}},
                  },
                  true);
  expect_accesses("vars_a64_accesses.elf", Architecture::AARCH64, {{"literal", {{0, "pool", 0, R}}}}, true);
}

// The start of the fixture's data object (counter, table) that holds an address.
ObjectOf objects_of(const FixtureElf& fx) {
  return [&fx](uint64_t addr) -> std::optional<uint64_t> {
    for (const char* name : {"counter", "table"}) {
      const auto& [start, size] = fx.symbols.at(name);
      if (start <= addr && addr < start + size) return start;
    }
    return std::nullopt;
  };
}

// Given the program's objects, a register that points into one past an amount only the
// running code knows still names it: "adds r0, r0, r1" with r0 the table's address.
TEST(ConstantAccesses, PointersMovedByUnknownAmountsStayInTheirObject) {
  FixtureElf fx("vars_cm4_accesses.elf");
  ConstantAccessFinder finder(Architecture::ARM_CORTEXM, {}, objects_of(fx));
  auto insns = fx.instructions("indexed_and_added", Architecture::ARM_CORTEXM);
  const std::vector<MemoryAccess> want = {{insns[2]->address, fx["table"], R},
                                          {insns[3]->address, fx["table"] + 4, R},
                                          {insns[5]->address, fx["table"] + 13, W},
                                          {insns[7]->address, fx["table"] + 12, R, true}};
  EXPECT_EQ(finder.block_accesses(insns), want);
}

// Values follow the function's edges: a block starts with what its predecessors agree on
// (two addresses in one object: a pointer into it from its start), and a call loses the
// registers the callee may change (r0) but keeps the others (r4).
TEST(ConstantAccesses, ValuesFlowAlongTheFunctionsEdges) {
  FixtureElf fx("vars_cm4_accesses.elf");
  auto insns = fx.instructions("flow", Architecture::ARM_CORTEXM);
  ASSERT_EQ(insns.size(), 11u);
  const std::vector<InsnPtr> entry(insns.begin(), insns.begin() + 5), loop(insns.begin() + 5, insns.begin() + 9),
      after(insns.begin() + 9, insns.end());
  ConstantAccessFinder finder(Architecture::ARM_CORTEXM, {}, objects_of(fx));
  const std::vector<FlowBlock> blocks = {{&entry, {1}, true}, {&loop, {1, 2}}, {&after, {}}};
  const std::vector<MemoryAccess> want = {{insns[5]->address, fx["table"], R, true},
                                          {insns[9]->address, fx["table"] + 4, W, true}};
  EXPECT_EQ(function_accesses(finder, blocks), want);
  // Alone, the loop and the block after it know nothing.
  EXPECT_TRUE(finder.block_accesses(loop).empty());
  EXPECT_TRUE(finder.block_accesses(after).empty());
  // Without the objects, two different addresses agree on nothing.
  ConstantAccessFinder plain(Architecture::ARM_CORTEXM);
  EXPECT_TRUE(function_accesses(plain, blocks).empty());
}

TEST(ConstantAccesses, OtherArchitecturesAndDataWordsGiveNone) {
  FixtureElf fx("vars_a64_accesses.elf");
  auto insns = fx.instructions("adrp_ldr_str", Architecture::AARCH64);
  EXPECT_TRUE(ConstantAccessFinder(Architecture::TRICORE).block_accesses(insns).empty());
  // The block starts knowing nothing: without its adrp, the load's base is unknown.
  EXPECT_TRUE(ConstantAccessFinder(Architecture::AARCH64).block_accesses({insns.begin() + 1, insns.end()}).empty());
  std::vector<InsnPtr> words{std::make_shared<const Insn>(
      Insn::data_word(0x100, std::vector<uint8_t>{0, 0, 0, 0}, "0x0", Architecture::AARCH64))};
  EXPECT_TRUE(ConstantAccessFinder(Architecture::AARCH64).block_accesses(words).empty());
}

// ---------------------------------------------------------------------------------------
// The table

// The program of vars/<arch>_table.s and where its accesses lie.
struct TableFixture {
  std::string elf;
  Architecture arch;
  uint64_t main_counter_reads[2], isr_counter_write, main_table_second_word, main_table_read, reader_table_read;
  uint64_t second_word;  // offset of the table's second word
  friend void PrintTo(const TableFixture& f, std::ostream* os) { *os << f.elf; }
};

const TableFixture kA64{"vars_a64_table.elf", Architecture::AARCH64, {4, 8}, 4, 20, 24, 4, 8};
const TableFixture kCm4{"vars_cm4_table.elf", Architecture::ARM_CORTEXM, {8, 12}, 8, 24, 28, 8, 4};

// One fixture sliced by the capstone builder (no generated symbols), and its variables
// table as text.
struct Sliced {
  Sliced(const std::string& elf, logging::Logger& log)
      : context(AnalyserOptions{.elf_file_path = kFx + "/" + elf, .symbol_prefix = "fx", .use_angr = false}, log),
        result(build_blocks_with_capstone(context)) {}
  std::string table(const std::string& path) {
    write_variables(context, result, *open_output(path));
    return test_files::read_file(path);
  }
  RunContext context;
  AnalysisResult result;
};

class VariablesTable : public ::testing::TestWithParam<TableFixture> {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("corvalent_vars_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    log.set_level(logging::DEBUG);
    log.set_propagate(false);
    log.clear_handlers();
    log.add_handler(capture);
    sliced = std::make_unique<Sliced>(GetParam().elf, log);
    result = &sliced->result;
    capture->clear();
  }
  void TearDown() override { fs::remove_all(dir); }

  // The table written with the run's own settings (no generated symbols), or with them.
  std::string table(bool use_gen_symbols = false) {
    const std::string path = (dir / "vars.csv").string();
    if (!use_gen_symbols) return sliced->table(path);
    const RunContext& context = sliced->context;
    write_variables(*result, GetParam().arch, true,
                    VarManager(&context.elf(), "fx", true, false, &context.elffile_info(), log), log,
                    *open_output(path));
    return test_files::read_file(path);
  }
  uint64_t at(const std::string& function, uint64_t offset) { return fx[function] + offset; }
  std::string addrs(const std::string& function, std::initializer_list<uint64_t> offsets) {
    std::string s;
    for (uint64_t o : offsets) s += (s.empty() ? "" : ";") + std::to_string(at(function, o));
    return s;
  }

  fs::path dir;
  FixtureElf fx{GetParam().elf};
  logging::Logger& log = logging::get_logger("test.vars");
  std::shared_ptr<logging::CaptureHandler> capture = std::make_shared<logging::CaptureHandler>();
  std::unique_ptr<Sliced> sliced;
  AnalysisResult* result = nullptr;
};

const std::string kHeader =
    "long_name,addr,bind,read_count,read_by_long_name,read_addrs,write_count,write_by_long_name,write_addrs\r\n";

TEST_P(VariablesTable, RowsNameEveryReaderAndWriterInFirstAccessOrder) {
  const TableFixture& p = GetParam();
  const std::string counter_row = "counter," + std::to_string(fx["counter"]) + ",STB_GLOBAL,2,main," +
                                  addrs("main", {p.main_counter_reads[0], p.main_counter_reads[1]}) + ",1,isr," +
                                  addrs("isr", {p.isr_counter_write}) + "\r\n";
  // Two readers: two lines in both reader columns, so both are quoted. The read of the
  // table's second word is a read of the table.
  const std::string table_row = "table," + std::to_string(fx["table"]) + ",STB_GLOBAL,3,\"main\nreader\",\"" +
                                addrs("main", {p.main_table_second_word, p.main_table_read}) + "\n" +
                                addrs("reader", {p.reader_table_read}) + "\",0,,\r\n";
  const std::string unused_row = "unused," + std::to_string(fx["unused"]) + ",STB_LOCAL,0,,,0,,\r\n";
  // Rows follow the result's variables (the local one first, as the symbol table has it).
  std::string want = kHeader;
  for (const auto& v : result->get_variables())
    want += v->symbol->name() == "counter" ? counter_row : v->symbol->name() == "table" ? table_row : unused_row;
  EXPECT_EQ(result->get_variables().size(), 3u);
  EXPECT_EQ(table(), want);
  EXPECT_TRUE(capture->contains("generating vars file", logging::INFO));
}

TEST_P(VariablesTable, GeneratedSymbolsNameEveryWritableAddressAccessed) {
  const TableFixture& p = GetParam();
  auto gen_row = [&](uint64_t addr, const std::string& reads, const std::string& writes) {
    return fmt::format("fx_var_{:x},{},,{}\r\n", addr, addr, reads + "," + writes);
  };
  const std::string text = table(true);
  // The variables' own rows come first, as without generated symbols but for the table's
  // second word: a generated name stands for an exact address, and that one has its own...
  std::string own = table();
  const std::string second = addrs("main", {p.main_table_second_word}) + ";";
  ASSERT_NE(own.find(second), std::string::npos);
  own.erase(own.find(second), second.size());
  own.replace(own.find(",STB_GLOBAL,3,"), 14, ",STB_GLOBAL,2,");
  ASSERT_TRUE(text.starts_with(own)) << text << "\n" << own;
  // ...then one row per accessed address inside writable data, in first-access order: the
  // table's second word is one; the literal in code or read-only data is not.
  EXPECT_EQ(text.substr(own.size()),
            gen_row(fx["counter"], "2,main," + addrs("main", {p.main_counter_reads[0], p.main_counter_reads[1]}),
                    "1,isr," + addrs("isr", {p.isr_counter_write})) +
                gen_row(fx["table"] + p.second_word,
                        "1,main," + addrs("main", {p.main_table_second_word}), "0,,") +
                "fx_var_" + fmt::format("{:x}", fx["table"]) + "," + std::to_string(fx["table"]) + ",,2,\"main\nreader\",\"" +
                addrs("main", {p.main_table_read}) + "\n" + addrs("reader", {p.reader_table_read}) + "\",0,,\r\n");
}

TEST_P(VariablesTable, EdgeCasesOfTheResult) {
  const std::string counter = std::to_string(fx["counter"]);
  // Two variable results at one address: each gets the same accesses, and every access
  // to the address says it took the first.
  // The result is remade with other variables (its functions, call graph and statistics kept).
  auto with_variables = [&](std::vector<SymbolDataPtr> variables) {
    CustomElfData changed(result->get_functions(), std::move(variables), result->get_callgraph());
    if (result->get_statistics()) changed.set_statistics(*result->get_statistics());
    *result = std::move(changed);
  };
  std::vector<SymbolDataPtr> variables = result->get_variables();
  auto counter_at = std::find_if(variables.begin(), variables.end(), [](auto& v) { return v->symbol->name() == "counter"; });
  ASSERT_NE(counter_at, variables.end());
  const size_t row = static_cast<size_t>(counter_at - variables.begin()) + 1;
  auto twin = std::make_shared<ELFSymbol>(*(*counter_at)->symbol);
  twin->set_name_id("counter_twin");
  variables.insert(counter_at + 1, CustomElfSymbolData::empty_for(twin));
  with_variables(std::move(variables));
  auto rows = csv::parse(table());
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[row][0], "counter");
  EXPECT_EQ(rows[row + 1][0], "counter_twin");
  EXPECT_EQ(rows[row][3], "2");
  EXPECT_EQ(std::vector(rows[row].begin() + 1, rows[row].end()), std::vector(rows[row + 1].begin() + 1, rows[row + 1].end()));
  size_t multiple = 0;
  for (const auto& m : capture->messages(logging::DEBUG))
    multiple += m == "Found multiple symbols (with size > 0) on same address: " + counter +
                         ". Using first symbol for building variable access data.";
  EXPECT_EQ(multiple, 3u);  // main's two reads and isr's write

  // A block of size zero is not examined.
  for (auto& f : result->get_functions())
    if (f->symbol->name() == "isr")
      for (auto& [addr, block] : f->blocks) block->size = 0;
  rows = csv::parse(table());
  EXPECT_EQ(rows[row][6], "0");
  EXPECT_EQ(rows[row][3], "2");

  // No variables and no generated symbols: the header alone.
  with_variables({});
  EXPECT_EQ(table(), kHeader);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, VariablesTable, ::testing::Values(kA64, kCm4),
                         [](const auto& info) { return info.param.arch == Architecture::AARCH64 ? "AArch64" : "CortexM"; });

// Globals as compilers reach them: whether the code builds their address (adrp, movw/movt)
// or loads it from a literal pool (GCC's Cortex-M code), every access is seen, also one
// through an index known only at run time and one from an address register that an
// earlier block set.
// The functions of a reader or writer column, one a line, sorted and joined by ",".
std::string sorted_lines(const std::string& cell) {
  std::vector<std::string> names;
  std::istringstream in(cell);
  for (std::string name; std::getline(in, name);) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

TEST(VariablesFromCompilers, GlobalsAreSeenWhereTheBlockBuildsTheirAddress) {
  const fs::path dir = fs::temp_directory_path() / ("corvalent_vars_cc_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  logging::Logger& log = logging::get_logger("test.vars.cc");
  log.set_propagate(false);
  log.set_level(logging::WARNING);
  for (const std::string elf : {"vars_prog_a64.elf", "vars_prog_cm4_xo.elf", "vars_prog_cm4_gcc.elf"}) {
    SCOPED_TRACE(elf);
    Sliced sliced(elf, log);
    // Variable name -> (read_count, readers, write_count, writers); a local's unique name
    // carries its file, so rows are found by the name's end.
    std::map<std::string, std::vector<std::string>> rows;
    for (const auto& row : csv::parse(sliced.table((dir / "vars.csv").string())))
      for (std::string name :
           {"counter", "table", "hidden", "unused", "ring", "ring_head", "ring_tail", "commands", "K", "T", "U"})
        if (row.size() == 9 && (row[0] == name || std::string_view(row[0]).ends_with("_" + name)))
          rows[name] = {row[3], sorted_lines(row[4]), row[6], sorted_lines(row[7])};
    // clang folds K's words into mix's code: only GCC's build keeps the table.
    const bool keeps_k = elf == "vars_prog_cm4_gcc.elf";
    ASSERT_EQ(rows.size(), keeps_k ? 11u : 10u);
    using V = std::vector<std::string>;
    EXPECT_EQ(rows["unused"], (V{"0", "", "0", ""}));
    EXPECT_EQ(rows["counter"], (V{"2", "_start,main", "1", "isr"}));
    EXPECT_EQ(rows["table"], (V{"1", "reader", "0", ""}));
    EXPECT_EQ(rows["hidden"], (V{"1", "peek", "1", "bump"}));
    EXPECT_EQ(rows["ring"], (V{"0", "", "1", "rx_push"}));
    EXPECT_EQ(rows["ring_head"], (V{"1", "rx_push", "1", "rx_push"}));
    EXPECT_EQ(rows["ring_tail"], (V{"1", "rx_push", "0", ""}));
    EXPECT_EQ(rows["commands"], (V{"1", "dispatch", "0", ""}));
    if (keeps_k) EXPECT_EQ(rows["K"], (V{"1", "mix", "0", ""}));
    // Constant tables handed on: to a tail call, and on the stack to a call.
    EXPECT_EQ(rows["T"], (V{"1", "pass", "0", ""}));
    EXPECT_EQ(rows["U"], (V{"1", "pass_stack", "0", ""}));
  }
  fs::remove_all(dir);
}

// The capstone road has no table to write, and says so instead of failing or writing an
// empty file.
TEST(VariablesRun, TheCapstoneRoadSkipsTheTableAndSaysSo) {
  const fs::path dir = fs::temp_directory_path() / ("corvalent_vars_run_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  logging::Logger& log = logging::get_logger("test.vars.run");
  auto capture = std::make_shared<logging::CaptureHandler>();
  log.set_propagate(false);
  log.clear_handlers();
  log.add_handler(capture);
  log.set_level(logging::INFO);
  const std::string out = (dir / "v.csv").string();
  process({.analyser = {.elf_file_path = kFx + "/vars_cm4_table.elf"}, .out_vars_file = out, .log = &log});
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(capture->contains("--dump-vars " + out + ": the variables table is written only with the CFG engine",
                                logging::WARNING));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvalent
