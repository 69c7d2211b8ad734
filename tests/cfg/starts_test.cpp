// Recovery on programs as users bring them: static glibc programs (calls through the stubs
// of IRELATIVE slots, unwind tables), stripped copies with and without unwind tables, a
// library with a linker's stub area, switch tables whose base goes through the stack or
// another register, and tables of function pointers walked in a loop. Expected values come
// from the fixtures' own symbols.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "cfg/recovery.h"
#include "test_files.h"

namespace corvalent::cfg {
namespace {

struct Recovered {
  std::unique_ptr<Image> image;
  std::unique_ptr<Lifter> lifter;
  std::unique_ptr<Cfg> cfg;
};

Recovered recover_fixture(const std::string& name, Architecture arch) {
  Recovered r;
  r.image = Image::load(std::string(FIXTURE_DIR "/") + name, arch);
  r.lifter = std::make_unique<Lifter>(*r.image);
  r.cfg = recover(*r.image, *r.lifter);
  return r;
}

// Function symbols by name (the first of a name) and the set of their starts.
std::map<std::string, uint64_t> function_symbols(const Image& image) {
  std::map<std::string, uint64_t> out;
  for (const auto& s : image.symbols()) {
    if (s.is_function() && !s.is_import) out.try_emplace(s.name, s.addr);
  }
  return out;
}

// The call sites of `f` as (target, returns) per block.
std::vector<std::pair<std::optional<uint64_t>, bool>> calls_of(const Function& f) {
  std::vector<std::pair<std::optional<uint64_t>, bool>> out;
  for (const auto& [site, cs] : f.call_sites()) out.emplace_back(cs.target, cs.return_addr.has_value());
  return out;
}

TEST(StaticPrograms, CallsThroughIrelativeStubsReturnToTheirCallerUnderTheIfuncName) {
  for (const char* name : {"cfg_a64_copy_gcc.elf", "cfg_a64_copy_clang.elf"}) {
    SCOPED_TRACE(name);
    Recovered r = recover_fixture(name, Architecture::AARCH64);
    // GNU ld puts the stubs in .plt, lld in .iplt; both are named after the IFUNC.
    std::map<uint64_t, std::string> stubs;
    for (const auto& p : r.image->plt_stubs()) stubs.emplace(p.addr, p.name);

    const Function* copy = r.cfg->functions.get_by_name("copy");
    ASSERT_NE(copy, nullptr);
    auto calls = calls_of(*copy);
    ASSERT_EQ(calls.size(), 2u);
    std::set<std::string> callees;
    for (const auto& [target, returns] : calls) {
      ASSERT_TRUE(target);
      ASSERT_TRUE(stubs.contains(*target)) << std::hex << *target;
      callees.insert(stubs[*target]);
      EXPECT_TRUE(returns) << std::hex << *target;
    }
    EXPECT_EQ(callees, (std::set<std::string>{"memcpy", "strlen"}));
    EXPECT_TRUE(copy->returning());

    // No stub is followed into its slot's link-time value, and every call to one returns.
    size_t stub_calls = 0;
    for (const auto& p : r.image->plt_stubs()) {
      const Function* stub = r.cfg->functions.get(p.addr);
      ASSERT_NE(stub, nullptr) << p.name;
      EXPECT_TRUE(stub->is_plt());
      EXPECT_TRUE(stub->returning()) << p.name;
      for (const auto& [site, targets] : r.cfg->indirect_jumps) EXPECT_FALSE(site >= p.addr && site < p.addr + p.size);
    }
    for (const Function* f : r.cfg->functions.values()) {
      for (const auto& [site, cs] : f->call_sites()) {
        const Function* callee = cs.target ? r.cfg->functions.get(*cs.target) : nullptr;
        if (!callee || !callee->is_plt()) continue;
        ++stub_calls;
        EXPECT_TRUE(cs.return_addr) << f->name() << " at 0x" << std::hex << site;
      }
    }
    EXPECT_GT(stub_calls, 50u);  // glibc's own calls to memcpy, strlen, memset, ...
    // The resolvers are functions of their own.
    for (uint64_t resolver : r.image->ifunc_resolvers()) EXPECT_NE(r.cfg->functions.get(resolver), nullptr);
  }
}

TEST(StaticPrograms, EveryUnwindTableEntryIsAFunctionOfTheStrippedCopy) {
  for (const char* base : {"cfg_a64_copy_gcc", "cfg_a64_copy_clang"}) {
    SCOPED_TRACE(base);
    auto full = Image::load(std::string(FIXTURE_DIR "/") + base + ".elf", Architecture::AARCH64);
    Recovered r = recover_fixture(std::string(base) + "_stripped.elf", Architecture::AARCH64);
    ASSERT_GT(r.image->unwind_ranges().size(), 500u);
    for (const Region& fde : r.image->unwind_ranges()) {
      const Function* f = r.cfg->functions.get(fde.start);
      ASSERT_NE(f, nullptr) << std::hex << fde.start;
      // The entry bounds its function: its code is in the function's blocks, and code
      // that only its exception tables reach (landing pads) starts no function.
      for (const auto& b : f->blocks()) EXPECT_TRUE(b.addr >= fde.start && b.addr < fde.end) << std::hex << b.addr;
    }
    // Every function symbol of the unstripped program starts a function (the stubs of .plt
    // and .iplt aside, which no symbol names).
    size_t symbols = 0, found = 0;
    for (const auto& s : full->symbols()) {
      if (!s.is_function() || s.is_import || s.size == 0 || !full->exec_section_at(s.addr)) continue;
      ++symbols;
      found += r.cfg->functions.contains(s.addr);
    }
    EXPECT_GE(found * 100, symbols * 98) << found << " of " << symbols;
    // No two blocks of one function overlap.
    for (const Function* f : r.cfg->functions.values()) {
      uint64_t end = 0;
      for (const auto& b : f->blocks()) {
        EXPECT_GE(b.addr, end) << f->name() << std::hex << " block 0x" << b.addr;
        end = b.addr + b.size;
      }
    }
  }
}

TEST(StrippedPrograms, FunctionStartsWithoutSymbolsOrUnwindTables) {
  // Padding starts no function, a function that begins with nops starts at the first, a
  // prologue behind a check is no start, a function reached only by a tail call is one, and
  // what only a call that never returns falls into belongs to its caller.
  auto full = Image::load(FIXTURE_DIR "/cfg_a64_starts.elf", Architecture::AARCH64);
  Recovered r = recover_fixture("cfg_a64_starts_stripped.elf", Architecture::AARCH64);
  ASSERT_TRUE(r.image->unwind_ranges().empty());
  std::set<uint64_t> expected, found;
  for (const auto& [name, addr] : function_symbols(*full)) expected.insert(addr);
  for (const Function* f : r.cfg->functions.values()) {
    if (!f->is_alignment()) found.insert(f->addr());
  }
  EXPECT_EQ(found, expected);
  const uint64_t checked = function_symbols(*full).at("checked");
  const Function* f = r.cfg->functions.get(checked);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->blocks().back().addr + f->blocks().back().size, checked + 0x24);  // all of it
}

// Function symbols with their sizes (the first of an address).
std::map<uint64_t, std::pair<std::string, uint64_t>> sized_functions(const Image& image) {
  std::map<uint64_t, std::pair<std::string, uint64_t>> out;
  for (const auto& s : image.symbols()) {
    if (s.is_function() && !s.is_import) out.try_emplace(s.addr, s.name, s.size);
  }
  return out;
}

// No instruction lies in blocks of two functions (padding aside), nor twice in one.
void expect_no_shared_code(const Cfg& cfg) {
  std::map<uint64_t, uint64_t> owner;
  for (const Function* f : cfg.functions.values()) {
    if (f->is_alignment()) continue;
    for (const auto& b : f->blocks()) {
      for (uint64_t a = b.addr; a < b.addr + b.size; a += 2) {
        auto [it, fresh] = owner.emplace(a, f->addr());
        EXPECT_TRUE(fresh) << std::hex << "0x" << a << " in 0x" << it->second << " and 0x" << f->addr();
      }
    }
  }
}

TEST(StrippedPrograms, FunctionsWithoutSymbolsOrUnwindTablesHaveTheirOwnCodeAndNoMore) {
  // Every function of the build starts a function of the stripped copy and no other start
  // is found: a shrink-wrapped body, the code after a branch over a return, a landing pad
  // and the code after a call that the compiler knew never returns start none. Each holds
  // the instructions of its symbol and nothing else: not the padding after it, not the
  // function that follows a call that never returns.
  auto full = Image::load(FIXTURE_DIR "/cfg_a64_bare.elf", Architecture::AARCH64);
  Recovered r = recover_fixture("cfg_a64_bare_stripped.elf", Architecture::AARCH64);
  ASSERT_TRUE(r.image->unwind_ranges().empty());
  const auto symbols = sized_functions(*full);
  std::set<uint64_t> expected, found;
  for (const auto& [addr, s] : symbols) expected.insert(addr);
  for (const Function* f : r.cfg->functions.values()) {
    if (!f->is_alignment()) found.insert(f->addr());
  }
  EXPECT_EQ(found, expected);
  for (const auto& [addr, s] : symbols) {
    const auto& [name, size] = s;
    const Function* f = r.cfg->functions.get(addr);
    ASSERT_NE(f, nullptr) << name;
    std::set<uint64_t> covered;
    for (const auto& b : f->blocks()) {
      EXPECT_TRUE(b.addr >= addr && b.addr + b.size <= addr + size) << name << std::hex << " block 0x" << b.addr;
      for (uint64_t a = b.addr; a < b.addr + b.size; a += 4) covered.insert(a);
    }
    EXPECT_EQ(covered.size(), size / 4) << name;
  }
  expect_no_shared_code(*r.cfg);
}

TEST(StrippedPrograms, LinkerStubAreasAreStubsAndNoFunctionRunsIntoAnother) {
  // Each stub is a block of its own: one that nothing reaches is a function, one that a
  // function goes through is a block of that function; neither runs on into the function
  // it goes back to. The branch over the area is a function of its own; the zero fill is
  // no code of anything. `.init` and `.fini` start at their first no-op.
  auto full = Image::load(FIXTURE_DIR "/cfg_a64_stubs.so", Architecture::AARCH64);
  Recovered r = recover_fixture("cfg_a64_stubs_stripped.so", Architecture::AARCH64);
  std::map<std::string, uint64_t> at;
  for (const auto& s : full->symbols()) at.try_emplace(s.name, s.addr);
  const Function* unused = r.cfg->functions.get(at.at("stub_unused"));
  ASSERT_NE(unused, nullptr);
  EXPECT_EQ(unused->blocks(), (std::vector<BlockNode>{{at.at("stub_unused"), 8}}));
  const Function* patched = r.cfg->functions.get(at.at("patched"));
  ASSERT_NE(patched, nullptr);
  EXPECT_EQ(patched->local_blocks().count(at.at("stub_used")), 1u);
  EXPECT_EQ(patched->local_blocks().at(at.at("stub_used")), 8u);
  const Function* over = r.cfg->functions.get(at.at("stub_area"));
  ASSERT_NE(over, nullptr);
  EXPECT_EQ(over->blocks(), (std::vector<BlockNode>{{at.at("stub_area"), 4}}));
  const Region fill{at.at("zero_fill"), at.at("stub_area_end")};
  for (const Function* f : r.cfg->functions.values()) {
    for (const auto& b : f->blocks()) {
      EXPECT_FALSE(b.addr < fill.end && fill.start < b.addr + b.size) << f->name() << std::hex << " at 0x" << b.addr;
    }
  }
  for (const char* name : {".init", ".fini"}) {
    const Section* sec = nullptr;
    for (const auto& s : r.image->sections()) {
      if (s.name == name) sec = &s;
    }
    ASSERT_NE(sec, nullptr) << name;
    const Function* f = r.cfg->functions.get(sec->addr);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->blocks().front().addr + f->blocks().front().size, sec->end()) << name;
    EXPECT_FALSE(r.cfg->functions.contains(sec->addr + 4)) << name;
  }
  expect_no_shared_code(*r.cfg);
}

TEST(Resolvers, TableBasesThroughStackSlotsAndRegisterCopies) {
  Recovered r = recover_fixture("cfg_a64_spilled_tables.elf", Architecture::AARCH64);
  EXPECT_TRUE(r.cfg->unresolved_jumps.empty());
  for (auto [name, cases] : {std::pair{"spilled", 4u}, std::pair{"copied", 3u}, std::pair{"framed", 2u},
                             std::pair{"looped", 3u}}) {
    const Function* f = r.cfg->functions.get_by_name(name);
    ASSERT_NE(f, nullptr) << name;
    size_t tables = 0;
    for (const auto& [site, targets] : r.cfg->indirect_jumps) {
      uint64_t block = 0;
      for (const auto& b : f->blocks()) {
        if (site >= b.addr && site < b.addr + b.size) block = b.addr;
      }
      if (!block) continue;
      ++tables;
      EXPECT_EQ(targets.size(), cases) << name;
      for (uint64_t t : targets) EXPECT_TRUE(f->transition_graph().has_edge(block, t)) << name;
    }
    EXPECT_EQ(tables, 1u) << name;
  }
}

TEST(Resolvers, ACallThroughATableWalkedInALoopHasEveryEntryOrNone) {
  for (auto [name, arch] : {std::pair{"cfg_fptr_a64.elf", Architecture::AARCH64},
                            std::pair{"cfg_fptr_a64_gcc.elf", Architecture::AARCH64},
                            std::pair{"cfg_fptr_cm4_gcc.elf", Architecture::ARM_CORTEXM}}) {
    SCOPED_TRACE(name);
    Recovered r = recover_fixture(name, arch);
    const auto symbols = function_symbols(*r.image);
    for (auto [caller, entries] :
         {std::pair{"run_ops", std::set<std::string>{"op_f", "op_g", "op_h"}},
          std::pair{"run_tests", std::set<std::string>{"test_one", "test_two", "test_three", "test_four"}}}) {
      const Function* f = r.cfg->functions.get_by_name(caller);
      ASSERT_NE(f, nullptr) << caller;
      std::set<uint64_t> table;
      for (const auto& e : entries) table.insert(symbols.at(e));
      // The callees of the calls that reach table entries: all of them or none.
      std::set<uint64_t> reached;
      for (const auto& [site, cs] : f->call_sites()) {
        for (const Edge& e : f->transition_graph().out_edges(site)) {
          if (e.type == EdgeType::CALL && table.contains(e.dst)) reached.insert(e.dst);
        }
      }
      EXPECT_TRUE(reached.empty() || reached == table) << caller << ": " << reached.size() << " of " << table.size();
    }
  }
}

}  // namespace
}  // namespace corvalent::cfg
