/*
 * Checks the line and function tables that a Tolleck builds from an ELF's DWARF, and the free
 * functions that search them by address. The fixture tests open a reader on a fixture path, take
 * its tables and hold them against the symbol table, marker lines in the sources and a
 * symbolizer's answers. What the reader logs lands in a capture, which is how failed reads are
 * told from merely empty tables. The last test needs no ELF: it runs the lookups over small
 * hand-written tables.
 */
#include "dwarf/tolleck.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fixture_support.h"
#include "support/log.h"
#include "support/posixpath.h"

namespace {

using dwarf_fixtures::elf;
using dwarf_fixtures::function;
using dwarf_fixtures::marker_line;
using tolleck::FunctionInfo;
using tolleck::LineEntry;
using tolleck::Tolleck;

class TolleckTest : public dwarf_fixtures::CapturedTest {
 protected:
  TolleckTest() : CapturedTest("tolleck.test") {}
};

TEST_F(TolleckTest, TablesAndLookupsOnEveryToolchain) {
  for (const char* name : {"gcc_dw4.elf", "gcc_dw5.elf", "clang_dw4.elf", "clang_dw5.elf"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(Tolleck::has_dwarf_info(elf(name)));
    Tolleck reader(elf(name), logger_);
    const auto& entries = reader.get_line_entries();
    const auto& functions = reader.get_functions();
    ASSERT_FALSE(entries.empty());
    ASSERT_FALSE(functions.empty());
    // The comparison is strict, so neighbouring rows that share an address still count as sorted.
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](const LineEntry& a, const LineEntry& b) { return a.address < b.address; }));
    EXPECT_EQ(&reader.get_line_entries(), &entries);  // read once
    // Each tuple carries the symbol and the marker's tag separately because they can differ, as
    // for the mangled C++ name.
    for (const auto& [symbol, file, tag] : {std::tuple{"uart_setup", "uart.c", "uart_setup"},
                                            std::tuple{"_ZN7Counter4bumpEi", "counter.cpp", "counter_bump"},
                                            std::tuple{"Reset_Handler", "timer.c", "reset"}}) {
      SCOPED_TRACE(symbol);
      const auto sym = function(elf(name), symbol);
      const LineEntry* e = tolleck::find_line_entry(sym.address, entries);
      ASSERT_NE(e, nullptr);
      // Paths are complete: the compilation folder is joined in DWARF 4 and 5 alike.
      EXPECT_EQ(e->filename, dwarf_fixtures::source(file));
      // The marker is a lower bound only: a compiler may place the first statement's row at the
      // function's first address, and that line lies below the header.
      EXPECT_GE(e->line_number, marker_line(file, tag));
      auto [f, idx] = tolleck::find_function_for_address(sym.address, functions);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->name, symbol);
      EXPECT_EQ(f->beg, sym.address);
      // The end is exclusive: the first address past the symbol's last byte.
      EXPECT_EQ(f->end, sym.address + sym.size);
      // The row that closes a function's sequence is not an entry of its own: the next
      // function's first address answers from the next function.
      EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                              [&](const LineEntry& x) { return x.address == f->end && x.filename == e->filename &&
                                                               x.line_number > e->line_number + 50; }),
                0);
    }
  }
  // The capture is not cleared between files, so this one check covers all four toolchains.
  EXPECT_FALSE(capture_->contains("retreiving dwarf info failed"));
}

// The entry of an address is the last row at it, the one whose range holds the code.
TEST_F(TolleckTest, EntriesAreTheRowsTheSymbolizerAnswersWith) {
  for (const char* name : {"gcc_dw4.elf", "gcc_dw5.elf", "clang_dw4.elf", "clang_dw5.elf"}) {
    SCOPED_TRACE(name);
    Tolleck reader(elf(name), logger_);
    const auto& entries = reader.get_line_entries();
    std::vector<uint64_t> addresses;
    for (const auto& e : entries) addresses.push_back(e.address);
    // All addresses go to the symbolizer in one call, and the answers are matched to the entries
    // by index. Two entries at one address with different lines would therefore fail, since both
    // get the same expected line.
    const auto expected = dwarf_fixtures::symbolize(elf(name), addresses);
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].filename, expected[i].file) << std::hex << entries[i].address;
      EXPECT_EQ(entries[i].line_number, expected[i].line) << std::hex << entries[i].address;
    }
  }
}

TEST_F(TolleckTest, UnreadableFilesGiveEmptyTablesAndOneWarning) {
  const std::pair<std::string, const char*> cases[] = {
      {elf("missing.elf"), "not found"},
      {dwarf_fixtures::source("uart.c"), "elf error"},
      {elf("gcc_nodwarf.elf"), "no dwarf info"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    // Without this, messages from the previous path would add to the count below.
    capture_->clear();
    EXPECT_FALSE(Tolleck::has_dwarf_info(path));
    Tolleck reader(path, logger_);
    EXPECT_TRUE(reader.get_line_entries().empty());
    // The repeated call shows that an empty result is remembered too: reading again would log a
    // third message.
    EXPECT_TRUE(reader.get_line_entries().empty());
    EXPECT_TRUE(reader.get_functions().empty());
    EXPECT_EQ(capture_->messages().size(), 2u);  // one per table, not per call
    EXPECT_TRUE(capture_->contains(message));
  }
}

TEST_F(TolleckTest, RowsOfRemovedFunctionsAreNotEntries) {
  for (const char* name : {"gcc_dead0.elf", "clang_dead0.elf"}) {
    SCOPED_TRACE(name);
    Tolleck reader(elf(name), logger_);
    const auto& entries = reader.get_line_entries();
    const auto used = function(elf(name), "used");
    const LineEntry* e = tolleck::find_line_entry(used.address, entries);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->filename, dwarf_fixtures::source("live.c"));
    EXPECT_EQ(e->line_number, marker_line("live.c", "used"));
    // Both functions of dead.c start at 0, the removed one and the live one: without the
    // symbol table the reader cannot tell them apart and takes neither.
    for (const auto& x : entries) EXPECT_NE(posixpath::basename(x.filename), "dead.c") << x.address;
  }
}

// Relative include folders and files of the compilation folder are completed with the
// unit's compilation folder (the sources' folder here), not the ELF's folder.
TEST_F(TolleckTest, PathsAreAnchoredAtTheCompilationFolder) {
  for (const char* name : {"relpath_dw4.elf", "relpath_dw5.elf"}) {
    SCOPED_TRACE(name);
    Tolleck reader(elf(name), logger_);
    const auto& entries = reader.get_line_entries();
    for (const auto& [symbol, file, tag] : {std::tuple{"twice", "inc/relh.h", "twice"},
                                            std::tuple{"_start", "relpath.c", "relpath_start"}}) {
      const LineEntry* e = tolleck::find_line_entry(function(elf(name), symbol).address, entries);
      ASSERT_NE(e, nullptr) << symbol;
      EXPECT_EQ(e->filename, dwarf_fixtures::source(file));
      EXPECT_GE(e->line_number, marker_line(file, tag));
      // The marker gives only a lower bound, so the symbolizer pins the exact line, asked at the
      // row's own address.
      EXPECT_EQ(e->line_number, dwarf_fixtures::symbolized_line(elf(name), e->address));
    }
  }
}

TEST(TolleckLookups, OverlappingRangesAndFunctionRestrictedSearch) {
  // Ranges are half-open and "inner" is nested in "outer". At 0x155 both match and the inner one
  // wins; at 0x170 the nearest start below is 0x150, but that range ended at 0x160, so the search
  // must go back to "outer".
  const std::vector<FunctionInfo> functions = {{"outer", 0x100, 0x200}, {"inner", 0x150, 0x160},
                                               {"far", 0x300, 0x400}};
  const struct {
    uint64_t address;
    // Null means that no function holds the address: 0x200 is already past "outer", while 0x3ff is
    // still the last byte of "far".
    const char* name;
  } cases[] = {{0x170, "outer"}, {0x155, "inner"}, {0x100, "outer"}, {0x200, nullptr},
               {0x2ff, nullptr}, {0x3ff, "far"},   {0x50, nullptr}};
  for (const auto& c : cases) {
    auto [f, idx] = tolleck::find_function_for_address(c.address, functions);
    if (c.name == nullptr) {
      EXPECT_EQ(f, nullptr) << std::hex << c.address;
      EXPECT_FALSE(idx.has_value());
    } else {
      ASSERT_NE(f, nullptr) << std::hex << c.address;
      EXPECT_EQ(f->name, c.name);
      // The index and the pointer must name the same element, as the index is the key into the map
      // used further down.
      EXPECT_EQ(&functions[*idx], f);
    }
  }
  EXPECT_EQ(tolleck::find_function_for_address(0x100, {}).first, nullptr);

  const std::vector<LineEntry> entries = {{0x100, "a.c", 1, 1}, {0x120, "a.c", 2, 1}, {0x120, "a.c", 3, 1},
                                          {0x310, "b.c", 9, 1}};
  // Maps a function's index to the indices of its entries. "inner", index 1, has no key on
  // purpose.
  const std::map<size_t, std::vector<size_t>> map = {{0, {0, 1, 2}}, {2, {3}}};
  EXPECT_EQ(tolleck::find_line_entry(0x130, entries)->line_number, 3u);
  // Without functions nothing bounds the last row, so 0x500 still answers from 0x310.
  EXPECT_EQ(tolleck::find_line_entry(0x500, entries)->line_number, 9u);
  EXPECT_EQ(tolleck::find_line_entry(0xff, entries), nullptr);
  // The map's indices point past this empty table, so they must not be followed.
  EXPECT_EQ(tolleck::find_line_entry(0x130, {}, &functions, &map), nullptr);
  EXPECT_EQ(tolleck::find_line_entry(0x130, entries, &functions, &map)->line_number, 3u);
  // 0x305 lies in "far", whose only row starts at 0x310. An unrestricted search would return the
  // 0x120 row of another function.
  EXPECT_EQ(tolleck::find_line_entry(0x305, entries, &functions, &map), nullptr);  // below its first entry
  EXPECT_EQ(tolleck::find_line_entry(0x250, entries, &functions, &map), nullptr);  // in no function
  // The innermost function decides alone: rows of "outer" are not used in place of the missing
  // ones.
  EXPECT_EQ(tolleck::find_line_entry(0x155, entries, &functions, &map), nullptr);  // no key
  // Functions and map go together; functions without a map are refused instead of falling back to
  // the unrestricted search.
  EXPECT_THROW(tolleck::find_line_entry(0x130, entries, &functions, nullptr), std::invalid_argument);
}

}  // namespace
