#include "elfkit/varnock.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "core/elf_file.h"
#include "elfgen_test_util.h"
#include "support/errors.h"
#include "support/subprocess.h"

using namespace elfgen_test;
using corvalent::ElfFile;

namespace {

const std::string kDebug = fx("mem_app.elf");
const std::string kStripped = fx("mem_app.stripped.elf");

struct Sym {
  std::string name;
  uint64_t value, size;
  uint8_t type;
  std::string section;
};

// The functions and variables of the firmware as its own symbol table gives them.
std::vector<Sym> firmware_symbols(uint8_t type, const std::string& path = kDebug) {
  auto elf = ElfFile::open(path);
  std::vector<Sym> out;
  for (const auto& s : elf->symbols(*elf->symtab()))
    if (s.type == type && s.bind == 1) out.push_back({s.name, s.value, s.size, s.type, elf->sections()[s.section_index].name});
  return out;
}

// The file bytes of every PT_LOAD segment. A segment may hold the ELF header, whose
// section-table fields (e_shoff, e_shnum, e_shstrndx) must change to name the new table:
// they are blanked, as nothing reads them from memory.
std::vector<std::string> load_segments(const std::string& path) {
  auto elf = ElfFile::open(path);
  std::string bytes(reinterpret_cast<const char*>(elf->bytes().data()), elf->bytes().size());
  if (elf->is_64bit()) {
    bytes.replace(0x28, 8, 8, '\0');
    bytes.replace(0x3c, 4, 4, '\0');
  } else {
    bytes.replace(0x20, 4, 4, '\0');
    bytes.replace(0x30, 4, 4, '\0');
  }
  std::vector<std::string> out;
  for (const auto& seg : elf->segments())
    if (seg.type == 1) out.push_back(bytes.substr(seg.offset, seg.filesz));
  return out;
}

// Checks what every restored ELF must satisfy: one symbol table, the expected symbols at
// their addresses in the sections of those names, unchanged segments, readable by
// llvm-readelf and accepted by the main analysis.
void expect_restored(const std::string& out, const std::vector<Sym>& expected, const std::string& input) {
  auto elf = ElfFile::open(out);
  int symtabs = 0;
  for (const auto& s : elf->sections()) symtabs += s.type == corvalent::elf::SHT_SYMTAB;
  ASSERT_EQ(symtabs, 1);
  auto symbols = elf->symbols(*elf->symtab());
  for (const Sym& want : expected) {
    bool found = false;
    for (const auto& s : symbols) {
      if (s.name != want.name) continue;
      found = true;
      EXPECT_EQ(s.value, want.value) << want.name;
      EXPECT_EQ(s.size, want.size) << want.name;
      EXPECT_EQ(s.type, want.type) << want.name;
      EXPECT_EQ(elf->sections()[s.section_index].name, want.section) << want.name;
    }
    EXPECT_TRUE(found) << want.name;
  }
  EXPECT_EQ(load_segments(out), load_segments(input));

  support::ProcessResult readelf = support::run_process({"llvm-readelf-16", "-s", "-S", out});
  EXPECT_EQ(readelf.exit_code, 0);
  EXPECT_EQ(readelf.err, "");
  for (const Sym& want : expected)
    EXPECT_NE(readelf.out.find(fmt::format("{:08x}", want.value)), std::string::npos) << want.name;

  TempDir dir;
  std::vector<std::string> argv{program("corvalent"), "-e", out, "--dump-sym-map", dir.file("m.csv"), "-l", "error"};
  if (elf->e_machine() == corvalent::elf::EM_AARCH64) argv.push_back("--no-use-angr");
  support::ProcessResult analysis = support::run_process(argv);
  EXPECT_EQ(analysis.exit_code, 0) << analysis.err;
  for (const Sym& want : expected) {
    if (want.type == 2) {
      EXPECT_NE(read_file(dir.file("m.csv")).find(want.name + ","), std::string::npos) << want.name;
    }
  }
}

std::string map_of_firmware() {
  auto elf = ElfFile::open(kDebug);
  std::string map = "Image Summary\nSection Base Size(hex) Size(dec) SecOffs\n";
  for (const auto& s : elf->sections())
    if (s.flags & 2) map += fmt::format("{} {:08x} {:x} {} {:x}\n", s.name, s.addr, s.size, s.size, s.offset);
  map += "Load Map of the image summary\nModule Summary\nOrigin+Size Section Module\n";
  map += fmt::format("{:08x}+{:x} .text mem_a.o\n", elf->section_by_name(".text")->addr, 4);
  map += "Global Symbols (sorted numerically)\n";
  for (uint8_t type : {2, 1})
    for (const Sym& s : firmware_symbols(type)) map += fmt::format("{} {:08x}+{:x} {}\n", s.section, s.value, s.size, s.name);
  return map;
}

}  // namespace

TEST(VarnockTest, FlagLettersAndSectionIndex) {
  EXPECT_EQ(varnock::section_flags_text(0x6), "AX");
  EXPECT_EQ(varnock::section_flags_text(0x403), "WAT");
  EXPECT_EQ(varnock::section_flags_text(0x32), "AMS");
  EXPECT_EQ(varnock::section_flags_text(0x8), "None");
  EXPECT_EQ(varnock::section_flags_text(0), "None");
  auto elf = ElfFile::open(kStripped);
  EXPECT_EQ(varnock::get_section_index(*elf, ".text"), static_cast<int>(elf->section_by_name(".text")->index));
  EXPECT_EQ(varnock::get_section_index(*elf, ""), -1);
  EXPECT_EQ(varnock::get_section_index(*elf, ".nothing"), -1);
  EXPECT_EQ(varnock::read_elf_sections(*elf).at(".text").flags, "AX");
}

TEST(VarnockTest, RestoresFromTheDebugElf) {
  // A 32-bit Cortex-M firmware and a 64-bit AArch64 program.
  for (const auto& [debug, stripped] : {std::pair{kDebug, kStripped},
                                        std::pair{fx("heap_a64.elf"), fx("heap_a64.stripped.elf")}}) {
    TempDir dir;
    CapturedLog log("test.varnock.debug");
    ASSERT_TRUE(varnock::generate_with_debug_elf(stripped, debug, dir.file("out.elf"), log.logger)) << debug;
    std::vector<Sym> expected = firmware_symbols(2, debug);
    for (const Sym& s : firmware_symbols(1, debug)) expected.push_back(s);
    ASSERT_FALSE(expected.empty());
    expect_restored(dir.file("out.elf"), expected, stripped);
    EXPECT_TRUE(log.capture->contains("Created elf with .symtab: " + dir.file("out.elf") + ". Symbols: "));
  }
}

// A firmware linked at address 0: its debug twin's table holds "$d" symbols of
// .debug_frame at offsets that are addresses of its code. The restored table leaves them
// out (the image has no such section), and the analysis of the restored ELF, listing and
// call graph, is the unstripped ELF's.
TEST(VarnockTest, MappingSymbolsOfSectionsTheImageLacksStayOut) {
  TempDir dir;
  CapturedLog log("test.varnock.at0");
  const std::string out = dir.file("restored.elf");
  ASSERT_TRUE(varnock::generate_with_debug_elf(fx("div_at0.stripped.elf"), fx("div_at0.debug"), out, log.logger));
  auto debug = ElfFile::open(fx("div_at0.debug"));
  size_t lost = 0;  // mapping symbols of the twin's non-code sections
  for (const auto& s : debug->symbols(*debug->symtab()))
    if (s.name == "$d" && s.section_index != 0 && !(debug->sections()[s.section_index].flags & 4) &&
        debug->sections()[s.section_index].name == ".debug_frame")
      ++lost;
  ASSERT_GT(lost, 0u);  // the fixture shows the case
  auto restored = ElfFile::open(out);
  for (const auto& s : restored->symbols(*restored->symtab()))
    EXPECT_FALSE(s.name.starts_with("$") && s.section_index == 0) << s.name << " at " << s.value;
  auto outputs = [&](const std::string& elf, const std::string& tag) {
    const std::string listing = dir.file(tag + ".asm"), dot = dir.file(tag + ".dot");
    support::ProcessResult r = support::run_process(
        {program("corvalent"), "-e", elf, "--dump-asm", listing, "--plot", dot, "-l", "error"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::pair{read_file(listing), read_file(dot)};
  };
  const auto [asm_full, dot_full] = outputs(fx("div_at0.elf"), "full");
  const auto [asm_restored, dot_restored] = outputs(out, "restored");
  EXPECT_EQ(asm_restored, asm_full);
  EXPECT_EQ(dot_restored, dot_full);
}

TEST(VarnockTest, RestoresFromALinkerMap) {
  TempDir dir;
  write_file(dir.file("fw.map"), map_of_firmware());
  CapturedLog log("test.varnock.map");
  ASSERT_TRUE(varnock::generate_with_map_file(kStripped, dir.file("fw.map"), dir.file("out.elf"), log.logger));
  std::vector<Sym> expected = firmware_symbols(2);
  for (const Sym& s : firmware_symbols(1)) expected.push_back(s);
  expect_restored(dir.file("out.elf"), expected, kStripped);
}

TEST(VarnockTest, RestoresFromASymbolMapCsvFunctionsAndVariables) {
  TempDir dir;
  std::string csv = "name,long_name,start_address,size,namespace,container\r\n";
  for (const Sym& s : firmware_symbols(2)) csv += fmt::format("{0},{0},{1},{2},,fw\r\n", s.name, s.value, s.size);
  // Variables in writable and in read-only data are kept, as objects in their sections; a
  // row at an address no section holds (an import's row) is not.
  std::vector<Sym> variables = firmware_symbols(1);
  ASSERT_GE(variables.size(), 2u);
  for (const Sym& s : variables) csv += fmt::format("{0},{0},{1},{2},,fw\r\n", s.name, s.value, s.size);
  csv += "imported,imported,0,0,,libc.so\r\n";
  write_file(dir.file("fw.symmap.csv"), csv);
  CapturedLog log("test.varnock.csv");
  ASSERT_TRUE(varnock::generate_with_sym_csv(kStripped, dir.file("fw.symmap.csv"), dir.file("out.elf"), log.logger));
  std::vector<Sym> expected = firmware_symbols(2);
  expected.insert(expected.end(), variables.begin(), variables.end());
  std::set<std::string> sections;
  for (const Sym& s : variables) sections.insert(s.section);
  EXPECT_TRUE(sections.count(".data") && sections.count(".rodata")) << fmt::format("{}", fmt::join(sections, " "));
  expect_restored(dir.file("out.elf"), expected, kStripped);
  auto out = ElfFile::open(dir.file("out.elf"));
  for (const auto& s : out->symbols(*out->symtab())) EXPECT_NE(s.name, "imported");
}

// The symbol map the main analysis writes of the unstripped firmware gives the stripped
// one every function back as its own table had it: Thumb functions with bit 0 set (so
// that disassemblers decode them as Thumb), local functions under their own names after
// the FILE symbol of their source file, globals global; and the result keeps the input's
// file mode.
TEST(VarnockTest, SymbolMapOfTheAnalysisGivesFunctionsBackAsTheyWere) {
  TempDir dir;
  const std::string stripped = dir.file("fw.elf");
  std::filesystem::copy_file(kStripped, stripped);
  const auto mode = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                    std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                    std::filesystem::perms::others_exec;
  std::filesystem::permissions(stripped, mode);
  support::ProcessResult analysis =
      support::run_process({program("corvalent"), "-e", kDebug, "--dump-sym-map", dir.file("fw.symmap.csv"), "-l", "error"});
  ASSERT_EQ(analysis.exit_code, 0) << analysis.err;
  CapturedLog log("test.varnock.symmap");
  ASSERT_TRUE(varnock::generate_with_sym_csv(stripped, dir.file("fw.symmap.csv"), dir.file("out.elf"), log.logger));

  // (source file of a local or "", name, value, size, binding) of every function.
  using Fn = std::tuple<std::string, std::string, uint64_t, uint64_t, int>;
  auto functions = [](const std::string& path) {
    auto elf = ElfFile::open(path);
    std::set<Fn> out;
    std::string file;
    for (const auto& s : elf->symbols(*elf->symtab())) {
      if (s.type == corvalent::elf::STT_FILE) file = s.name;
      if (s.type != corvalent::elf::STT_FUNC) continue;
      out.insert({s.bind == corvalent::elf::STB_LOCAL ? file : "", s.name, s.value, s.size, s.bind});
    }
    return out;
  };
  const std::set<Fn> original = functions(kDebug);
  int locals = 0;
  for (const Fn& f : original) {
    EXPECT_EQ(std::get<2>(f) & 1, 1u) << std::get<1>(f);
    locals += std::get<4>(f) == corvalent::elf::STB_LOCAL;
  }
  EXPECT_GE(locals, 2);  // the two static helpers of two files
  EXPECT_EQ(functions(dir.file("out.elf")), original);
  EXPECT_EQ(std::filesystem::status(dir.file("out.elf")).permissions(), mode);

  // A disassembler decodes the restored functions' instructions as the original's: Thumb.
  // (Their literal pools read as code, as the table names no data in code.)
  auto disassembly = [](const std::string& path) {
    support::ProcessResult r = support::run_process({"llvm-objdump-16", "-d", "--no-show-raw-insn", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string text = r.out.substr(r.out.find("Disassembly of section"));
    return text;
  };
  const std::string want = disassembly(kDebug), got = disassembly(dir.file("out.elf"));
  for (const std::string& function : {"<mem_a_entry>:", "<helper>:", "<reset_handler>:"}) {
    const size_t w = want.find(function), g = got.find(function);
    ASSERT_NE(w, std::string::npos) << function;
    ASSERT_NE(g, std::string::npos) << function << "\n" << got;
    const std::string body = got.substr(g, got.find("\n\n", g) - g) + "\n";
    std::istringstream lines(want.substr(w, want.find("\n\n", w) - w));
    int instructions = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(".word") != std::string::npos) continue;
      EXPECT_NE(body.find(line + "\n"), std::string::npos) << function << ": " << line << "\n" << body;
      ++instructions;
    }
    EXPECT_GE(instructions, 4) << function;
  }
}

TEST(VarnockTest, ReplacesAnExistingSymbolTable) {
  TempDir dir;
  write_file(dir.file("fw.map"), map_of_firmware());
  CapturedLog log("test.varnock.replace");
  // The firmware already has a .symtab: it is replaced, not joined by a second one.
  ASSERT_TRUE(varnock::generate_with_map_file(kDebug, dir.file("fw.map"), dir.file("out.elf"), log.logger));
  expect_restored(dir.file("out.elf"), firmware_symbols(2), kDebug);
  auto out = ElfFile::open(dir.file("out.elf"));
  EXPECT_EQ(out->symbols(*out->symtab()).size(), firmware_symbols(2).size() + firmware_symbols(1).size() + 1);
}

TEST(VarnockTest, FailuresAreNeverReportedAsSuccess) {
  TempDir dir;
  write_file(dir.file("out.elf"), "an older output");
  CapturedLog log("test.varnock.fail");
  // A symbol source without symbols, with an older output in place, gives false.
  write_file(dir.file("empty.csv"), "name,long_name,start_address,size,namespace,container\r\n");
  EXPECT_FALSE(varnock::generate_with_sym_csv(kStripped, dir.file("empty.csv"), dir.file("out.elf"), log.logger));
  EXPECT_TRUE(log.capture->contains("failed to parse or empty symbol csv file: " + dir.file("empty.csv")));
  EXPECT_FALSE(varnock::generate_with_debug_elf(kStripped, kStripped, dir.file("out.elf"), log.logger));
  EXPECT_TRUE(log.capture->contains("missing strtab section", logging::ERROR));
  EXPECT_FALSE(varnock::generate_with_debug_elf(kStripped, dir.file("empty.csv"), dir.file("out.elf"), log.logger));
  EXPECT_TRUE(log.capture->contains("not elf file: " + dir.file("empty.csv")));
  EXPECT_FALSE(varnock::generate_with_map_file(kStripped, dir.file("none.map"), dir.file("out.elf"), log.logger));
  EXPECT_TRUE(log.capture->contains("failed to parse or empty map content: " + dir.file("none.map")));
  EXPECT_EQ(read_file(dir.file("out.elf")), "an older output");
  EXPECT_THROW(varnock::generate_with_map_file(dir.file("empty.csv"), dir.file("none.map"), dir.file("o"), log.logger),
               corvalent::CorvalentException);
  // A relocatable object whose relocations use its symbol table is refused, not broken.
  write_file(dir.file("fw.map"), map_of_firmware());
  EXPECT_THROW(varnock::generate_with_map_file(fx("mem_a.o"), dir.file("fw.map"), dir.file("o"), log.logger),
               corvalent::CorvalentException);
  EXPECT_FALSE(std::filesystem::exists(dir.file("o")));
}

TEST(VarnockTest, SymbolCsvReaderNamesTheFileOnBadInput) {
  TempDir dir;
  CapturedLog log("test.varnock.csvread");
  const std::string header = "name,long_name,start_address,size,namespace,container\r\n";
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"long_name,name,start_address,size,namespace,container\r\n",
       "invalid header. file: " + dir.file("c.csv") + ". header: ['long_name', 'name', 'start_address'"},
      {"\xef\xbb\xbf" + header, "invalid header. file: "},
      {header + "f,f,0x8000,4,,x\r\n", ": record 2: invalid literal for int() with base 10: '0x8000'"},
      {header + "f,f,12\r\n", ": record 2: expected at least 4 fields"},
  };
  for (const Case& c : cases) {
    write_file(dir.file("c.csv"), c.text);
    try {
      varnock::create_symbol_entries_from_sym_file_csv(kStripped, dir.file("c.csv"), log.logger);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const corvalent::CorvalentException& e) {
      EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
      EXPECT_NE(e.message.find(dir.file("c.csv")), std::string::npos) << e.message;
    }
  }
  // A missing ELF is named as the file that failed, not the CSV.
  write_file(dir.file("c.csv"), header + "f,f,1,4,,x\r\n");
  EXPECT_TRUE(varnock::create_symbol_entries_from_sym_file_csv(dir.file("no.elf"), dir.file("c.csv"), log.logger).empty());
  EXPECT_TRUE(log.capture->contains("file: " + dir.file("no.elf") + ". exception: ", logging::ERROR));
  EXPECT_TRUE(varnock::create_symbol_entries_from_sym_file_csv(kStripped, dir.file("no.csv"), log.logger).empty());
  EXPECT_TRUE(log.capture->contains("file: " + dir.file("no.csv") + ". exception: ", logging::ERROR));
}

TEST(VarnockTest, ProgramExitStatuses) {
  TempDir dir;
  write_file(dir.file("fw.map"), map_of_firmware());
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {{"-e", kStripped, "-m", dir.file("fw.map"), "-o", dir.file("a.elf"), "-l", "info"}, 0},
      {{"-e", kStripped, "-d", kDebug, "-m", dir.file("fw.map")}, 1},
      {{"-e", kStripped}, 1},
      {{"-e", kStripped, "-d", kStripped, "-o", dir.file("b.elf")}, 1},
      {{"-e", dir.file("fw.map"), "-d", kDebug, "-o", dir.file("c.elf")}, 3},
      // A symbol source that is no symbol map, no map or no ELF: one kind of failure, one status.
      {{"-e", kStripped, "-c", dir.file("fw.map"), "-o", dir.file("d.elf")}, 1},
      {{"-e", kStripped, "-m", kDebug, "-o", dir.file("d.elf")}, 1},
      {{"-e", kStripped, "-d", dir.file("fw.map"), "-o", dir.file("d.elf")}, 1},
      // An output that is a folder cannot be written, as in every program.
      {{"-e", kStripped, "-m", dir.file("fw.map"), "-o", dir.str()}, 5},
      {{"-e", kStripped, "-d", kDebug, "-l", "verbose"}, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{program("varnock")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    support::ProcessResult r = support::run_process(argv);
    EXPECT_EQ(r.exit_code, c.status) << fmt::format("{}", fmt::join(c.args, " ")) << "\n" << r.out << r.err;
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("a.elf")));
  // At the default level the run says what it wrote, and nothing at DEBUG.
  support::ProcessResult ok =
      support::run_process({program("varnock"), "-e", kStripped, "-m", dir.file("fw.map"), "-o", dir.file("e.elf")});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_NE(ok.err.find(" | I | Created elf with .symtab: " + dir.file("e.elf")), std::string::npos) << ok.err;
  EXPECT_EQ(ok.err.find(" | D | "), std::string::npos) << ok.err;
  support::ProcessResult r = support::run_process({program("varnock"), "-e", kStripped});
  EXPECT_EQ(r.out, "Error: You must specify exactly one of the following options: --debug_elf, --map_file, or --sym_csv.\n");
}

// The output goes through a fresh temporary name: a link planted at the old fixed name
// "<out>.tmp" is left alone, and the output keeps the input's permission bits.
TEST(VarnockTest, OutputNeverWritesThroughALinkBesideIt) {
  TempDir dir;
  write_file(dir.file("fw.map"), map_of_firmware());
  write_file(dir.file("victim"), "keep me");
  std::filesystem::create_symlink(dir.file("victim"), dir.file("out.elf.tmp"));
  std::filesystem::copy_file(kStripped, dir.file("in.elf"));
  std::filesystem::permissions(dir.file("in.elf"), std::filesystem::perms(0750));
  CapturedLog log("test.varnock.links");
  ASSERT_TRUE(varnock::generate_with_map_file(dir.file("in.elf"), dir.file("fw.map"), dir.file("out.elf"), log.logger));
  EXPECT_EQ(read_file(dir.file("victim")), "keep me");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("out.elf.tmp")));
  EXPECT_EQ(std::filesystem::status(dir.file("out.elf")).permissions(), std::filesystem::perms(0750));
  expect_restored(dir.file("out.elf"), firmware_symbols(2), kStripped);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.str())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fw.map", "in.elf", "out.elf", "out.elf.tmp", "victim"}));
}

// An output that names an input (itself or through a link) or that is no regular file is
// a usage error, and the input is left as it was; an input that is a pipe is refused at
// once instead of blocking.
TEST(VarnockTest, OutputsNamingInputsAndPipesAreRefused) {
  TempDir dir;
  write_file(dir.file("fw.map"), map_of_firmware());
  std::filesystem::copy_file(kStripped, dir.file("in.elf"));
  std::filesystem::create_symlink(dir.file("in.elf"), dir.file("link.elf"));
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  const std::string map = read_file(dir.file("fw.map"));
  const std::string elf = read_file(dir.file("in.elf"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-e", dir.file("in.elf"), "-m", dir.file("fw.map"), "-o", dir.file("fw.map")}, 2,
       "-o/--out " + dir.file("fw.map") + " names the input of -m/--map_file; it would be replaced"},
      {{"-e", dir.file("in.elf"), "-m", dir.file("fw.map"), "-o", dir.file("link.elf")}, 2,
       "-o/--out " + dir.file("link.elf") + " names the input of -e/--elf; it would be replaced"},
      {{"-e", dir.file("in.elf"), "-m", dir.file("fw.map"), "-o", dir.file("pipe")}, 2,
       "-o/--out " + dir.file("pipe") + " is not a regular file"},
      {{"-e", dir.file("pipe"), "-m", dir.file("fw.map"), "-o", dir.file("out.elf")}, 3,
       "cannot read elf file " + dir.file("pipe") + ": not a regular file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{program("varnock")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    support::ProcessResult r = support::run_process(argv, {.timeout = std::chrono::seconds(60)});
    EXPECT_EQ(r.exit_code, c.status) << fmt::format("{}", fmt::join(c.args, " ")) << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
  }
  // A map or symbol CSV that is a pipe fails the run instead of blocking it.
  for (const char* option : {"-m", "-c"}) {
    support::ProcessResult r = support::run_process(
        {program("varnock"), "-e", dir.file("in.elf"), option, dir.file("pipe"), "-o", dir.file("out.elf")},
        {.timeout = std::chrono::seconds(60)});
    EXPECT_FALSE(r.signalled) << option;
    EXPECT_NE(r.exit_code, 0) << option;
    EXPECT_NE(r.err.find(dir.file("pipe")), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(dir.file("fw.map")), map);
  EXPECT_EQ(read_file(dir.file("in.elf")), elf);
  EXPECT_TRUE(std::filesystem::is_fifo(dir.file("pipe")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.elf")));
}

TEST(VarnockTest, BigEndianTablesUseTheFilesByteOrder) {
  TempDir dir;
  CapturedLog log("test.varnock.be");
  const std::string debug = fx("varnock_be.elf"), stripped = fx("varnock_be.stripped.elf");
  write_file(dir.file("be.map"),
             "Image Summary\nSection Base Size(hex) Size(dec) SecOffs\n.text 10000 8 8 1000\n.data 20000 4 4 1008\n"
             "Module Summary\nOrigin+Size Section Module\n10000+8 .text a.o\n"
             "Global Symbols (sorted numerically)\n.text 10004+4 second\n.data 20000+4 word\n.nowhere 30000+4 lost\n");
  ASSERT_TRUE(varnock::generate_with_map_file(stripped, dir.file("be.map"), dir.file("map.elf"), log.logger));
  ASSERT_TRUE(varnock::generate_with_debug_elf(stripped, debug, dir.file("debug.elf"), log.logger));
  for (const std::string& out : {dir.file("map.elf"), dir.file("debug.elf")}) {
    auto elf = ElfFile::open(out);
    EXPECT_EQ(load_segments(out), load_segments(stripped));
    std::map<std::string, std::tuple<uint64_t, uint64_t, uint8_t, std::string>> got;
    for (const auto& s : elf->symbols(*elf->symtab()))
      got[s.name] = {s.value, s.size, s.type, elf->sections()[s.section_index].name};
    EXPECT_EQ(got["second"], std::make_tuple(uint64_t{0x10004}, uint64_t{4}, uint8_t{2}, std::string(".text")));
    EXPECT_EQ(got["word"], std::make_tuple(uint64_t{0x20000}, uint64_t{4}, uint8_t{1}, std::string(".data")));
    support::ProcessResult readelf = support::run_process({"llvm-readelf-16", "-s", out});
    EXPECT_EQ(readelf.err, "");
    EXPECT_NE(readelf.out.find("00010004     4 FUNC    GLOBAL DEFAULT     1 second"), std::string::npos) << readelf.out;
  }
  // A map symbol whose section the ELF lacks is kept without a section or a type.
  auto map_elf = ElfFile::open(dir.file("map.elf"));
  for (const auto& s : map_elf->symbols(*map_elf->symtab())) {
    if (s.name == "lost") {
      EXPECT_EQ(s.shndx, 0);
      EXPECT_EQ(s.type, 0);
    }
  }
}
