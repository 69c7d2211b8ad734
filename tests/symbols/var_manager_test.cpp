// The variable manager: data-section ranges and names, and the accesses it records.
#include <gtest/gtest.h>

#include "symbols/var_manager.h"
#include "test_support.h"

namespace corvalent {
namespace {

using symtest::Captured;

// Builds variable managers over small ELF fixtures and compares the ranges and names they hand out
// with known section layouts. One fixture is opened under three settings to show what the two
// flags and the name prefix change, a relocatable object shows where its range starts, and the
// last test covers recorded accesses and a null ELF.
TEST(VarManager, DataSectionRangesAndNames) {
  auto fx = symtest::open_fixture("var_sections.elf");
  Captured cap("vars");
  VarManager off(fx.elf.get(), "", false, false, fx.info.get(), cap.logger);
  EXPECT_TRUE(off.section_ranges().empty());
  EXPECT_EQ(off.gen_name(0x400), std::nullopt);

  VarManager all(fx.elf.get(), "", true, false, fx.info.get(), cap.logger);
  EXPECT_EQ(all.section_ranges(),
            (std::vector<std::pair<uint64_t, uint64_t>>{
                {0x400, 0x500}, {0x800, 0x900}, {0x1000, 0x1010}, {0x1010, 0x1020}, {0x2000, 0x2020}}));
  EXPECT_EQ(all.gen_name(0x800), "_var_800");
  // Ranges are half-open: 0x8ff is the last address of 0x800 to 0x900, so 0x900 and 0x7ff get no
  // name.
  EXPECT_EQ(all.gen_name(0x8ff), "_var_8ff");
  EXPECT_EQ(all.gen_name(0x900), std::nullopt);
  EXPECT_EQ(all.gen_name(0x7ff), std::nullopt);
  EXPECT_EQ(all.gen_name(0x200), std::nullopt);   // read-only
  EXPECT_EQ(all.gen_name(0x3000), std::nullopt);  // not allocated
  EXPECT_EQ(all.gen_name(0x800), "_var_800");
  // Asking for 0x800 twice records it once and the refused addresses leave nothing behind, so
  // 0x800 and 0x8ff remain.
  EXPECT_EQ(all.vars().size(), 2u);

  VarManager filtered(fx.elf.get(), "app", true, true, fx.info.get(), cap.logger);
  EXPECT_EQ(filtered.section_ranges().size(), 3u);
  EXPECT_TRUE(cap.has("Skipping data section .got", logging::WARNING));
  EXPECT_TRUE(cap.has("Skipping data section .got.plt", logging::WARNING));
  EXPECT_EQ(filtered.gen_name(0x4f0), "app_var_4f0");
}

TEST(VarManager, RelocatableRangesStartAtSectionBases) {
  auto fx = symtest::open_fixture("sym_rel.o");
  Captured cap("vars_rel");
  VarManager m(fx.elf.get(), "", true, false, fx.info.get(), cap.logger);
  // An ASSERT, because the next lines index the first range.
  ASSERT_EQ(m.section_ranges().size(), 1u);  // .bss
  EXPECT_EQ(m.section_ranges()[0].first, fx.info->section_bases().at(4));
  EXPECT_EQ(m.section_ranges()[0].second, fx.info->section_bases().at(4) + 0x10);
}

TEST(VarManager, AccessesAndBadInput) {
  VarAccess v(0x400);
  v.add_read_access(0x100, 0x104);
  // The same pair again, to show that repeated accesses are kept and not merged.
  v.add_read_access(0x100, 0x104);
  v.add_write_access(0x100, 0x108);
  EXPECT_EQ(v.read_accesses.at(0x100), (std::vector<uint64_t>{0x104, 0x104}));
  EXPECT_EQ(v.write_accesses.at(0x100), (std::vector<uint64_t>{0x108}));
  try {
    VarManager m(nullptr, "", true, false);
    ADD_FAILURE() << "accepted";
  } catch (const CorvalentException& e) {
    EXPECT_EQ(e.error_code, CorvalentError::BAD_INPUT_ERROR);
    EXPECT_EQ(e.message, "invalid elf file in var manager");
  }
}

}  // namespace
}  // namespace corvalent
