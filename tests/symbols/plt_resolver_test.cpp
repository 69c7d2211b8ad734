/*
 * Checks how the stubs in .plt get their names: the slot a stub jumps through is matched with the
 * relocation for that slot, whose symbol names the stub. Each test resolves one small ELF file and
 * compares addresses and names with the layout of its architecture. The log is part of the
 * contract: a full match is reported at INFO, and relocations without a stub are counted at
 * WARNING.
 */
#include "symbols/caskey.h"

#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace caskey {
namespace {

using corvalent::ElfFile;
using symtest::Captured;

// The ELF file goes out of scope on return, so the tests read the entries without it.
std::vector<PLTStubEntry> stubs_of(const std::string& name, Captured& cap) {
  auto elf = ElfFile::open(symtest::kFx + "/" + name);
  return get_dyn_elf_symbols(*elf, std::nullopt, std::nullopt, cap.logger);
}

// The file must have a .plt section, as the result of the lookup isn't checked for null.
uint64_t plt_base(const std::string& name) {
  auto elf = ElfFile::open(symtest::kFx + "/" + name);
  return elf->section_by_name(".plt")->addr;
}

TEST(PltResolver, AArch64StubsFollowTheHeader) {
  Captured cap("plt_a64");
  auto stubs = stubs_of("plt_a64.elf", cap);
  uint64_t base = plt_base("plt_a64.elf");
  ASSERT_EQ(stubs.size(), 3u);
  std::vector<std::string> names{"fa", "fb", "fc"};
  for (size_t i = 0; i < stubs.size(); ++i) {
    // The header takes 32 bytes and each stub 16, so the third stub lies at base + 64.
    EXPECT_EQ(stubs[i].addr, base + 32 + 16 * i);
    EXPECT_EQ(stubs[i].size, 16u);
    EXPECT_EQ(stubs[i].symbol.name, names[i]);
  }
  EXPECT_TRUE(cap.has("setting plt_entsize: 16", logging::INFO));
  EXPECT_TRUE(cap.has("dynamic symbols: 3", logging::INFO));
  EXPECT_EQ(cap.handler->messages(logging::WARNING).size(), 0u);
}

// A thread-local variable's descriptor among the PLT relocations has no stub: nothing is
// left unresolved, and the one jump slot has its stub.
TEST(PltResolver, TlsDescriptorsAreNoImports) {
  Captured cap("plt_tls");
  auto stubs = stubs_of("libplt_tls_a64.so", cap);
  ASSERT_EQ(stubs.size(), 1u);
  EXPECT_EQ(stubs[0].symbol.name, "ext");
  EXPECT_TRUE(cap.has("dynamic symbols: 1", logging::INFO));
  EXPECT_EQ(cap.handler->messages(logging::WARNING).size(), 0u);
}

TEST(PltResolver, I386AbsoluteSlotJumps) {
  Captured cap("plt_i386");
  auto stubs = stubs_of("plt_i386.elf", cap);
  uint64_t base = plt_base("plt_i386.elf");
  ASSERT_EQ(stubs.size(), 3u);
  // The header is as long as a stub, 16 bytes, so the first stub is at base + 16 and the third at
  // base + 48.
  for (size_t i = 0; i < stubs.size(); ++i) EXPECT_EQ(stubs[i].addr, base + 16 * (i + 1));
  EXPECT_EQ(stubs[0].symbol.name, "fa");
  EXPECT_EQ(stubs[2].symbol.name, "fc");
  EXPECT_TRUE(cap.has("dynamic symbols: 3", logging::INFO));
}

TEST(PltResolver, X86_64RipRelativeSlots) {
  Captured cap("plt_x86_64");
  auto stubs = stubs_of("plt_x86_64.elf", cap);
  uint64_t base = plt_base("plt_x86_64.elf");
  ASSERT_EQ(stubs.size(), 3u);
  std::vector<std::string> names{"fa", "fb", "fc"};
  for (size_t i = 0; i < stubs.size(); ++i) {
    // The spacing is that of i386, but the slot is found from an offset to the address of the next
    // instruction.
    EXPECT_EQ(stubs[i].addr, base + 16 * (i + 1));
    EXPECT_EQ(stubs[i].symbol.name, names[i]);
  }
  EXPECT_TRUE(cap.has("dynamic symbols: 3", logging::INFO));
}

TEST(PltResolver, PositionIndependentI386StubsStayUnresolved) {
  // A PIC i386 PLT jumps through %ebx-relative slots, which name no absolute address.
  Captured cap("plt_i386_pic");
  // The file is opened here and not through stubs_of, because the expected messages are built from
  // its own relocations and dynamic symbols.
  auto elf = ElfFile::open(symtest::kFx + "/libplt_i386.so");
  auto stubs = get_dyn_elf_symbols(*elf, std::nullopt, std::nullopt, cap.logger);
  EXPECT_TRUE(stubs.empty());
  const auto* rel = elf->section_by_name(".rel.plt");
  ASSERT_NE(rel, nullptr);
  auto relocs = elf->relocations(*rel);
  EXPECT_TRUE(cap.has("dynamic symbols: " + std::to_string(relocs.size()) +
                          ". unresolved: " + std::to_string(relocs.size()),
                      logging::WARNING));
  auto dynsyms = elf->symbols(*elf->dynsym());
  EXPECT_TRUE(cap.has("unresolved symbol: " + dynsyms[relocs[0].symbol].name +
                          ". got_offset: " + std::to_string(relocs[0].offset),
                      logging::WARNING));
}

TEST(PltResolver, SlotsAPageApartAreToldApartByTheirPage) {
  // The relocations list 0x21010 before 0x20010; both end in 0x010. Matching on the page
  // offset alone would give the first stub (which loads 0x20010) the name page_b.
  Captured cap("plt_pages");
  auto stubs = stubs_of("plt_pages.so", cap);
  uint64_t base = plt_base("plt_pages.so");
  ASSERT_EQ(stubs.size(), 2u);
  // The stubs come in the order of their addresses, after a header of 32 bytes, and not in the
  // order of the relocations.
  EXPECT_EQ(stubs[0].addr, base + 32);
  EXPECT_EQ(stubs[0].symbol.name, "page_a");
  EXPECT_EQ(stubs[1].addr, base + 48);
  EXPECT_EQ(stubs[1].symbol.name, "page_b");
  EXPECT_TRUE(cap.has("dynamic symbols: 2", logging::INFO));
}

TEST(PltResolver, OtherArchitecturesAreReportedPerPair) {
  Captured cap("plt_arm");
  auto stubs = stubs_of("plt_arm.elf", cap);
  EXPECT_TRUE(stubs.empty());
  auto elf = ElfFile::open(symtest::kFx + "/plt_arm.elf");
  uint64_t size = elf->section_by_name(".plt")->size;
  // Rounds up to whole chunks of 16 bytes: a size of 56 would give (56 + 15) / 16 = 4 chunks, and
  // so (4 - 1) * 3 = 9 messages below.
  uint64_t chunks = (size + 15) / 16;
  // Every chunk but the header's, against each of the three relocations.
  EXPECT_EQ(cap.count("PLT stub matching not implemented for arch: " + std::to_string(CS_ARCH_ARM)),
            (chunks - 1) * 3);
  EXPECT_TRUE(cap.has("dynamic symbols: 3. unresolved: 3", logging::WARNING));
}

TEST(PltResolver, NothingWithoutAPlt) {
  Captured cap("plt_none");
  EXPECT_TRUE(stubs_of("sym_cm.elf", cap).empty());
  EXPECT_TRUE(stubs_of("libversioned.so", cap).empty());
  // Not even a count of zero is logged when there is nothing to resolve.
  EXPECT_TRUE(cap.handler->records().empty());
}

}  // namespace
}  // namespace caskey
