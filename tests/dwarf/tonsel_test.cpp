#include "dwarf/tonsel.h"

#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/Object/ELFObjectFile.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "cache_container.h"
#include "core/elf_file.h"
#include "core/elf_file_info.h"
#include "fixture_support.h"
#include "support/log.h"
#include "support/posixpath.h"
#include "support/subprocess.h"

namespace {

using dwarf_fixtures::elf;
using dwarf_fixtures::function;
using dwarf_fixtures::marker_line;
using tonsel::SourcePosition;
using tonsel::Tonsel;
namespace fs = std::filesystem;

// A private cache root and a captured logger per test.
class TonselTest : public dwarf_fixtures::CapturedTest {
 protected:
  TonselTest() : CapturedTest("tonsel.test", "tonsel_test_") {}
  std::unique_ptr<Tonsel> make(const std::string& path, bool skip_variants = false,
                               std::vector<tonsel::Span> scope = {}) {
    return Tonsel::open(path, false, skip_variants, std::move(scope), logger_);
  }
};

const char* kToolchains[] = {"gcc_dw4.elf", "gcc_dw5.elf", "clang_dw4.elf", "clang_dw5.elf"};

struct Expectation {
  const char* symbol;
  const char* stt_file;  // for local names several files define
  const char* source;
  const char* tag;
};

// Functions whose first address lies on their header line or, where the compiler puts the
// first statement's row at the same address, on that statement: externals, a static
// defined in two files, an inline function also emitted out of line, a C++ member defined
// outside its class (named by its linkage name through DW_AT_specification).
const Expectation kFunctions[] = {
    {"Reset_Handler", "", "timer.c", "reset"},
    {"uart_setup", "", "uart.c", "uart_setup"},
    {"clone_entry", "", "clones.c", "clone_entry"},
    {"cpp_entry", "", "counter.cpp", "cpp_entry"},
    {"_ZN7Counter4bumpEi", "", "counter.cpp", "counter_bump"},
    {"square", "", "shared.h", "square"},
    {"init", "uart.c", "uart.c", "uart_init"},
};

TEST_F(TonselTest, FunctionStartsResolveAsTheSymbolizerOnEveryToolchain) {
  for (const char* name : kToolchains) {
    SCOPED_TRACE(name);
    auto r = make(elf(name));
    ASSERT_EQ(r->status(), tonsel::BuildStatus::Ok) << r->build_error();
    for (const auto& e : kFunctions) {
      SCOPED_TRACE(e.symbol);
      const auto sym = function(elf(name), e.symbol, e.stt_file);
      auto pos = r->resolve(sym.address);
      ASSERT_TRUE(pos.has_value());
      EXPECT_EQ(posixpath::basename(pos->file), e.source);
      EXPECT_TRUE(posixpath::isabs(pos->file)) << pos->file;
      EXPECT_GE(pos->line, marker_line(e.source, e.tag));
      EXPECT_EQ(pos->line, dwarf_fixtures::symbolized_line(elf(name), sym.address));
      EXPECT_EQ(pos->address, sym.address);
      // Every byte of the function answers from its own file, never from a neighbour.
      for (uint64_t a = sym.address; a < sym.address + sym.size; a += 2) {
        auto inner = r->resolve(a);
        ASSERT_TRUE(inner.has_value()) << std::hex << a;
        EXPECT_LE(inner->address, a);
        EXPECT_GE(inner->address, sym.address);
      }
    }
  }
}

// Where a line table holds several rows at one address, each but the last covers no byte:
// every address answers with the row whose range holds it, as llvm-symbolizer does. The
// padding between two functions of one sequence has rows too, and answers like the code.
TEST_F(TonselTest, EveryAddressOfEveryFunctionAnswersAsTheSymbolizer) {
  for (const char* name : {"gcc_dw4.elf", "gcc_dw5.elf", "clang_dw4.elf", "clang_dw5.elf", "gcc_padding.elf"}) {
    SCOPED_TRACE(name);
    auto r = make(elf(name));
    std::map<uint64_t, uint64_t> functions;  // start -> end
    for (const auto& sym : dwarf_fixtures::symbols(elf(name)))
      if (sym.function && sym.address != 0)
        functions[sym.address] = std::max(functions[sym.address], sym.address + sym.size);
    std::vector<uint64_t> addresses;
    for (auto it = functions.begin(); it != functions.end(); ++it) {
      const auto next = std::next(it);
      const uint64_t end = next == functions.end() ? it->second : std::max(it->second, std::min(next->first, it->second + 64));
      for (uint64_t a = it->first; a < end; a += 2) addresses.push_back(a);
    }
    const auto expected = dwarf_fixtures::symbolize(elf(name), addresses);
    size_t compared = 0, padding_compared = 0;
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (expected[i].line == 0) continue;
      auto pos = r->resolve(addresses[i]);
      ASSERT_TRUE(pos.has_value()) << std::hex << addresses[i];
      EXPECT_EQ(posixpath::basename(pos->file), posixpath::basename(expected[i].file)) << std::hex << addresses[i];
      EXPECT_EQ(pos->line, expected[i].line) << std::hex << addresses[i];
      ++compared;
      padding_compared += functions.upper_bound(addresses[i]) != functions.begin() &&
                          addresses[i] >= std::prev(functions.upper_bound(addresses[i]))->second;
    }
    EXPECT_GT(compared, 20u);
    if (std::string_view(name) == "gcc_padding.elf") EXPECT_EQ(padding_compared, 2u);  // after lock and unlock
  }
}

TEST_F(TonselTest, FileNamesAreTheLineProgramsOwn) {
  // The resolver joins a file with its include folder as the line program writes them.
  auto r = make(elf("relpath_dw4.elf"));
  auto pos = r->resolve(function(elf("relpath_dw4.elf"), "twice").address);
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(pos->file, "inc/relh.h");
  EXPECT_EQ(pos->line, dwarf_fixtures::symbolized_line(elf("relpath_dw4.elf"), pos->address));
}

TEST_F(TonselTest, StaticFunctionsOfOneNameResolveInTheirOwnFiles) {
  // clang keeps both static init functions under their plain name.
  for (const char* name : {"clang_dw4.elf", "clang_dw5.elf"}) {
    SCOPED_TRACE(name);
    auto r = make(elf(name));
    EXPECT_TRUE(r->discarded_names().count("init"));
    for (const auto& [file, tag] : {std::pair{"uart.c", "uart_init"}, std::pair{"timer.c", "timer_init"}}) {
      const auto sym = function(elf(name), "init", file);
      auto pos = r->resolve(sym.address);
      ASSERT_TRUE(pos.has_value()) << file;
      EXPECT_EQ(posixpath::basename(pos->file), file);
      EXPECT_GE(pos->line, marker_line(file, tag));
      EXPECT_EQ(pos->line, dwarf_fixtures::symbolized_line(elf(name), sym.address));
    }
  }
}

// A secure gateway veneer has a symbol of its function's name and no rows: it has no line,
// while the function it enters has its own.
TEST_F(TonselTest, AVeneerOfAFunctionsNameHasNoLineOfItsOwn) {
  auto r = make(elf("gcc_cmse.elf"));
  const auto veneer = function(elf("gcc_cmse.elf"), "secure_notify", "");
  const auto entry = function(elf("gcc_cmse.elf"), "__acle_se_secure_notify", "");
  ASSERT_NE(veneer.address, entry.address);
  EXPECT_FALSE(r->resolve(veneer.address).has_value());
  auto pos = r->resolve(entry.address);
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(posixpath::basename(pos->file), "cmse.c");
}

// A linked program's dynamic relocations relocate no DWARF: a static ld.lld executable,
// whose .rela.dyn links no symbol table, reads its DWARF without a word.
TEST_F(TonselTest, DynamicRelocationsOfALinkedProgramAreNoneOfTheDwarfs) {
  auto r = make(elf("clang_ifunc_static.elf"));
  const auto entry = function(elf("clang_ifunc_static.elf"), "_start", "");
  EXPECT_TRUE(r->resolve(entry.address).has_value());
  EXPECT_EQ(capture_->messages(logging::WARNING), std::vector<std::string>{});
}

TEST_F(TonselTest, PrefixLocalNamesLocalFunctionsAfterTheirFile) {
  const std::string path = elf("clang_dw4.elf");
  auto prefixed_resolver = Tonsel::open(path, true, false, {}, logger_);
  const Tonsel& prefixed = *prefixed_resolver;
  auto plain = make(path);
  for (const auto& [file, tag] : {std::pair{"uart.c", "uart_init"}, std::pair{"timer.c", "timer_init"}}) {
    const auto sym = function(path, "init", file);
    const std::string key = std::string(file) + "_init";
    ASSERT_TRUE(prefixed.dwarf_addresses().count(key)) << key;
    EXPECT_EQ(prefixed.dwarf_addresses().at(key), (tonsel::Span{sym.address, sym.address + sym.size}));
    EXPECT_EQ(prefixed.resolve(sym.address), plain->resolve(sym.address));
  }
  EXPECT_FALSE(prefixed.discarded_names().count("init"));
  EXPECT_TRUE(prefixed.dwarf_addresses().count("uart_setup"));  // external: no prefix
  EXPECT_NE(prefixed.subprogram_map_file(), plain->subprogram_map_file());
}

TEST_F(TonselTest, CompilerCloneVariantsResolveWhetherSkippedOrNot) {
  // The base function of each clone GCC makes at -O2, and the file that holds it.
  const std::map<std::string, std::pair<std::string, std::string>> bases = {
      {"scale", {"clones.c", "scale"}}, {"pick", {"clones.c", "pick"}},
      {"check", {"clones.c", "check"}}, {"init", {"timer.c", "timer_init"}}};
  for (const char* name : {"gcc_dw4.elf", "gcc_dw5.elf"}) {
    SCOPED_TRACE(name);
    auto all = make(elf(name), false);
    auto skipping = make(elf(name), true);
    std::set<std::string> suffixes;
    for (const auto& s : dwarf_fixtures::symbols(elf(name))) {
      auto base = tonsel::optimization_variant_base(s.name);
      if (!s.function || !base) continue;
      SCOPED_TRACE(s.name);
      suffixes.insert(s.name.substr(base->size()));
      std::string root = *base;
      while (auto b = tonsel::optimization_variant_base(root)) root = *b;
      ASSERT_TRUE(bases.count(root));
      const auto& [file, tag] = bases.at(root);
      auto pos = all->resolve(s.address);
      ASSERT_TRUE(pos.has_value());
      EXPECT_EQ(posixpath::basename(pos->file), file);
      EXPECT_GE(pos->line, marker_line(file, tag));
      // Skipping variants changes names only: the clone's code has its rows.
      auto skipped = skipping->resolve(s.address);
      ASSERT_TRUE(skipped.has_value());
      EXPECT_EQ(skipped->line, pos->line);
    }
    EXPECT_THAT(suffixes, ::testing::IsSupersetOf({".constprop.0", ".isra.0", ".part.0"}));
  }
}

// GCC's "<name>.cold" parts are functions of their own name whose code has its rows: they
// answer as llvm-symbolizer does, and so does their parent function.
TEST_F(TonselTest, ColdPartsAnswerFromTheirRows) {
  const std::string path = elf("x86_clones.elf");
  auto resolver = Tonsel::open(path, false, true, {}, logger_);
  const Tonsel& r = *resolver;
  size_t cold = 0;
  for (const auto& s : dwarf_fixtures::symbols(path)) {
    if (!s.function || s.name.size() < 5 || s.name.substr(s.name.size() - 5) != ".cold") continue;
    SCOPED_TRACE(s.name);
    ++cold;
    const std::string parent = s.name.substr(0, s.name.size() - 5);
    const auto parent_sym = function(path, parent);
    auto pos = r.resolve(parent_sym.address);
    ASSERT_TRUE(pos.has_value());
    EXPECT_EQ(pos->line, marker_line("clones.c", parent));
    std::vector<uint64_t> addresses;
    for (uint64_t a = s.address; a < s.address + s.size; ++a) addresses.push_back(a);
    const auto expected = dwarf_fixtures::symbolize(path, addresses);
    for (size_t i = 0; i < addresses.size(); ++i) {
      auto at = r.resolve(addresses[i]);
      EXPECT_EQ(at.has_value(), expected[i].line != 0) << addresses[i];
      if (at) EXPECT_EQ(at->line, expected[i].line) << addresses[i];
    }
    EXPECT_TRUE(r.resolve(s.address).has_value());
  }
  EXPECT_GE(cold, 1u);
}

// An assembly function without a size answers over its line rows, as far as they reach,
// and as llvm-symbolizer does.
TEST_F(TonselTest, AFunctionWithoutASizeResolvesOverItsRows) {
  const std::string path = elf("gcc_sizeless.elf");
  const auto sym = function(path, "asm_copy");
  ASSERT_EQ(sym.size, 0u);
  auto resolver = Tonsel::open(path, false, true, {}, logger_);
  std::vector<uint64_t> addresses;
  for (uint64_t a = sym.address; a < sym.address + 16; a += 2) addresses.push_back(a);
  const auto expected = dwarf_fixtures::symbolize(path, addresses);
  size_t answered = 0;
  for (size_t i = 0; i < addresses.size(); ++i) {
    SCOPED_TRACE(addresses[i]);
    auto pos = resolver->resolve(addresses[i]);
    EXPECT_EQ(pos.has_value(), expected[i].line != 0);
    if (pos) {
      EXPECT_EQ(pos->line, expected[i].line);
      ++answered;
    }
  }
  EXPECT_EQ(answered, 7u);  // seven instructions; the halfword past the last one has no row
}

TEST_F(TonselTest, RowsOfRemovedFunctionsNeverAnswerForCodeAtZero) {
  for (const char* name : {"gcc_dead0.elf", "clang_dead0.elf"}) {
    SCOPED_TRACE(name);
    auto r = make(elf(name));
    for (const auto& [symbol, file, tag] :
         {std::tuple{"dead_file_live", "dead.c", "dead_file_live"}, std::tuple{"used", "live.c", "used"},
          std::tuple{"_start", "live.c", "live_start"}}) {
      SCOPED_TRACE(symbol);
      const auto sym = function(elf(name), symbol);
      auto pos = r->resolve(sym.address);
      ASSERT_TRUE(pos.has_value());
      EXPECT_EQ(posixpath::basename(pos->file), file);
      // llvm-symbolizer answers from the removed function's rows here; the marker decides.
      EXPECT_EQ(pos->line, marker_line(file, tag));
    }
    EXPECT_EQ(function(elf(name), "dead_file_live").address, 0u);
  }
}

TEST_F(TonselTest, ScopedAndUnscopedBuildsAgreeInsideTheScope) {
  for (const char* name : kToolchains) {
    SCOPED_TRACE(name);
    const auto sym = function(elf(name), "uart_setup");
    auto full = make(elf(name));
    auto scoped = make(elf(name), false, {{sym.address, sym.address + sym.size}});
    EXPECT_FALSE(scoped->scope_ranges().empty()) << "the scope was abandoned";
    // Only the CU of uart.c is read, on clang DWARF 5 (ranges by index) as on the others.
    EXPECT_EQ(scoped->line_programs_read(), 1u);
    EXPECT_LT(scoped->line_programs_read(), full->line_programs_read());
    EXPECT_TRUE(capture_->contains("DWARF cache built: 1 of 4 CUs in scope"));
    for (uint64_t a = sym.address; a < sym.address + sym.size; ++a)
      EXPECT_EQ(scoped->resolve(a), full->resolve(a)) << std::hex << a;
    // Outside the scope nothing answers rather than something wrong.
    EXPECT_FALSE(scoped->resolve(function(elf(name), "Reset_Handler").address).has_value());
    EXPECT_TRUE(full->resolve(function(elf(name), "Reset_Handler").address).has_value());
  }
}

TEST_F(TonselTest, AScopeNoCuDeclaresIsAbandonedForAFullRead) {
  const std::string path = elf("gcc_dw5.elf");
  auto full = make(path);
  auto scoped = make(path, false, {{0x10, 0x20}});
  EXPECT_TRUE(capture_->contains("no CU of 4 declared any of the scope's code; rebuilding the DWARF cache over every CU"));
  EXPECT_TRUE(capture_->contains("reusing the 0 CUs already parsed; reading the 4 it skipped"));
  EXPECT_TRUE(scoped->scope_ranges().empty());
  EXPECT_EQ(scoped->line_programs_read(), 4u);  // each line program read once
  for (const auto& e : kFunctions) {
    const auto sym = function(path, e.symbol, e.stt_file);
    EXPECT_EQ(scoped->resolve(sym.address), full->resolve(sym.address)) << e.symbol;
  }
}

// A CU whose declared ranges leave out code its line program describes cannot be trusted
// to be skipped: the build notices and reads what it skipped.
TEST_F(TonselTest, AnUnderDeclaringCuMakesTheScopedBuildReadEverything) {
  const std::string original = elf("gcc_dw4.elf");
  const fs::path patched = cache_dir_ / "under.elf";
  fs::copy_file(original, patched);
  const auto sym = function(original, "uart_setup");
  {
    // Shrink the .debug_ranges entry of uart_setup's CU that starts at uart_setup.
    auto bin = llvm::object::ObjectFile::createObjectFile(original);
    ASSERT_TRUE(static_cast<bool>(bin));
    uint64_t ranges_file_offset = 0;
    for (const auto& sec : bin->getBinary()->sections())
      if (auto n = sec.getName(); n && *n == ".debug_ranges")
        ranges_file_offset = llvm::object::ELFSectionRef(sec).getOffset();
    ASSERT_NE(ranges_file_offset, 0u);
    auto ctx = llvm::DWARFContext::create(*bin->getBinary());
    std::optional<uint64_t> list_offset;
    for (const auto& cu : ctx->compile_units()) {
      auto ranges = cu->getUnitDIE().getAddressRanges();
      ASSERT_TRUE(static_cast<bool>(ranges));
      for (const auto& r : *ranges)
        if (r.LowPC == sym.address)
          list_offset = cu->getUnitDIE().find(llvm::dwarf::DW_AT_ranges)->getAsSectionOffset();
    }
    ASSERT_TRUE(list_offset.has_value());
    std::fstream f(patched, std::ios::in | std::ios::out | std::ios::binary);
    for (uint64_t at = ranges_file_offset + *list_offset;; at += 8) {
      uint32_t pair[2];
      f.seekg(static_cast<std::streamoff>(at));
      f.read(reinterpret_cast<char*>(pair), 8);
      ASSERT_FALSE(pair[0] == 0 && pair[1] == 0) << "entry not found";
      if (pair[0] != sym.address) continue;
      pair[1] = pair[0] + 2;
      f.seekp(static_cast<std::streamoff>(at));
      f.write(reinterpret_cast<const char*>(pair), 8);
      break;
    }
  }
  auto full = make(patched.string());
  capture_->clear();
  auto scoped = make(patched.string(), false, {{sym.address, sym.address + sym.size}});
  EXPECT_TRUE(capture_->contains("emitted line entries outside the ranges it declares, so a skipped CU "
                                 "cannot be trusted to hold none of the scope; rebuilding the DWARF cache over every CU"));
  EXPECT_TRUE(capture_->contains("reusing the 1 CUs already parsed; reading the 3 it skipped"));
  EXPECT_EQ(scoped->line_programs_read(), 4u);
  for (uint64_t a = sym.address; a < sym.address + sym.size; ++a)
    EXPECT_EQ(scoped->resolve(a), full->resolve(a)) << std::hex << a;
  EXPECT_EQ(scoped->resolve(function(original, "Reset_Handler").address),
            full->resolve(function(original, "Reset_Handler").address));
}

TEST_F(TonselTest, ARelocatableObjectIgnoresTheScope) {
  const std::string path = elf("gcc_uart.o");
  auto r = make(path, false, {{0x100, 0x200}});
  EXPECT_TRUE(capture_->contains("relocatable object: ignoring the DWARF scope"));
  EXPECT_TRUE(r->scope_ranges().empty());
  EXPECT_EQ(r->status(), tonsel::BuildStatus::Ok);
  EXPECT_EQ(r->line_programs_read(), 1u);
}

// An object's rows and symbols sit where the analysis places its sections (each at its
// synthetic base), so each function answers as the same function of a linked program.
TEST_F(TonselTest, ARelocatableObjectAnswersAtTheAddressesTheAnalysisGivesIt) {
  const std::string object = elf("gcc_uart.o"), linked = elf("gcc_dw5.elf");
  auto in_object = make(object);
  auto in_linked = make(linked);
  auto file = corvalent::ElfFile::open(object);
  const auto bases = corvalent::synthetic_section_bases(file->sections());
  size_t compared = 0;
  for (const auto& sym : file->symbols(*file->symtab())) {
    if (sym.type != corvalent::elf::STT_FUNC || sym.size == 0) continue;
    SCOPED_TRACE(sym.name);
    const uint64_t start = bases.at(sym.section_index) + (sym.value & ~uint64_t{1});
    const uint64_t linked_start = function(linked, sym.name).address;
    for (uint64_t offset = 0; offset < sym.size; offset += 2) {
      auto here = in_object->resolve(start + offset);
      auto there = in_linked->resolve(linked_start + offset);
      ASSERT_TRUE(here.has_value()) << std::hex << start + offset;
      ASSERT_TRUE(there.has_value());
      EXPECT_EQ(here->file, there->file);
      EXPECT_EQ(here->line, there->line) << "offset " << offset;
      EXPECT_EQ(here->address - start, there->address - linked_start);
      ++compared;
    }
  }
  EXPECT_GT(compared, 10u);
}

// The split-debug layout: code and symbols in the ELF, DWARF only in the debug file.
TEST_F(TonselTest, TheDebugFileIsReadWhenOnlyItCarriesDwarf) {
  const std::string code_path = elf("gcc_nodwarf.elf"), debug_path = elf("gcc_dw4.elf");
  const auto code = corvalent::ElfFile::open(code_path);
  const auto debug = corvalent::ElfFile::open(debug_path);
  const auto other = corvalent::ElfFile::open(elf("gcc_dw5.elf"));
  const struct {
    const corvalent::ElfFile* elf;
    const corvalent::ElfFile* debug;
    const corvalent::ElfFile* expected;
  } cases[] = {
      {code.get(), debug.get(), debug.get()},
      {code.get(), nullptr, code.get()},
      {code.get(), code.get(), code.get()},
      {debug.get(), other.get(), debug.get()},  // the ELF's own DWARF comes first
  };
  for (const auto& c : cases)
    EXPECT_EQ(&tonsel::dwarf_file_for(*c.elf, c.debug), c.expected) << c.elf->path() << " " << (c.debug ? c.debug->path() : "");
  Tonsel split(tonsel::dwarf_file_for(*code, debug.get()), corvalent::Architecture::ARM_CORTEXM, false, false, {},
               logger_);
  const auto sym = function(code_path, "uart_setup");
  ASSERT_TRUE(split.resolve(sym.address).has_value());
  EXPECT_EQ(split.resolve(sym.address), make(debug_path)->resolve(sym.address));
}

// The resolver reads the ELF its caller has opened and opens no file for it: built from an
// opened ELF whose file is gone, it answers as one built from the file.
TEST_F(TonselTest, AnOpenedElfIsReadWithoutItsFile) {
  const fs::path copy = cache_dir_ / "opened.elf";
  fs::copy_file(elf("gcc_dw4.elf"), copy);
  const auto opened = corvalent::ElfFile::open(copy.string());
  fs::remove(copy);
  Tonsel r(*opened, corvalent::Architecture::ARM_CORTEXM, false, false, {}, logger_);
  ASSERT_EQ(r.status(), tonsel::BuildStatus::Ok) << r.build_error();
  auto from_file = make(elf("gcc_dw4.elf"));
  EXPECT_EQ(r.dwarf_addresses(), from_file->dwarf_addresses());
  for (const auto& e : kFunctions) {
    SCOPED_TRACE(e.symbol);
    const auto sym = function(elf("gcc_dw4.elf"), e.symbol, e.stt_file);
    ASSERT_TRUE(r.resolve(sym.address).has_value());
    EXPECT_EQ(r.resolve(sym.address), from_file->resolve(sym.address));
  }
}

TEST_F(TonselTest, SecondBuildTakesTheSubprogramMapFromTheCache) {
  const std::string path = elf("gcc_dw5.elf");
  auto first = make(path);
  EXPECT_FALSE(first->subprogram_map_cached());
  ASSERT_FALSE(first->subprogram_map_file().empty());
  EXPECT_TRUE(fs::is_regular_file(first->subprogram_map_file()));
  EXPECT_EQ(first->subprogram_map_file().rfind(cache_dir_.string() + "/dwarf/", 0), 0u);
  capture_->clear();

  auto second = make(path);
  EXPECT_TRUE(second->subprogram_map_cached());
  EXPECT_EQ(second->dwarf_addresses(), first->dwarf_addresses());
  EXPECT_EQ(second->discarded_names(), first->discarded_names());
  EXPECT_TRUE(capture_->contains("DIE walk skipped"));
  const auto sym = function(path, "uart_setup");
  EXPECT_EQ(second->resolve(sym.address), first->resolve(sym.address));

  // A damaged file is a miss: the walk runs and replaces it with a good one.
  for (const std::string& garbage : {std::string("CVLCACHE\x05"), std::string(4096, '\xff'), std::string()}) {
    { std::ofstream(first->subprogram_map_file(), std::ios::binary | std::ios::trunc) << garbage; }
    capture_->clear();
    auto rebuilt = make(path);
    EXPECT_FALSE(rebuilt->subprogram_map_cached());
    EXPECT_TRUE(capture_->contains("cached subprogram map unusable, walking the DIEs"));
    EXPECT_EQ(rebuilt->dwarf_addresses(), first->dwarf_addresses());
    EXPECT_TRUE(make(path)->subprogram_map_cached());
  }
  // So is a sound file that another build wrote, though it carries this version's text.
  test_files::rewrite_cache_file_as_build(first->subprogram_map_file(), std::string(utility::program_version()));
  capture_->clear();
  EXPECT_FALSE(make(path)->subprogram_map_cached());
  EXPECT_TRUE(capture_->contains("cached subprogram map unusable, walking the DIEs"));
  EXPECT_TRUE(make(path)->subprogram_map_cached());
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(cache_dir_ / "dwarf"))
    EXPECT_EQ(entry.path().extension(), ".dwmap") << entry.path();
}

TEST_F(TonselTest, UnusableInputsAnswerNothingAndSayWhy) {
  const fs::path not_elf = cache_dir_ / "notes.txt";
  { std::ofstream(not_elf) << "not an ELF\n"; }
  const fs::path broken = cache_dir_ / "broken.elf";
  { std::ofstream(broken, std::ios::binary) << std::string("\x7f" "ELF\x01\x01\x01", 7) << std::string(40, '\0'); }
  struct Case {
    std::string path;
    tonsel::BuildStatus status;
    const char* message;
  } cases[] = {
      {elf("gcc_nodwarf.elf"), tonsel::BuildStatus::NoDwarf, "no dwarf info: "},
      {not_elf.string(), tonsel::BuildStatus::NotElf, "File is not ELF: "},
      {(cache_dir_ / "missing.elf").string(), tonsel::BuildStatus::NotFound, "File not found: "},
      {broken.string(), tonsel::BuildStatus::Failed, "Failed to initialize address resolver"},
  };
  const auto addr = function(elf("gcc_dw4.elf"), "uart_setup").address;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    capture_->clear();
    auto r = make(c.path);
    EXPECT_EQ(r->status(), c.status);
    EXPECT_EQ(r->build_failed(), c.status != tonsel::BuildStatus::NoDwarf);
    EXPECT_TRUE(capture_->contains(c.message));
    EXPECT_FALSE(r->resolve(addr).has_value());
  }
}

TEST_F(TonselTest, SupplementaryDwarfFromDwzIsReadAndChecked) {
  auto plain = make(elf("gcc_dw4.elf"));
  auto with_supplement = make(elf("dwz_a.elf"));
  EXPECT_TRUE(with_supplement->supplement_loaded());
  // Names kept only in the supplement's string table are found again.
  EXPECT_EQ(with_supplement->dwarf_addresses(), plain->dwarf_addresses());
  for (const auto& e : kFunctions) {
    const auto sym = function(elf("dwz_a.elf"), e.symbol, e.stt_file);
    EXPECT_EQ(with_supplement->resolve(sym.address), plain->resolve(sym.address)) << e.symbol;
  }

  // The supplement is looked up beside the ELF, and must be the one it was made with.
  const fs::path dir = cache_dir_ / "elsewhere";
  fs::create_directories(dir);
  fs::copy_file(elf("dwz_a.elf"), dir / "dwz_a.elf");
  capture_->clear();
  auto missing = make((dir / "dwz_a.elf").string());
  EXPECT_FALSE(missing->supplement_loaded());
  EXPECT_TRUE(capture_->contains("Supplementary file not found: " + (dir / "dwz_common.debug").string()));

  fs::copy_file(elf("gcc_dw5.elf"), dir / "dwz_common.debug");
  capture_->clear();
  auto wrong = make((dir / "dwz_a.elf").string());
  EXPECT_FALSE(wrong->supplement_loaded());
  EXPECT_TRUE(capture_->contains("Supplementary file build ID does not match"));
  // Without a usable supplement fewer names resolve: such a run never shares the cache
  // file of a run that has one.
  EXPECT_EQ(wrong->subprogram_map_file(), missing->subprogram_map_file());
  EXPECT_NE(posixpath::basename(wrong->subprogram_map_file()),
            posixpath::basename(with_supplement->subprogram_map_file()));
}

TEST_F(TonselTest, ConcurrentLookupsAgreeWithSerialOnes) {
  auto r = make(elf("clang_dw5.elf"));
  const auto lo = function(elf("clang_dw5.elf"), "clone_entry").address;
  const uint64_t hi = lo + 0x800;
  std::vector<std::optional<SourcePosition>> serial;
  {
    auto reference = make(elf("clang_dw5.elf"));
    for (uint64_t a = lo; a < hi; ++a) serial.push_back(reference->resolve(a));
  }
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (uint64_t a = lo + t; a < hi; ++a)
        if (r->resolve(a) != serial[a - lo]) ++mismatches;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// The writers' allocation-free lookup gives resolve()'s answer for every address: inside
// and between functions, before the first row and past the last, with compiler variants
// mapped or skipped, and from a failed build.
TEST_F(TonselTest, LocateAgreesWithResolveEverywhere) {
  const std::pair<const char*, bool> builds[] = {{"gcc_dw4.elf", false}, {"clang_dw5.elf", false},
                                                 {"clang_dw5.elf", true},  {"x86_clones.elf", false},
                                                 {"x86_clones.elf", true}, {"gcc_dead0.elf", false},
                                                 {"dwz_a.elf", false},     {"gcc_nodwarf.elf", false}};
  for (const auto& [name, skip] : builds) {
    auto r = make(elf(name), skip);
    uint64_t lo = UINT64_MAX, hi = 0;
    for (const auto& sym : dwarf_fixtures::symbols(elf(name))) {
      if (!sym.function) continue;
      lo = std::min(lo, sym.address);
      hi = std::max(hi, sym.address + sym.size);
    }
    ASSERT_LT(lo, hi) << name;
    size_t answered = 0;
    for (uint64_t a = lo > 64 ? lo - 64 : 0; a < hi + 64; ++a) {
      auto expected = r->resolve(a);
      auto got = r->locate(a);
      ASSERT_EQ(got.has_value(), expected.has_value()) << name << " at " << std::hex << a;
      if (!got) continue;
      ++answered;
      const std::string file = got->known_file ? std::string(got->file)
                                               : "<unknown:" + std::to_string(got->file_index) + ">";
      EXPECT_EQ((SourcePosition{file, got->address, got->line, got->column}), *expected) << name << " at " << std::hex << a;
    }
    if (std::string(name) != "gcc_nodwarf.elf") {
      EXPECT_GT(answered, 0u) << name;
    }
  }
}

TEST(TonselNames, VariantSuffixes) {
  const std::pair<const char*, const char*> cases[] = {
      {"foo.constprop.0", "foo"}, {"foo.lto_priv.0", "foo"}, {"foo.__uniq.123", "foo"},
      {"foo.i.3", "foo"},         {"foo.part.0.cold.1", "foo.part.0"},
      {"pick.constprop.0.isra.0", "pick.constprop.0"},
      {"foo.cold", nullptr},      {"foo.isra", nullptr}, {"foo.localalias", nullptr},
      {"foo.cold.1x", nullptr},   {"foo.CONSTPROP.0", nullptr}, {".cold.1", nullptr},
      {"foo", nullptr},           {"foo.cold.", nullptr}};
  for (const auto& [name, base] : cases) {
    auto got = tonsel::optimization_variant_base(name);
    if (base == nullptr)
      EXPECT_FALSE(got.has_value()) << name;
    else
      EXPECT_EQ(got, std::optional<std::string>(base)) << name;
  }
}

TEST(TonselNames, StrictUtf8) {
  EXPECT_EQ(tonsel::decode_name(""), "");
  EXPECT_EQ(tonsel::decode_name("caf\xc3\xa9"), "caf\xc3\xa9");
  for (const char* bad : {"\x80", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf5\x80\x80\x80"})
    EXPECT_THROW(tonsel::decode_name(bad), std::runtime_error) << bad;
}

TEST(TonselCli, AddressLiterals) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"0x10", 16}, {"16", 16}, {"0o20", 16}, {"0b10000", 16}, {" 0X1_0 ", 16}, {"0", 0},
      {"00", 0},    {"+16", 16}, {"1_000", 1000}, {"010", std::nullopt}, {"0x", std::nullopt},
      {"1__0", std::nullopt}, {"_1", std::nullopt}, {"1_", std::nullopt}, {"0x1g", std::nullopt},
      {"", std::nullopt}, {"-5", std::nullopt}, {"0xffffffffffffffff", UINT64_MAX},
      {"0x10000000000000000", std::nullopt}};
  for (const auto& [text, value] : cases) EXPECT_EQ(tonsel::parse_int_literal(text), value) << text;
}

class TonselProgram : public TonselTest {
 protected:
  support::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(TOOLS_BIN_DIR) + "/tonsel");
    support::RunOptions options;
    options.env = {{"CORVALENT_CACHE_DIR", cache_dir_.string()}};
    return support::run_process(args, options);
  }
};

TEST_F(TonselProgram, PrintsPositionsAndUsesTheCacheOnASecondRun) {
  const std::string path = elf("clang_dw5.elf");
  const auto sym = function(path, "uart_setup");
  auto first = run({path, fmt::format("{:#x}", sym.address), "0x0fffff00", "68719476736"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string expected = fmt::format("{:08x}: {:08x} {}:{}:0\n0fffff00: no source info\n"
                                           "1000000000: no source info\n",
                                           sym.address, sym.address, dwarf_fixtures::source("uart.c"),
                                           marker_line("uart.c", "uart_setup"));
  EXPECT_EQ(first.out, expected);
  EXPECT_THAT(first.err, ::testing::HasSubstr("cached "));
  auto second = run({path, std::to_string(sym.address)});
  EXPECT_THAT(second.err, ::testing::HasSubstr("names from cache"));
  EXPECT_EQ(second.out, expected.substr(0, expected.find('\n') + 1));
}

TEST_F(TonselProgram, UsageErrorsAndUnusableFiles) {
  const std::string usage = "usage: tonsel ELF ADDRESS...\n       tonsel PATH\n";
  // A usage error goes to standard error; the help, to standard output, says what the
  // program does.
  auto none = run({});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_THAT(none.err, ::testing::StartsWith(usage));
  for (const char* help : {"-h", "--help"}) {
    auto asked = run({help});
    EXPECT_EQ(asked.exit_code, 0) << help;
    EXPECT_THAT(asked.out, ::testing::StartsWith(usage + "\nSource positions of ELF addresses")) << help;
  }
  // A word that starts with "-" is an option this program does not have, not a path or an
  // address, wherever it stands.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--bogus", elf("gcc_dw4.elf")}, {elf("gcc_dw4.elf"), "--bogus"}, {"-x"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_THAT(r.err, ::testing::HasSubstr("tonsel: error: unrecognized option: -")) << r.err;
    EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("address"))) << r.err;
  }
  // A negative number is no option but no address either.
  EXPECT_THAT(run({elf("gcc_dw4.elf"), "-1"}).err, ::testing::HasSubstr("tonsel: error: not an address: '-1'"));
  // One path that is missing, or neither an ELF nor a folder, is an input that cannot be
  // read: status 1, no usage.
  for (const auto& [path, said] : std::vector<std::pair<std::string, std::string>>{
           {dwarf_fixtures::source("uart.c"), " is neither an ELF file nor a folder"},
           {(cache_dir_ / "missing.elf").string(), ": no such file or folder"}}) {
    auto r = run({path});
    EXPECT_EQ(r.exit_code, 1) << path;
    EXPECT_THAT(r.err, ::testing::HasSubstr("tonsel: error: " + path + said)) << path;
    EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr(usage)));
  }
  auto bad = run({elf("gcc_dw4.elf"), "010"});
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_EQ(bad.out, "");
  // An ELF without DWARF is code without lines.
  auto nodwarf = run({elf("gcc_nodwarf.elf"), "0x8000"});
  EXPECT_EQ(nodwarf.exit_code, 0);
  EXPECT_EQ(nodwarf.out, "00008000: no source info\n");
  // A file the resolver cannot read is a failure, not an ELF without lines; the resolver's
  // own error line is its one report.
  const struct {
    std::string path;
    const char* cause;
  } unusable[] = {
      {dwarf_fixtures::source("uart.c"), "File is not ELF: "},
      {(cache_dir_ / "missing.elf").string(), "File not found: "},
      {cache_dir_.string(), "Not an ELF file but a folder: "},
  };
  for (const auto& [path, cause] : unusable) {
    auto r = run({path, "0x8000"});
    EXPECT_EQ(r.exit_code, 1) << path;
    EXPECT_EQ(r.out, "") << path;
    const std::string report = std::string(" | E | ") + cause + path + "\n";
    EXPECT_THAT(r.err, ::testing::HasSubstr(report)) << path;
    EXPECT_EQ(r.err.find(" | E | "), r.err.rfind(" | E | ")) << r.err;
    EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("tonsel: error"))) << r.err;
  }
}

TEST_F(TonselProgram, FolderRunCountsEveryElf) {
  const fs::path dir = cache_dir_ / "tree";
  fs::create_directories(dir / "sub");
  fs::copy_file(elf("gcc_dw4.elf"), dir / "sub" / "a.elf");
  fs::copy_file(elf("clang_dw5.elf"), dir / "b.elf");
  fs::copy_file(elf("gcc_uart.o"), dir / "c.o");  // asked at the addresses of its placed sections
  { std::ofstream(dir / "readme.txt") << "text\n"; }
  fs::create_directory_symlink(dir, dir / "sub" / "loop");
  auto r = run({dir.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Every non-variant function symbol with an address and a size has a source position.
  EXPECT_THAT(r.err, ::testing::HasSubstr("elf: " + (dir / "sub" / "a.elf").string()));
  EXPECT_THAT(r.err, ::testing::HasSubstr("elf: " + (dir / "b.elf").string()));
  size_t done = 0;
  for (size_t at = r.err.find(". not found: 0"); at != std::string::npos; at = r.err.find(". not found: 0", at + 1))
    ++done;
  EXPECT_THAT(r.err, ::testing::HasSubstr("elf: " + (dir / "c.o").string()));
  EXPECT_EQ(done, 3u) << r.err;
}

}  // namespace
