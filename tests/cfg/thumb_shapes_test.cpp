// Recovery on Cortex-M programs in the shapes that compilers, linkers and libraries give
// switches and function starts (tests/fixtures/cfg_thumb_shapes): libgcc's Thumb-1 switch
// helpers, clang's tbh forms, GCC's far jumps, a TrustZone secure image, lld's trap padding
// and calls of undefined weak functions, 64-bit literal pools, C++ landing pads under Arm
// EHABI. Stripped copies are checked against their unstripped twins' symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "cfg/recovery.h"
#include "cfg/thumb_shapes.h"

namespace corvalent::cfg {
namespace {

using thumb_shapes::Dispatch;
using thumb_shapes::fixture;
using thumb_shapes::ObjInsn;

struct Recovered {
  std::unique_ptr<Image> image;
  std::unique_ptr<Lifter> lifter;
  std::unique_ptr<Cfg> cfg;
};

Recovered recover_fixture(const std::string& name) {
  Recovered r;
  r.image = Image::load(fixture(name), Architecture::ARM_CORTEXM);
  r.lifter = std::make_unique<Lifter>(*r.image);
  r.cfg = recover(*r.image, *r.lifter);
  return r;
}

// The blocks of `f` that hold `addr`.
std::vector<BlockNode> blocks_holding(const Function& f, uint64_t addr) {
  std::vector<BlockNode> out;
  for (const auto& b : f.blocks())
    if (addr >= b.addr && addr < b.addr + b.size) out.push_back(b);
  return out;
}

// The function starts of a recovery, alignment functions included or not.
std::set<uint64_t> starts(const Cfg& cfg, bool with_alignment) {
  std::set<uint64_t> out;
  for (const Function* f : cfg.functions.values())
    if (with_alignment || !f->is_alignment()) out.insert(f->addr());
  return out;
}

// Every case of `d` is a block of `f` with an edge from the block that ends in the
// dispatch; no block of any function holds a byte of the table.
void expect_cases_are_successors(const Cfg& cfg, const Function& f, const Dispatch& d) {
  auto holding = blocks_holding(f, d.site);
  ASSERT_EQ(holding.size(), 1u) << f.name() << std::hex << " dispatch 0x" << d.site;
  const uint64_t from = holding[0].addr;
  for (uint64_t t : std::set<uint64_t>(d.targets.begin(), d.targets.end())) {
    EXPECT_TRUE(f.is_local(t)) << f.name() << std::hex << " case 0x" << t;
    EXPECT_TRUE(f.transition_graph().has_edge(from, t, EdgeType::TRANSITION))
        << f.name() << std::hex << " 0x" << from << " -> case 0x" << t;
  }
  for (const Function* g : cfg.functions.values()) {
    for (const auto& b : g->blocks())
      EXPECT_FALSE(b.addr < d.table.end && d.table.start < b.addr + b.size)
          << g->name() << std::hex << " block 0x" << b.addr << " holds table bytes at 0x" << d.table.start;
  }
}

// Whether llvm-objdump lists an instruction at `addr` (the listing ascends).
bool starts_instruction(const std::vector<ObjInsn>& insns, uint64_t addr) {
  auto it = std::lower_bound(insns.begin(), insns.end(), addr, [](const ObjInsn& i, uint64_t a) { return i.addr < a; });
  return it != insns.end() && it->addr == addr;
}

// The indirect jump of `d` is resolved to its cases, all of them and no more, and known
// to be complete.
void expect_resolved_whole(const Cfg& cfg, const Dispatch& d) {
  EXPECT_TRUE(cfg.complete_jumps.contains(d.site)) << std::hex << "0x" << d.site << " not complete";
  auto it = cfg.indirect_jumps.find(d.site);
  ASSERT_NE(it, cfg.indirect_jumps.end()) << std::hex << "0x" << d.site << " unresolved";
  EXPECT_EQ(std::set<uint64_t>(it->second.begin(), it->second.end()), std::set<uint64_t>(d.targets.begin(), d.targets.end()));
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

std::string hex_list(const std::set<uint64_t>& addrs) {
  std::ostringstream out;
  for (uint64_t a : addrs) out << std::hex << " 0x" << a;
  return out.str();
}

// A stripped copy starts a function at every function symbol of its twin (and at the
// `extra` symbols, hand-written code that no type marks as a function) and nowhere else;
// with a `scope`, within it.
void expect_starts_of_twin(const Cfg& stripped, const Image& full, std::optional<Region> scope = std::nullopt,
                           const std::set<std::string>& extra = {}) {
  auto in_scope = [&](uint64_t a) { return !scope || scope->contains(a); };
  std::set<uint64_t> expected, found;
  for (const auto& s : full.symbols()) {
    if ((s.is_function() || extra.contains(s.name)) && !s.is_import && full.exec_section_at(s.addr) && in_scope(s.addr))
      expected.insert(s.addr);
  }
  for (uint64_t a : starts(stripped, false))
    if (in_scope(a)) found.insert(a);
  std::set<uint64_t> missing, unexpected;
  std::set_difference(expected.begin(), expected.end(), found.begin(), found.end(), std::inserter(missing, missing.end()));
  std::set_difference(found.begin(), found.end(), expected.begin(), expected.end(),
                      std::inserter(unexpected, unexpected.end()));
  EXPECT_TRUE(missing.empty()) << "no function at" << hex_list(missing);
  EXPECT_TRUE(unexpected.empty()) << "functions start at" << hex_list(unexpected);
}

// The range from the first to the end of the last of the named function symbols.
Region span_of(const Image& image, const std::vector<std::string>& names) {
  const auto symbols = thumb_shapes::function_symbols(image);
  Region r{UINT64_MAX, 0};
  for (const auto& n : names) {
    const Symbol& s = symbols.at(n);
    r.start = std::min(r.start, s.addr);
    r.end = std::max(r.end, s.addr + s.size);
  }
  return r;
}

// The function of `s` has every case of `d` as a successor of its dispatch, the table is
// no code, and no other function starts inside `s`.
void expect_switch_whole(const Cfg& cfg, const Symbol& s, const Dispatch& d) {
  const Function* f = cfg.functions.get(s.addr);
  ASSERT_NE(f, nullptr) << s.name;
  expect_cases_are_successors(cfg, *f, d);
  for (uint64_t a : starts(cfg, true))
    EXPECT_FALSE(a > s.addr && a < s.addr + s.size) << s.name << std::hex << ": a function starts at 0x" << a;
}

// Armv6-M switches through libgcc's __gnu_thumb1_case_* helpers, which return to the case
// that the table after the `bl` names (GCC -Os for cortex-m0plus: every Cortex-M0/M0+
// firmware built for size), and at -O2 through a table of addresses with `mov pc`. The
// block that ends in the dispatch has every case as a successor, the table is no code,
// and the stripped copy starts no function inside a switching function.
TEST(ThumbShapes, Thumb1SwitchHelpersReachEveryCase) {
  const std::vector<std::string> functions{"sw_uqi", "sw_sqi", "sw_uhi", "sw_shi", "sw_si"};
  for (const std::string level : {"Os", "O2"}) {
    SCOPED_TRACE(level);
    const std::string name = "cfg_thumb1_switch_" + level;
    Recovered full = recover_fixture(name + ".elf");
    Recovered bare = recover_fixture(name + "_stripped.elf");
    const auto insns = thumb_shapes::objdump(fixture(name + ".elf"));
    const auto symbols = thumb_shapes::function_symbols(*full.image);
    std::set<std::string> helpers;
    for (const std::string& fn : functions) {
      SCOPED_TRACE(fn);
      const Symbol& s = symbols.at(fn);
      const Dispatch d = level == "Os" ? thumb_shapes::thumb1_case_dispatch(*full.image, insns, s)
                                       : thumb_shapes::mov_pc_dispatch(*full.image, insns, s);
      ASSERT_GE(d.targets.size(), 7u);
      for (uint64_t t : d.targets) ASSERT_TRUE(starts_instruction(insns, t) && t > s.addr && t < s.addr + s.size) << std::hex << t;
      if (level == "Os") helpers.insert(thumb_shapes::within(insns, d.site, d.site + 1).at(0).target_name);
      for (const Recovered* r : {&full, &bare}) {
        SCOPED_TRACE(r == &full ? "unstripped" : "stripped");
        expect_switch_whole(*r->cfg, s, d);
      }
    }
    if (level == "Os") {
      EXPECT_EQ(helpers, (std::set<std::string>{"__gnu_thumb1_case_uqi", "__gnu_thumb1_case_sqi",
                                                "__gnu_thumb1_case_uhi", "__gnu_thumb1_case_shi",
                                                "__gnu_thumb1_case_si"}));
    }
    expect_no_shared_code(*bare.cfg);
  }
}

// The switches of clang_tables.c in the program `name` (as recovered in `r`), with the cases
// the source gives each: the dispatch that `read` finds in the listing is resolved,
// complete, and every case is a successor.
template <class Read>
void expect_clang_tables_whole(const std::string& name, const Recovered& r, Read read) {
  const std::map<std::string, uint64_t> cases{{"shifted_bound", 300}, {"it_return", 200}, {"pooled_base", 530}};
  const auto insns = thumb_shapes::objdump(fixture(name));
  const auto symbols = thumb_shapes::function_symbols(*r.image);
  for (const auto& [fn, n] : cases) {
    SCOPED_TRACE(fn);
    const Symbol& s = symbols.at(fn);
    const Dispatch d = read(*r.image, insns, s, n);
    for (uint64_t t : d.targets) ASSERT_TRUE(starts_instruction(insns, t) && t > s.addr && t < s.addr + s.size) << std::hex << t;
    const Function* f = r.cfg->functions.get(s.addr);
    ASSERT_NE(f, nullptr);
    expect_resolved_whole(*r.cfg, d);
    expect_cases_are_successors(*r.cfg, *f, d);
  }
}

// clang-16's tbh forms for Cortex-M4 (any large switch of a clang-built firmware): a bound
// checked on a shifted copy of the index, an IT-block return as the out-of-range exit, and
// at -Oz a table that a literal keeps apart from its tbh (`adr.w rB, table; tbh [rB, rI,
// lsl #1]`). Each is resolved, complete, and every case is a successor.
TEST(ThumbShapes, ClangTableBranchesAreResolvedWhole) {
  for (const std::string level : {"O2", "Oz"}) {
    SCOPED_TRACE(level);
    const std::string name = "cfg_thumb_clang_tables_" + level + ".elf";
    expect_clang_tables_whole(name, recover_fixture(name), thumb_shapes::table_branch_dispatch);
  }
}

// The same switches as clang-16 -Oz writes them for Armv6-M, which has no tbb/tbh: a table
// of halfwords read after `add rI, pc` (or from where an `adr` points) and jumped through
// with `add pc, rI` (any clang-built Cortex-M0 firmware). Each is resolved, complete, and
// every case is a successor; the stripped copy has the functions the symbols give.
TEST(ThumbShapes, ClangThumb1TablesAreResolvedWhole) {
  const std::string name = "cfg_thumb_clang_tables_m0";
  Recovered r = recover_fixture(name + ".elf");
  expect_clang_tables_whole(name + ".elf", r, thumb_shapes::add_pc_dispatch);
  expect_starts_of_twin(*recover_fixture(name + "_stripped.elf").cfg, *r.image);
}

// Tables of addresses jumped through with `adr rB, table; ldr.w pc, [rB, rI, lsl #2]`
// (GCC's switches at -O0, any debug build for Cortex-M3/M4/M7; libgcc's
// cmse_check_address_range for Armv8-M Mainline): resolved, complete, every entry a
// successor.
TEST(ThumbShapes, LoadPcTablesAreResolvedWhole) {
  for (const auto& [name, fn] : {std::pair{"cfg_thumb_debug_switch.elf", "command"},
                                 std::pair{"cfg_thumb_cmse.elf", "cmse_check_address_range"}}) {
    SCOPED_TRACE(name);
    Recovered r = recover_fixture(name);
    const auto insns = thumb_shapes::objdump(fixture(name));
    const Symbol s = thumb_shapes::function_symbols(*r.image).at(fn);
    const Dispatch d = thumb_shapes::load_pc_dispatch(*r.image, insns, s);
    ASSERT_GE(d.targets.size(), 11u);
    for (uint64_t t : d.targets) ASSERT_TRUE(starts_instruction(insns, t) && t > s.addr && t < s.addr + s.size) << std::hex << t;
    const Function* f = r.cfg->functions.get(s.addr);
    ASSERT_NE(f, nullptr);
    expect_resolved_whole(*r.cfg, d);
    expect_cases_are_successors(*r.cfg, *f, d);
  }
}

// The `bl` at `i`, which lies in `s`, is a jump inside the function of `s`: its target is a
// local block reached by a transition, neither a callee nor a function start.
void expect_jump_inside(const Cfg& cfg, const Symbol& s, const ObjInsn& i) {
  const uint64_t target = *i.target;
  EXPECT_FALSE(cfg.functions.contains(target)) << s.name << std::hex << " far jump to 0x" << target;
  const Function* f = cfg.functions.get(s.addr);
  ASSERT_NE(f, nullptr) << s.name;
  auto holding = blocks_holding(*f, i.addr);
  ASSERT_EQ(holding.size(), 1u) << s.name << std::hex << " 0x" << i.addr << " in no block";
  EXPECT_TRUE(f->is_local(target)) << s.name << std::hex << " 0x" << target;
  EXPECT_TRUE(f->transition_graph().has_edge(holding[0].addr, target, EdgeType::TRANSITION))
      << s.name << std::hex << " 0x" << i.addr;
  EXPECT_FALSE(f->transition_graph().has_edge(holding[0].addr, target, EdgeType::CALL)) << s.name << std::hex << " 0x" << i.addr;
  EXPECT_NE(f->get_call_target(holding[0].addr), std::optional<uint64_t>(target)) << s.name << std::hex << " 0x" << i.addr;
}

// GCC for Armv6-M writes a jump farther than 2 KB inside a function as a `bl` after saving
// lr (its "far jump"; any Cortex-M0 function over 4 KB). The `bl` is a jump inside the
// function: its target is a local block reached by a transition, no callee, and no function
// starts there, in the stripped copy too.
TEST(ThumbShapes, Thumb1FarJumpsAreJumpsInsideTheFunction) {
  for (const std::string level : {"Os", "O2"}) {
    SCOPED_TRACE(level);
    const std::string name = "cfg_thumb1_switch_" + level;
    Recovered full = recover_fixture(name + ".elf");
    Recovered bare = recover_fixture(name + "_stripped.elf");
    const auto insns = thumb_shapes::objdump(fixture(name + ".elf"));
    size_t far = 0;
    for (const auto& [fn, s] : thumb_shapes::function_symbols(*full.image)) {
      for (const ObjInsn& i : thumb_shapes::within(insns, s.addr, s.addr + s.size)) {
        if (i.mnemonic != "bl" || !i.target || *i.target <= s.addr || *i.target >= s.addr + s.size) continue;
        ++far;
        for (const Recovered* r : {&full, &bare}) {
          SCOPED_TRACE(r == &full ? "unstripped" : "stripped");
          expect_jump_inside(*r->cfg, s, i);
        }
      }
    }
    EXPECT_GE(far, 3u);  // far_jumps' and sw_si's
    expect_starts_of_twin(*bare.cfg, *full.image);
  }
}

// Large Armv6-M functions as far_frames.S writes them out: a frame made from a literal
// (`ldr r4, =-1032; add sp, r4`) and a structure copied with ldm/stm before a jump forward
// to code after a literal pool, which is no tail call; far jumps whose targets begin with a
// compare of a scratch register or a call, then go back into the function with a `bl`,
// in a function that returns and in one that never does. Every `bl` inside a symbol is a
// jump, and the stripped copy has the functions the symbols give, no more.
TEST(ThumbShapes, FarJumpsOfFunctionsWithoutEpilogueOrFixedFrame) {
  Recovered full = recover_fixture("cfg_thumb_far_frames.elf");
  Recovered bare = recover_fixture("cfg_thumb_far_frames_stripped.elf");
  EXPECT_TRUE(full.image->has_short_branches_only());
  const auto insns = thumb_shapes::objdump(fixture("cfg_thumb_far_frames.elf"));
  size_t far = 0;
  for (const auto& [fn, s] : thumb_shapes::function_symbols(*full.image)) {
    for (const ObjInsn& i : thumb_shapes::within(insns, s.addr, s.addr + s.size)) {
      if (i.mnemonic != "bl" || !i.target || *i.target <= s.addr || *i.target >= s.addr + s.size) continue;
      ++far;
      for (const Recovered* r : {&full, &bare}) {
        SCOPED_TRACE(r == &full ? "unstripped" : "stripped");
        expect_jump_inside(*r->cfg, s, i);
      }
    }
  }
  EXPECT_EQ(far, 4u);
  expect_starts_of_twin(*bare.cfg, *full.image);
  // A pop of pc from a stack the function switched to resumes elsewhere; one from its own
  // frame, whatever register restored it, returns.
  for (const Recovered* r : {&full, &bare}) {
    SCOPED_TRACE(r == &full ? "unstripped" : "stripped");
    const auto symbols = thumb_shapes::function_symbols(*full.image);
    const Function* resume = r->cfg->functions.get(symbols.at("resume").addr);
    const Function* restored = r->cfg->functions.get(symbols.at("restored").addr);
    ASSERT_TRUE(resume && restored);
    EXPECT_FALSE(resume->returning());
    EXPECT_TRUE(restored->returning());
  }
}

// A TrustZone secure image (GCC -mcmse, GNU ld --cmse-implib; any Armv8-M secure firmware):
// the entry bodies `__acle_se_NAME`, whose symbols are 0 bytes long, are functions holding
// their code up to the next symbol, and they return (with `bxns lr`); the `sg` veneers of
// .gnu.sgstubs are functions of 8 bytes that leave for their bodies; the stripped copy
// has the same functions.
TEST(ThumbShapes, SecureEntryBodiesAndVeneersAreFunctions) {
  Recovered full = recover_fixture("cfg_thumb_cmse.elf");
  Recovered bare = recover_fixture("cfg_thumb_cmse_stripped.elf");
  const auto insns = thumb_shapes::objdump(fixture("cfg_thumb_cmse.elf"));
  const auto symbols = thumb_shapes::function_symbols(*full.image);
  std::set<uint64_t> symbol_starts;
  for (const auto& s : full.image->symbols())
    if (s.is_function() || (s.type == elf::STT_NOTYPE && !s.name.starts_with("$") && full.image->exec_section_at(s.addr)))
      symbol_starts.insert(s.addr);
  const cfg::Section* stubs = thumb_shapes::section_named(*full.image, ".gnu.sgstubs");
  ASSERT_NE(stubs, nullptr);
  size_t bodies = 0, calls = 0;
  for (const auto& [name, s] : symbols) {
    if (!name.starts_with("__acle_se_")) continue;
    ++bodies;
    EXPECT_EQ(s.size, 0u) << name;  // as GNU ld leaves them
    const uint64_t end = *symbol_starts.upper_bound(s.addr);
    // The veneer of the same entry function lies in .gnu.sgstubs and jumps to the body.
    const Symbol& veneer = symbols.at(name.substr(std::string("__acle_se_").size()));
    ASSERT_TRUE(stubs->addr <= veneer.addr && veneer.addr < stubs->end()) << name;
    for (const Recovered* r : {&full, &bare}) {
      SCOPED_TRACE(r == &full ? "unstripped" : "stripped");
      const Function* body = r->cfg->functions.get(s.addr);
      ASSERT_NE(body, nullptr) << name;
      for (const ObjInsn& i : thumb_shapes::within(insns, s.addr, end)) {
        if (r->lifter->is_data(i.addr) || i.mnemonic == "nop") continue;
        EXPECT_EQ(blocks_holding(*body, i.addr).size(), 1u) << name << std::hex << " 0x" << i.addr << " " << i.mnemonic;
      }
      // `bxns lr` returns to the caller: the body returns, and its calls go on after the call.
      EXPECT_TRUE(body->returning()) << name;
      for (const Function* f : r->cfg->functions.values()) {
        for (const auto& [site, cs] : f->call_sites()) {
          if (cs.target != s.addr) continue;
          ++calls;
          EXPECT_TRUE(cs.return_addr) << f->name() << std::hex << " 0x" << site << " calls " << name;
        }
      }
      const Function* v = r->cfg->functions.get(veneer.addr);
      ASSERT_NE(v, nullptr) << veneer.name;
      for (const auto& b : v->blocks())
        EXPECT_TRUE(b.addr >= veneer.addr && b.addr + b.size <= veneer.addr + 8) << veneer.name;
      bool leaves = false;
      for (const Edge& e : v->transition_graph().edges()) leaves |= e.dst == s.addr && e.outside;
      EXPECT_TRUE(leaves) << veneer.name << " does not leave for " << name;
    }
  }
  EXPECT_EQ(bodies, 3u);
  EXPECT_EQ(calls, 4u);  // Reset_Handler's calls of secure_add and secure_notify, in both
  expect_starts_of_twin(*bare.cfg, *full.image, std::nullopt, {"__gnu_cmse_nonsecure_call"});
  expect_no_shared_code(*bare.cfg);
}

// clang with -ffunction-sections linked by ld.lld (any clang-built firmware): lld fills the
// gaps between functions with 0xd4d4, which decodes as a backward `bmi`; it is no code and
// starts no function. A call of an undefined weak function, which lld resolves to a call of
// the next instruction, stays inside its function: no function starts after it.
TEST(ThumbShapes, LldTrapPaddingAndWeakCallsStartNothing) {
  Recovered full = recover_fixture("cfg_thumb_lld_gaps.elf");
  Recovered bare = recover_fixture("cfg_thumb_lld_gaps_stripped.elf");
  const auto symbols = thumb_shapes::function_symbols(*full.image);
  // The trap padding: the bytes of .text that no function symbol covers.
  const cfg::Section* text = thumb_shapes::section_named(*full.image, ".text");
  ASSERT_NE(text, nullptr);
  std::vector<Region> padding;
  for (uint64_t a = text->addr; a < text->end(); a += 2) {
    bool covered = false;
    for (const auto& [name, s] : symbols) covered |= a >= s.addr && a < s.addr + s.size;
    if (covered) continue;
    EXPECT_EQ(thumb_shapes::read_le(*full.image, a, 2), 0xd4d4u) << std::hex << a;
    if (!padding.empty() && padding.back().end == a) padding.back().end = a + 2;
    else padding.push_back({a, a + 2});
  }
  ASSERT_GE(padding.size(), 2u);
  // The calls that lld sent to the next instruction.
  std::vector<std::pair<std::string, uint64_t>> weak_calls;
  for (const ObjInsn& i : thumb_shapes::objdump(fixture("cfg_thumb_lld_gaps.elf"))) {
    if (!i.mnemonic.starts_with("bl") || i.target != i.addr + 4) continue;
    for (const auto& [name, s] : symbols)
      if (i.addr >= s.addr && i.addr < s.addr + s.size) weak_calls.emplace_back(name, i.addr);
  }
  ASSERT_GE(weak_calls.size(), 3u);  // idle, poll, _start
  for (const Recovered* r : {&full, &bare}) {
    SCOPED_TRACE(r == &full ? "unstripped" : "stripped");
    for (const Region& gap : padding) {
      for (uint64_t a : starts(*r->cfg, true)) EXPECT_FALSE(gap.contains(a)) << std::hex << "a function at 0x" << a;
      for (const Function* f : r->cfg->functions.values()) {
        for (const auto& b : f->blocks())
          EXPECT_FALSE(b.addr < gap.end && gap.start < b.addr + b.size)
              << f->name() << std::hex << " block 0x" << b.addr << " holds padding at 0x" << gap.start;
      }
    }
    for (const auto& [name, site] : weak_calls) {
      const Function* f = r->cfg->functions.get(symbols.at(name).addr);
      ASSERT_NE(f, nullptr) << name;
      EXPECT_FALSE(r->cfg->functions.contains(site + 4)) << name << std::hex << " 0x" << site;
      EXPECT_TRUE(f->is_local(site + 4)) << name << std::hex << " 0x" << site;
      for (const Edge& e : f->transition_graph().edges())
        EXPECT_FALSE(e.outside && e.dst == site + 4) << name << std::hex << " leaves at 0x" << site;
    }
  }
  expect_starts_of_twin(*bare.cfg, *full.image);
  expect_no_shared_code(*bare.cfg);
}

// Literal pools at function ends that hold doubles and `long long` constants, read with
// `ldrd` through an `adr` or with `vldr d` (GCC and clang for Cortex-M4/M7 with floating
// point; libgcc's double routines): in the stripped copy no function starts in a pool and
// no block holds its words.
TEST(ThumbShapes, SixtyFourBitLiteralPoolsStartNoFunction) {
  for (const std::string name : {"cfg_thumb_pools_gcc", "cfg_thumb_pools_clang"}) {
    SCOPED_TRACE(name);
    auto full = Image::load(fixture(name + ".elf"), Architecture::ARM_CORTEXM);
    Recovered bare = recover_fixture(name + "_stripped.elf");
    const auto& pools = full->mapped_data_regions();
    ASSERT_GE(pools.size(), 4u);
    for (const Region& pool : pools) {
      for (uint64_t a : starts(*bare.cfg, true)) EXPECT_FALSE(pool.contains(a)) << std::hex << "a function at 0x" << a;
      for (const Function* f : bare.cfg->functions.values()) {
        for (const auto& b : f->blocks())
          EXPECT_FALSE(b.addr < pool.end && pool.start < b.addr + b.size)
              << f->name() << std::hex << " block 0x" << b.addr << " holds the pool at 0x" << pool.start;
      }
    }
    // The program's own functions: libgcc's double routines call subroutines of their own
    // inside their symbols.
    expect_starts_of_twin(*bare.cfg, *full,
                          span_of(*full, {"mix", "circle", "report", "root2", "ratio", "take_pair", "take_double", "_start"}));
    expect_no_shared_code(*bare.cfg);
  }
}

// C++ with exceptions on newlib's libstdc++ (arm-none-eabi-g++; any C++ firmware with
// exceptions on): the landing pads that .ARM.extab names are reached only by the
// unwinder, and Arm EHABI has no .eh_frame entries to bound a function (the stripped copy
// keeps no .debug_frame either): only .ARM.exidx tells where each function's code runs.
// Each landing pad is a block of the function whose table names it, and no function starts
// inside one that has a landing pad, in the stripped copy too.
TEST(ThumbShapes, EhabiLandingPadsStayInTheirFunction) {
  Recovered full = recover_fixture("cfg_thumb_eh.elf");
  Recovered bare = recover_fixture("cfg_thumb_eh_stripped.elf");
  const auto pads = thumb_shapes::landing_pads(*full.image);
  std::map<uint64_t, Symbol> by_start;
  for (const auto& [name, s] : thumb_shapes::function_symbols(*full.image)) by_start.emplace(s.addr, s);
  std::set<uint64_t> own;  // the fixture's own functions with landing pads
  for (const auto& [pad, fn] : pads) {
    ASSERT_TRUE(by_start.contains(fn)) << std::hex << "no function symbol at 0x" << fn;
    const Symbol& s = by_start.at(fn);
    ASSERT_TRUE(pad > s.addr && pad < s.addr + s.size) << s.name << std::hex << " pad 0x" << pad;
    if (s.name == "_Z7guardedi" || s.name == "_Z7handledi") own.insert(fn);
  }
  EXPECT_EQ(own.size(), 2u);
  ASSERT_GE(pads.size(), 10u);  // libstdc++'s own too
  for (const Recovered* r : {&full, &bare}) {
    SCOPED_TRACE(r == &full ? "unstripped" : "stripped");
    const auto found = starts(*r->cfg, true);
    for (const auto& [pad, fn] : pads) {
      const Symbol& s = by_start.at(fn);
      const Function* f = r->cfg->functions.get(fn);
      if (!f) {
        ADD_FAILURE() << s.name << std::hex << ": no function at 0x" << fn;
        continue;
      }
      EXPECT_EQ(blocks_holding(*f, pad).size(), 1u) << s.name << std::hex << " pad 0x" << pad;
      for (auto it = found.upper_bound(s.addr); it != found.end() && *it < s.addr + s.size; ++it)
        ADD_FAILURE() << s.name << std::hex << ": a function starts at 0x" << *it;
    }
  }
}

}  // namespace
}  // namespace corvalent::cfg
