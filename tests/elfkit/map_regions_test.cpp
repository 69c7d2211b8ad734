// Memory regions from GNU ld, IAR, Keil and TI maps: the linker-written map of the
// firmware fixture, hand-written maps of the other three formats, and small texts that
// pin each rule of the parsers and of the reading step.
#include "elfkit/map_regions.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/errors.h"

namespace {

using wexley::MapConfig;
using wexley::Region;
using wexley::maptext::Text;

std::string fx(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name; }
// The hand-written maps are read from the source tree, unlike the linker-written ones that fx
// finds in the fixture folder.
std::string src(const std::string& name) { return std::string(FIXTURE_SRC_DIR) + "/elfkit/" + name; }

// "name origin length attrs; ..." of a parse, or the warning's code and detail.
std::string show(const MapConfig& config) {
  // Relies on a result without regions carrying a warning. Origins and lengths come out in
  // decimal, and a region without attributes leaves a blank before its semicolon, as in "ROM 4096
  // 256 ; ".
  if (!config.regions) return config.warning->code + ": " + config.warning->detail;
  std::string out;
  for (const auto& [name, r] : config.regions->items())
    out += name + " " + std::to_string(r.origin) + " " + std::to_string(r.length) + " " + r.attrs + "; ";
  return out;
}

std::string parse_text(const std::string& text) { return show(wexley::parse_map_bytes(text, "t.map")); }

// Puts whatever follows on line count + 1, which the tests of the line limits depend on.
std::string lines_of(const std::string& line, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += line + "\n";
  return out;
}

// The *default* row covers the whole address space and must never show up as a region.
const std::string kGnuTable =
    "Memory Configuration\n\nName             Origin             Length             Attributes\n"
    "FLASH            0x08000000         0x00200000         xr\n"
    "RAM              0x20000000         0x00040000         xrw\n"
    "*default*        0x00000000         0xffffffff\n\nLinker script and memory map\n";

TEST(MapRegions, GnuLdMapOfTheFirmware) {
  EXPECT_EQ(show(wexley::parse_map_memory_config(fx("mem_app.map"))),
            "FLASH 134217728 131072 xr; RAM 536870912 32768 xrw; ");
  // A link without MEMORY has only the *default* row: a GNU ld map all the same, with no
  // region to budget.
  MapConfig none = wexley::parse_map_memory_config(fx("mem_nomemory.map"));
  ASSERT_TRUE(none.warning);
  EXPECT_FALSE(none.regions);
  // A code of its own, because the format was recognised. A table whose rows are all unreadable is
  // instead reported as an unknown format, as the BIG case in GnuLdTableRules shows.
  EXPECT_EQ(none.warning->code, "MAP_NO_MEMORY_REGIONS");
  EXPECT_EQ(none.warning->path, fx("mem_nomemory.map"));
  EXPECT_TRUE(none.warning->detail.starts_with("no memory regions in this map")) << none.warning->detail;
}

TEST(MapRegions, GnuLdTableRules) {
  struct Case { std::string text, expected; };
  const std::string head = "Memory Configuration\n\nName Origin Length Attributes\n";
  // Numbers are hexadecimal even without 0x, so 00001000 gives 4096. A row whose numbers do not
  // parse or overflow is skipped and the table goes on; fields after the attributes are ignored. A
  // repeated name keeps its first place but takes the last values, hence A 5 6 before B. A blank
  // line after the rows ends the table, which is why RAM is absent from the "\r\n" case. The
  // heading is case-sensitive.
  for (const Case& c : std::vector<Case>{
           {kGnuTable, "FLASH 134217728 2097152 xr; RAM 536870912 262144 xrw; "},
           {head + "ROM 00001000 0x100\n", "ROM 4096 256 ; "},
           {head + "BAD 0xZZ 0x10 r\nOK 0x10 0x20 rw extra more\n", "OK 16 32 rw; "},
           {head + "A 0x1 0x2 r\nB 0x3 0x4\nA 0x5 0x6 w\n", "A 5 6 w; B 3 4 ; "},
           {head + "A 0x1 0x2 r\nstray words here\nC 0x_10 -0x1 x\n", "A 1 2 r; C 16 -1 x; "},
           {head + "BIG 0x10000000000000000 0x1\n", "MAP_FORMAT_UNRECOGNIZED: Header matched no known format "
                                                    "(tried: gcc-ld, iar, armlink, ti-tiarmlnk). First line: "
                                                    "'Memory Configuration'"},
           {"Memory Configuration\nLinker script\nName Origin\nA 0x1 0x2\n",
            "MAP_FORMAT_UNRECOGNIZED: Header matched no known format (tried: gcc-ld, iar, armlink, "
            "ti-tiarmlnk). First line: 'Memory Configuration'"},
           {"MEMORY CONFIGURATION\nName Origin\nA 0x1 0x2\n",
            "MAP_FORMAT_UNRECOGNIZED: Header matched no known format (tried: gcc-ld, iar, armlink, "
            "ti-tiarmlnk). First line: 'MEMORY CONFIGURATION'"},
           // A file without line ends (an ELF given for a map): its first line is cut.
           {[] {
              // 200 characters without a line end, of which the warning may quote only 80.
              std::string t;
              for (int i = 0; i < 100; ++i) t += "ab";
              return t;
            }(),
            "MAP_FORMAT_UNRECOGNIZED: Header matched no known format (tried: gcc-ld, iar, armlink, "
            "ti-tiarmlnk). First line: '" + [] {
              // 40 times "ab" is the 80 characters that are kept.
              std::string t;
              for (int i = 0; i < 40; ++i) t += "ab";
              return t;
            }() + "' (the first 80 of 200 characters)"},
           {"Memory Configuration\r\n\r\nName Origin Length\r\nFLASH 0x0 0x10 rx\r\n\r\nRAM 0x1 0x1\r\n",
            "FLASH 0 16 rx; "},
           // Lone "\r" ends lines too; a UTF-8 sequence cut by a line end is one U+FFFD and
           // leaves the line end in place.
           {"Memory Configuration\r\rName Origin Length\rR\xe2\x82 0x0 0x1\rS 0x4 0x5 \xe2\x82\r\nT 0x2 0x3 r",
            "R\xef\xbf\xbd 0 1 ; S 4 5 \xef\xbf\xbd; T 2 3 r; "},
           // A GNU table wins over another format's marks in the same file.
           {"IAR Linker\n" + kGnuTable, "FLASH 134217728 2097152 xr; RAM 536870912 262144 xrw; "},
       })
    EXPECT_EQ(parse_text(c.text), c.expected) << c.text;
}

TEST(MapRegions, HandWrittenIarKeilTiMaps) {
  // Regions stay in file order, and two with the same range are both kept: P1 and A0 differ only
  // in their attributes.
  EXPECT_EQ(show(wexley::parse_map_memory_config(src("iar.map"))),
            "P1 134217728 2097152 r; P2 536870912 131072 rw; A0 134217728 2097152 rx; P3 268435456 65536 rx; ");
  // Keil lines have no attribute column, so the attributes follow from the region name: ROM gives
  // xr, RAM gives rw, and ER_STACK, with neither, gets none.
  EXPECT_EQ(show(wexley::parse_map_memory_config(src("keil.map"))),
            "ER_IROM1 134217728 1048576 xr; RW_IRAM1 536870912 131072 rw; ER_STACK 537001984 1024 ; ");
  // TI prints the attribute column with blanks ("R  X"): only its first field counts.
  EXPECT_EQ(show(wexley::parse_map_memory_config(src("ti.map"))),
            "FLASH 0 262144 r; SRAM-1 536870912 32768 rw; SRAM_CCM 268435456 40960 xrw; ");
}

TEST(MapRegions, MarksOnlyCountNearTheTop) {
  // The range includes both of its ends, so 0x0-0xff is 256 bytes long.
  const std::string iar_body = "*** PLACEMENT SUMMARY\n***\n\n\"P1\":  place in [0x0-0xff] { rw code };\n";
  // Size and Max differ on purpose: the expected length 4096 is the Max of 0x1000, the room
  // available and not the 4 bytes in use.
  const std::string keil_line =
      "Execution Region ER_IRAM1 (Exec base: 0x20000000, Load base: 0x1, Size: 0x4, Max: 0x00001000, ABSOLUTE)\n";
  const std::string ti_body =
      "MEMORY CONFIGURATION\n\n name origin length used unused attr fill\n---- ----\n RAM 00000020 ffffffe0 0 0 "
      "RWIX\n";
  struct Case { std::string text, expected; };
  for (const Case& c : std::vector<Case>{
           {lines_of("x", 49) + iar_body, "P1 0 256 rwx; "},
           {lines_of("x", 50) + "IAR Linker\n" + iar_body.substr(4), "MAP_FORMAT_UNRECOGNIZED"},
           {lines_of("x", 99) + "armlink\n" + keil_line, "ER_IRAM1 536870912 4096 rw; "},
           {lines_of("x", 100) + "armlink\n" + keil_line, "MAP_FORMAT_UNRECOGNIZED"},
           {lines_of("x", 9) + "TI ARM Linker\n" + ti_body, "RAM 32 4294967264 xrw; "},
           {lines_of("x", 10) + "TI ARM Clang Linker\n" + ti_body, "MAP_FORMAT_UNRECOGNIZED"},
       }) {
    std::string got = parse_text(c.text);
    // Compares only as many characters as the case expects, so a warning can be given by its code
    // alone. The message prints the last 120 characters, without the filler, so a text has to be
    // at least that long for the subtraction.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.text.substr(c.text.size() - 120);
  }
}

TEST(MapRegions, IarPlacementRules) {
  const std::string head = "IAR Linker\n*** PLACEMENT SUMMARY\n***\n\n";
  struct Case { std::string body, expected; };
  // Attributes come from the text between the braces: "block HEAP" names no known kind and gives
  // none, while .text gives x. An end just below the start gives 0x1f - 0x20 + 1 = 0, and the
  // region is kept with length 0. The "from ... to" and "at address" forms are not read. A long
  // row of stars or the next "***" heading ends the summary, so Q is not seen. "MAP" stands for
  // the start of a warning code.
  for (const Case& c : std::vector<Case>{
           {"\"H\": place in [0x0-0xf] { block HEAP };\n", "H 0 16 ; "},
           {"\"Z\": place in [0x0-0xf] { zero };\n", "Z 0 16 r; "},  // "ro" inside a word counts
           {"\"E\": place at end of [0x10-0x1f] { .text };\n", "E 16 16 x; "},
           {"\"N\": place in [0x20-0x1f] { rw };\n", "N 32 0 rw; "},
           {"\"F\": place in [from 0x0 to 0xf] { ro };\n\"A\": place at address 0x0 { ro };\n", "MAP"},
           {"*****************\n\"P\": place in [0x0-0xf] { ro };\n", "MAP"},
           {"\"P\": place in [0x0-0xf] { ro };\n*** INIT TABLE\n\"Q\": place in [0x0-0xf] { ro };\n", "P 0 16 r; "},
       }) {
    std::string got = parse_text(head + c.body);
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.body;
  }
}

TEST(MapRegions, KeilAndTiRowRules) {
  struct Case { std::string text, expected; };
  const std::string ti = "TI ARM Linker\nMEMORY CONFIGURATION\n\n name origin length used unused attr\n";
  // When a Keil region repeats, the last line wins, and a Max that is no number is passed over for
  // the next one: 0x30 and 0x40 give 48 and 64. PROGRAM gets rw because its name contains RAM. In
  // a TI table, blank lines before the first row are skipped but one after a row ends the table,
  // so the second table loses B. A repeated column heading is skipped, and a row may stop after
  // its length.
  for (const Case& c : std::vector<Case>{
           {"armlink\nExecution Region PROGRAM (Exec base: 0x10, Max: 0x20)\n"
            "Execution Region PROGRAM (Exec base: 0x30, Size: 0x1 Max: none, Max: 0x40)\n",
            "PROGRAM 48 64 rw; "},
           // A TI banner passes the Keil mark test too; Keil finds nothing and TI reads it.
           {ti + " RAM 0 10 0 0 rwix\n SRAM-1 1_0 0x10\n", "RAM 0 16 xrw; SRAM-1 16 16 ; "},
           {ti + " A 0 10 0 0 RW\n\n B 0 10 0 0 RX\n", "A 0 16 rw; "},
           {ti + "\n\n A 0 10 0 0 RX\n name origin length\n B 0 10 0 0 RX\n", "A 0 16 xr; B 0 16 xr; "},
       })
    EXPECT_EQ(parse_text(c.text), c.expected) << c.text;
}

class MapFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder carries the name of the running test, so the tests of this fixture do not write
    // into each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("wexley_maps_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller gets the path to read. Binary mode keeps "\r\n" and invalid bytes as given.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(MapFiles, UnusableFilesGiveOneWarning) {
  std::string missing = (dir_ / "it's.map").string();
  MapConfig m = wexley::parse_map_memory_config(missing);
  ASSERT_TRUE(m.warning);
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(m.warning->to_json().dump(),
            nlohmann::ordered_json({{"code", "MAP_FILE_NOT_FOUND"}, {"path", missing},
                                    {"detail", missing + ": No such file or directory"}})
                .dump());
  MapConfig d = wexley::parse_map_memory_config(dir_.string());
  // A folder can be opened on Linux but not read, so it needs a code different from that of a
  // missing file.
  EXPECT_EQ(show(d), "MAP_FILE_UNREADABLE: " + dir_.string() + ": Is a directory");
  EXPECT_EQ(show(wexley::parse_map_memory_config(write("empty.map", ""))),
            "MAP_FORMAT_UNRECOGNIZED: Header matched no known format (tried: gcc-ld, iar, armlink, ti-tiarmlnk). "
            "First line: ''");
  // Lines made only of rule characters say nothing about a file, so the warning quotes the first
  // line that has other text, trimmed and with its tab escaped.
  EXPECT_EQ(show(wexley::parse_map_memory_config(write("rules.map", "\n*****\n====\n#\n  ab\tc  \n"))),
            "MAP_FORMAT_UNRECOGNIZED: Header matched no known format (tried: gcc-ld, iar, armlink, ti-tiarmlnk). "
            "First line: 'ab\\tc'");
  // The explicit length keeps the NUL inside the string. The system would take such a path to end
  // at the NUL and open "a", so it is refused with an exception and not reported as a missing
  // file.
  EXPECT_THROW(wexley::parse_map_memory_config(std::string("a\0b", 3)), corvalent::CorvalentException);
}

TEST_F(MapFiles, NonUtf8MapReadsWithReplacementCharacters) {
  // A Keil map written on Windows: Latin-1 "©" and "é" in the banner and a region name.
  std::string map = "\xa9 ARM Limited, armlink\r\nExecution Region ER_\xe9ROM (Exec base: 0x0800, Max: 0x100)\r\n";
  MapConfig m = wexley::parse_map_memory_config(write("latin1.map", map));
  EXPECT_EQ(show(m), "ER_\xef\xbf\xbdROM 2048 256 xr; ");
  // \xc3 opens a two-byte sequence, but the "(" after it cannot continue one: only \xc3 is
  // replaced and the "(" stays.
  std::string unknown = "\xff\xfe garbage \xc3\x28\n";
  EXPECT_EQ(show(wexley::parse_map_memory_config(write("garbage.map", unknown))),
            "MAP_FORMAT_UNRECOGNIZED: Header matched no known format (tried: gcc-ld, iar, armlink, ti-tiarmlnk). "
            "First line: '\xef\xbf\xbd\xef\xbf\xbd garbage \xef\xbf\xbd('");
}

// The peak resident size of a child process that reads `path` (the child starts as a copy
// of this process, so two such figures differ by what the reading itself took).
long peak_kib_reading(const std::string& path) {
  // A process's peak size never goes down, so each reading needs a child of its own; measured in
  // this process, the second figure would include the first.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child reports through its exit status whether it found both regions. It leaves with
    // _exit so that it neither runs the remaining tests nor flushes output buffers copied from the
    // parent.
    MapConfig m = wexley::parse_map_memory_config(path);
    ::_exit(m.regions && m.regions->size() == 2 ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 gives the usage of this one child, where getrusage would combine the children waited for
  // so far. On Linux ru_maxrss is in KiB.
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path;
  return usage.ru_maxrss;
}

TEST_F(MapFiles, LargeMapIsReadInBoundedMemory) {
  // A map of a large program: the region table between long listings of input sections.
  std::string bulk;
  // At least 12 MiB, written before and after the table, so the reader has to get through a long
  // listing to reach the regions.
  for (int i = 0; bulk.size() < (size_t{12} << 20); ++i)
    bulk += " .text.function_" + std::to_string(i) + "\n                0x0800" + std::to_string(1000 + i % 9000) +
            "       0x40 build/obj/module_" + std::to_string(i % 97) + ".o\n";
  const std::string big = write("big.map", "Discarded input sections\n\n" + bulk + kGnuTable + bulk);
  const std::string small = write("small.map", kGnuTable);
  // The small map holds the same two regions, so its figure is the cost of the process itself, and
  // subtracting it leaves the cost of the file's size.
  const long small_kib = peak_kib_reading(small), big_kib = peak_kib_reading(big);
  ASSERT_GT(small_kib, 0);
  // The bytes once and a line at a time: well under twice the file, where code points of
  // the whole text take four times and its lines four more.
  const long map_kib = static_cast<long>(std::filesystem::file_size(big) / 1024);
  EXPECT_LT(big_kib - small_kib, 2 * map_kib) << "map " << map_kib << " KiB";
}

TEST(MapText, HexFieldsFollowPythonInt) {
  struct Case { const char32_t* text; std::optional<int64_t> value; };
  // An underscore may stand between digits or right after the 0x prefix, but not first, last or
  // doubled. Both ends of the int64_t range parse, and one past the upper end gives no value
  // instead of wrapping to a negative one. Unicode blanks such as U+3000 are trimmed like ASCII
  // ones.
  for (const Case& c : std::vector<Case>{{U"0x10", 16}, {U" ff ", 255}, {U"-0X1_0", -16}, {U"+0x_a", 10},
                                         {U"1_2_3", 0x123}, {U"", std::nullopt}, {U"0x", std::nullopt},
                                         {U"1__2", std::nullopt}, {U"12_", std::nullopt}, {U"_12", std::nullopt},
                                         {U"0xZZ", std::nullopt}, {U"7fffffffffffffff", INT64_MAX},
                                         {U"-8000000000000000", INT64_MIN}, {U"8000000000000000", std::nullopt},
                                         {U"\u3000 1f\u00a0", 31}})
    EXPECT_EQ(wexley::maptext::parse_hex(c.text), c.value) << wexley::maptext::encode_utf8(c.text);
}

TEST(MapText, ReprQuotesLikePython) {
  struct Case { const char32_t* text; const char* repr; };
  // Single quotes are the default. Text holding only a single quote switches to double quotes, and
  // text holding both goes back to single ones with the inner single quote escaped. Printable é
  // stays as it is, while the line separator U+2028 is escaped.
  for (const Case& c : std::vector<Case>{{U"", "''"}, {U"it's", "\"it's\""}, {U"a'\"b", "'a\\'\"b'"},
                                         {U"tab\there\\", "'tab\\there\\\\'"}, {U"\x01\x7f", "'\\x01\\x7f'"},
                                         {U"caf\u00e9 \u2028", "'caf\u00e9 \\u2028'"}})
    EXPECT_EQ(wexley::maptext::py_repr(c.text), c.repr);
}

// Truncated and garbled maps: every one gives regions or a warning, never a crash.
TEST(MapRegions, TruncatedAndGarbledInputs) {
  std::vector<std::string> inputs;
  for (const std::string& path : {src("iar.map"), src("keil.map"), src("ti.map"), fx("mem_app.map")}) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // A file that could not be opened reads as empty, and text.size() - 1 below would then wrap
    // around.
    ASSERT_FALSE(text.empty()) << path;
    for (size_t cut : {size_t{1}, text.size() / 7, text.size() / 3, text.size() / 2, text.size() - 1})
      inputs.push_back(text.substr(0, cut));
    std::string garbled = text;
    // Overwrites each 13th byte with a value from 0x80 to 0xff, for example 0x80 at 0 and 0x8d at
    // 13. These are never ASCII, so they damage keywords and numbers as well as the UTF-8
    // decoding.
    for (size_t i = 0; i < garbled.size(); i += 13) garbled[i] = static_cast<char>(0x80 + (i & 0x7f));
    inputs.push_back(garbled);
  }
  inputs.push_back(std::string(1000, '\0'));
  inputs.push_back("Memory Configuration\nName Origin\n" + std::string(5000, '"'));
  inputs.push_back("IAR Linker PLACEMENT SUMMARY\n\"\":place in [0x-0x]{\n\"a\": place at x of [0x1-0x2] {");
  inputs.push_back("armlink Execution Region (Exec base: 0x Max: 0x\nExecution Region\tR\t(Exec base:0x1Max:0x2");
  // The last row holds bytes that are built like UTF-8 but encode no valid character: a code point
  // above U+10FFFF and a surrogate.
  inputs.push_back("TI ARM Linker\nMEMORY CONFIGURATION\nname origin\n- -\n\xf4\x90\x80\x80 1 1 1 1 \xed\xa0\x80");
  for (const std::string& input : inputs) {
    MapConfig m = wexley::parse_map_bytes(input, "fuzz.map");
    // Exactly one of the two must be set; show and other callers that test one and then read the
    // other depend on it.
    EXPECT_NE(m.regions.has_value(), m.warning.has_value());
    if (m.regions) {
      // Finding no region has to be a warning, so that an empty list is never taken for a result.
      EXPECT_FALSE(m.regions->empty());
    } else {
      EXPECT_EQ(m.warning->code, "MAP_FORMAT_UNRECOGNIZED");
    }
  }
  // A truncated Keil map keeps the regions before the cut.
  EXPECT_EQ(parse_text("armlink\nExecution Region ER_IROM1 (Exec base: 0x08000000, Load base: 0x0, Max: 0x100)\n"
                       "Execution Region RW_IRAM1 (Exec base: 0x2000"),
            "ER_IROM1 134217728 256 xr; ");
}

}  // namespace
