// The engine road end to end: every output of a run on AArch64 programs (static, PIE,
// dynamic with a PLT, stripped) and on a Cortex-M program, checked against llvm-objdump on
// the same ELF; the CFG cache on a second run and on a run asked to dump it; damaged cache files.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "core/constants.h"
#include "driver/process.h"
#include "support/csv.h"
#include "support/subprocess.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace corvalent {
namespace {

std::string fixture(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name; }

// What llvm-objdump shows of an ELF: per function label, the addresses of its
// instructions (data words left out) and the functions it branches to directly.
struct Listing {
  std::map<std::string, std::vector<uint64_t>> code;
  std::set<std::pair<std::string, std::string>> direct_calls;
};

Listing objdump(const std::string& elf) {
  auto r = support::run_process({"llvm-objdump-16", "-d", "--no-show-raw-insn", elf});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Listing out;
  const std::regex label(R"(^[0-9a-f]+ <([^>]+)>:$)");
  // Data words keep their bytes even without raw instruction bytes: ".word" after them.
  const std::regex insn(R"(^\s*([0-9a-f]+):\s+(?:[0-9a-f]{2}[ \t])*\s*(\S+)\s*(.*)$)");
  const std::regex target(R"(<([^>+]+)>)");
  std::string current;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, label)) {
      // Mapping symbols ("$d.1") continue the function before them; ".plt" is no function.
      if (!m[1].str().starts_with("$")) current = m[1].str().starts_with(".") ? "" : m[1].str();
      continue;
    }
    if (current.empty() || !std::regex_match(line, m, insn) || m[2].str().starts_with(".")) continue;
    out.code[current].push_back(std::stoull(m[1], nullptr, 16));
    std::string mnemonic = m[2], operands = m[3];
    std::smatch t;
    const bool branch = mnemonic == "b" || mnemonic == "bl" || mnemonic.starts_with("b.") || mnemonic == "blx" ||
                        mnemonic == "b.w" || mnemonic.starts_with("cb") || mnemonic.starts_with("tb");
    if (branch && std::regex_search(operands, t, target) && t[1] != current) out.direct_calls.insert({current, t[1]});
  }
  return out;
}

struct Block {
  std::string function;
  uint64_t from, to;
  std::set<uint64_t> successors;  // within the table's functions
  std::vector<std::string> instructions;
};

std::vector<Block> blocks_of(const fs::path& path) {
  auto rows = csv::parse(test_files::read_file(path));
  EXPECT_FALSE(rows.empty()) << path;
  std::vector<Block> out;
  for (size_t i = 1; i < rows.size(); ++i) {
    Block b{rows[i][0], std::stoull(rows[i][2], nullptr, 16), std::stoull(rows[i][3], nullptr, 16), {}};
    std::istringstream ids(rows[i][5]);
    for (std::string id; std::getline(ids, id);) b.successors.insert(std::stoull(id.substr(id.find('\t') + 1), nullptr, 16));
    std::istringstream text(rows[i][4]);
    for (std::string line; std::getline(text, line);) b.instructions.push_back(line);
    out.push_back(b);
  }
  return out;
}

struct SymbolRow {
  std::string name;
  uint64_t addr, size;
};
std::vector<SymbolRow> symbol_map_of(const fs::path& path) {
  auto rows = csv::parse(test_files::read_file(path));
  std::vector<SymbolRow> out;
  for (size_t i = 1; i < rows.size(); ++i) out.push_back({rows[i][1], std::stoull(rows[i][2]), std::stoull(rows[i][3])});
  return out;
}

std::set<std::pair<std::string, std::string>> dot_edges(const fs::path& path) {
  std::set<std::pair<std::string, std::string>> out;
  const std::regex edge(R"re(^"(.+)" -> "(.+)";$)re");
  std::istringstream in(test_files::read_file(path));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, edge)) out.insert({m[1], m[2]});
  }
  return out;
}

class EngineRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("corvalent_engine_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    log.set_level(logging::INFO);
    log.set_propagate(false);
    log.clear_handlers();
    log.add_handler(capture);
  }
  void TearDown() override { fs::remove_all(dir); }

  // One run with every output; `o` brings the ELF and the options of the case.
  void run(ProcessOptions o, const std::string& tag = "o") {
    capture->clear();
    o.out_elfinfo_file = (dir / (tag + ".elfinfo.csv")).string();
    o.out_sym_map_file = (dir / (tag + ".symmap.csv")).string();
    o.out_plot_file = (dir / (tag + ".dot")).string();
    o.segments = (dir / (tag + ".segments.csv")).string();
    o.blocks_file_path = (dir / (tag + ".blocks.csv")).string();
    o.analyser.out_asm_file = (dir / (tag + ".asm")).string();
    o.log = &log;
    process(o);
  }
  fs::path out(const std::string& tag, const std::string& suffix) { return dir / (tag + suffix); }

  // Every instruction of a function's symbol lies in exactly one block of that function.
  void expect_instructions_in_one_block(const Listing& listing, const std::vector<Block>& blocks,
                                        const std::vector<SymbolRow>& symbols) {
    size_t checked = 0;
    for (const auto& s : symbols) {
      auto code = listing.code.find(s.name);
      if (code == listing.code.end()) continue;
      for (uint64_t a : code->second) {
        if (a >= s.addr + s.size) continue;  // padding after the symbol's end
        int holders = 0;
        for (const auto& b : blocks) holders += b.function == s.name && b.from <= a && a < b.to;
        EXPECT_EQ(holders, 1) << s.name << " instruction at 0x" << std::hex << a;
        ++checked;
      }
    }
    EXPECT_GT(checked, 5u);
  }

  // The listing reads back with the stack-depth reader's patterns: every line is empty, a
  // function header, an instruction line or the note under an unresolved jump; the text
  // opens with a header, and the headers come by address.
  void expect_listing_readable(const fs::path& listing) {
    const std::string text = test_files::read_file(listing);
    ASSERT_FALSE(text.starts_with("\n")) << listing;
    const std::regex header(R"(^([0-9a-fA-F]+)\s+<(.+)>:\s*$)");
    const std::regex instruction(R"(^\s*([0-9a-fA-F]+):\s+(.+)$)");
    std::istringstream in(text);
    size_t headers = 0, instructions = 0;
    uint64_t last_header = 0;
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      if (std::regex_match(line, m, header)) {
        const uint64_t addr = std::stoull(m[1].str(), nullptr, 16);
        EXPECT_GE(addr, last_header) << line;
        last_header = addr;
        ++headers;
      } else if (std::regex_match(line, instruction)) {
        ++instructions;
      } else if (!is_unresolved_jump_note(line)) {
        ADD_FAILURE() << "unreadable listing line: " << line;
      }
    }
    EXPECT_GT(headers, 0u);
    EXPECT_GT(instructions, headers);
  }

  // Every direct branch between two functions that objdump shows is a call-graph edge.
  void expect_direct_calls_in_call_graph(const Listing& listing, const fs::path& dot) {
    auto edges = dot_edges(dot);
    for (const auto& call : listing.direct_calls)
      EXPECT_TRUE(edges.contains(call)) << call.first << " -> " << call.second;
    EXPECT_FALSE(listing.direct_calls.empty());
  }

  fs::path dir;
  logging::Logger& log = logging::get_logger("test.engine");
  std::shared_ptr<logging::CaptureHandler> capture = std::make_shared<logging::CaptureHandler>();
};

TEST_F(EngineRoad, AArch64ProgramsMatchTheirDisassembly) {
  for (const std::string name : {"engine_weak_import.so", "cfg_a64_static.elf", "cfg_a64_o1.elf", "cfg_a64_os.elf",
                                 "cfg_a64_pac.elf", "cfg_a64_pie.elf", "cfg_a64_dyn.elf"}) {
    SCOPED_TRACE(name);
    run({.analyser = {.elf_file_path = fixture(name)}});
    EXPECT_TRUE(capture->contains("new angr project created for architecture: AARCH64"));
    EXPECT_TRUE(capture->contains("relevant functions coverage: 100.0%"));
    Listing listing = objdump(fixture(name));
    expect_instructions_in_one_block(listing, blocks_of(out("o", ".blocks.csv")), symbol_map_of(out("o", ".symmap.csv")));
    expect_direct_calls_in_call_graph(listing, out("o", ".dot"));
    expect_listing_readable(out("o", ".asm"));
    // Calls through the PLT are named after their stubs, also where no symbol names the
    // import (a weak, untyped reference).
    auto edges = dot_edges(out("o", ".dot"));
    if (name == "cfg_a64_dyn.elf") {
      EXPECT_TRUE(edges.contains({"run", "ext@plt"}));
    }
    if (name == "engine_weak_import.so") {
      EXPECT_TRUE(edges.contains({"call_weak", "weak_ext@plt"}));
    }
  }
}

TEST_F(EngineRoad, EverySwitchCaseIsAnEdgeOfTheDispatchingBlock) {
  run({.analyser = {.elf_file_path = fixture("cfg_a64_static.elf")}});
  auto blocks = blocks_of(out("o", ".blocks.csv"));
  // Cases in the source: dense_switch 8, wide_switch 10.
  for (const auto& [function, cases] : std::map<std::string, size_t>{{"dense_switch", 8}, {"wide_switch", 10}}) {
    size_t most = 0;
    for (const auto& b : blocks)
      if (b.function == function) most = std::max(most, b.successors.size());
    EXPECT_GE(most, cases) << function;
  }
  // A resolved table is no unresolved branch: the switches call nothing outside.
  std::string dot = test_files::read_file(out("o", ".dot"));
  EXPECT_EQ(dot.find("non-user-code"), std::string::npos);
}

// A call of a function that never returns (the C library's, the program's own `fatal`)
// has no fall-through successor, and the padding after such a call at the end of a
// function is no block of it.
TEST_F(EngineRoad, CallsThatNeverReturnFallIntoNothing) {
  for (const auto& [name, thumb] : {std::pair{"cfg_a64_copy_gcc.elf", false}, std::pair{"cfg_a64_starts.elf", false},
                                    std::pair{"cfg_cm4_gcc.elf", true}}) {
    SCOPED_TRACE(name);
    run({.analyser = {.elf_file_path = fixture(name), .use_angr = thumb ? std::optional(true) : std::nullopt}});
    std::set<uint64_t> noreturn;
    for (const auto& s : symbol_map_of(out("o", ".symmap.csv"))) {
      for (const char* n : {"fatal", "abort", "exit", "_exit", "__assert_fail", "__stack_chk_fail", "__libc_fatal"})
        if (s.name == n) noreturn.insert(s.addr);
    }
    ASSERT_FALSE(noreturn.empty());
    auto blocks = blocks_of(out("o", ".blocks.csv"));
    std::map<std::pair<std::string, uint64_t>, const Block*> by_start;
    for (const auto& b : blocks) by_start[{b.function, b.from}] = &b;
    size_t calls = 0;
    for (const auto& b : blocks) {
      if (b.instructions.empty() || !b.instructions.back().starts_with("bl ")) continue;
      if (std::none_of(noreturn.begin(), noreturn.end(), [&](uint64_t f) { return b.successors.contains(f); })) continue;
      ++calls;
      EXPECT_FALSE(b.successors.contains(b.to)) << b.function << " falls through at 0x" << std::hex << b.to;
      auto next = by_start.find({b.function, b.to});
      if (next == by_start.end()) continue;
      const bool padding = std::all_of(next->second->instructions.begin(), next->second->instructions.end(),
                                       [](const std::string& i) { return i.starts_with("nop") || i.starts_with("udf"); });
      EXPECT_FALSE(padding) << b.function << " holds the padding at 0x" << std::hex << b.to;
    }
    EXPECT_GT(calls, 0u);
  }
}

TEST_F(EngineRoad, CortexMWithTheEngineMatchesItsDisassembly) {
  for (const std::string name : {"cfg_cm4.elf", "cfg_cm4_gcc.elf"}) {
    SCOPED_TRACE(name);
    const std::string elf = fixture(name);
    run({.analyser = {.elf_file_path = elf, .use_angr = true}});
    EXPECT_TRUE(capture->contains("new angr project created for architecture: ARMCortexM"));
    Listing listing = objdump(elf);
    auto blocks = blocks_of(out("o", ".blocks.csv"));
    expect_instructions_in_one_block(listing, blocks, symbol_map_of(out("o", ".symmap.csv")));
    expect_direct_calls_in_call_graph(listing, out("o", ".dot"));
    // Each call ends a block whose successors hold the callee's entry: calls are keyed by
    // the same (even) addresses as the blocks.
    std::map<std::string, uint64_t> starts;
    for (const auto& s : symbol_map_of(out("o", ".symmap.csv"))) starts.emplace(s.name, s.addr);
    for (const auto& [caller, callee] : listing.direct_calls) {
      bool found = false;
      for (const auto& b : blocks) found |= b.function == caller && b.successors.contains(starts.at(callee));
      EXPECT_TRUE(found) << caller << " -> " << callee;
    }
    // No block reaches into the data marked by mapping symbols (switch tables, pools).
    auto r = support::run_process({"llvm-readelf-16", "-s", elf});
    const std::regex data_marker(R"(^\s*\d+:\s+([0-9a-f]+)\s+0\s+NOTYPE\s+LOCAL\s+DEFAULT\s+\d+\s+\$d)");
    std::istringstream in(r.out);
    size_t markers = 0;
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, data_marker)) continue;
      uint64_t a = std::stoull(m[1], nullptr, 16);
      ++markers;
      for (const auto& b : blocks) EXPECT_FALSE(b.from <= a && a < b.to) << "data at 0x" << std::hex << a;
    }
    EXPECT_GT(markers, 0u);
  }
}

TEST_F(EngineRoad, StrippedProgramGetsGeneratedSymbolsForEveryFunction) {
  struct Case {
    std::string full, bare, prefix;
    std::optional<bool> use_angr;
  } cases[] = {
      {"cfg_a64_static.elf", "cfg_a64_static_stripped.elf", "gen__cfg_a64_static_stripped_elf__", std::nullopt},
      {"cfg_cm4.elf", "cfg_cm4_stripped.elf", "gen__cfg_cm4_stripped_elf__", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bare);
    run({.analyser = {.elf_file_path = fixture(c.full), .use_angr = c.use_angr}}, "full");
    run({.analyser = {.elf_file_path = fixture(c.bare), .use_angr = c.use_angr, .allow_stripped = true}}, "bare");
    std::map<uint64_t, std::string> full_names, bare_names;
    for (const auto& s : symbol_map_of(out("full", ".symmap.csv"))) full_names[s.addr] = s.name;
    for (const auto& s : symbol_map_of(out("bare", ".symmap.csv"))) {
      EXPECT_TRUE(s.name.starts_with(c.prefix + "sub_")) << s.name;
      bare_names[s.addr] = s.name;
    }
    for (const auto& [addr, name] : full_names) EXPECT_TRUE(bare_names.contains(addr)) << name;
    // The same calls, between the same addresses: calls to generated functions are calls.
    std::map<std::string, uint64_t> full_addr, bare_addr;
    for (const auto& [a, n] : full_names) full_addr[n] = a;
    for (const auto& [a, n] : bare_names) bare_addr[n] = a;
    std::set<std::pair<uint64_t, uint64_t>> bare_edges;
    for (const auto& [from, to] : dot_edges(out("bare", ".dot"))) bare_edges.insert({bare_addr.at(from), bare_addr.at(to)});
    auto full_edges = dot_edges(out("full", ".dot"));
    EXPECT_GT(full_edges.size(), 10u);
    for (const auto& [from, to] : full_edges)
      EXPECT_TRUE(bare_edges.contains({full_addr.at(from), full_addr.at(to)})) << from << " -> " << to;
    // The listing names functions as the call graph and the symbol map do.
    std::istringstream asm_text(test_files::read_file(out("bare", ".asm")));
    const std::regex header(R"(^([0-9a-f]+) <(.+)>:$)");
    size_t headers = 0;
    for (std::string line; std::getline(asm_text, line);) {
      std::smatch m;
      if (!std::regex_match(line, m, header)) continue;
      ++headers;
      EXPECT_TRUE(m[2].str().starts_with(c.prefix)) << line;
    }
    EXPECT_GE(headers, bare_names.size());
  }
}

// Blocks of one function by start address, from a blocks table.
std::map<uint64_t, Block> function_blocks(const std::vector<Block>& blocks, const std::string& function) {
  std::map<uint64_t, Block> out;
  for (const auto& b : blocks)
    if (b.function == function) out.emplace(b.from, b);
  return out;
}

TEST_F(EngineRoad, UncoveredBytesJoinTheBlockTheyBelongTo) {
  const std::string elf = fixture("engine_a64_gaps.elf");
  run({.analyser = {.elf_file_path = elf, .include_unknown = true}});
  std::map<std::string, SymbolRow> symbols;
  for (const auto& s : symbol_map_of(out("o", ".symmap.csv"))) symbols.emplace(s.name, s);
  auto blocks = blocks_of(out("o", ".blocks.csv"));
  // Every byte of every function lies in exactly one block of it.
  for (const auto& [name, s] : symbols) {
    auto own = function_blocks(blocks, name);
    for (uint64_t a = s.addr; a < s.addr + s.size; a += 4) {
      int holders = 0;
      for (const auto& [start, b] : own) holders += b.from <= a && a < b.to;
      EXPECT_EQ(holders, 1) << name << " at 0x" << std::hex << a;
    }
  }
  // cut_short: "mov" is cut short by the undecodable word, and the code after it is
  // reached from nowhere: one block, which keeps the call at its end.
  const uint64_t cut = symbols.at("cut_short").addr, leaf = symbols.at("leaf").addr;
  auto cut_blocks = function_blocks(blocks, "cut_short");
  ASSERT_TRUE(cut_blocks.contains(cut));
  EXPECT_EQ(cut_blocks.at(cut).to, cut + 16);
  EXPECT_TRUE(cut_blocks.at(cut).successors.contains(leaf));
  EXPECT_TRUE(dot_edges(out("o", ".dot")).contains({"cut_short", "leaf"}));
  // branch_in: the block after the word is a branch target; it stays, and so does the edge.
  const uint64_t in = symbols.at("branch_in").addr;
  auto in_blocks = function_blocks(blocks, "branch_in");
  ASSERT_TRUE(in_blocks.contains(in + 12));
  EXPECT_EQ(in_blocks.at(in + 4).to, in + 12);
  EXPECT_TRUE(in_blocks.at(in).successors.contains(in + 12));
  // branch_over: the word after an unconditional branch leads into the next block.
  const uint64_t over = symbols.at("branch_over").addr;
  auto over_blocks = function_blocks(blocks, "branch_over");
  ASSERT_TRUE(over_blocks.contains(over + 8));
  EXPECT_EQ(over_blocks.at(over + 8).to, over + 12);
  EXPECT_EQ(over_blocks.at(over + 8).successors, std::set<uint64_t>{over + 12});

  // Without include_unknown the word belongs to no block, and no block falls through
  // across it: "mov" is followed by no block.
  run({.analyser = {.elf_file_path = elf}}, "plain");
  auto plain = blocks_of(out("plain", ".blocks.csv"));
  for (const auto& b : plain) EXPECT_FALSE(b.from <= cut + 4 && cut + 4 < b.to) << b.function;
  EXPECT_TRUE(function_blocks(plain, "cut_short").at(cut).successors.empty());
  EXPECT_TRUE(function_blocks(plain, "branch_in").at(in + 4).successors.empty());
  // nested_outer branches to nested_inner, inside its own symbol, where its blocks start
  // only after the branch target: the block made there ends where the first of them ends,
  // and every instruction stays in exactly one block.
  const SymbolRow& outer = symbols.at("nested_outer");
  const uint64_t inner = symbols.at("nested_inner").addr;
  auto outer_blocks = function_blocks(plain, "nested_outer");
  ASSERT_TRUE(outer_blocks.contains(inner));
  EXPECT_EQ(outer_blocks.at(inner).to, inner + 8);
  for (uint64_t a = outer.addr; a < outer.addr + outer.size; a += 4) {
    int holders = 0;
    for (const auto& [start, b] : outer_blocks) holders += b.from <= a && a < b.to;
    EXPECT_EQ(holders, 1) << "nested_outer at 0x" << std::hex << a;
  }
  // The listing: an empty line and a header per function, "%8x:  " before each
  // instruction, one blank after a mnemonic without operands.
  EXPECT_NE(test_files::read_file(out("plain", ".asm")).find(fmt::format("\n{:08x} <leaf>:\n{:8x}:  ret \n\n", leaf, leaf)),
            std::string::npos);
}

// On the disassembly road each byte is decoded once, as the latest symbol's that starts at
// or before it: nested_outer's blocks end where nested_inner starts, and each of its
// branches into nested_inner's bytes is a tail call of nested_inner, not a lost edge.
TEST_F(EngineRoad, DisassemblyRoadBranchesIntoANestedFunctionAreTailCalls) {
  run({.analyser = {.elf_file_path = fixture("engine_a64_gaps.elf"), .use_angr = false}});
  std::map<std::string, SymbolRow> symbols;
  for (const auto& s : symbol_map_of(out("o", ".symmap.csv"))) symbols.emplace(s.name, s);
  const SymbolRow& outer = symbols.at("nested_outer");
  const uint64_t inner = symbols.at("nested_inner").addr;
  auto blocks = function_blocks(blocks_of(out("o", ".blocks.csv")), "nested_outer");
  ASSERT_EQ(blocks.size(), 4u);
  for (uint64_t a = outer.addr; a < inner; a += 4) {
    ASSERT_TRUE(blocks.contains(a)) << std::hex << a;
    EXPECT_EQ(blocks.at(a).to, a + 4);
    EXPECT_TRUE(blocks.at(a).successors.contains(inner)) << std::hex << a;
  }
  // A symbol that runs on into the function nested in its size calls it there (Thumb, as
  // libgcc's __aeabi_dsub runs on into __adddf3).
  run({.analyser = {.elf_file_path = fixture("stack_frame_paths.elf"), .use_angr = false}}, "fall");
  std::map<std::string, SymbolRow> thumb;
  for (const auto& s : symbol_map_of(out("fall", ".symmap.csv"))) thumb.emplace(s.name, s);
  auto fall = function_blocks(blocks_of(out("fall", ".blocks.csv")), "fall_outer");
  ASSERT_EQ(fall.size(), 1u);
  EXPECT_EQ(fall.begin()->second.successors, std::set<uint64_t>{thumb.at("fall_inner").addr});
}

// The unwind-table entries of an ELF: start → end, from llvm-dwarfdump.
std::map<uint64_t, uint64_t> fde_ranges(const std::string& elf) {
  auto r = support::run_process({"llvm-dwarfdump-16", "--eh-frame", elf});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<uint64_t, uint64_t> out;
  const std::regex fde(R"( FDE .*pc=([0-9a-f]+)\.\.\.([0-9a-f]+))");
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, fde)) out.emplace(std::stoull(m[1], nullptr, 16), std::stoull(m[2], nullptr, 16));
  }
  return out;
}

// Function starts of an ELF's symbol table that lie in its executable sections but not in
// the stubs of .plt/.iplt, with their sizes, from llvm-readelf.
std::map<uint64_t, uint64_t> function_starts(const std::string& elf, bool thumb) {
  std::map<uint64_t, uint64_t> out;
  auto sections = support::run_process({"llvm-readelf-16", "-SW", elf});
  std::vector<std::pair<uint64_t, uint64_t>> code;
  const std::regex section(R"(\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S*X\S*)\s)");
  std::istringstream sin(sections.out);
  for (std::string line; std::getline(sin, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, section) || m[1] == ".plt" || m[1] == ".iplt") continue;
    const uint64_t a = std::stoull(m[2], nullptr, 16);
    code.emplace_back(a, a + std::stoull(m[3], nullptr, 16));
  }
  auto r = support::run_process({"llvm-readelf-16", "-sW", elf});
  const std::regex sym(R"(^\s*\d+:\s+([0-9a-f]+)\s+(\d+)\s+(FUNC|IFUNC)\s)");
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, sym)) continue;
    uint64_t a = std::stoull(m[1], nullptr, 16) & (thumb ? ~uint64_t{1} : ~uint64_t{0});
    for (const auto& [lo, hi] : code) {
      if (a >= lo && a < hi) out.emplace(a, std::stoull(m[2]));
    }
  }
  return out;
}

TEST_F(EngineRoad, StaticProgramsCallTheirIfuncsAndShowTheirResolvers) {
  for (const std::string name : {"cfg_a64_copy_gcc.elf", "cfg_a64_copy_clang.elf"}) {
    SCOPED_TRACE(name);
    run({.analyser = {.elf_file_path = fixture(name)}});
    auto edges = dot_edges(out("o", ".dot"));
    EXPECT_TRUE(edges.contains({"copy", "memcpy"}));
    EXPECT_TRUE(edges.contains({"copy", "strlen"}));
    EXPECT_FALSE(edges.contains({"copy", "non-user-code"}));
    // The resolvers of the IFUNCs, under their own function symbols, with their blocks.
    std::set<std::string> mapped, with_blocks;
    for (const auto& s : symbol_map_of(out("o", ".symmap.csv"))) mapped.insert(s.name);
    for (const auto& b : blocks_of(out("o", ".blocks.csv"))) with_blocks.insert(b.function);
    auto any_ends_with = [](const std::set<std::string>& names, const std::string& suffix) {
      return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.ends_with(suffix); });
    };
    for (const std::string resolver : {"__libc_memcpy_ifunc", "__strlen_ifunc"}) {
      EXPECT_TRUE(any_ends_with(mapped, resolver)) << resolver;
      EXPECT_TRUE(any_ends_with(with_blocks, resolver)) << resolver;
    }
  }
}

// The symbol map of a stripped copy against the unstripped build's function symbols:
// recall and precision of the starts (the stubs of .plt/.iplt, which no symbol names, left
// out); sizes; blocks.
TEST_F(EngineRoad, StrippedProgramsFindTheirFunctionsAndNoMore) {
  struct Case {
    std::string full, bare;
    bool thumb;
  } cases[] = {{"cfg_a64_copy_gcc.elf", "cfg_a64_copy_gcc_stripped.elf", false},
               {"cfg_a64_copy_clang.elf", "cfg_a64_copy_clang_stripped.elf", false},
               {"cfg_cm4_firmware.elf", "cfg_cm4_firmware_stripped.elf", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bare);
    run({.analyser = {.elf_file_path = fixture(c.bare), .use_angr = c.thumb ? std::optional(true) : std::nullopt,
                      .allow_stripped = true}});
    const std::map<uint64_t, uint64_t> truth = function_starts(fixture(c.full), c.thumb);
    const auto rows = symbol_map_of(out("o", ".symmap.csv"));
    std::set<uint64_t> found;
    for (const auto& s : rows) {
      if (!s.name.ends_with("@plt") && s.addr) found.insert(s.addr);
    }
    size_t both = 0;
    for (const auto& [a, size] : truth) both += found.contains(a);
    EXPECT_GE(both * 100, truth.size() * 98) << both << " of " << truth.size() << " starts found";
    EXPECT_GE(both * 100, found.size() * 95) << both << " of " << found.size() << " found starts are starts";
    // Each function is sized from its start to its unwind entry's end or the next start:
    // padding inside a function (an aligned loop head) or before its literal pool does not
    // cut it short; only a start found inside it does.
    size_t short_rows = 0;
    for (const auto& s : rows) {
      auto t = truth.find(s.addr);
      short_rows += t != truth.end() && s.size < t->second;
    }
    EXPECT_LE(short_rows * 100, truth.size() * 5) << short_rows << " functions sized short";
    const auto fdes = fde_ranges(fixture(c.bare));
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
      if (auto f = fdes.find(rows[i].addr); f != fdes.end()) EXPECT_EQ(rows[i].addr + rows[i].size, f->second);
    }
    // No two blocks of one function overlap.
    std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> by_function;
    for (const auto& b : blocks_of(out("o", ".blocks.csv"))) by_function[b.function].emplace_back(b.from, b.to);
    size_t blocks = 0;
    for (auto& [function, ranges] : by_function) {
      std::sort(ranges.begin(), ranges.end());
      blocks += ranges.size();
      for (size_t i = 1; i < ranges.size(); ++i)
        EXPECT_LE(ranges[i - 1].second, ranges[i].first) << function << " at 0x" << std::hex << ranges[i].first;
    }
    EXPECT_GT(blocks, 1000u);
  }
}

// The data inside the executable sections that "$d" mapping symbols mark, as [start, end).
std::vector<std::pair<uint64_t, uint64_t>> data_marked(const std::string& elf) {
  auto r = support::run_process({"llvm-readelf-16", "-sW", elf});
  const std::regex marker(R"(^\s*\d+:\s+([0-9a-f]+)\s+0\s+NOTYPE\s+LOCAL\s+DEFAULT\s+\d+\s+\$([adtx]))");
  std::vector<std::pair<uint64_t, char>> marks;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, marker)) marks.emplace_back(std::stoull(m[1], nullptr, 16), m[2].str()[0]);
  }
  std::sort(marks.begin(), marks.end());
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (size_t i = 0; i < marks.size(); ++i) {
    if (marks[i].second != 'd') continue;
    uint64_t end = ~uint64_t{0};
    for (size_t j = i + 1; j < marks.size() && end == ~uint64_t{0}; ++j) {
      if (marks[j].second != 'd') end = marks[j].first;
    }
    out.emplace_back(marks[i].first, end);
  }
  return out;
}

// Stripped programs that neither symbols nor unwind tables describe: a Cortex-M firmware
// with its read-only data in .text, a static AArch64 program without .eh_frame. Their
// symbol maps hold every function of the build and no other, each with its build's size;
// no function starts in data; the listing holds each instruction once and says nothing of
// duplicates.
TEST_F(EngineRoad, StrippedProgramsWithoutUnwindTablesGetEveryFunctionWithItsSize) {
  struct Case {
    std::string full, bare;
    bool thumb;
  } cases[] = {{"cfg_cm4_rodata.elf", "cfg_cm4_rodata_stripped.elf", true},
               {"cfg_a64_bare.elf", "cfg_a64_bare_stripped.elf", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bare);
    run({.analyser = {.elf_file_path = fixture(c.bare), .use_angr = c.thumb ? std::optional(true) : std::nullopt,
                      .allow_stripped = true}});
    const std::map<uint64_t, uint64_t> truth = function_starts(fixture(c.full), c.thumb);
    std::map<uint64_t, uint64_t> found;
    for (const auto& s : symbol_map_of(out("o", ".symmap.csv"))) found.emplace(s.addr, s.size);
    std::set<uint64_t> truth_starts, found_starts;
    for (const auto& [a, size] : truth) {
      truth_starts.insert(a);
      // Hand-written library code may leave its size out.
      if (size > 0 && found.contains(a)) EXPECT_EQ(found.at(a), size) << "size at 0x" << std::hex << a;
    }
    for (const auto& [a, size] : found) found_starts.insert(a);
    EXPECT_EQ(found_starts, truth_starts);
    for (const auto& [from, to] : data_marked(fixture(c.full))) {
      auto it = found.lower_bound(from);
      EXPECT_TRUE(it == found.end() || it->first >= to) << "a function starts in data at 0x" << std::hex << it->first;
    }
    std::set<uint64_t> listed;
    const std::regex instruction(R"(^\s*([0-9a-fA-F]+):\s+(.+)$)");
    std::istringstream in(test_files::read_file(out("o", ".asm")));
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_match(line, m, instruction))
        EXPECT_TRUE(listed.insert(std::stoull(m[1], nullptr, 16)).second) << "listed twice: " << m[1];
    }
    EXPECT_FALSE(capture->contains("duplicate"));
  }
}

// A library with a linker's stub area and `.fini` beginning with a no-op: the stubs and the
// branch over the area are small, the zero fill no block of any function, `.fini` starts at
// its section, and no instruction is listed twice.
TEST_F(EngineRoad, LinkerStubAreasStaySmallAndFiniStartsAtItsSection) {
  run({.analyser = {.elf_file_path = fixture("cfg_a64_stubs_stripped.so"), .allow_stripped = true}});
  uint64_t fini = 0;
  auto r = support::run_process({"llvm-readelf-16", "-SW", fixture("cfg_a64_stubs_stripped.so")});
  const std::regex section(R"(\]\s+\.fini\s+\S+\s+([0-9a-f]+)\s)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, section));
  fini = std::stoull(m[1], nullptr, 16);
  bool fini_row = false;
  for (const auto& s : symbol_map_of(out("o", ".symmap.csv"))) {
    EXPECT_LE(s.size, 24u) << s.name;
    fini_row |= s.addr == fini && s.size == 20;
  }
  EXPECT_TRUE(fini_row);
  EXPECT_FALSE(capture->contains("duplicate"));
  const std::string listing = test_files::read_file(out("o", ".asm"));
  EXPECT_EQ(listing.find("udf"), std::string::npos);
}

// Instructions listed twice are one warning with their count; each address is a debug line.
TEST_F(EngineRoad, DuplicateInstructionsAreOneWarningWithTheirCount) {
  log.set_level(logging::DEBUG);
  run({.analyser = {.elf_file_path = fixture("engine_a64_gaps.elf"), .include_unknown = true}});
  std::vector<std::string> warnings;
  size_t debug_lines = 0;
  for (const auto& rec : capture->records()) {
    if (rec.message.find("duplicate") == std::string::npos) continue;
    if (rec.level >= logging::WARNING) warnings.push_back(rec.message);
    else debug_lines += rec.message.starts_with("duplicate: ");
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"asm duplicate addresses: 3"});
  EXPECT_EQ(debug_lines, 3u);
}

TEST_F(EngineRoad, StaticFunctionsOfOneNameInUnitsOfOneFileNameStayTwo) {
  run({.analyser = {.elf_file_path = fixture("cfg_a64_twin_statics.elf")}});
  std::set<std::string> helpers;
  for (const auto& s : symbol_map_of(out("o", ".symmap.csv"))) {
    if (s.name.find("helper") != std::string::npos) helpers.insert(s.name);  // the long names
  }
  // The second by address is told apart.
  EXPECT_EQ(helpers, (std::set<std::string>{"unit.c_helper", "unit.c_helper#2"}));
  auto edges = dot_edges(out("o", ".dot"));
  std::set<std::string> called;
  for (const auto& [from, to] : edges) {
    if ((from == "first" || from == "second") && to.find("helper") != std::string::npos) called.insert(to);
  }
  EXPECT_EQ(called, helpers);
}

TEST_F(EngineRoad, ScopedRunRecoversOnlyTheScopeAndItsCallees) {
  ProcessOptions o{.analyser = {.elf_file_path = fixture("cfg_a64_static.elf"),
                                .scope_functions = std::vector<std::string>{"tail_caller"}}};
  run(o);
  EXPECT_TRUE(capture->contains("scope grew from 1 to 3 function(s) to keep call edges named"));
  EXPECT_TRUE(capture->contains("scoped CFG to "));
  std::set<std::string> emitted;
  for (const auto& b : blocks_of(out("o", ".blocks.csv"))) emitted.insert(b.function);
  EXPECT_EQ(emitted, std::set<std::string>{"tail_caller"});
  auto edges = dot_edges(out("o", ".dot"));
  EXPECT_TRUE(edges.contains({"tail_caller", "leaf"}));
  EXPECT_TRUE(edges.contains({"tail_caller", "dense_switch"}));
  // Functions far from the scope are not recovered at all.
  EXPECT_EQ(test_files::read_file(out("o", ".asm")).find("<run>"), std::string::npos);

  o.analyser.scope_functions = std::vector<std::string>{"no_such_function"};
  run(o, "none");
  EXPECT_TRUE(capture->contains("scope no_such_function matched no symbol; analysing nothing", logging::WARNING));
  EXPECT_TRUE(blocks_of(out("none", ".blocks.csv")).empty());
}

// With compressed tables the symbol map is published as ".gz"; the fatbin step still
// finds it, reads it and writes its report.
TEST_F(EngineRoad, FatbinStepFindsTheCompressedSymbolMap) {
  const fs::path tool = dir / "cuobjdump";
  std::ofstream(tool) << "#!/bin/sh\nexit 0\n";
  fs::permissions(tool, fs::perms::owner_all);
  ::setenv("CUDA_TOOL_OBJDUMP", tool.c_str(), 1);
  run({.analyser = {.elf_file_path = fixture("fatbin.elf"), .compress_out_csv = true, .allow_stripped = true}});
  ::unsetenv("CUDA_TOOL_OBJDUMP");
  EXPECT_TRUE(fs::exists(out("o", ".symmap.csv.gz")));
  EXPECT_TRUE(capture->contains("generating fatbin report"));
  EXPECT_NE(test_files::read_file(dir / "fatbin.elf.fatbin.json").find("\"symmap\": \"" + out("o", ".symmap.csv.gz").string()),
            std::string::npos);
}

TEST_F(EngineRoad, SecondRunUsesTheCacheAndJunkInItIsAMiss) {
  const std::string cfg_dir = (dir / "cfg").string();
  ProcessOptions o{.analyser = {.elf_file_path = fixture("cfg_a64_static.elf"), .dump_cfg = true, .cfg_dir = cfg_dir}};
  run(o, "first");
  EXPECT_TRUE(capture->contains("dumped cfg \""));
  EXPECT_FALSE(capture->contains("using pregenerated cfg"));
  ASSERT_EQ(std::distance(fs::directory_iterator(cfg_dir), fs::directory_iterator{}), 1);
  const fs::path cache = fs::directory_iterator(cfg_dir)->path();

  o.analyser.dump_cfg = false;
  run(o, "second");
  EXPECT_TRUE(capture->contains("using pregenerated cfg \"" + cache.string() + "\" for elf cfg_a64_static.elf."));
  EXPECT_FALSE(capture->contains("dumped cfg"));
  for (const char* suffix : {".blocks.csv", ".segments.csv", ".symmap.csv", ".dot", ".asm"})
    EXPECT_EQ(test_files::read_file(out("first", suffix)), test_files::read_file(out("second", suffix))) << suffix;

  // Junk of every kind: garbage, a truncated copy, one flipped byte. Each is a miss; the
  // run recovers afresh, replaces the file and writes the same outputs.
  const std::string good = test_files::read_file(cache);
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x40;
  for (const std::string& junk : {std::string("not a cfg at all"), good.substr(0, good.size() / 2), flipped}) {
    std::ofstream(cache, std::ios::binary | std::ios::trunc) << junk;
    run(o, "junk");
    EXPECT_TRUE(capture->contains("failed loading pregenerated control-flow graph", logging::WARNING));
    EXPECT_TRUE(capture->contains("dumped cfg \""));
    EXPECT_EQ(test_files::read_file(out("first", ".blocks.csv")), test_files::read_file(out("junk", ".blocks.csv")));
    EXPECT_EQ(test_files::read_file(cache), good);
  }
  // A model recovered with other options is no hit either.
  o.analyser.resolve_indirect_jumps = false;
  run(o, "noresolve");
  EXPECT_TRUE(capture->contains("failed loading pregenerated control-flow graph", logging::WARNING));
}

// Asked to dump a cache that already fits, a run loads it and leaves the file as it is; a
// file that does not fit (other options, junk) is replaced without a warning.
TEST_F(EngineRoad, DumpWithAFittingCacheLoadsItAndDoesNotRewriteIt) {
  const std::string cfg_dir = (dir / "cfg").string();
  ProcessOptions o{.analyser = {.elf_file_path = fixture("cfg_a64_static.elf"), .dump_cfg = true, .cfg_dir = cfg_dir}};
  run(o, "first");
  ASSERT_EQ(std::distance(fs::directory_iterator(cfg_dir), fs::directory_iterator{}), 1);
  const fs::path cache = fs::directory_iterator(cfg_dir)->path();
  const std::string good = test_files::read_file(cache);
  // An old time stamp shows whether the file was written again.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(cache, old_time);

  run(o, "again");
  EXPECT_TRUE(capture->contains("using pregenerated cfg \"" + cache.string() + "\""));
  EXPECT_FALSE(capture->contains("dumped cfg"));
  EXPECT_EQ(fs::last_write_time(cache), old_time);
  for (const char* suffix : {".blocks.csv", ".segments.csv", ".symmap.csv", ".dot", ".asm"})
    EXPECT_EQ(test_files::read_file(out("first", suffix)), test_files::read_file(out("again", suffix))) << suffix;

  std::ofstream(cache, std::ios::binary | std::ios::trunc) << "not a cfg at all";
  run(o, "junk");
  EXPECT_FALSE(capture->contains("failed loading pregenerated control-flow graph", logging::WARNING));
  EXPECT_TRUE(capture->contains("dumped cfg \""));
  EXPECT_EQ(test_files::read_file(cache), good);
}

}  // namespace
}  // namespace corvalent
