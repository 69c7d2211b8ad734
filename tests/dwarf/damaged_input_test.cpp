// The DWARF readers on damaged objects (made from fuzz/dwarf_units.yaml, one fault each):
// a unit cut short by an entry that cannot be read, a symbol table with a wrong entry size,
// relocation sections for the debug sections that LLVM cannot apply, and compressed sections
// that claim more than their data can give. Each gives a clear error or a sound partial
// answer, never an abort.
#include <llvm/Object/ObjectFile.h>

#include <gtest/gtest.h>

#include <chrono>

#include "dwarf/dwarf_common.h"
#include "dwarf/tolleck.h"
#include "dwarf/tonsel.h"
#include "fixture_support.h"
#include "support/log.h"

namespace {

std::string damaged(const std::string& name) { return std::string(FIXTURE_DIR) + "/fuzz/" + name; }

class DamagedDwarfTest : public dwarf_fixtures::CapturedTest {
 protected:
  DamagedDwarfTest() : CapturedTest("damaged.test", "damaged_dwarf_") {}
  std::unique_ptr<tonsel::Tonsel> resolver(const std::string& name) {
    return tonsel::Tonsel::open(damaged(name), false, true, {}, logger_);
  }
};

TEST_F(DamagedDwarfTest, AUnitCutShortLosesItsSubprogramsAndTheOthersStay) {
  auto sound = resolver("dwarf_sound.o");
  ASSERT_FALSE(sound->build_failed()) << sound->build_error();
  EXPECT_TRUE(sound->dwarf_addresses().count("f"));
  EXPECT_TRUE(sound->dwarf_addresses().count("g"));

  // The variable's name has a form no reader knows: a.c cannot be read past it.
  auto cut = resolver("dwarf_bad_form.o");
  ASSERT_FALSE(cut->build_failed()) << cut->build_error();
  EXPECT_FALSE(cut->dwarf_addresses().count("f"));
  EXPECT_TRUE(cut->dwarf_addresses().count("g"));
  EXPECT_TRUE(capture_->contains("damaged DIE tree", logging::WARNING));
}

TEST_F(DamagedDwarfTest, ASymbolTableWithAWrongEntrySizeIsAnErrorNamingTheFile) {
  const std::string path = damaged("dwarf_symtab_entsize.o");
  auto r = resolver("dwarf_symtab_entsize.o");
  EXPECT_TRUE(r->build_failed());
  EXPECT_NE(r->build_error().find(path), std::string::npos) << r->build_error();
  EXPECT_NE(r->build_error().find("sh_entsize"), std::string::npos) << r->build_error();
  try {
    tonsel::resolve_all_in_elf(path, *logger_);
    ADD_FAILURE() << "no error";
  } catch (const dwarfcommon::ElfFormatError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

TEST_F(DamagedDwarfTest, BrokenRelocationSectionsAreNamedAndTheDwarfIsReadWithoutThem) {
  struct Case {
    const char* file;
    const char* cause;
  };
  const Case cases[] = {
      {"dwarf_rel_link_past.o", "sh_link 99 past the section table"},
      {"dwarf_rel_link_text.o", "names no symbol table"},
      {"dwarf_rel_info_past.o", "sh_info 99 past the section table"},
      {"dwarf_rel_entsize0.o", "entry size 0 is not 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    capture_->clear();
    auto obj = llvm::object::ObjectFile::createObjectFile(damaged(c.file));
    ASSERT_TRUE(static_cast<bool>(obj));
    auto broken = dwarfcommon::broken_relocation_section(*obj->getBinary());
    ASSERT_TRUE(broken.has_value());
    EXPECT_NE(broken->find(".rel.debug_info"), std::string::npos) << *broken;
    EXPECT_NE(broken->find(c.cause), std::string::npos) << *broken;

    auto r = resolver(c.file);
    ASSERT_FALSE(r->build_failed()) << r->build_error();
    EXPECT_TRUE(r->dwarf_addresses().count("g"));
    EXPECT_TRUE(capture_->contains("without applying relocations", logging::WARNING));

    tolleck::Tolleck reader(damaged(c.file), logger_);
    EXPECT_FALSE(reader.get_line_entries().empty());
  }
  auto sound = llvm::object::ObjectFile::createObjectFile(damaged("dwarf_sound.o"));
  ASSERT_TRUE(static_cast<bool>(sound));
  EXPECT_FALSE(dwarfcommon::broken_relocation_section(*sound->getBinary()).has_value());
}

TEST_F(DamagedDwarfTest, ACompressedSectionClaimingMoreThanItsDataCanGiveIsAnErrorNamingTheFile) {
  auto sound = llvm::object::ObjectFile::createObjectFile(damaged("compressed_debug_sound.o"));
  ASSERT_TRUE(static_cast<bool>(sound));
  EXPECT_FALSE(dwarfcommon::oversized_compressed_section(*sound->getBinary()).has_value());
  EXPECT_NO_THROW(dwarfcommon::make_context(*sound->getBinary(), logger_));

  // Both claim about 6 TB from 12 bytes: LLVM would allocate that before inflating.
  for (const char* file : {"compressed_debug_zlib_huge.o", "compressed_debug_zstd_huge.o"}) {
    SCOPED_TRACE(file);
    const std::string path = damaged(file);
    auto resolver = tonsel::Tonsel::open(path, false, false, {}, logger_);
    const tonsel::Tonsel& r = *resolver;
    EXPECT_TRUE(r.build_failed());
    EXPECT_NE(r.build_error().find(path), std::string::npos) << r.build_error();
    EXPECT_NE(r.build_error().find("compressed section .debug_str: claims 6665789243392 bytes once decompressed from 12"),
              std::string::npos)
        << r.build_error();
    tolleck::Tolleck reader(path, logger_);
    EXPECT_TRUE(reader.get_line_entries().empty());
  }
}

// A compressed section whose stream is damaged is left out by the reader, with a warning
// naming the file and the section, as an uncompressed one that cannot be read is.
TEST_F(DamagedDwarfTest, ACompressedSectionThatCannotBeInflatedIsNamedInAWarning) {
  auto sound = llvm::object::ObjectFile::createObjectFile(damaged("compressed_debug_sound.o"));
  ASSERT_TRUE(static_cast<bool>(sound));
  dwarfcommon::make_context(*sound->getBinary(), logger_);
  EXPECT_FALSE(capture_->contains("failed to decompress", logging::WARNING));

  const std::string path = damaged("compressed_debug_corrupt.o");
  auto corrupt = llvm::object::ObjectFile::createObjectFile(path);
  ASSERT_TRUE(static_cast<bool>(corrupt));
  EXPECT_FALSE(dwarfcommon::oversized_compressed_section(*corrupt->getBinary()).has_value());
  dwarfcommon::make_context(*corrupt->getBinary(), logger_);
  EXPECT_TRUE(capture_->contains(path + ": failed to decompress '.debug_str'", logging::WARNING));
  capture_->clear();
  auto r = resolver("compressed_debug_corrupt.o");
  EXPECT_TRUE(capture_->contains("failed to decompress '.debug_str'", logging::WARNING));
}

TEST_F(DamagedDwarfTest, ASupplementaryFileNamingADeviceIsNotRead) {
  // .gnu_debugaltlink names /dev/zero, which would be read without end.
  auto r = resolver("dwarf_altlink_device.o");
  ASSERT_FALSE(r->build_failed()) << r->build_error();
  EXPECT_FALSE(r->supplement_loaded());
  EXPECT_TRUE(capture_->contains("not a regular file: /dev/zero", logging::WARNING));
  EXPECT_TRUE(r->dwarf_addresses().count("g"));
}

// A version 5 line table whose header LLVM cannot read safely: its rows are left out with a
// warning naming the cause, and the unit's subprograms stay.
TEST_F(DamagedDwarfTest, ALineTableHeaderLlvmCannotReadLeavesOutItsRowsOnly) {
  {
    auto sound = resolver("line_v5_sound.elf");
    ASSERT_FALSE(sound->build_failed()) << sound->build_error();
    EXPECT_NE(sound->line_entry_count(), 0u);
  }
  const std::pair<const char*, const char*> cases[] = {
      {"line_v5_bad_form.elf", "file name entry format with form 0x2e"},
      {"line_v5_addrx3.elf", "file name entry format with form 0x2b"},
      {"line_v5_addr_size.elf", "address size 3"},
      {"line_v5_dir_count.elf", "9223372036854775807 directory entries in"},
      {"line_v5_dir_unended.elf", "runs past the end of the table"},
      {"dwarf_hang.elf", "directory entries in"},
      // Not the header: a row whose line LLVM would wrap to 5.
      {"line_v5_line_wrap.elf", "a row at line 4294967301, outside 0 to 4294967295"},
  };
  for (const auto& [file, cause] : cases) {
    SCOPED_TRACE(file);
    capture_->clear();
    auto r = resolver(file);
    ASSERT_FALSE(r->build_failed()) << r->build_error();
    EXPECT_EQ(r->line_entry_count(), 0u);
    EXPECT_TRUE(r->dwarf_addresses().count("f"));
    EXPECT_TRUE(capture_->contains(cause, logging::WARNING));
    tolleck::Tolleck reader(damaged(file), logger_);
    EXPECT_TRUE(reader.get_line_entries().empty());
    EXPECT_EQ(reader.get_functions().size(), 1u);
  }
}

// The harness's finding: the directory loop of the line-table check once ran for ever on a
// string without its end. Both readers are done with it at once (in a few seconds at most
// under the sanitizers; the bound only tells an endless loop from a busy machine).
TEST_F(DamagedDwarfTest, ALineTableThatCountsMoreDirectoriesThanBytesEndsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  auto r = resolver("dwarf_hang.elf");
  EXPECT_FALSE(r->resolve(0x1000)) << "the rows of a damaged table are left out";
  tolleck::Tolleck reader(damaged("dwarf_hang.elf"), logger_);
  EXPECT_TRUE(reader.get_line_entries().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// An entry whose expression length throws its end far past the section: LLVM would read
// the next value from there. The unit is left out, named in a warning, by both readers.
TEST_F(DamagedDwarfTest, AnEntryRunningPastTheSectionLeavesOutItsUnit) {
  {
    auto sound = resolver("unit_overrun_sound.elf");
    ASSERT_FALSE(sound->build_failed()) << sound->build_error();
    EXPECT_FALSE(capture_->contains("runs past the end", logging::WARNING));
  }
  auto r = resolver("unit_overrun.elf");
  ASSERT_FALSE(r->build_failed()) << r->build_error();
  EXPECT_TRUE(capture_->contains("unit at 0x0: the entry at 0x10 runs past the end of the section",
                                 logging::WARNING));
  capture_->clear();
  tolleck::Tolleck reader(damaged("unit_overrun.elf"), logger_);
  EXPECT_TRUE(reader.get_functions().empty());
  EXPECT_TRUE(reader.get_line_entries().empty());
  EXPECT_TRUE(capture_->contains("runs past the end of the section", logging::WARNING));
}

TEST(DamagedDwarfValue, AnInlineStringWithoutTextReadsAsEmpty) {
  const auto value = llvm::DWARFFormValue::createFromPValue(llvm::dwarf::DW_FORM_string, nullptr);
  EXPECT_EQ(dwarfcommon::form_string(value), "");
}

}  // namespace
