// ELF facts of the stack depth analysis, on yaml2obj and compiled fixtures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/elf_file.h"
#include "stack/elf_facts.h"

namespace hollenby {
namespace {

// Reads small ELF files from FIXTURE_DIR and checks what the stack analysis takes from them: the
// architecture, the file-local functions, the name at each address and whether the program is
// Rust. Every test passes a path straight to the function under test, so the tests share no state
// and can run in any order. A missing file is an error for the architecture and an empty answer
// for the other lookups.
std::string fixture(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name; }

TEST(ElfFacts, DetectsTheArchitecture) {
  using corvalent::Architecture;
  EXPECT_EQ(detect_arch_from_elf(fixture("a64_static.elf")), Architecture::AARCH64);
  EXPECT_EQ(detect_arch_from_elf(fixture("cm4_app.elf")), Architecture::ARM_CORTEXM);
  EXPECT_EQ(detect_arch_from_elf(fixture("tricore_base.elf")), Architecture::TRICORE);
  try {
    detect_arch_from_elf(fixture("x86_64.elf"));
    // ADD_FAILURE records the miss without leaving the test, so the missing-file check below still
    // runs.
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "unsupported architecture: 'EM_X86_64'  (supported: aarch64, cortexm, tricore)");
  }
  EXPECT_THROW(detect_arch_from_elf(fixture("no_such.elf")), std::exception);
}

TEST(ElfFacts, MissingFileGivesEmptyAnswers) {
  const std::string missing = fixture("no_such.elf");
  EXPECT_TRUE(stb_local_functions(missing).empty());
  EXPECT_TRUE(load_func_addr_to_name(missing).empty());
  EXPECT_FALSE(is_rust(missing));
  EXPECT_TRUE(stb_local_functions(fixture("truncated.elf")).empty());
}

TEST(ElfFacts, LocalFunctionsFollowTheirSourceFile) {
  LocalFunctions locals = stb_local_functions(fixture("depth_locals.elf"));
  // ASSERT, because the lines below index both elements and would read past a shorter vector.
  ASSERT_EQ(locals.size(), 2u);
  EXPECT_EQ(locals[0].pc_address, 0x124u);
  EXPECT_EQ(locals[0].bare_name, "reset_fifo");
  EXPECT_EQ(locals[0].prefixed_name, "uart.c_reset_fifo");
  EXPECT_EQ(locals[0].where.second, 0x124u);
  EXPECT_EQ(locals[1].prefixed_name, "util.c_helper");
  EXPECT_EQ(locals[0].where.first, locals[1].where.first);
}

TEST(ElfFacts, RelocatableLocalsAtOneOffsetAreTwoPlaces) {
  LocalFunctions locals = stb_local_functions(fixture("depth_locals_rel.o"));
  ASSERT_EQ(locals.size(), 2u);
  // Symbol values in a relocatable object are offsets into a section, so two functions can both
  // sit at 0. Only the where pair tells them apart; the address map is keyed by the bare number
  // and keeps a single name for it.
  EXPECT_EQ(locals[0].pc_address, 0u);
  EXPECT_EQ(locals[1].pc_address, 0u);
  EXPECT_NE(locals[0].where, locals[1].where);
  AddrToName map = load_func_addr_to_name(fixture("depth_locals_rel.o"));
  EXPECT_EQ(map.at(0), "one");
}

TEST(ElfFacts, AddressMapTakesTheFirstNameAtAnAddress) {
  AddrToName map = load_func_addr_to_name(fixture("depth_locals.elf"));
  EXPECT_EQ(map.at(0x100), "before_file");
  EXPECT_EQ(map.at(0x124), "reset_fifo");   // before the weak function at the same address
  // Both tables list 0x200; the one earlier in section-header order names it.
  auto file = corvalent::ElfFile::open(fixture("depth_locals.elf"));
  bool dynsym_first = file->dynsym()->index < file->symtab()->index;
  EXPECT_EQ(map.at(0x200), dynsym_first ? "dyn_main" : "main");
  EXPECT_EQ(map.at(0x300), "dyn_only");
  EXPECT_EQ(map.at(0x0), "ext_func");       // an undefined function sits at 0
  EXPECT_EQ(map.count(0x130), 0u);          // no label
}

TEST(ElfFacts, RustTest) {
  EXPECT_FALSE(is_rust(fixture("depth_twins.elf")));
  EXPECT_TRUE(is_rust(fixture("depth_twins_rust.elf")));
}

}  // namespace
}  // namespace hollenby
