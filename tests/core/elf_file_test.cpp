#include "core/elf_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/utility_elf.h"
#include "test_files.h"
#include "test_log.h"

namespace corvalent {
namespace {

const std::string kFx = FIXTURE_DIR;

TEST(ElfFile, ReadsSectionsSegmentsAndSymbolsOfTheFirmware) {
  auto elf = ElfFile::open(kFx + "/cm4_app.elf");
  EXPECT_FALSE(elf->is_64bit());
  EXPECT_EQ(elf->machine_name(), "EM_ARM");
  EXPECT_EQ(elf->type_name(), "ET_EXEC");
  const ElfSection* text = elf->section_by_name(".text");
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->is_exec());
  EXPECT_EQ(elf->section_data(*text).size(), text->size);
  const ElfSection* bss = elf->section_by_name(".bss");
  ASSERT_NE(bss, nullptr);
  EXPECT_TRUE(elf->section_data(*bss).empty());

  ASSERT_NE(elf->symtab(), nullptr);
  auto syms = elf->symbols(*elf->symtab());
  ASSERT_FALSE(syms.empty());
  EXPECT_EQ(syms[0].name, "");
  bool saw_func = false, saw_mapping = false;
  for (const auto& s : syms) {
    if (s.name == "add_values") {
      saw_func = true;
      EXPECT_EQ(ElfFile::symbol_type_name(s.type), "STT_FUNC");
      EXPECT_EQ(ElfFile::symbol_bind_name(s.bind), "STB_GLOBAL");
      EXPECT_EQ(s.value & 1, 1u);  // Thumb bit on function symbols
      EXPECT_EQ(elf->sections()[s.section_index].name, ".text");
    }
    if (s.name.starts_with("$d")) saw_mapping = true;
  }
  EXPECT_TRUE(saw_func);
  EXPECT_TRUE(saw_mapping);
}

TEST(ElfFile, DynamicEntriesAndRelocationsOfADynamicProgram) {
  auto elf = ElfFile::open(kFx + "/a64_dyn.elf");
  EXPECT_EQ(elf->needed_libraries(), std::vector<std::string>{"liba64lib.so"});
  const ElfSection* plt_rel = elf->section_by_name(".rela.plt");
  ASSERT_NE(plt_rel, nullptr);
  auto rels = elf->relocations(*plt_rel);
  ASSERT_EQ(rels.size(), 2u);  // lib_add and lib_twice
  auto dynsyms = elf->symbols(*elf->dynsym());
  std::set<std::string> names;
  for (const auto& r : rels) {
    EXPECT_TRUE(r.has_addend);
    names.insert(dynsyms.at(r.symbol).name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"lib_add", "lib_twice"}));
  EXPECT_TRUE(utility::is_pic(*elf));
}

TEST(ElfFile, MalformedFilesGiveAClearErrorNamingTheFile) {
  for (const char* name : {"truncated.elf", "does-not-exist.elf"}) {
    try {
      ElfFile::open(kFx + "/" + name);
      ADD_FAILURE() << name << " opened";
    } catch (const ElfError& e) {
      EXPECT_EQ(e.error_code, CorvalentError::BAD_INPUT_ERROR);
      EXPECT_NE(e.message.find(name), std::string::npos) << e.message;
    }
  }
  // Not an ELF at all.
  EXPECT_THROW(ElfFile::from_bytes("just some text, not an elf file", "notes.txt"), ElfError);
  // Section contents past the end of the file: the header opens, the contents do not.
  auto elf = ElfFile::open(kFx + "/bad_section.elf");
  EXPECT_THROW(elf->section_data(*elf->section_by_name(".text")), ElfError);
}

// Only a regular file is read: a pipe would block the reader for ever (no writer ever
// comes), a folder has no bytes. Each is refused at once, naming the file and the cause;
// a link to an ELF is read as the ELF.
TEST(ElfFile, OnlyRegularFilesAreRead) {
  test_files::ScratchDir dir("elf_file_test_");
  const std::string pipe = (dir.root / "pipe").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::filesystem::create_symlink(pipe, dir.root / "link-to-pipe");
  std::filesystem::create_symlink(kFx + "/a64_static.elf", dir.root / "link.elf");
  const struct {
    std::string path;
    std::string cause;
  } cases[] = {
      {pipe, "not a regular file"},
      {(dir.root / "link-to-pipe").string(), "not a regular file"},
      {dir.root.string(), "Is a directory"},
  };
  for (const auto& c : cases) {
    try {
      ElfFile::open(c.path);
      ADD_FAILURE() << c.path << " opened";
    } catch (const ElfError& e) {
      EXPECT_EQ(e.error_code, CorvalentError::BAD_INPUT_ERROR);
      EXPECT_EQ(e.message, "cannot read elf file " + c.path + ": " + c.cause);
    }
    EXPECT_FALSE(ElfFile::has_elf_magic(c.path)) << c.path;
  }
  EXPECT_EQ(ElfFile::open((dir.root / "link.elf").string())->e_machine(), corvalent::elf::EM_AARCH64);
  EXPECT_TRUE(ElfFile::has_elf_magic((dir.root / "link.elf").string()));
}

// A file rewritten in place while the run reads it (a parallel build step) must not kill
// the run: what was opened stays readable whole, the change is seen, and a later open of
// the cut file is a clear error.
TEST(ElfFile, AFileCutShortAfterOpeningStaysReadable) {
  test_files::ScratchDir dir("elf_file_test_");
  const std::string path = (dir.root / "x.elf").string();
  std::filesystem::copy_file(kFx + "/a64_static.elf", path);
  auto elf = ElfFile::open(path);
  EXPECT_FALSE(elf->changed_since_read());
  const std::string whole = test_files::read_file(path);
  std::filesystem::resize_file(path, 1000);
  EXPECT_TRUE(elf->changed_since_read());
  // Every byte and every section of the file as it was opened (a mapping of the file would
  // end the process with SIGBUS here).
  ASSERT_EQ(elf->bytes().size(), whole.size());
  EXPECT_TRUE(std::equal(elf->bytes().begin(), elf->bytes().end(), whole.begin(),
                         [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
  for (const ElfSection& s : elf->sections()) EXPECT_EQ(elf->section_data(s).size(), s.is_nobits() ? 0 : s.size);
  EXPECT_THROW(ElfFile::open(path), ElfError);
  // A file put in the place of the one read is a change too; one made from bytes never is.
  auto again = ElfFile::open(kFx + "/a64_static.elf");
  std::filesystem::remove(path);
  std::filesystem::copy_file(kFx + "/a64_static.elf", path);
  auto replaced = ElfFile::open(path);
  const auto read_at = std::filesystem::last_write_time(path);
  std::filesystem::remove(path);
  std::filesystem::copy_file(kFx + "/a64_static.elf", path);
  std::filesystem::last_write_time(path, read_at - std::chrono::hours(1));  // even where the inode is reused
  EXPECT_TRUE(replaced->changed_since_read());
  EXPECT_FALSE(again->changed_since_read());
  // A file removed once read (a temporary copy) is no change: the copy read is all there is.
  std::filesystem::remove(path);
  EXPECT_FALSE(replaced->changed_since_read());
  EXPECT_FALSE(ElfFile::from_bytes(whole, "bytes")->changed_since_read());
}

TEST(ElfFile, ASymbolNamedPastItsStringTableStopsTheReading) {
  auto elf = ElfFile::open(kFx + "/bad_symbol_name.elf");
  EXPECT_THROW(elf->symbols(*elf->symtab()), ElfError);
  // The visit reaches the sound entries before it, viewed in the file, then fails.
  std::vector<std::string> seen;
  try {
    elf->for_each_symbol(*elf->symtab(), [&](const ElfSymbolView& s) { seen.emplace_back(s.name); });
    ADD_FAILURE() << "no error";
  } catch (const ElfError& e) {
    EXPECT_NE(e.message.find("bad_symbol_name.elf"), std::string::npos) << e.message;
    EXPECT_NE(e.message.find("symbol name offset past the string table"), std::string::npos) << e.message;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"", "sound"}));
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put16(std::string& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xff);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

// A header whose class cannot hold its machine (ARM and TriCore are ELF32 only) is refused, naming the file: read as the machine says, its bytes would be
// decoded as code they are not.
TEST(ElfFile, AClassThatCannotHoldTheMachineIsRefused) {
  const struct {
    const char* fixture;
    uint16_t machine;
    const char* cause;
  } cases[] = {
      {"a64_static.elf", 40, "an ELF64 file for machine EM_ARM, which is ELF32 only"},
      {"a64_static.elf", 44, "an ELF64 file for machine EM_TRICORE, which is ELF32 only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    std::string bytes = file_bytes(kFx + "/" + c.fixture);
    ASSERT_GT(bytes.size(), 64u);
    EXPECT_NO_THROW(ElfFile::from_bytes(bytes, "sound.elf"));
    put16(bytes, 18, c.machine);  // e_machine
    try {
      ElfFile::from_bytes(bytes, "odd.elf");
      ADD_FAILURE() << "opened";
    } catch (const ElfError& e) {
      EXPECT_EQ(e.error_code, CorvalentError::BAD_INPUT_ERROR);
      EXPECT_NE(e.message.find("odd.elf"), std::string::npos) << e.message;
      EXPECT_NE(e.message.find(c.cause), std::string::npos) << e.message;
    }
  }
}

// A section-name table index past the section table: the sections are read without names,
// and a warning names the file and the cause.
TEST(ElfFile, SectionNamesThatCannotBeReadAreWarnedOf) {
  test_log::CapturedLogger log("elf");
  std::string bytes = file_bytes(kFx + "/mem_app.elf");
  ASSERT_GT(bytes.size(), 52u);
  ElfFile::from_bytes(bytes, "sound.elf");
  EXPECT_TRUE(log.messages(logging::WARNING).empty());
  put16(bytes, 50, 0x7ff0);  // e_shstrndx of an ELF32 header
  const auto elf = ElfFile::from_bytes(bytes, "nameless.elf");
  EXPECT_FALSE(elf->sections().empty());
  EXPECT_EQ(elf->section_by_name(".text"), nullptr);
  EXPECT_TRUE(log.has("nameless.elf: section names cannot be read", logging::WARNING)) << log.messages().size();
}

TEST(ElfFile, ConstantNames) {
  EXPECT_EQ(ElfFile::machine_name(183), "EM_AARCH64");
  EXPECT_EQ(ElfFile::machine_name(44), "EM_TRICORE");
  EXPECT_EQ(ElfFile::machine_name(0x4321), "17185");
  EXPECT_EQ(ElfFile::section_type_name(8), "SHT_NOBITS");
  EXPECT_EQ(ElfFile::symbol_visibility_name(2), "STV_HIDDEN");
  EXPECT_EQ(ElfFile::section_index_name(0xfff2), "SHN_COMMON");
  EXPECT_EQ(ElfFile::section_index_name(3), "3");
}

TEST(UtilityElf, StrippedElfFileAndDigest) {
  EXPECT_EQ(utility::get_elf_info(kFx + "/cm4_app.elf"), (std::pair<bool, bool>{true, false}));
  EXPECT_EQ(utility::get_elf_info(kFx + "/cm4_app_stripped.elf"), (std::pair<bool, bool>{true, true}));
  // A unit compiled to nothing: a symbol table of FILE and SECTION symbols only.
  EXPECT_EQ(utility::get_elf_info(kFx + "/lines/empty.o"), (std::pair<bool, bool>{true, false}));
  EXPECT_EQ(utility::get_elf_info(std::string(FIXTURE_SRC_DIR) + "/core/cm4.ld"), (std::pair<bool, bool>{false, false}));
  EXPECT_TRUE(utility::is_elf_file(kFx + "/cm4_obj.o"));
  EXPECT_FALSE(utility::is_elf_file(kFx));
  EXPECT_FALSE(utility::is_elf_file(kFx + "/missing"));
  std::string d1 = utility::hash_file_xxh128(kFx + "/cm4_app.elf");
  EXPECT_EQ(d1.size(), 32u);
  EXPECT_EQ(d1, utility::hash_file_xxh128(kFx + "/cm4_app.elf"));
  EXPECT_NE(d1, utility::hash_file_xxh128(kFx + "/cm4_app_stripped.elf"));
  // Digest of the empty input, as every XXH3-128 implementation gives it.
  const test_files::ScratchDir scratch("empty_");
  std::string empty = scratch.path("empty.bin");
  { std::FILE* f = std::fopen(empty.c_str(), "wb"); std::fclose(f); }
  EXPECT_EQ(utility::hash_file_xxh128(empty), "99aa06d3014798d86001c324468d497f");
}

}  // namespace
}  // namespace corvalent
