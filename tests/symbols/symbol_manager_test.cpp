/*
 * Checks how the entries of an ELF symbol table become a map from address to symbol, with one kept
 * symbol and its aliases at each address. Entries are read and grouped by get_elf_symbols, moved
 * to their effective address, given a size where they have none, then ranked by name. An optional
 * debug ELF adds a second pass over the same map. The tests also compare captured log messages, so
 * message texts, levels and their order count as behaviour here. Fixtures and loggers are kept
 * alive next to the manager that receives them.
 */
#include "symbols/symbol_manager.h"

#include <gtest/gtest.h>
#include <llvm/BinaryFormat/ELF.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "symbols/utility_elf_symbols.h"
#include "test_files.h"
#include "test_support.h"

namespace corvalent {
namespace {

using symtest::Captured;
using symtest::open_fixture;
using symtest::value_of;

// Keeps the order of the list, because the order of aliases is part of what the tests compare.
std::vector<std::string> names_of(const std::vector<ELFSymbolPtr>& symbols) {
  std::vector<std::string> names;
  for (const auto& s : symbols) names.push_back(s->name());
  return names;
}

// Scans only the kept symbols, not their aliases, so null means dropped or demoted to an alias.
// The pointer belongs to the manager and must not outlive it.
const ELFSymbol* find_by_name(const SymbolManager& m, const std::string& name) {
  for (const auto& [addr, s] : m.elf_symbols())
    if (s->name() == name) return s.get();
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Symbol-table reading

TEST(GetElfSymbols, GlobalsWinAtSharedAddressesAndGroupsRepeat) {
  auto fx = open_fixture("sym_cm.elf");
  auto symbols = SymbolManager::get_elf_symbols(*fx.elf);
  std::vector<std::string> names;
  for (const auto& s : symbols) names.push_back(s.name);
  // Counts matter because a group of entries at one address is emitted again at each table
  // position holding that address: two entries at one address give two copies of the group.
  auto count = [&](const std::string& n) { return std::count(names.begin(), names.end(), n); };
  // A global and a local at one address: the global, at both positions.
  EXPECT_EQ(count("shared_g"), 2);
  EXPECT_EQ(count("shared_l"), 0);
  // Two locals at one address: both, at both positions.
  EXPECT_EQ(count("loc_a"), 2);
  EXPECT_EQ(count("loc_b"), 2);
  auto first_a = std::find(names.begin(), names.end(), "loc_a");
  ASSERT_NE(first_a, names.end());
  // Taking four names from the first loc_a shows the layout: the whole group (loc_a, loc_b) at the
  // first position and again at the second.
  EXPECT_EQ(std::vector<std::string>(first_a, first_a + 4),
            (std::vector<std::string>{"loc_a", "loc_b", "loc_a", "loc_b"}));
  // A weak and a global at one address: the global only, twice.
  EXPECT_EQ(count("wk_fn"), 0);
  EXPECT_EQ(count("strong_fn"), 2);
  // Mapping symbols, the source file, the import and the address-0 entry pass once.
  EXPECT_EQ(count("$t"), 1);
  EXPECT_EQ(count("$d"), 1);
  EXPECT_EQ(count("src/drv\\uart.c"), 1);
  EXPECT_EQ(count("ext_fn"), 1);
  EXPECT_EQ(count("zero_fn"), 1);
  EXPECT_EQ(count(""), 0);  // the null entry never
}

TEST(GetElfSymbols, VersionedCopiesFollowEachEntry) {
  auto fx = open_fixture("libversioned.so");
  auto symbols = SymbolManager::get_elf_symbols(*fx.elf);
  uint64_t foo = value_of(*fx.elf, "foo");
  std::vector<std::string> at_foo;
  // Selects by address rather than by name, so versioned names are caught too; entries without a
  // type are left out.
  for (const auto& s : symbols)
    if (s.st_value == foo && s.type != elf::STT_NOTYPE) at_foo.push_back(s.name);
  // Two global "foo" entries, each followed by the dynamic table's versioned names; the
  // group is repeated at each of the four table positions holding that address.
  std::vector<std::string> one{"foo", "foo@V1", "foo@@V2", "foo", "foo@V1", "foo@@V2"};
  std::vector<std::string> expected;
  // Six names at each of four positions make 24 entries.
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), one.begin(), one.end());
  EXPECT_EQ(at_foo, expected);
}

TEST(GetElfSymbols, RelocatableDropsSectionSymbolsOnly) {
  auto fx = open_fixture("sym_rel.o");
  // The second argument selects the mode for relocatable files.
  auto symbols = SymbolManager::get_elf_symbols(*fx.elf, true);
  std::vector<std::string> names;
  for (const auto& s : symbols) names.push_back(s.name);
  // Plain table order, with no group repeated. Values are offsets within a section here, so f1 and
  // f2, both at offset 0 of different sections, must not be treated as sharing an address.
  EXPECT_EQ(names, (std::vector<std::string>{"obj.c", "local_fn", "f1", "edge_a", "f2",
                                             "zero_at_base", "bss_var", "common_var",
                                             "ext_call"}));
}

TEST(EffectiveAddress, ThumbBitAndSectionBases) {
  auto cm = open_fixture("sym_cm.elf");
  SymbolEntry e;
  e.type = elf::STT_FUNC;
  e.st_value = 0x8011;
  e.section = 1;
  // On the Cortex-M file bit 0 of a function value is the Thumb marker, so 0x8011 becomes 0x8010.
  // For an object the same bit is part of the address and stays.
  EXPECT_EQ(SymbolManager::get_effective_addr(e, *cm.info), 0x8010u);
  e.type = elf::STT_OBJECT;
  EXPECT_EQ(SymbolManager::get_effective_addr(e, *cm.info), 0x8011u);

  auto a64 = open_fixture("rust_names.elf");
  e.type = elf::STT_FUNC;
  // A64 code has no such marker, so even a function value keeps its low bit.
  EXPECT_EQ(SymbolManager::get_effective_addr(e, *a64.info), 0x8011u);

  auto rel = open_fixture("sym_rel.o");
  e.section = 3;  // .text.b
  e.st_value = 0x11;
  // The Thumb bit goes first, then the section's base is added: 0x11 becomes base + 0x10.
  EXPECT_EQ(SymbolManager::get_effective_addr(e, *rel.info),
            rel.info->section_bases().at(3) + 0x10);
  // Without a section index there is no base to add; only the Thumb bit is cleared, which leaves
  // 0x10 for both special indices.
  e.section.reset();
  for (const char* special : {"SHN_UNDEF", "SHN_COMMON"}) {
    e.special_index = special;
    EXPECT_EQ(SymbolManager::get_effective_addr(e, *rel.info), 0x10u) << special;
  }
}

TEST(GetElfSymbols, AGlobalIfuncHidesNoFunctionAtItsResolver) {
  // memcpy and __libc_memcpy are global IFUNCs whose value is their resolver, the local
  // function __libc_memcpy_ifunc: that function stays.
  auto fx = open_fixture("cfg_a64_copy_gcc.elf");
  Captured cap("ifunc");
  SymbolManager m(fx.elf.get(), nullptr, "", *fx.info, false, cap.logger);
  const ELFSymbol* resolver = find_by_name(m, "__libc_memcpy_ifunc");
  ASSERT_NE(resolver, nullptr);
  // Confirms that the local function really shares its address with the global memcpy, the case
  // where a global would otherwise win and remove the local.
  EXPECT_EQ(resolver->addr(), value_of(*fx.elf, "memcpy"));
  EXPECT_EQ(resolver->type(), elf::STT_FUNC);
}

// ---------------------------------------------------------------------------------------
// The whole manager on an exactly shaped Cortex-M image

class CortexMManager : public ::testing::Test {
 protected:
  // The logger and the opened file have to exist before the manager, whose constructor does all
  // the loading.
  void SetUp() override {
    fx = open_fixture("sym_cm.elf");
    cap = std::make_unique<Captured>("cortexm");
    manager = std::make_unique<SymbolManager>(fx.elf.get(), nullptr, "", *fx.info, false,
                                              cap->logger);
  }
  // Clears bit 0 for any name, which turns a Thumb function value into the map's key and changes
  // nothing for an even object address.
  uint64_t addr(const std::string& name) { return value_of(*fx.elf, name) & ~uint64_t{1}; }
  // Returns whatever symbol is kept at the name's address, so the result can bear another name:
  // at("memcpy") gives __aeabi_memcpy. Throws if nothing is kept there.
  const ELFSymbol& at(const std::string& name) { return *manager->elf_symbols().at(addr(name)); }

  // Members are destroyed in reverse order, so the manager goes before the logger and the ELF file
  // it was given. Keep this order when adding members.
  symtest::Opened fx;
  std::unique_ptr<Captured> cap;
  std::unique_ptr<SymbolManager> manager;
};

TEST_F(CortexMManager, KeysNamesAndObjects) {
  const ELFSymbol& reset = at("reset_handler");
  EXPECT_EQ(reset.name(), "reset_handler");
  EXPECT_EQ(reset.addr(), addr("reset_handler"));
  // The key holds the address in decimal: a reset_handler at 0x8000 would have the key
  // 32768_reset_handler.
  EXPECT_EQ(reset.key(), std::to_string(addr("reset_handler")) + "_reset_handler");
  EXPECT_EQ(reset.size(), 0x10u);
  EXPECT_EQ(reset.bind(), elf::STB_GLOBAL);
  EXPECT_EQ(reset.type(), elf::STT_FUNC);
  EXPECT_EQ(reset.visibility(), elf::STV_DEFAULT);
  // Globals after the file entry carry the file as object, not in their name_id.
  EXPECT_EQ(reset.associated_object(), "uart.c");
  EXPECT_EQ(reset.name_id(), "reset_handler");

  const ELFSymbol& init = at("init");
  EXPECT_EQ(init.name_id(), "uart.c_init");
  EXPECT_EQ(init.associated_object(), "uart.c");
  EXPECT_EQ(init.bind(), elf::STB_LOCAL);

  EXPECT_EQ(at("counter").type(), elf::STT_OBJECT);
  EXPECT_EQ(at("counter").size(), 4u);
}

TEST_F(CortexMManager, AliasesAndSharedAddresses) {
  // Global beats local; no alias remains of the local.
  EXPECT_EQ(at("shared_g").name(), "shared_g");
  // The local at this address never reached the manager, since get_elf_symbols already left it
  // out.
  EXPECT_TRUE(at("shared_g").aliases().empty());
  // Two locals: the smaller name_id is kept, the other is its alias.
  EXPECT_EQ(at("loc_a").name(), "loc_a");
  // Neither local outranks the other by binding, so the comparison of uart.c_loc_a and
  // uart.c_loc_b decides.
  EXPECT_EQ(names_of(at("loc_a").aliases()), std::vector<std::string>{"loc_b"});
  EXPECT_EQ(at("loc_a").aliases()[0]->name_id(), "uart.c_loc_b");
  // Ranking by name_id: "__aeabi_memcpy" sorts before "memcpy".
  EXPECT_EQ(at("memcpy").name(), "__aeabi_memcpy");
  // The underscore has a lower character code than "m", so the longer name wins.
  EXPECT_EQ(names_of(at("memcpy").aliases()), std::vector<std::string>{"memcpy"});
  // Aliases are one level deep: an alias has none of its own.
  EXPECT_TRUE(at("memcpy").aliases()[0]->aliases().empty());
  // A weak/global pair: the global only.
  EXPECT_EQ(at("strong_fn").name(), "strong_fn");
  EXPECT_TRUE(at("strong_fn").aliases().empty());
}

TEST_F(CortexMManager, InferredSizes) {
  // Ended by a function past a local label.
  EXPECT_EQ(at("asm_fn").size(), addr("next_fn") - addr("asm_fn"));
  // The same kind of inference is logged for a function but not for an object, as the count of 0
  // below checks.
  EXPECT_TRUE(cap->has("assigning calculated size " + std::to_string(addr("next_fn") - addr("asm_fn")) +
                           " to symbol asm_fn",
                       logging::INFO));
  // Ended by an object, silently.
  EXPECT_EQ(at("asm_obj").size(), value_of(*fx.elf, "tbl") - addr("asm_obj"));
  EXPECT_EQ(cap->count("assigning calculated size " + std::to_string(at("asm_obj").size()) +
                       " to symbol asm_obj"),
            0u);
  // An absolute global in between is passed over.
  EXPECT_EQ(at("asm_abs").size(), addr("next_fn2") - addr("asm_abs"));
  // The last function of .text stops at the section's end.
  const auto* text = fx.elf->section_by_name(".text");
  // With no later symbol to end it, the size comes from the section: its end address minus the
  // function's start.
  EXPECT_EQ(at("tail_fn").size(), text->addr + text->size - addr("tail_fn"));
  // Inside an earlier function: size 0, dropped.
  EXPECT_EQ(manager->elf_symbols().count(addr("inner_fn")), 0u);
  EXPECT_TRUE(cap->has(fmt::format("zero-sized symbol inner_fn ({:#x}) overlaps with symbol big_fn "
                                   "({:#x} - {:#x})",
                                   addr("inner_fn"), addr("big_fn"), addr("big_fn") + 0x40),
                       logging::DEBUG));
  EXPECT_TRUE(cap->has("skipping zero-sized symbol inner_fn", logging::DEBUG));
}

TEST_F(CortexMManager, DroppedEntries) {
  EXPECT_EQ(find_by_name(*manager, "zero_fn"), nullptr);  // address 0, silently
  EXPECT_EQ(cap->count("skipping zero-sized symbol zero_fn"), 0u);
  EXPECT_EQ(find_by_name(*manager, "ext_fn"), nullptr);
  EXPECT_TRUE(cap->has("unresolved external symbol: ext_fn", logging::DEBUG));
  for (const auto& [a, s] : manager->elf_symbols()) {
    // rfind with position 0 can match only at the start, so this says that no kept name begins
    // with "$".
    EXPECT_NE(s->name().rfind("$", 0), 0u) << s->name();
    EXPECT_NE(s->name(), "lbl");
  }
}

TEST_F(CortexMManager, LookupsAndState) {
  EXPECT_FALSE(manager->is_rust());
  EXPECT_TRUE(manager->rust_hashed_keys().empty());
  EXPECT_TRUE(manager->rust_keys_in_effect().empty());
  // Undefined names are collected here even though the image is not Rust.
  EXPECT_EQ(manager->rust_undefined(), (tsl::ordered_set<std::string>{"ext_fn"}));
  EXPECT_EQ(manager->get_demangled_name("reset_handler"), "reset_handler");
  // An unknown name comes back unchanged with a debug message, so callers need no check before
  // using the result.
  EXPECT_EQ(manager->get_demangled_name("not_there"), "not_there");
  EXPECT_TRUE(cap->has("No demangled name found for: not_there. Skipping demangling.",
                       logging::DEBUG));
  EXPECT_EQ(manager->get_section_alignment(1), 4u);
  // The first index past the table and a negative one both give 0 instead of failing; the
  // parameter is signed, hence the cast.
  EXPECT_EQ(manager->get_section_alignment(static_cast<int64_t>(fx.elf->sections().size())), 0u);
  EXPECT_EQ(manager->get_section_alignment(-1), 0u);
}

TEST(SymbolManager, AssembledThumbFunctionsWithMappingSymbols) {
  auto fx = open_fixture("cm_asm.elf");
  Captured cap("cm_asm");
  SymbolManager m(fx.elf.get(), nullptr, "", *fx.info, false, cap.logger);
  uint64_t entry = value_of(*fx.elf, "asm_entry") & ~uint64_t{1};
  uint64_t next = value_of(*fx.elf, "next_c") & ~uint64_t{1};
  // Asserted before the lookups: only the two functions may remain, so no mapping symbol became an
  // entry.
  ASSERT_EQ(m.elf_symbols().size(), 2u);
  // The literal's "$d.N" and the "$t.N" after it are local labels: passed over.
  EXPECT_EQ(m.elf_symbols().at(entry)->size(), next - entry);
  EXPECT_EQ(m.elf_symbols().at(next)->name(), "next_c");
}

TEST(SymbolManager, PrefixedNames) {
  auto fx = open_fixture("sym_cm.elf");
  Captured cap("prefix");
  SymbolManager m(fx.elf.get(), nullptr, "pre_", *fx.info, false, cap.logger);
  // The prefix goes only on names that start with sub_ followed by hex digits, with or without a
  // tail. In sub_xyz no hex digit follows, and my_sub_80 does not start with sub_; both stay as
  // they are.
  EXPECT_EQ(m.get_prefixed_symbol_name("sub_8000"), "pre_sub_8000");
  EXPECT_EQ(m.get_prefixed_symbol_name("sub_8000_tail"), "pre_sub_8000_tail");
  EXPECT_EQ(m.get_prefixed_symbol_name("sub_xyz"), "sub_xyz");
  EXPECT_EQ(m.get_prefixed_symbol_name("my_sub_80"), "my_sub_80");
}

TEST(SymbolManager, NoElfIsBadInput) {
  auto fx = open_fixture("sym_cm.elf");
  Captured cap("noelf");
  try {
    SymbolManager m(nullptr, nullptr, "", *fx.info, false, cap.logger);
    // Reached only if the constructor returns normally.
    ADD_FAILURE() << "accepted";
  } catch (const CorvalentException& e) {
    EXPECT_EQ(e.error_code, CorvalentError::BAD_INPUT_ERROR);
    EXPECT_EQ(e.message, "invalid elf file in symbol manager");
  }
  // The message is logged before the null check throws, so it appears even for a load that fails.
  EXPECT_TRUE(cap.has("loading elf symbols", logging::INFO));
}

// ---------------------------------------------------------------------------------------
// Relocatable objects

TEST(SymbolManager, RelocatableObject) {
  auto fx = open_fixture("sym_rel.o");
  Captured cap("rel");
  SymbolManager m(fx.elf.get(), nullptr, "", *fx.info, false, cap.logger);
  const auto& bases = fx.info->section_bases();
  // Function values lose the Thumb bit, then move to their section's base.
  EXPECT_EQ(m.elf_symbols().at(bases.at(1) + 0x20)->name(), "local_fn");
  EXPECT_EQ(m.elf_symbols().at(bases.at(1))->name(), "f1");
  // .text.empty and .text.b share a file offset, so edge_a and f2 share an address.
  ASSERT_EQ(bases.at(2), bases.at(3));
  const ELFSymbol& shared = *m.elf_symbols().at(bases.at(3));
  // Two sections of one object can legitimately land on one address; their symbols then merge like
  // any others there, and the smaller name is kept.
  EXPECT_EQ(shared.name(), "edge_a");
  EXPECT_EQ(names_of(shared.aliases()), std::vector<std::string>{"f2"});
  EXPECT_EQ(m.elf_symbols().at(bases.at(3) + 0x10)->name(), "zero_at_base");
  EXPECT_EQ(m.elf_symbols().at(bases.at(4) + 4)->name(), "bss_var");
  // COMMON is left out; the import has no PLT.
  EXPECT_EQ(find_by_name(m, "common_var"), nullptr);
  EXPECT_EQ(find_by_name(m, "ext_call"), nullptr);
  // An import without a stub gets no place in the address map but is still recorded as undefined.
  EXPECT_EQ(m.rust_undefined(), (tsl::ordered_set<std::string>{"ext_call"}));
}

// The debug ELF brings f2_dbg to an address that already holds edge_a. This is reported as a
// collision and then joined as an alias, not treated as an error.
TEST(SymbolManager, RelocatableCollisionFromDebugPass) {
  auto fx = open_fixture("sym_rel.o");
  auto debug = ElfFile::open(symtest::kFx + "/sym_rel_debug.o");
  Captured cap("relcollide");
  SymbolManager m(fx.elf.get(), debug.get(), "", *fx.info, false, cap.logger);
  uint64_t at = fx.info->section_bases().at(3);
  std::string hex = fmt::format("{:#x}", at);
  // The order of the two messages is checked, so the records are searched by position; a plain
  // has() would not show which came first.
  auto records = cap.handler->records();
  auto warn = std::find_if(records.begin(), records.end(), [&](const auto& r) {
    return r.message == "synthetic address collision in relocatable file: edge_a and f2_dbg both at " + hex;
  });
  auto info = std::find_if(records.begin(), records.end(), [&](const auto& r) {
    return r.message == "Found existing symbol: edge_a at address " + hex + ". Add symbol: f2_dbg as alias.";
  });
  ASSERT_NE(warn, records.end());
  ASSERT_NE(info, records.end());
  // Valid only because both searches were asserted to have found something.
  EXPECT_LT(warn - records.begin(), info - records.begin());
  EXPECT_EQ(warn->level, logging::WARNING);
  // Names only in the debug ELF are not demangled (looked up, not found).
  EXPECT_TRUE(cap.has("No demangled name found for: f2_dbg. Skipping demangling.", logging::DEBUG));
  const ELFSymbol& kept = *m.elf_symbols().at(at);
  EXPECT_EQ(kept.name(), "edge_a");
  // The alias from the first pass stays in front and the one from the debug pass is appended.
  EXPECT_EQ(names_of(kept.aliases()), (std::vector<std::string>{"f2", "f2_dbg"}));
}

// ---------------------------------------------------------------------------------------
// Versions, PLT stubs, debug ELFs

TEST(SymbolManager, VersionedNamesAreRankedWithANonDefaultCopy) {
  auto fx = open_fixture("libversioned.so");
  Captured cap("versioned");
  SymbolManager m(fx.elf.get(), nullptr, "", *fx.info, false, cap.logger);
  const ELFSymbol& foo = *m.elf_symbols().at(value_of(*fx.elf, "foo"));
  EXPECT_EQ(foo.name(), "foo@@V2");
  // foo@V2 is in no table: it is a copy of the default-version name foo@@V2 with a single @. The
  // rank is then default version, its copy, the older version, and the plain name last.
  EXPECT_EQ(names_of(foo.aliases()), (std::vector<std::string>{"foo@V2", "foo@V1", "foo"}));
  const ELFSymbol& copy = *foo.aliases()[0];
  EXPECT_EQ(copy.name_id(), "foo@V2");
  EXPECT_EQ(copy.short_name(), "foo@V2");
  EXPECT_EQ(copy.demangled_name(), "foo@V2");
  // The copy's key still contains foo@@V2, so a key cannot be rebuilt from an alias's own name.
  EXPECT_EQ(copy.key(), foo.key());  // the key keeps the parent's name
  for (const auto& alias : foo.aliases()) EXPECT_TRUE(alias->aliases().empty());
  const ELFSymbol& bar = *m.elf_symbols().at(value_of(*fx.elf, "bar"));
  EXPECT_EQ(bar.name(), "bar@@V2");
  // bar has one version only, so its list holds just the copy and the plain name.
  EXPECT_EQ(names_of(bar.aliases()), (std::vector<std::string>{"bar@V2", "bar"}));
}

TEST(SymbolManager, AVersionTableThatNeverMovesOnLeavesTheNamesPlain) {
  // libversioned.so with its version definitions damaged: a count of a million entries, and
  // every entry's offset to the next one 0. Read as it stands, that is one entry a million
  // times over (minutes, gigabytes); the table is left unread instead.
  std::string bytes = test_files::read_file(symtest::kFx + "/libversioned.so");
  // 64 bytes is the size of an ELF64 header, so the header reads below stay inside the buffer.
  ASSERT_GT(bytes.size(), 64u);
  // Reads a field of up to 8 bytes into the low end of a zeroed integer, which relies on a
  // little-endian host and file.
  auto get = [&](size_t at, size_t width) {
    uint64_t v = 0;
    std::memcpy(&v, bytes.data() + at, width);
    return v;
  };
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); };
  // The header fields for the section table: its file offset, the size of one entry and the number
  // of entries.
  const uint64_t shoff = get(0x28, 8), shentsize = get(0x3a, 2), shnum = get(0x3c, 2);
  bool damaged = false;
  for (uint64_t i = 0; i < shnum; ++i) {
    const size_t sh = shoff + i * shentsize;
    if (get(sh + 4, 4) != llvm::ELF::SHT_GNU_verdef) continue;
    // In a section header, 0x18 holds the section's file offset and 0x2c, for this section type,
    // the number of version definitions.
    uint64_t entry = get(sh + 0x18, 8);
    for (uint64_t n = get(sh + 0x2c, 4); n > 0; --n) {
      // The link to the next entry has to be read before it is overwritten with 0, or the walk
      // itself would stay on the first entry.
      const uint64_t next = get(entry + 16, 4);
      put32(entry + 16, 0);
      entry += next;
    }
    put32(sh + 0x2c, 1000000);
    damaged = true;
  }
  // Without this check a fixture that lost its version table would let the test pass on an
  // undamaged file.
  ASSERT_TRUE(damaged);
  const std::string path = ::testing::TempDir() + "/libversioned_verdef_loop.so";
  {
    // The inner scope closes the stream, so all bytes are on disk before the file is opened again.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  auto elf = std::shared_ptr<const corvalent::ElfFile>(corvalent::ElfFile::open(path));
  corvalent::ElfFileInfo info(elf, path, "");
  EXPECT_TRUE(utility::get_dynsym_with_versions(*elf).empty());
  Captured cap("verdef_loop");
  SymbolManager m(elf.get(), nullptr, "", info, false, cap.logger);
  // With no versions read, the name is the plain one instead of foo@@V2 as in the intact library.
  EXPECT_EQ(m.elf_symbols().at(value_of(*elf, "foo"))->name(), "foo");
  std::remove(path.c_str());
}

TEST(SymbolManager, ImportsLiveAtTheirPltStubs) {
  auto fx = open_fixture("plt_a64.elf");
  Captured cap("pltmgr");
  SymbolManager m(fx.elf.get(), nullptr, "", *fx.info, false, cap.logger);
  const auto* plt = fx.elf->section_by_name(".plt");
  ASSERT_NE(plt, nullptr);
  std::vector<std::string> expected{"fa@plt", "fb@plt", "fc@plt"};
  for (size_t i = 0; i < expected.size(); ++i) {
    // The .plt starts with a 32-byte header followed by 16-byte stubs in order, so fc, with i = 2,
    // is at the start + 64.
    uint64_t stub = plt->addr + 32 + 16 * i;
    ASSERT_TRUE(m.elf_symbols().count(stub)) << expected[i];
    const ELFSymbol& s = *m.elf_symbols().at(stub);
    EXPECT_EQ(s.name(), expected[i]);
    EXPECT_EQ(s.short_name(), expected[i]);
    // The demangled name drops the suffix: the first two characters of fa@plt are fa. The other
    // names keep it.
    EXPECT_EQ(s.demangled_name(), expected[i].substr(0, 2));
    EXPECT_EQ(s.size(), 16u);
    EXPECT_TRUE(s.is_import());
  }
  // The program's own definition stays where it is.
  EXPECT_EQ(m.elf_symbols().at(value_of(*fx.elf, "shared_def"))->name(), "shared_def");
}

TEST(SymbolManager, DefinedFunctionsCalledThroughTheirOwnPlt) {
  // In the library, fa and fb are defined and also called through PLT stubs: each gets a
  // second record at its stub, flagged as an import.
  auto fx = open_fixture("libplt_aarch64.so");
  Captured cap("pltlib");
  SymbolManager m(fx.elf.get(), nullptr, "", *fx.info, false, cap.logger);
  const ELFSymbol* fa_plt = find_by_name(m, "fa@plt");
  ASSERT_NE(fa_plt, nullptr);
  EXPECT_TRUE(fa_plt->is_import());
  EXPECT_EQ(fa_plt->type(), elf::STT_FUNC);
  const auto* plt = fx.elf->section_by_name(".plt");
  EXPECT_GE(fa_plt->addr(), plt->addr);
  // The section's end is exclusive, so the stub must start strictly before it.
  EXPECT_LT(fa_plt->addr(), plt->addr + plt->size);
  EXPECT_EQ(m.elf_symbols().at(value_of(*fx.elf, "fa"))->name(), "fa");
}

TEST(SymbolManager, StrippedElfWithItsDebugFile) {
  auto fx = open_fixture("cm4_app_stripped.elf");
  auto debug = ElfFile::open(symtest::kFx + "/cm4_app.debug");
  auto full = open_fixture("cm4_app.elf");
  Captured cap("stripped"), cap_full("strippedfull");
  SymbolManager alone(fx.elf.get(), nullptr, "", *fx.info, false, cap.logger);
  EXPECT_TRUE(alone.elf_symbols().empty());
  EXPECT_TRUE(alone.mangled_to_demangled().empty());
  // With no symbols there is nothing to demangle, so the fallback notice must be absent. The same
  // capture is used by the next manager, so this check has to come before that one is built.
  EXPECT_EQ(cap.count("c++filt not found, using cxxfilt Python package"), 0u);

  SymbolManager with_debug(fx.elf.get(), debug.get(), "", *fx.info, false, cap.logger);
  SymbolManager reference(full.elf.get(), nullptr, "", *full.info, false, cap_full.logger);
  // An empty reference would make the loop below pass without comparing anything.
  ASSERT_FALSE(reference.elf_symbols().empty());
  // Equal sizes together with each reference address being present mean that the two maps have
  // exactly the same addresses.
  ASSERT_EQ(with_debug.elf_symbols().size(), reference.elf_symbols().size());
  for (const auto& [addr, s] : reference.elf_symbols()) {
    ASSERT_TRUE(with_debug.elf_symbols().count(addr)) << s->name();
    const ELFSymbol& d = *with_debug.elf_symbols().at(addr);
    EXPECT_EQ(d.name(), s->name());
    EXPECT_EQ(d.size(), s->size());
    EXPECT_EQ(d.name_id(), s->name_id());
  }
}

TEST(SymbolManager, DebugPassReconcilesAliases) {
  auto fx = open_fixture("sym_cm.elf");
  uint64_t memcpy_addr = value_of(*fx.elf, "memcpy") & ~uint64_t{1};
  {
    // The same symbols again: the aliases agree, nothing is overwritten or added.
    auto same = ElfFile::open(symtest::kFx + "/sym_cm.elf");
    Captured cap("debug_same"), cap_ref("debug_ref");
    SymbolManager m(fx.elf.get(), same.get(), "", *fx.info, false, cap.logger);
    SymbolManager reference(fx.elf.get(), nullptr, "", *fx.info, false, cap_ref.logger);
    EXPECT_TRUE(cap.handler->messages(logging::WARNING).empty());
    ASSERT_EQ(m.elf_symbols().size(), reference.elf_symbols().size());
    // Compares the symbols by content, not by pointer, since each manager owns separate objects.
    for (const auto& [addr, s] : reference.elf_symbols()) EXPECT_TRUE(*m.elf_symbols().at(addr) == *s) << s->name();
  }
  {
    auto more = ElfFile::open(symtest::kFx + "/sym_cm_debug.elf");
    Captured cap("debug_more");
    SymbolManager m(fx.elf.get(), more.get(), "", *fx.info, false, cap.logger);
    // The lists in this message are not the kept symbol's final aliases: they contain
    // __aeabi_memcpy, which is the kept name itself, while its aliases end up as memcpy and
    // my_copy.
    EXPECT_TRUE(cap.has(fmt::format("Overwriting existing aliases: ['__aeabi_memcpy'] for symbol at "
                                    "address {:#x}, with new aliases: ['__aeabi_memcpy', 'my_copy']",
                                    memcpy_addr),
                        logging::WARNING));
    const ELFSymbol& kept = *m.elf_symbols().at(memcpy_addr);
    EXPECT_EQ(kept.name(), "__aeabi_memcpy");
    EXPECT_EQ(names_of(kept.aliases()), (std::vector<std::string>{"memcpy", "my_copy"}));
  }
}

TEST(GetElfSymbols, OnlyADynamicTableGivesNothing) {
  auto elf = ElfFile::open(symtest::kFx + "/plt_pages.so");
  // Entries are taken from the static symbol table; the dynamic one only adds versioned names to
  // them, so alone it yields nothing.
  EXPECT_TRUE(SymbolManager::get_elf_symbols(*elf).empty());
}

// ---------------------------------------------------------------------------------------
// Size inference on its own

TEST(CalculateSize, GuardsAndInconsistentInputs) {
  auto fx = open_fixture("sym_cm.elf");
  Captured cap("sizeguards");
  SymbolManager m(fx.elf.get(), nullptr, "", *fx.info, false, cap.logger);
  // Builds global entries in section 1; the type defaults to a function, so bit 0 of the value is
  // the Thumb marker.
  auto fn = [](std::string name, uint64_t value, uint64_t size, uint8_t type = elf::STT_FUNC) {
    SymbolEntry e;
    e.name = std::move(name);
    e.st_value = value;
    e.st_size = size;
    e.type = type;
    e.bind = elf::STB_GLOBAL;
    e.section = 1;
    return e;
  };
  std::vector<SymbolEntry> entries{fn("a", 0x8101, 0), fn("b", 0x8141, 0x10), fn("c", 0x8201, 0)};
  // The list holds pointers into entries, so that vector must not grow while the list is in use.
  std::vector<const SymbolEntry*> list{&entries[0], &entries[1], &entries[2]};
  SizeCache cache;
  // The guards come first: an empty list, a negative index, and two sorted indices for three
  // symbols each give 0 instead of reading out of range.
  EXPECT_EQ(m._calculate_size({}, {}, 0, *fx.elf, cache), 0u);
  EXPECT_EQ(m._calculate_size(list, {0, 1, 2}, -1, *fx.elf, cache), 0u);
  EXPECT_EQ(m._calculate_size(list, {0, 1}, 0, *fx.elf, cache), 0u);
  EXPECT_TRUE(cap.has("mismatch of symbols and sorted_symbol_indices lengths.", logging::WARNING));
  // Symbol 0 appears at positions 0 and 1, so its place in the order is ambiguous; the size is 0
  // and the warning names both positions.
  std::vector<size_t> twice{0, 0, 2};
  SizeCache fresh;
  EXPECT_EQ(m._calculate_size(list, twice, 0, *fx.elf, fresh), 0u);
  EXPECT_TRUE(cap.has("corrupted sorted_symbol_indices list. for symbol idx: 0, sorted symbol "
                      "indices: [0, 1] were found.",
                      logging::WARNING));
  std::vector<size_t> sorted{0, 1, 2};
  SizeCache normal;
  // From 0x8100 to 0x8140 once both Thumb bits are cleared, which makes 0x40.
  EXPECT_EQ(m._calculate_size(list, sorted, 0, *fx.elf, normal), 0x40u);
  EXPECT_EQ(m._calculate_size(list, sorted, 1, *fx.elf, normal), 0x10u);  // has a size
  EXPECT_EQ(m._calculate_size(list, sorted, 2, *fx.elf, normal), 0u);     // last in order
  // The section's end is looked up once and kept in the cache; all three entries are in section 1,
  // so one record is enough.
  EXPECT_EQ(normal.section_ends.size(), 1u);
}

}  // namespace
}  // namespace corvalent
