// Which symbols a filtered run keeps: the skip rule's tests, in their order, one table of
// symbols each decided by one test alone, on a Cortex-M and an AArch64 program built from
// the same symbols (with and without the CFG engine); then whole runs of those programs
// (a filtered slice, the trace processor's analysis files, a stripped program on the
// engine road) listing exactly the functions the table keeps.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/run_context.h"
#include "core/constants.h"
#include "driver/process.h"
#include "support/csv.h"
#include "test_files.h"
#include "test_log.h"
#include "trace/brenna.h"

namespace fs = std::filesystem;

namespace corvalent {
namespace {

std::string fixture(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name; }

// The symbols of both programs (select_syms.inc), by the test of the skip rule that
// decides each when filtering is on. The tests before it let it through; the first test
// that applies decides. Tests 10 and 11 keep what reaches them: 10 without the engine, 11
// with it (the engine's knowledge base is empty while the run selects its symbols).
struct Row {
  std::string name;
  int check;
  bool kept;
};

const std::vector<Row> kRows = {
    {"UnresolvableJumpTarget", 4, false},
    {"UnresolvableCallTarget", 4, false},
    {"main", 5, true},  // hidden, so test 6 would skip it
    {"hidden_fn", 6, false},
    // Test 9, one row per prefix in the prefixes' order ("::testing" is the symbol's own
    // name: no mangled name demangles to it).
    {"_ZNSt5probeEv", 9, false},
    {"_ZN9__gnu_cxx5probeEv", 9, false},
    {"::testing_probe", 9, false},
    {"_ZN7testing5probeEv", 9, false},
    {"_Z11gtest_probev", 9, false},
    {"_GLOBAL__sub_I_probe", 9, false},
    {"_IO_stdin_used", 9, false},
    {"_Z41__static_initialization_and_destruction_0ii", 9, false},
    {"_ZGV5probe", 9, false},
    {"_ZTV5Probe", 9, false},
    {"_ZThn8_N5Probe3runEv", 9, false},
    {"_ZTI5Probe", 9, false},
    {"_ZTS5Probe", 9, false},
    {"_trap_probe", 9, false},
    {"_ldm_probe", 9, false},
    {"_c_init_probe", 9, false},
    // Test 9 matches the start of the demangled name, case-sensitively.
    {"my_trap", 9, true},
    {"_ZN3Std5probeEv", 9, true},      // Std::probe()
    {"_ZN3app3std5probeEv", 9, true},  // app::std::probe()
    {"plain_fn", 10, true},
};

// What each prefix row demangles to: the prefix it was made for.
TEST(SymbolSelection, PrefixRowsDemangleToThePrefixesInOrder) {
  logging::Logger& log = logging::get_logger("test.selection");
  RunContext context({.elf_file_path = fixture("select_cm.elf"), .filter_functions = true}, log);
  std::vector<std::string> demangled;
  for (const auto& [addr, s] : context.symbol_manager().elf_symbols()) {
    for (const Row& r : kRows)
      if (r.check == 9 && !r.kept && s->name() == r.name) demangled.push_back(s->demangled_name());
  }
  ASSERT_EQ(demangled.size(), SYMBOL_PREFIXES_TO_SKIP.size());
  for (size_t i = 0; i < demangled.size(); ++i)
    EXPECT_TRUE(demangled[i].starts_with(SYMBOL_PREFIXES_TO_SKIP[i])) << i << ": " << demangled[i];
}

struct Program {
  std::string elf;
  std::optional<bool> use_angr;
  bool has_vector_table;  // a symbol at address 0
};

const Program kPrograms[] = {
    {"select_cm.elf", false, true},
    {"select_cm.elf", true, true},
    {"select_a64.elf", false, false},
    {"select_a64.elf", true, false},
};

std::map<std::string, ELFSymbolPtr> symbols_by_name(const RunContext& context) {
  std::map<std::string, ELFSymbolPtr> out;
  for (const auto& [addr, s] : context.symbol_manager().elf_symbols()) out[s->name()] = s;
  return out;
}

std::set<std::string> names_of(const std::vector<ELFSymbolPtr>& symbols) {
  std::set<std::string> out;
  for (const auto& s : symbols) out.insert(s->name());
  return out;
}

TEST(SymbolSelection, EachTestOfTheRuleDecidesItsRows) {
  logging::Logger& log = logging::get_logger("test.selection");
  for (const Program& p : kPrograms) {
    for (bool filter : {true, false}) {
      SCOPED_TRACE(p.elf + (p.use_angr.value_or(false) ? " engine" : " capstone") + (filter ? " filtered" : ""));
      RunContext context({.elf_file_path = fixture(p.elf), .filter_functions = filter, .use_angr = p.use_angr}, log);
      ASSERT_EQ(context.use_engine(), p.use_angr.value_or(false));
      const auto symbols = symbols_by_name(context);
      const std::set<std::string> functions = names_of(context.get_all_elf_symbols(elf::STT_FUNC));
      for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(symbols.contains(r.name));
        // Test 1: with filtering off nothing is skipped.
        const bool kept = !filter || r.kept;
        EXPECT_EQ(context.should_skip_symbol(*symbols.at(r.name)), !kept) << "test " << r.check;
        EXPECT_EQ(functions.contains(r.name), kept) << "test " << r.check;
      }
      // The vector table object at address 0 never reaches the rule: the symbol manager
      // keeps no symbol at address 0 of a linked program. Test 2 has synthetic rows below.
      if (p.has_vector_table) {
        EXPECT_FALSE(symbols.contains("vector_table"));
      }
      // Nothing but the table's rows and the AArch64 program's other functions: the
      // symbol of the import's PLT stub and a function of no-ops only, which tests 13 and
      // 14 would skip, reach test 11 while the engine's knowledge base is still empty
      // (the run selects its symbols before the CFG is built): kept.
      std::set<std::string> expected;
      for (const Row& r : kRows)
        if (!filter || r.kept) expected.insert(r.name);
      if (p.elf == "select_a64.elf") expected.insert({"_start", "fa@plt", "nops_only"});
      EXPECT_EQ(functions, expected);
      // Skipping off: the rule is not asked, whatever filtering says.
      EXPECT_EQ(context.get_all_elf_symbols(std::nullopt, false).size(), context.symbol_manager().elf_symbols().size());
    }
  }
}

// Rows no fixture can hold: symbols the symbol manager never yields (at address 0, without
// a name, made by the analysis on an unstripped ELF), and "main" where an earlier test must
// still win. (Test 7, an address at or below 0, is test 2 again for unsigned addresses.) Each is
// a fixture symbol remade with one field changed, put to a context built on the fixture.
TEST(SymbolSelection, RowsOfSymbolsNoTableHolds) {
  logging::Logger& log = logging::get_logger("test.selection");
  RunContext unstripped({.elf_file_path = fixture("select_a64.elf"), .filter_functions = true}, log);
  RunContext stripped({.elf_file_path = fixture("select_a64_stripped.elf"), .filter_functions = true,
                       .allow_stripped = true},
                      log);
  RunContext unfiltered({.elf_file_path = fixture("select_a64.elf")}, log);
  const ELFSymbolPtr main = symbols_by_name(unstripped).at("main");
  const ELFSymbolPtr plain = symbols_by_name(unstripped).at("plain_fn");
  struct Change {
    std::optional<uint64_t> addr;
    std::optional<std::string> name;
    bool generated = false;
    std::optional<std::string> demangled_name;
  };
  auto changed = [](const ELFSymbolPtr& base, const Change& c) {
    return std::make_shared<ELFSymbol>(c.name.value_or(base->name()), base->short_name(),
                                       c.demangled_name.value_or(base->demangled_name()), c.addr.value_or(base->addr()),
                                       base->size(), base->bind(), base->type(), base->visibility(),
                                       base->associated_object(), base->namespace_(), c.generated || base->generated(),
                                       base->is_import(), false);
  };
  struct Synthetic {
    std::string what;
    const RunContext* context;
    ELFSymbolPtr symbol;
    bool kept;
  };
  const std::vector<Synthetic> rows = {
      {"test 2: address 0", &unstripped, changed(plain, {.addr = 0}), false},
      {"test 2 before 5: main at address 0", &unstripped, changed(main, {.addr = 0}), false},
      {"test 3: no name", &unstripped, changed(plain, {.name = ""}), false},
      {"test 3 before 5: no name, demangled main", &unstripped, changed(main, {.name = ""}), false},
      {"test 4 before 5: a placeholder name, demangled main", &unstripped,
       changed(main, {.name = "UnresolvableCallTarget"}), false},
      {"test 5 before 8: generated main of an unstripped ELF", &unstripped, changed(main, {.generated = true}), true},
      {"test 8: generated symbol of an unstripped ELF", &unstripped, changed(plain, {.generated = true}), false},
      {"test 8: generated symbol of a stripped ELF passes", &stripped, changed(plain, {.generated = true}), true},
      {"test 9 after 8: generated std:: symbol of a stripped ELF", &stripped,
       changed(plain, {.generated = true, .demangled_name = "std::probe()"}), false},
      {"test 1 before 2: filtering off keeps address 0", &unfiltered, changed(plain, {.addr = 0}), true},
      {"test 1 before 8: filtering off keeps a generated symbol", &unfiltered, changed(plain, {.generated = true}),
       true},
  };
  for (const auto& r : rows) EXPECT_EQ(r.context->should_skip_symbol(*r.symbol), !r.kept) << r.what;
}

// ---------------------------------------------------------------------------------------
// Whole runs

std::set<std::string> first_column(const std::string& path, size_t column = 0) {
  std::set<std::string> out;
  auto rows = csv::parse(test_files::read_file(path));
  EXPECT_FALSE(rows.empty()) << path;
  for (size_t i = 1; i < rows.size(); ++i) out.insert(rows[i].at(column));
  return out;
}

std::set<std::string> kept_rows() {
  std::set<std::string> out;
  for (const Row& r : kRows)
    if (r.kept) out.insert(r.name);
  return out;
}

struct WholeRun : ::testing::Test {
  test_files::ScratchDir s{"corvalent_selection_"};
  test_log::CapturedLogger cap{"test.selection"};
};

// A filtered slice of the Cortex-M program lists exactly the table's kept functions, in
// its blocks table and its symbol map; unfiltered, every function.
TEST_F(WholeRun, FilteredSliceKeepsTheTablesFunctions) {
  for (bool filter : {true, false}) {
    SCOPED_TRACE(filter);
    const std::string tag = filter ? "f" : "u";
    ProcessOptions o{.analyser = {.elf_file_path = fixture("select_cm.elf"), .filter_functions = filter},
                     .blocks_file_path = s.path(tag + ".blocks.csv"),
                     .out_sym_map_file = s.path(tag + ".symmap.csv"),
                     .log = &cap.logger};
    process(o);
    std::set<std::string> expected = kept_rows();
    if (!filter)
      for (const Row& r : kRows) expected.insert(r.name);
    EXPECT_EQ(first_column(s.path(tag + ".blocks.csv")), expected);
    EXPECT_EQ(first_column(s.path(tag + ".symmap.csv"), 1), expected);
  }
}

// The trace processor filters by default: the symbol map it makes for the decoder lists
// exactly the table's kept functions.
TEST_F(WholeRun, TraceRunKeepsTheTablesFunctions) {
  setenv("CORVALENT_CACHE_DIR", s.path("pkgcache").c_str(), 1);
  const std::string bins = s.make_dir("bins");
  fs::copy_file(fixture("select_cm.elf"), bins + "/select_cm.elf");
  brenna::RunOptions o;
  o.config_path = s.write("cfg.yml", "baremetal_trace: true\ntrasko:\n  elf_dirs:\n    - " + bins + "\n");
  o.temp_dir = s.path("tmp");
  o.process_traces = false;
  o.keep_temp = true;
  o.log = &cap.logger;
  {
    brenna::TraceDataProcessor run(o);
    run.process();
    EXPECT_EQ(first_column(run.temp_path() + "/symbols/select_cm.elf.symmap.csv", 1), kept_rows());
    run.cleanup();
  }
  unsetenv("CORVALENT_CACHE_DIR");
}

// Tests 12 to 14 judge the functions the engine finds in a stripped program, each named by
// a generated symbol: PLT stubs and alignment padding (a function of one return) are left
// out; unfiltered, they are kept.
TEST_F(WholeRun, StrippedProgramLeavesOutPltStubsAndPadding) {
  auto run = [&](bool filter) {
    const std::string tag = filter ? "f" : "u";
    ProcessOptions o{.analyser = {.elf_file_path = fixture("select_a64_stripped.elf"), .filter_functions = filter,
                                  .allow_stripped = true},
                     .out_sym_map_file = s.path(tag + ".symmap.csv"),
                     .log = &cap.logger};
    process(o);
    std::map<uint64_t, std::string> out;
    auto rows = csv::parse(test_files::read_file(s.path(tag + ".symmap.csv")));
    for (size_t i = 1; i < rows.size(); ++i) out[std::stoull(rows[i][2])] = rows[i][1];
    return out;
  };
  // The addresses of the unstripped twin's symbols.
  logging::Logger& log = logging::get_logger("test.selection");
  RunContext twin({.elf_file_path = fixture("select_a64.elf")}, log);
  const auto named = symbols_by_name(twin);
  const uint64_t start = named.at("_start")->addr(), nops = named.at("nops_only")->addr(),
                 ret = named.at("plain_fn")->addr();
  uint64_t plt = 0;
  for (const auto& sec : twin.elf().sections())
    if (sec.name == ".plt") plt = sec.addr;
  ASSERT_NE(plt, 0u);

  const auto filtered = run(true);
  const auto unfiltered = run(false);
  EXPECT_TRUE(filtered.contains(start));
  EXPECT_TRUE(unfiltered.contains(start));
  for (uint64_t a : {nops, ret}) EXPECT_FALSE(filtered.contains(a)) << std::hex << a;
  EXPECT_TRUE(unfiltered.contains(ret)) << std::hex << ret;
  // Code of no-ops alone is padding to the engine whatever the filter: in a stripped program
  // nothing tells it from the fill between functions, so it starts none.
  EXPECT_FALSE(unfiltered.contains(nops)) << std::hex << nops;
  // The import's stub follows the 32-byte header of the PLT.
  const uint64_t stub = plt + 0x20;
  EXPECT_FALSE(filtered.contains(stub));
  EXPECT_TRUE(unfiltered.contains(stub));
}

// Test 12 compares the binary the engine places a function in with the ELF's name. A CFG
// cache is keyed by the ELF's content, so a copy under another name reuses the cache of
// the original: its functions are still this ELF's, and the copy keeps the same ones.
TEST_F(WholeRun, CopyUnderAnotherNameKeepsTheFunctionsOfTheSharedCfgCache) {
  auto run = [&](const std::string& name, bool dump) {
    const std::string elf = s.path(name);
    fs::copy_file(fixture("select_a64_stripped.elf"), elf);
    ProcessOptions o{.analyser = {.elf_file_path = elf, .filter_functions = true, .allow_stripped = true,
                                  .dump_cfg = dump, .cfg_dir = s.path("cfg")},
                     .out_sym_map_file = s.path(name + ".symmap.csv"),
                     .log = &cap.logger};
    process(o);
    return first_column(s.path(name + ".symmap.csv"), 2);
  };
  const std::set<std::string> original = run("a.elf", true);
  cap.handler->clear();
  const std::set<std::string> copy = run("b.elf", false);
  EXPECT_TRUE(cap.has("using pregenerated cfg"));
  EXPECT_FALSE(original.empty());
  EXPECT_EQ(copy, original);
}

}  // namespace
}  // namespace corvalent
