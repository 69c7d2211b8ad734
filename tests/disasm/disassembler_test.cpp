// The disassembler on Cortex-M images: literal pools from mapping symbols and from
// pc-relative loads, range disassembly with data words and jump tables, symbol
// disassembly with scope and listing. Expected addresses come from the fixtures' symbols
// and from the instructions themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/elf_file.h"
#include "core/elf_file_info.h"
#include "disasm/disasm_logger.h"
#include "disasm/elf_disassembler.h"
#include "disasm/elf_instruction.h"
#include "test_files.h"

using namespace corvalent;
using namespace corvalent::ElfDisassembler;

namespace {

struct Image {
  std::unique_ptr<ElfFileInfo> info;
  DisasmSymbolMap functions;  // in address order
  std::map<std::string, uint64_t> addr;
  std::vector<SymbolTableEntry> entries;

  explicit Image(const std::string& name) {
    std::string path = std::string(FIXTURE_DIR) + "/" + name;
    std::shared_ptr<const ElfFile> elf = ElfFile::open(path);
    info = std::make_unique<ElfFileInfo>(elf, path, "");
    entries = symbol_table_entries(*info);
    std::map<uint64_t, DisasmSymbol> sorted;
    for (const auto& e : entries) {
      if (e.type != elf::STT_FUNC) continue;
      sorted[e.addr] = DisasmSymbol{e.name, e.size};
      addr[e.name] = e.addr;
    }
    for (auto& [a, s] : sorted) functions.insert({a, s});
  }
  uint64_t end(const std::string& fn) const { return addr.at(fn) + functions.at(addr.at(fn)).size; }
};

struct Capture {
  logging::Logger& logger;
  std::shared_ptr<logging::CaptureHandler> handler = std::make_shared<logging::CaptureHandler>();
  explicit Capture(const char* name = "test.disasm") : logger(logging::get_logger(name)) {
    logger.clear_handlers();
    logger.add_handler(handler);
    logger.set_level(logging::DEBUG);
    logger.set_propagate(false);
  }
};

// Independent oracle for the marked pools: each "$d" runs to the next mapping or
// function symbol.
std::vector<DataSequences> pools_from_mapping_symbols(const Image& img) {
  std::map<uint64_t, bool> marks;  // address -> data
  for (const auto& e : img.entries) {
    if (e.name.starts_with("$d")) marks[e.addr] = true;
    if (e.name.starts_with("$t") || e.type == elf::STT_FUNC) marks.emplace(e.addr, false);
  }
  std::vector<DataSequences> out;
  for (auto it = marks.begin(); it != marks.end(); ++it) {
    if (!it->second) continue;
    auto next = std::next(it);
    while (next != marks.end() && next->second) ++next;
    uint64_t end = next != marks.end() ? next->first : 0;
    // The last stretch of a function ends with the function.
    for (const auto& [a, s] : img.functions) {
      if (a <= it->first && it->first < a + s.size && (end == 0 || end > a + s.size)) end = a + s.size;
    }
    out.push_back({it->first, end, true});
  }
  return out;
}

TEST(Pools, MarkedFromMappingSymbols) {
  Image img("disasm_cm_pools.elf");
  Capture cap;
  auto marked = marked_data_sequences(*img.info, img.functions, cap.logger);
  EXPECT_EQ(marked, pools_from_mapping_symbols(img));
  EXPECT_EQ(marked.size(), 6u);
  EXPECT_TRUE(cap.handler->contains("searching for data sequence markers (e.g. $d/$t symbols)"));
  // No relevant symbols: nothing, even with markers.
  EXPECT_TRUE(marked_data_sequences(*img.info, {}, cap.logger).empty());
}

// Mapping symbols of a section without code mark nothing in the code, even where their
// section offsets equal code addresses: the pools are those of the same code linked
// elsewhere.
TEST(Pools, MarkersOfSectionsWithoutCodeAreIgnored) {
  Image img("disasm_cm_pools.elf");
  Image low("disasm_cm_pools_low.elf");
  ASSERT_EQ(low.addr.at("main") + 0x8000, img.addr.at("main"));
  Capture cap;
  auto expected = marked_data_sequences(*img.info, img.functions, cap.logger);
  for (auto& s : expected) {
    s.beg -= 0x8000;
    s.end -= 0x8000;
  }
  EXPECT_EQ(marked_data_sequences(*low.info, low.functions, cap.logger), expected);
}

TEST(Pools, DetectedFromPcRelativeLoadsWithoutMappingSymbols) {
  Image marked_img("disasm_cm_pools.elf");
  Image img("disasm_cm_pools_nomap.elf");
  Capture cap;
  EXPECT_TRUE(marked_data_sequences(*img.info, img.functions, cap.logger).empty());
  Decoder css(Architecture::ARM_CORTEXM, true);
  auto detected = detect_data_sequences(*img.info, css, img.functions, cap.logger);
  auto marked = marked_data_sequences(*marked_img.info, marked_img.functions, cap.logger);
  // The pools of main and helper are read by pc-relative loads; the tables are not.
  ASSERT_EQ(detected.size(), 2u);
  EXPECT_EQ(detected[0].beg, marked[0].beg);
  EXPECT_EQ(detected[0].end, marked[0].end);
  EXPECT_EQ(detected[1].beg, marked[1].beg);
  EXPECT_EQ(detected[1].end, marked[1].end);
  EXPECT_FALSE(detected[0].symbol);

  cap.handler->clear();
  compare_data_sequences(marked, detected, cap.logger);
  auto lines = cap.handler->messages();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Matching data sequences:");
  EXPECT_EQ(lines[1], fmt::format("- [{:#x} - {:#x}]", marked[0].beg, marked[0].end));
  EXPECT_EQ(lines[3], "Only in marked data sequences:");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Only in detected data sequences:"), 0);
}

TEST(Pools, OtherArchitecturesHaveNone) {
  // An AArch64 program whose switch tables are data: pools are a Thumb matter only.
  Image img("cfg_a64_gcc_tables.elf");
  ASSERT_EQ(img.info->architecture(), Architecture::AARCH64);
  Capture cap;
  Decoder css(Architecture::AARCH64);
  EXPECT_TRUE(marked_data_sequences(*img.info, img.functions, cap.logger).empty());
  EXPECT_TRUE(detect_data_sequences(*img.info, css, img.functions, cap.logger).empty());
  EXPECT_TRUE(cap.handler->messages().empty());
}

TEST(Pools, MergeOverlapping) {
  std::vector<DataSequences> in = {{0x20, 0x30, true}, {0x10, 0x24, true}, {0x30, 0x34, true},
                                   {0x12, 0x14, true}};
  std::vector<DataSequences> want = {{0x10, 0x30, true}, {0x30, 0x34, true}};
  EXPECT_EQ(merge_overlapping(in), want);
}

// The address of the first instruction of `a` with this text.
std::optional<uint64_t> find_insn(const Asm& a, const std::string& text) {
  for (const auto& i_ptr : a.instructions) {
    const Insn& i = *i_ptr;
    if (i.text() == text) return i.address;
  }
  return std::nullopt;
}

// Instructions and data words tile the range: ascending, no gap, no overlap.
void expect_tiles(const Asm& a, uint64_t beg, uint64_t end) {
  uint64_t at = beg;
  for (const auto& i_ptr : a.instructions) {
    const Insn& i = *i_ptr;
    EXPECT_EQ(i.address, at) << i.text();
    at = i.end();
  }
  EXPECT_EQ(at, end);
}

std::vector<uint64_t> cases(const Asm& a, std::initializer_list<const char*> texts) {
  std::vector<uint64_t> out;
  for (auto t : texts) {
    auto addr = find_insn(a, t);
    EXPECT_TRUE(addr) << t;
    out.push_back(addr.value_or(0));
  }
  return out;
}

void expect_tables(const AsmPerSymbol& result, const Image& img, bool with_mov_table) {
  const Asm& mov = *result.at(img.addr.at("jt_mov")).asm_;
  const Asm& tbb = *result.at(img.addr.at("jt_tbb")).asm_;
  const Asm& tbh = *result.at(img.addr.at("jt_tbh")).asm_;
  const Asm& ldr = *result.at(img.addr.at("jt_ldr")).asm_;
  for (const char* fn : {"main", "helper", "jt_tbb", "jt_tbh", "jt_ldr"}) {
    const Asm& a = *result.at(img.addr.at(fn)).asm_;
    expect_tiles(a, img.addr.at(fn), img.end(fn));
  }
  auto tbb_at = find_insn(tbb, "tbb [pc, r0]");
  ASSERT_TRUE(tbb_at);
  EXPECT_EQ(tbb.jump_tables.at(*tbb_at),
            cases(tbb, {"movs r0, #1", "movs r0, #2", "movs r0, #3", "movs r0, #4"}));
  auto tbh_at = find_insn(tbh, "tbh [pc, r1, lsl #1]");
  ASSERT_TRUE(tbh_at);
  EXPECT_EQ(tbh.jump_tables.at(*tbh_at), cases(tbh, {"movs r0, #0x28", "movs r0, #0x29"}));
  auto ldr_at = find_insn(ldr, "ldr.w pc, [r3, r0, lsl #2]");
  ASSERT_TRUE(ldr_at);
  EXPECT_EQ(ldr.jump_tables.at(*ldr_at),
            cases(ldr, {"movs r0, #0x1e", "movs r0, #0x1f", "movs r0, #0x20"}));
  // The table bytes are data words, never instructions.
  for (const Asm* a : {&tbb, &tbh, &ldr}) {
    size_t words = 0;
    for (const auto& i : a->instructions) words += ElfInstruction::is_raw_bytes(*i);
    EXPECT_GE(words, 1u);
    EXPECT_EQ(a->jump_tables.size(), 1u);
  }
  if (with_mov_table) {
    expect_tiles(mov, img.addr.at("jt_mov"), img.end("jt_mov"));
    auto mov_at = find_insn(mov, "mov pc, r1");
    ASSERT_TRUE(mov_at);
    EXPECT_EQ(mov.jump_tables.at(*mov_at), cases(mov, {"movs r0, #0xa", "movs r0, #0xb", "movs r0, #0xc"}));
  }
}

TEST(SymbolDisassembly, PoolsAndJumpTablesWithMappingSymbols) {
  Image img("disasm_cm_pools.elf");
  Capture cap;
  auto result = disassemble(*img.info, img.functions, {}, cap.logger);
  ASSERT_EQ(result.size(), img.functions.size());
  expect_tables(result, img, true);
  const Asm& main = *result.at(img.addr.at("main")).asm_;
  auto pool = marked_data_sequences(*img.info, img.functions, cap.logger)[0];
  std::vector<std::string> pool_words;
  for (const auto& i_ptr : main.instructions) {
    const Insn& i = *i_ptr;
    if (i.address >= pool.beg && i.address < pool.end) {
      EXPECT_EQ(i.mnemonic, ".byte");
      EXPECT_EQ(i.size, 4u);
      pool_words.push_back(i.op_str.str());
    }
  }
  ASSERT_EQ(pool_words.size(), 2u);
  EXPECT_EQ(pool_words[0], "0x78, 0x56, 0x34, 0x12");
  EXPECT_TRUE(cap.handler->contains("disassembly complete: 6 symbols, "));
}

TEST(SymbolDisassembly, TablesBoundedByTheirCompareWithoutMappingSymbols) {
  Image img("disasm_cm_pools_nomap.elf");
  Capture cap;
  auto result = disassemble(*img.info, img.functions, {}, cap.logger);
  // Detection finds only the literal pools; tbb, tbh and ldr tables are still found from
  // the instructions that use them. A mov-pc table has no bound and stays undecided.
  expect_tables(result, img, false);
  EXPECT_TRUE(result.at(img.addr.at("jt_mov")).asm_->jump_tables.empty());
}

TEST(SymbolDisassembly, GccSwitchTables) {
  for (const char* name : {"disasm_cm_switch.elf", "disasm_cm_switch_nomap.elf"}) {
    SCOPED_TRACE(name);
    Image img(name);
    Capture cap;
    auto result = disassemble(*img.info, img.functions, {}, cap.logger);
    for (const auto& [fn, want] : std::vector<std::pair<std::string, size_t>>{{"small_switch", 6},
                                                                             {"wide_switch", 16}}) {
      const Asm& a = *result.at(img.addr.at(fn)).asm_;
      expect_tiles(a, img.addr.at(fn), img.end(fn));
      ASSERT_EQ(a.jump_tables.size(), 1u) << fn;
      const auto& [jump, targets] = *a.jump_tables.begin();
      EXPECT_EQ(targets.size(), want);
      std::set<uint64_t> starts;
      for (const auto& i_ptr : a.instructions) {
        const Insn& i = *i_ptr;
        if (!ElfInstruction::is_invalid(i)) starts.insert(i.address);
      }
      EXPECT_TRUE(starts.count(jump));
      for (uint64_t t : targets) {
        EXPECT_TRUE(starts.count(t)) << fn << " target " << std::hex << t;
      }
    }
  }
}

TEST(SymbolDisassembly, ScopeGrowsOneCallDeep) {
  Image img("disasm_cm_pools.elf");
  Capture cap;
  DisasmSymbolMap scope;
  uint64_t main_addr = img.addr.at("main");
  scope.insert({main_addr, img.functions.at(main_addr)});
  int calls = 0;
  DisassembleOptions opt;
  opt.scope_symbols = &scope;
  opt.expand_scope = [&](uint64_t addr, const DisasmSymbol&, const Asm& a) {
    ++calls;
    std::vector<uint64_t> out = {addr, 0x1234567};
    for (const auto& i_ptr : a.instructions) {
      const Insn& i = *i_ptr;
      if (i.mnemonic == "bl") out.push_back(i.uimm(0));
    }
    out.push_back(out.back());
    return out;
  };
  auto result = disassemble(*img.info, img.functions, opt, cap.logger);
  std::vector<uint64_t> order;
  for (const auto& [a, e] : result) order.push_back(a);
  EXPECT_EQ(order, (std::vector<uint64_t>{main_addr, img.addr.at("helper"), img.addr.at("jt_tbb")}));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(cap.handler->contains("starting disassembly: 1 of 6 symbols in scope"));
  EXPECT_TRUE(cap.handler->contains("disassembly complete: 3 symbols (1 in scope, 2 pulled in as call targets)"));

  // An empty scope disassembles nothing.
  DisasmSymbolMap none;
  DisassembleOptions empty;
  empty.scope_symbols = &none;
  EXPECT_TRUE(disassemble(*img.info, img.functions, empty, cap.logger).empty());
  EXPECT_TRUE(cap.handler->contains(
      "disassembly complete: 0 symbols (0 in scope, 0 pulled in as call targets), 0 total instructions"));
}

// A result handed over as it is made comes in the order of the map otherwise returned, with
// the same records, and what a callback adds to the disassembly it is handed stays in it.
TEST(SymbolDisassembly, ResultsTakenAsTheyAreMadeAreTheMapsAndKeepWhatCallbacksAdd) {
  Image img("disasm_cm_pools.elf");
  Capture cap;
  DisasmSymbolMap scope;
  const uint64_t main_addr = img.addr.at("main");
  scope.insert({main_addr, img.functions.at(main_addr)});
  auto options = [&] {
    DisassembleOptions opt;
    opt.scope_symbols = &scope;
    opt.expand_scope = [&](uint64_t, const DisasmSymbol&, Asm& a) {
      std::vector<uint64_t> out;
      for (const auto& i_ptr : a.instructions)
        if (i_ptr->mnemonic == "bl") out.push_back(i_ptr->uimm(0));
      return out;
    };
    opt.unresolved_jumps = [&](uint64_t addr, const DisasmSymbol&, Asm& a) {
      a.jump_tables[addr] = {addr + 2};
      return std::vector<std::pair<uint64_t, size_t>>{};
    };
    return opt;
  };
  const AsmPerSymbol whole = disassemble(*img.info, img.functions, options(), cap.logger);
  ASSERT_EQ(whole.size(), 3u);
  std::vector<SymbolAsm> taken;
  DisassembleOptions opt = options();
  opt.take = [&](SymbolAsm&& sa) { taken.push_back(std::move(sa)); };
  EXPECT_TRUE(disassemble(*img.info, img.functions, opt, cap.logger).empty());
  ASSERT_EQ(taken.size(), whole.size());
  size_t i = 0;
  for (const auto& [addr, sa] : whole) {
    const SymbolAsm& t = taken[i++];
    EXPECT_EQ(t.addr, addr);
    EXPECT_EQ(t.symbol.name_id, sa.symbol.name_id);
    ASSERT_TRUE(t.asm_ && sa.asm_);
    EXPECT_TRUE(*t.asm_ == *sa.asm_);
    EXPECT_EQ(sa.asm_->jump_tables.at(addr), std::vector<uint64_t>{addr + 2});
  }
  const auto messages = cap.handler->messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) {
                            return m.starts_with("disassembly complete: 3 symbols (1 in scope, 2 pulled in as call targets)");
                          }),
            2);
}

TEST(SymbolDisassembly, SymbolsOutsideCodeAndOfSizeZero) {
  Image img("disasm_cm_pools.elf");
  Capture cap;
  DisasmSymbolMap syms = img.functions;
  syms.insert({0x10, DisasmSymbol{"nowhere", 4}});
  syms.insert({img.addr.at("main") + 2, DisasmSymbol{"empty", 0}});
  auto result = disassemble(*img.info, syms, {}, cap.logger);
  EXPECT_FALSE(result.count(0x10));
  ASSERT_TRUE(result.count(img.addr.at("main") + 2));
  EXPECT_FALSE(result.at(img.addr.at("main") + 2).asm_);
  EXPECT_TRUE(cap.handler->contains("no executable section found for symbol nowhere"));
  EXPECT_TRUE(cap.handler->contains("Incorrect arguments provided; disassembly interrupted."));
}

// Symbols that all claim the bytes up to the end of the code (by mistake or on purpose)
// decode each byte once, as the CFG engine sees them: each symbol's bytes end where the next
// symbol starts. Their records are exactly those of the same symbols sized that way.
TEST(SymbolDisassembly, OverlappingClaimsDecodeEachByteOnce) {
  for (const char* name : {"disasm_cm_pools.elf", "disasm_cm_pools_nomap.elf"}) {
    SCOPED_TRACE(name);
    Image img(name);
    Capture cap;
    uint64_t code_end = 0;
    for (const auto& [a, s] : img.functions) code_end = std::max(code_end, a + s.size);
    DisasmSymbolMap greedy, tiled;
    for (auto it = img.functions.begin(); it != img.functions.end(); ++it) {
      const uint64_t next = std::next(it) == img.functions.end() ? code_end : std::next(it)->first;
      greedy.insert({it->first, DisasmSymbol{it->second.name_id, code_end - it->first}});
      tiled.insert({it->first, DisasmSymbol{it->second.name_id, next - it->first}});
    }
    const auto claimed = disassemble(*img.info, greedy, {}, cap.logger);
    const auto expected = disassemble(*img.info, tiled, {}, cap.logger);
    ASSERT_EQ(claimed.size(), expected.size());
    size_t total = 0;
    for (const auto& [a, e] : expected) {
      ASSERT_TRUE(e.asm_ && claimed.at(a).asm_) << e.symbol.name_id;
      EXPECT_EQ(*claimed.at(a).asm_, *e.asm_) << e.symbol.name_id;
      total += claimed.at(a).asm_->instructions.size();
    }
    EXPECT_LE(total, (code_end - img.functions.begin()->first) / 2);  // no byte twice
    EXPECT_EQ(marked_data_sequences(*img.info, greedy, cap.logger), marked_data_sequences(*img.info, tiled, cap.logger));
  }
}

using test_files::read_file;

TEST(Listing, MatchesGoldenFile) {
  Image img("disasm_cm_pools.elf");
  Capture cap;
  std::ostringstream listing;
  DisassembleOptions opt;
  opt.listing = &listing;
  disassemble(*img.info, img.functions, opt, cap.logger);
  EXPECT_EQ(listing.str(), read_file(std::string(FIXTURE_SRC_DIR) + "/disasm/cm_pools.lst"));
}

// The analysis takes symbols in its own order; the listing gives them by address all the
// same, opening with the first header (no empty line) and one empty line between two.
TEST(Listing, FunctionsComeByAddressWhateverOrderTheyAreDecodedIn) {
  Image img("disasm_cm_pools.elf");
  Capture cap;
  std::vector<std::pair<uint64_t, DisasmSymbol>> by_address(img.functions.begin(), img.functions.end());
  std::sort(by_address.begin(), by_address.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  ASSERT_GT(by_address.size(), 1u);
  DisasmSymbolMap descending(by_address.begin(), by_address.end());
  std::ostringstream listing;
  DisassembleOptions opt;
  opt.listing = &listing;
  auto result = disassemble(*img.info, descending, opt, cap.logger);
  EXPECT_EQ(listing.str(), read_file(std::string(FIXTURE_SRC_DIR) + "/disasm/cm_pools.lst"));
  EXPECT_FALSE(listing.str().starts_with("\n"));
  EXPECT_EQ(result.begin()->first, by_address.front().first);  // the analysis's order stands
}

// Range disassembly on hand-made bytes.
struct Chunk {
  std::vector<uint8_t> bytes;
  Decoder css{Architecture::ARM_CORTEXM, true};
  Capture cap{"test.disasm.chunk"};
  std::optional<Asm> run(uint64_t beg, uint64_t end, std::vector<DataSequences> seqs,
                         std::ostream* out = nullptr, bool include_unknown = false) {
    return disassemble_chunk(beg, end, 0x1000, bytes, css, Architecture::ARM_CORTEXM, {}, seqs,
                             out, include_unknown, cap.logger);
  }
};

TEST(RangeDisassembly, RefusedRanges) {
  Chunk c;
  c.bytes = {0x70, 0x47, 0x70, 0x47};
  EXPECT_FALSE(c.run(0x1002, 0x1002, {}));
  EXPECT_FALSE(c.run(0x1004, 0x1002, {}));
  EXPECT_FALSE(c.run(0x0ffe, 0x1002, {}));
  c.bytes.clear();
  EXPECT_FALSE(c.run(0x1000, 0x1002, {}));
  EXPECT_EQ(c.cap.handler->messages(logging::WARNING).size(), 4u);
}

TEST(RangeDisassembly, DataWordsAndOverlappingSequences) {
  Chunk c;
  // bx lr; then 10 bytes of data; then bx lr
  c.bytes = {0x70, 0x47, 0x34, 0x12, 0x00, 0x08, 0, 0, 0, 0, 0xaa, 0x00, 0x70, 0x47};
  auto a = c.run(0x1000, 0x100e, {{0x1002, 0x100c, true}});
  ASSERT_TRUE(a);
  ASSERT_EQ(a->instructions.size(), 5u);
  EXPECT_EQ(a->instructions[1]->op_str, "0x34, 0x12, 0x08");
  EXPECT_EQ(a->instructions[2]->op_str, "");
  EXPECT_EQ(a->instructions[3]->size, 2u);
  EXPECT_EQ(a->instructions[3]->op_str, "0xaa");
  expect_tiles(*a, 0x1000, 0x100e);
  // Overlapping sequences: no word twice, still in address order.
  auto b = c.run(0x1000, 0x100e, {{0x1002, 0x100a, true}, {0x1006, 0x100c, true}});
  ASSERT_TRUE(b);
  expect_tiles(*b, 0x1000, 0x100e);
  // A sequence at the range start, one past the range end.
  auto d = c.run(0x1002, 0x100c, {{0x1002, 0x1006, true}, {0x100c, 0x100e, true}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->instructions.front()->mnemonic, ".byte");
  // A range running past the section ends with the bytes.
  auto e = c.run(0x100c, 0x1100, {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->instructions.size(), 1u);
}

TEST(RangeDisassembly, MovPcTableAndItsWarnings) {
  Chunk c;
  // mov pc, r1; nop; adds r0, #1; then a table of two words
  c.bytes = {0x8f, 0x46, 0x00, 0xbf, 0x01, 0x30, 0x00, 0x00, 0x11, 0x20, 0x00, 0x00,
             0x21, 0x20, 0x00, 0x00};
  auto a = c.run(0x1000, 0x1010, {{0x1008, 0x1010, true}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->jump_tables.at(0x1000), (std::vector<uint64_t>{0x2010, 0x2020}));
  auto warnings = c.cap.handler->messages(logging::WARNING);
  // One line for the jump: the first of the two (adds and the zero halfword after it).
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "No alignment instruction found after jump table callee at address: 0x1000. Found "
            "instruction: 0x1004: adds r0, #1 (2 instructions that are no alignment)");
  // In the final stretch a mov pc gets no table.
  auto b = c.run(0x1000, 0x1004, {});
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->jump_tables.empty());
}

TEST(RangeDisassembly, UnknownBytesKeptOnRequest) {
  Chunk c;
  c.bytes = {0x00, 0xe8, 0x00, 0x00, 0x70, 0x47};  // undecodable halfword first
  std::ostringstream listing;
  auto a = c.run(0x1000, 0x1006, {}, &listing);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->instructions.size(), 2u);
  EXPECT_EQ(listing.str(), "    1000:  .byte 0x00, 0xe8\n    1002:  movs r0, r0\n    1004:  bx lr\n");
  auto b = c.run(0x1000, 0x1006, {}, nullptr, true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->instructions.size(), 3u);
}

// A large image in one chunk: every word decoded once, nothing lost. Its speed is the
// benchmark's business (bench/), not a test's.
TEST(RangeDisassembly, TwoMegabytesInOneChunk) {
#if defined(__SANITIZE_ADDRESS__)
  const size_t size = 256u << 10;
#else
  const size_t size = 2u << 20;
#endif
  Image img("disasm_cm_switch.elf");
  const auto& text = img.info->exec_sections().at(0).bytes;
  std::vector<uint8_t> big;
  while (big.size() < size) big.insert(big.end(), text.begin(), text.end());
  Decoder css(Architecture::ARM_CORTEXM, true);
  Capture cap;
  cap.logger.set_level(logging::WARNING);
  auto a = disassemble_chunk(0x8000, 0x8000 + big.size(), 0x8000, big, css,
                             Architecture::ARM_CORTEXM, {}, {}, nullptr, false, cap.logger);
  ASSERT_TRUE(a);
  EXPECT_GT(a->instructions.size(), big.size() / 3);
  uint64_t covered = 0;
  for (const auto& insn : a->instructions) covered += insn->size;
  EXPECT_EQ(covered, big.size());
}

}  // namespace

namespace {

TEST(RangeDisassembly, A32LdrPcTable) {
  // An object: the table's words are relocated, so they read as offsets from the section
  // start, which is where the range is placed.
  auto elf = ElfFile::open(std::string(FIXTURE_DIR) + "/disasm_a32_table.o");
  auto text = elf->section_data(*elf->section_by_name(".text"));
  Decoder css(Architecture::ARM);
  Capture cap;
  auto a = disassemble_chunk(0, text.size(), 0, text, css, Architecture::ARM, {}, {}, nullptr,
                             false, cap.logger);
  ASSERT_TRUE(a);
  expect_tiles(*a, 0, text.size());
  auto jump = find_insn(*a, "ldrls pc, [pc, r0, lsl #2]");
  ASSERT_TRUE(jump);
  EXPECT_EQ(a->jump_tables.at(*jump), cases(*a, {"mov r0, #0xa", "mov r0, #0xb", "mov r0, #0xc"}));
  // The default branch between the load and its table stays code.
  EXPECT_EQ(a->instructions.at(2)->mnemonic, "b");
  size_t words = 0;
  for (const auto& i : a->instructions) words += ElfInstruction::is_raw_bytes(*i);
  EXPECT_EQ(words, 3u);
}

TEST(Pools, DetectionOverEverySymbolWithoutAMap) {
  Image img("disasm_cm_pools_nomap.elf");
  Capture cap;
  Decoder css(Architecture::ARM_CORTEXM, true);
  EXPECT_EQ(detect_data_sequences(*img.info, css, {}, cap.logger),
            detect_data_sequences(*img.info, css, img.functions, cap.logger));
}

}  // namespace

#include "symbols/elf_symbol.h"

namespace {

TEST(SymbolDisassembly, RelocatableObjectAtItsSectionBase) {
  // A Thumb object: code, markers and symbols live at the synthetic base of .text.
  std::string path = std::string(FIXTURE_DIR) + "/relocs_thumb.o";
  std::shared_ptr<const ElfFile> elf = ElfFile::open(path);
  ElfFileInfo info(elf, path, "");
  ASSERT_TRUE(info.is_relocatable());
  uint64_t text = info.section_bases().at(elf->section_by_name(".text")->index);
  DisasmSymbolMap funcs;
  for (const auto& e : symbol_table_entries(info)) {
    if (e.type == elf::STT_FUNC) funcs.insert({e.addr, DisasmSymbol{e.name, e.size}});
  }
  ASSERT_TRUE(funcs.count(text));  // caller starts the section
  Capture cap;
  auto pools = marked_data_sequences(info, funcs, cap.logger);
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].beg, text + 0x20);
  auto result = disassemble(info, funcs, {}, cap.logger);
  const Asm& caller = *result.at(text).asm_;
  expect_tiles(caller, text, text + funcs.at(text).size);
  EXPECT_EQ(caller.instructions.back()->mnemonic, ".byte");
}

TEST(SymbolDisassembly, AnEmptyCodeSectionAtZeroHoldsNoFunction) {
  // An empty executable section at 0 comes first: "f" is still read from .text, whole.
  Image img("fuzz/empty_code_at_zero.elf");
  ASSERT_EQ(img.info->exec_sections().size(), 2u);
  EXPECT_FALSE(img.info->exec_sections()[0].contains(img.addr.at("f")));
  Capture cap;
  auto result = disassemble(*img.info, img.functions, DisassembleOptions{}, cap.logger);
  const Asm& code = *result.at(img.addr.at("f")).asm_;
  expect_tiles(code, img.addr.at("f"), img.end("f"));
  EXPECT_EQ(code.instructions.size(), 4u);
}

TEST(SymbolDisassembly, AFunctionRunningPastItsSectionStopsWithTheSectionsBytes) {
  // "big" claims 4 KiB of a 16-byte section and has a "$d" at 8: its data sequence and its
  // extent end with the section, and the symbol is named in a warning.
  Image img("fuzz/data_past_section.elf");
  const uint64_t big = img.addr.at("big");
  const ExecSection& text = img.info->exec_sections().at(0);
  const uint64_t text_end = text.begin + text.bytes.size();
  Capture cap;
  auto pools = marked_data_sequences(*img.info, img.functions, cap.logger);
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].beg, big + 8);
  EXPECT_EQ(pools[0].end, text_end);

  std::ostringstream listing;
  DisassembleOptions opt;
  opt.listing = &listing;
  auto result = disassemble(*img.info, img.functions, opt, cap.logger);
  const Asm& code = *result.at(big).asm_;
  expect_tiles(code, big, text_end);
  EXPECT_EQ(code.instructions.back()->mnemonic, ".byte");
  EXPECT_LT(listing.str().size(), 4096u);
  EXPECT_TRUE(cap.handler->contains("runs past the end of its section", logging::WARNING));
}

TEST(SymbolDisassembly, SymbolRecordsOfTheSymbolManager) {
  tsl::ordered_map<uint64_t, ELFSymbolPtr> symbols;
  for (auto [name, addr, size] : std::vector<std::tuple<const char*, uint64_t, uint64_t>>{
           {"b_fn", 0x20, 8}, {"a_fn", 0x10, 4}}) {
    auto s = std::make_shared<ELFSymbol>(name, name, name, addr, size, elf::STB_GLOBAL, elf::STT_FUNC,
                                         elf::STV_DEFAULT, "", "", false, false, false);
    s->set_name_id(std::string(name) + "_id");
    symbols.insert({addr, s});
  }
  auto m = to_disasm_symbols(symbols);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->first, 0x20u);  // order kept
  EXPECT_EQ(m.at(0x10), (DisasmSymbol{"a_fn_id", 4}));
}

}  // namespace
