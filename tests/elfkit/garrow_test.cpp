/*
 * Checks how code symbols linked for RAM are traced back to the ROM section that stores their
 * bytes, and what is then listed, logged and written as CSV. The first tests call the section
 * pairing and remapping functions on hand-made tables. Others run process_file over fixture ELFs
 * through run_with_callback, which collects what the callback gets, and by_name picks single
 * symbols out of that record. The command-line tests start the garrow program in a child process
 * and compare its exit status, output streams and CSV files, with a TempDir holding whatever they
 * write.
 */
#include "elfkit/garrow.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/elf_file.h"
#include "elfgen_test_util.h"
#include "support/errors.h"
#include "support/subprocess.h"

using namespace elfgen_test;
using garrow::ElfSection;
using garrow::RemapResult;
using garrow::SymbolStatus;
using garrow::SymbolType;

namespace {

// R = CODE1_ROM_SEC at 3, S = CODE1_RAM at 6 (no alignment suffix), A = CODE1_ALIGN at 7.
std::vector<ElfSection> remap_table(uint64_t align_size) {
  // Results name sections by their index here, so the positions matter. Slots 0, 2, 4 and 5 stay
  // empty and must never match an address.
  std::vector<ElfSection> sections(8);
  sections[3] = {0x800, 0x40, "CODE1_ROM_SEC", "SHT_PROGBITS", true, {}};
  sections[6] = {0x100, 0x80, "CODE1_RAM", "SHT_NOBITS", false, {}};
  // Starts at the same address as CODE1_RAM. Its size is the padding before the code: with 0x20,
  // the code that ROM stores at 0x800 runs at 0x120.
  sections[7] = {0x100, align_size, "CODE1_ALIGN", "SHT_NOBITS", false, {}};
  sections[1] = {0x2000, 0x10, ".data", "SHT_PROGBITS", false, {}};
  return sections;
}

struct Seen {
  uint64_t original;
  garrow::Symbol symbol;
  std::vector<uint8_t> bytes;
};

// Gathers what process_file hands to its callback, in call order. The bytes go into a vector of
// their own, and the tests compare those; of symbol.data they ask only whether it is set, since
// that separates a symbol with no usable section from one whose section holds no bytes.
std::vector<Seen> run_with_callback(const std::string& path, logging::Logger& log) {
  std::vector<Seen> seen;
  garrow::Options options;
  options.silent = true;
  garrow::process_file(path, options, log, [&](uint64_t original, const garrow::Symbol& s) {
    std::vector<uint8_t> bytes;
    if (s.data) bytes.assign(s.data->begin(), s.data->end());
    seen.push_back({original, s, bytes});
  });
  return seen;
}

// Gives the first symbol of that name as a reference into `seen`, so the vector must outlive the
// result. A missing name throws, which fails the test at once instead of comparing against an
// empty record.
const Seen& by_name(const std::vector<Seen>& seen, const std::string& name) {
  for (const Seen& s : seen)
    if (s.symbol.name == name) return s;
  throw std::runtime_error("no symbol " + name);
}

}  // namespace

TEST(GarrowTest, AlignmentPairsAndRemapping) {
  std::vector<ElfSection> sections = remap_table(0);
  garrow::AlignPairs pairs = garrow::get_align_section_indices(sections);
  // A pair holds the index of the alignment section first and that of the ROM section second.
  ASSERT_EQ(pairs, (garrow::AlignPairs{{7, 3}}));
  const SymbolType FUNC = SymbolType::FUNC, OBJECT = SymbolType::OBJECT;
  struct Case {
    uint64_t align_size, addr;
    SymbolType type;
    RemapResult want;
  };
  // With no padding, 0x110 lies 0x10 into the RAM code and moves to 0x800 + 0x10 = 0x810. The ROM
  // section is 0x40 long, so 0x140 is one past its end and stays in section 6 with a message. An
  // OBJECT at 0x110 stays without one, because only functions are moved. 0x801 is already in ROM
  // and is kept; 0x840 is in no section, which gives index -1.
  const std::vector<Case> cases = {
      {0, 0x110, FUNC, {3, 0x810, ""}},
      {0, 0x140, FUNC, {6, 0x140, "failed to remap: 00000140"}},
      {0, 0x110, OBJECT, {6, 0x110, ""}},
      {0, 0x801, FUNC, {3, 0x801, ""}},
      {0, 0x840, FUNC, {-1, 0x840, "addr. unmatched: 00000840"}},
      // With a padding of 0x20 the code starts at 0x120: range and offset both count from
      // there, so nothing lands before the ROM section or reads past its end.
      {0x20, 0x110, FUNC, {6, 0x110, "failed to remap: 00000110"}},
      {0x20, 0x120, FUNC, {3, 0x800, ""}},
      {0x20, 0x15f, FUNC, {3, 0x83f, ""}},
      {0x20, 0x160, FUNC, {6, 0x160, "failed to remap: 00000160"}},
      {0, 0x2004, FUNC, {1, 0x2004, "failed to remap: 00002004"}},
  };
  for (const Case& c : cases) {
    // The table and its pairs are built anew for each case, since the padding size is part of the
    // section the pair refers to.
    std::vector<ElfSection> table = remap_table(c.align_size);
    EXPECT_EQ(garrow::remap_symbol(table, garrow::get_align_section_indices(table), c.addr, c.type), c.want)
        << std::hex << c.addr << " align " << c.align_size;
  }
  std::vector<ElfSection> no_pairs = remap_table(0);
  no_pairs[7].name = "CODE1_PAD";
  // The same address as in the last case above, but with an empty pair list: the message then says
  // that there was no section to remap to, not that remapping failed.
  EXPECT_EQ(garrow::remap_symbol(no_pairs, {}, 0x2004, FUNC), (RemapResult{1, 0x2004, "no good section: 00002004"}));
}

TEST(GarrowTest, PairingRules) {
  std::vector<ElfSection> s = {
      {0, 0, "", "SHT_NULL", false, {}},
      {0x800, 4, "A_ROM_SEC", "SHT_PROGBITS", true, {}},
      {0x900, 4, "A_ROM_SEC", "SHT_PROGBITS", true, {}},
      {0x100, 4, "A_ALIGN", "SHT_NOBITS", false, {}},
      {0x100, 4, "A_SEC", "SHT_NOBITS", false, {}},
      {0x100, 4, "a_ALIGN", "SHT_NOBITS", false, {}},
      {0x100, 4, "B_ALIGN", "SHT_NOBITS", true, {}},
      {0x100, 4, "A_ROM_SEC", "SHT_NOBITS", false, {}},  // alignment twin of A_ROM
  };
  // Both A_ALIGN and A_SEC pair with index 1, the first of the two A_ROM_SEC entries. The match is
  // case-sensitive, so a_ALIGN finds nothing, and neither B_ALIGN nor the NOBITS A_ROM_SEC has a
  // ROM section named after it.
  EXPECT_EQ(garrow::get_align_section_indices(s), (garrow::AlignPairs{{3, 1}, {4, 1}}));
}

TEST(GarrowTest, RunMovesThumbFunctionsAndCutsTheirBytesFromTheEvenAddress) {
  CapturedLog log("test.garrow.run");
  std::vector<Seen> seen = run_with_callback(fx("garrow_align.elf"), log.logger);
  const Seen& moved = by_name(seen, "main.c_moved");
  EXPECT_EQ(moved.original, 0x121u);
  // The Thumb bit survives the move: 0x121 is the code at 0x120 with bit 0 set, and becomes 0x800
  // with bit 0 set.
  EXPECT_EQ(moved.symbol.addr, 0x801u);
  EXPECT_EQ(moved.symbol.status, SymbolStatus::OK);
  // Two little-endian halfwords, 0xbf00 (nop) and 0x4770 (bx lr). Reading from 0x801 instead of
  // 0x800 would shift them by one byte.
  EXPECT_EQ(moved.bytes, (std::vector<uint8_t>{0x00, 0xbf, 0x70, 0x47}));
  const Seen& entry = by_name(seen, "rom_entry");
  EXPECT_EQ(entry.bytes, (std::vector<uint8_t>{0x00, 0xbf, 0x70, 0x47}));
  EXPECT_EQ(by_name(seen, "main.c_in_padding").symbol.status, SymbolStatus::BAD_SECTION);
  EXPECT_FALSE(by_name(seen, "main.c_in_padding").symbol.data);
  EXPECT_EQ(by_name(seen, "nowhere").symbol.status, SymbolStatus::NO_SECTION);
  EXPECT_EQ(by_name(seen, "main.c_table").bytes, (std::vector<uint8_t>{3, 4, 5, 6}));
  // The symbol claims 8 bytes, but its section ends after 2, so the data is cut there and the
  // symbol still counts as found.
  EXPECT_EQ(by_name(seen, "past_end").bytes, (std::vector<uint8_t>{7, 8}));
  EXPECT_TRUE(log.capture->contains("failed to remap: 00000110. type: FUNC. name: main.c_in_padding", logging::WARNING));
  EXPECT_TRUE(log.capture->contains("addr. unmatched: 00005000. type: FUNC. name: nowhere", logging::WARNING));
  EXPECT_TRUE(log.capture->contains("no section index: 1", logging::WARNING));
  EXPECT_TRUE(log.capture->contains("bad section index: 1", logging::WARNING));
  // Symbols that could not be placed are counted too: main.c_in_padding and nowhere are among the
  // five functions.
  EXPECT_TRUE(log.capture->contains("functions: 5"));
  EXPECT_TRUE(log.capture->contains("variables: 2"));
}

TEST(GarrowTest, ListingWithDisassembly) {
  support::ProcessResult r = support::run_process({program("garrow"), "--disasm", fx("garrow_align.elf")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string expected_start =
      "  address   size      type      name\n"
      "  00000801  00000004  FUNC      main.c_moved                  \n"
      "00000800  02  nop \n"
      "00000802  02  bx lr\n"
      "\n"
      "B 00000110  00000004  FUNC      main.c_in_padding             \n"
      "  00002002  00000004  OBJECT    main.c_table                  \n"
      "N 00005000  00000004  FUNC      nowhere                       \n";
  // The first column carries the status: blank when found, B for a bad section, N for none.
  // Symbols marked B or N get no instruction lines. The symbol line shows the odd Thumb address
  // while its instructions start at the even one.
  EXPECT_EQ(r.out.substr(0, expected_start.size()), expected_start);
  // A function that runs past its section is named in the log and the listing goes on.
  EXPECT_NE(r.err.find("bad_tail: size: 8. data: 4"), std::string::npos) << r.err;
  // bad_tail starts at 0x83c without its Thumb bit, and 4 bytes remain before the section ends at
  // 0x840. It adds nothing to the mnemonic count, so the two bx come from main.c_moved and
  // rom_entry.
  EXPECT_NE(r.out.find("  0000083d  00000008  FUNC      bad_tail                      \n\nend_mnemonics: {'bx': 2}\n"),
            std::string::npos) << r.out;

  // Every Thumb function of a GCC-built firmware decodes to exactly its size.
  r = support::run_process({program("garrow"), "--disasm", fx("mem_app.elf")});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err.find("processed"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("end_mnemonics: {"), std::string::npos);
}

TEST(GarrowTest, SymbolCsvOfEveryElfInAFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("in/sub"));
  std::filesystem::copy_file(fx("garrow_align.elf"), dir.file("in/align.elf"));
  std::filesystem::copy_file(fx("mem_app.elf"), dir.file("in/sub/nested.elf"));
  write_file(dir.file("in/notes.txt"), "not an elf");
  support::ProcessResult r =
      support::run_process({program("garrow"), "--silent", "--symmap", dir.file("out"), dir.file("in")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Addresses are decimal and keep the Thumb bit: 2049 is 0x801. The two symbols without a usable
  // section are left out, while two symbols at one address both get a row.
  EXPECT_EQ(read_file(dir.file("out/align.elf.csv")),
            "symbol,name,long_name,start_address,size,namespace\r\n"
            "main.c_moved,main.c_moved,main.c_moved,2049,4,\r\n"
            "main.c_table,main.c_table,main.c_table,8194,4,\r\n"
            "rom_entry,rom_entry,rom_entry,2049,4,\r\n"
            "past_end,past_end,past_end,8198,8,\r\n"
            "bad_tail,bad_tail,bad_tail,2109,8,\r\n");
  // Only the top level of the folder is read, so the ELF in the subfolder gets no CSV. The text
  // file is passed over without failing the run, although the same kind of file named directly is
  // an error.
  EXPECT_FALSE(std::filesystem::exists(dir.file("out/nested.elf.csv")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("out/notes.txt.csv")));
  // Listed, each ELF's table is headed by its path.
  std::filesystem::copy_file(fx("mem_app.elf"), dir.file("in/mem.elf"));
  r = support::run_process({program("garrow"), dir.file("in")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string first = dir.file("in/align.elf") + ":\n  address   size      type      name\n";
  const std::string second = "\n" + dir.file("in/mem.elf") + ":\n  address   size      type      name\n";
  EXPECT_TRUE(r.out.starts_with(first)) << r.out;
  EXPECT_NE(r.out.find(second), std::string::npos) << r.out;
  std::filesystem::remove(dir.file("in/mem.elf"));

  // Named directly, the nested ELF does get its CSV.
  r = support::run_process({program("garrow"), "--silent", "--symmap", dir.file("out"), dir.file("in/sub/nested.elf")});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(read_file(dir.file("out/nested.elf.csv")).find("reset_handler,reset_handler,reset_handler,"),
            std::string::npos);
}

TEST(GarrowTest, ErrorsEndTheProgramWithAFailureStatus) {
  TempDir dir;
  write_file(dir.file("notes.txt"), "text");
  write_file(dir.file("blocker"), "a file where the folder should be");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{dir.file("notes.txt")}, "file is not elf: " + dir.file("notes.txt")},
      {{dir.file("missing")}, "path not found: " + dir.file("missing")},
      {{"--symmap", dir.file("blocker"), fx("garrow_align.elf")}, "file exists at the output directory: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{program("garrow")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    support::ProcessResult r = support::run_process(argv);
    EXPECT_NE(r.exit_code, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // A symbol CSV name that leads back to the ELF (a link in the output folder) would
  // replace it: refused, the ELF left as it was.
  std::filesystem::copy_file(fx("garrow_align.elf"), dir.file("in.elf"));
  std::filesystem::create_directories(dir.file("out"));
  std::filesystem::create_symlink(dir.file("in.elf"), dir.file("out/in.elf.csv"));
  support::ProcessResult linked =
      support::run_process({program("garrow"), "--silent", "--symmap", dir.file("out"), dir.file("in.elf")});
  EXPECT_EQ(linked.exit_code, 5);
  EXPECT_NE(linked.err.find("--symmap " + dir.file("out/in.elf.csv") + " names the input of elf; it would be replaced"),
            std::string::npos)
      << linked.err;
  // The exit status alone would not show that the input survived, so its bytes are compared with
  // the fixture it was copied from.
  EXPECT_EQ(read_file(dir.file("in.elf")), read_file(fx("garrow_align.elf")));
  // A reader that stops early ends the listing quietly.
  std::string cmd = "set -o pipefail; " + program("garrow") + " --disasm " + fx("mem_app.elf") + " | head -c 10 >/dev/null";
  // Without pipefail the shell would report the status of head and hide a failure of garrow; the
  // option is why bash is named here.
  support::ProcessResult r = support::run_process({"bash", "-c", cmd});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(GarrowTest, CsvOutputPathRules) {
  CapturedLog log("test.garrow.csvpath");
  TempDir dir;
  EXPECT_THROW(garrow::CSVSymbolHandler::get_output_file("", dir.str(), log.logger), corvalent::CorvalentException);
  try {
    // A path that ends in a slash has no file name to build the CSV name from.
    garrow::CSVSymbolHandler::get_output_file("bins/", dir.str(), log.logger);
    ADD_FAILURE();
  } catch (const corvalent::CorvalentException& e) {
    EXPECT_EQ(e.message, "empty csv filename. elf: bins/");
  }
  std::string path = garrow::CSVSymbolHandler::get_output_file("x/app.elf", dir.str() + "/out/./a/../b", log.logger);
  // Only the file name of the ELF is used, so "x/" is dropped, and the output folder is
  // normalised: out/./a/../b becomes out/b.
  EXPECT_EQ(path, dir.str() + "/out/b/app.elf.csv");
  EXPECT_TRUE(log.capture->contains("CSV: " + path));
}

TEST(GarrowTest, SectionsWithoutFileContentsHoldNoBytes) {
  auto elf = corvalent::ElfFile::open(fx("mem_app.elf"));
  std::vector<ElfSection> sections = garrow::get_sections(*elf);
  // One entry per ELF section, in the same order, is what lets the lookups below use the ELF's own
  // section index.
  ASSERT_EQ(sections.size(), elf->sections().size());
  EXPECT_EQ(sections[0].name, "");
  // The null section has address 0 and size 0. A range that counted its end would claim address 0
  // here.
  EXPECT_FALSE(sections[0].contains(0));
  const ElfSection& heap = sections[elf->section_by_name(".heap")->index];
  EXPECT_EQ(heap.type, "SHT_NOBITS");
  EXPECT_GT(heap.size, 0u);
  EXPECT_TRUE(heap.data.empty());
  const ElfSection& text = sections[elf->section_by_name(".text")->index];
  EXPECT_TRUE(text.exec);
  EXPECT_EQ(text.data.size(), text.size);
  // A variable there is found (status OK) and carries no bytes.
  CapturedLog log("test.garrow.nobits");
  std::vector<Seen> seen = run_with_callback(fx("mem_app.elf"), log.logger);
  const Seen& ready = by_name(seen, "mem_a.c_ready");
  EXPECT_EQ(ready.symbol.status, SymbolStatus::OK);
  // The data must be set yet empty. Unset data would mean that no usable section was found, as for
  // main.c_in_padding.
  EXPECT_TRUE(ready.symbol.data && ready.bytes.empty());
}
