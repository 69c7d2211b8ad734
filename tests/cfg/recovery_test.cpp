// Recovery on compiled fixtures, checked against the fixtures' own symbols and
// llvm-objdump-16's listing: coverage of symbol code by blocks, call sites, tail calls,
// switch tables, functions that never return, stripped copies, and the deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>

#include "cfg/coverage.h"
#include "cfg/recovery.h"
#include "support/subprocess.h"
#include "test_files.h"

namespace corvalent::cfg {
namespace {

struct ObjInsn {
  uint64_t addr = 0;
  std::string mnemonic;
  std::optional<uint64_t> target;  // "0x1234 <sym>" operands
  std::string operands;
};

// The instructions of `llvm-objdump-16 -d` (data lines left out), in address order.
std::vector<ObjInsn> objdump(const std::string& elf, Architecture arch) {
  std::vector<std::string> argv{"llvm-objdump-16", "-d", "--no-show-raw-insn"};
  // Hand-written Thumb fixtures carry no build attributes that name the core.
  argv.push_back(arch == Architecture::AARCH64 ? "--mattr=+v8.3a" : "--mcpu=cortex-m4");
  argv.push_back(elf);
  auto r = support::run_process(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<ObjInsn> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (line.size() < 4 || line[0] != ' ' || colon == std::string::npos) continue;
    ObjInsn i;
    try {
      i.addr = std::stoull(line.substr(0, colon), nullptr, 16);
    } catch (...) {
      continue;
    }
    std::istringstream rest(line.substr(colon + 1));
    rest >> i.mnemonic;
    std::getline(rest >> std::ws, i.operands);
    rest.clear();
    rest.str(line.substr(colon + 1));
    rest >> i.mnemonic;
    // Data lines (".word", ".byte", ".short", with or without their bytes) are no instructions.
    if (i.mnemonic.empty() || line.find("\t.") != std::string::npos) continue;
    std::string op;
    rest >> op;
    if (op.starts_with("0x") && line.find('<') != std::string::npos) {
      // Conditional compare-and-branch forms name a register first.
      i.target = std::stoull(op, nullptr, 16);
    } else {
      std::string op2;
      rest >> op2;
      if (op2.starts_with("0x") && line.find('<') != std::string::npos) i.target = std::stoull(op2, nullptr, 16);
    }
    out.push_back(i);
  }
  return out;
}

struct Fixture {
  std::string name;
  Architecture arch;
};

std::ostream& operator<<(std::ostream& os, const Fixture& f) { return os << f.name; }

struct Recovered {
  std::unique_ptr<Image> image;
  std::unique_ptr<Lifter> lifter;
  std::unique_ptr<Cfg> cfg;
};

Recovered recover_file(const std::string& path, Architecture arch, const RecoveryOptions& opts = {}) {
  Recovered r;
  r.image = Image::load(path, arch);
  r.lifter = std::make_unique<Lifter>(*r.image);
  r.cfg = recover(*r.image, *r.lifter, opts);
  return r;
}

// The innermost sized function symbol whose range holds `addr`.
const Symbol* owner(const Image& image, uint64_t addr) {
  const Symbol* best = nullptr;
  for (const auto& s : image.symbols()) {
    if (s.is_function() && s.size && addr >= s.addr && addr < s.addr + s.size && (!best || s.addr > best->addr))
      best = &s;
  }
  return best;
}

const Symbol* symbol_at(const Image& image, uint64_t addr) {
  for (const auto& s : image.symbols()) {
    if (s.is_function() && s.addr == addr) return &s;
  }
  return nullptr;
}

// The block of `f` that holds `addr`.
std::vector<BlockNode> blocks_holding(const Function& f, uint64_t addr) {
  std::vector<BlockNode> out;
  for (const auto& b : f.blocks()) {
    if (addr >= b.addr && addr < b.addr + b.size) out.push_back(b);
  }
  return out;
}

class RecoveryOnFixture : public ::testing::TestWithParam<Fixture> {
 protected:
  void SetUp() override {
    path_ = std::string(FIXTURE_DIR "/") + GetParam().name + ".elf";
    r_ = recover_file(path_, GetParam().arch);
    insns_ = objdump(path_, GetParam().arch);
    ASSERT_FALSE(insns_.empty());
  }
  std::string path_;
  Recovered r_;
  std::vector<ObjInsn> insns_;
};

TEST_P(RecoveryOnFixture, EveryInstructionOfAFunctionSymbolLiesInExactlyOneOfItsBlocks) {
  size_t checked = 0;
  for (const auto& i : insns_) {
    const Symbol* s = owner(*r_.image, i.addr);
    if (!s || r_.lifter->is_data(i.addr)) continue;
    const Function* f = r_.cfg->functions.get(s->addr);
    ASSERT_NE(f, nullptr) << s->name;
    EXPECT_EQ(blocks_holding(*f, i.addr).size(), 1u) << s->name << " " << std::hex << i.addr << " " << i.mnemonic;
    ++checked;
  }
  EXPECT_GT(checked, 100u);
  Coverage c = symbol_coverage(*r_.image, *r_.lifter, *r_.cfg);
  EXPECT_EQ(c.in_none, 0u);
  EXPECT_EQ(c.in_several, 0u);
}

TEST_P(RecoveryOnFixture, EveryDirectCallIsACallSiteWithItsTarget) {
  size_t calls = 0;
  for (const auto& i : insns_) {
    if (i.mnemonic != "bl" || !i.target) continue;
    const Symbol* s = owner(*r_.image, i.addr);
    if (!s) continue;
    const Function* f = r_.cfg->functions.get(s->addr);
    ASSERT_NE(f, nullptr);
    auto holding = blocks_holding(*f, i.addr);
    ASSERT_EQ(holding.size(), 1u) << std::hex << i.addr;
    EXPECT_EQ(f->get_call_target(holding[0].addr), *i.target) << std::hex << i.addr;
    EXPECT_NE(r_.cfg->functions.get(*i.target), nullptr);
    ++calls;
  }
  EXPECT_GT(calls, 5u);
}

TEST_P(RecoveryOnFixture, JumpsToOtherFunctionsLeaveAndLocalJumpsStay) {
  size_t tails = 0;
  for (const auto& i : insns_) {
    if (!i.target || (i.mnemonic != "b" && i.mnemonic != "b.w")) continue;
    const Symbol* s = owner(*r_.image, i.addr);
    if (!s) continue;
    const Function* f = r_.cfg->functions.get(s->addr);
    auto holding = blocks_holding(*f, i.addr);
    ASSERT_EQ(holding.size(), 1u);
    const Symbol* callee = symbol_at(*r_.image, *i.target);
    bool leaves = callee && callee->addr != s->addr;
    bool found = false;
    for (const auto& e : f->transition_graph().out_edges(holding[0].addr)) {
      if (e.dst != *i.target) continue;
      found = true;
      EXPECT_EQ(e.outside, leaves) << std::hex << i.addr;
    }
    EXPECT_TRUE(found) << std::hex << i.addr;
    if (leaves) {
      EXPECT_FALSE(f->is_local(*i.target));
      ++tails;
    } else {
      EXPECT_TRUE(f->is_local(*i.target)) << std::hex << i.addr;
    }
  }
  if (GetParam().name != "cfg_cm4_gcc_o1") {
    EXPECT_GT(tails, 0u);  // tail_caller's jump at least (GCC makes none below -O2)
  }
}

TEST_P(RecoveryOnFixture, EverySwitchTableIsResolvedIntoEdges) {
  size_t tables = 0;
  for (const auto& i : insns_) {
    const Symbol* s = owner(*r_.image, i.addr);
    if (!s || s->name.find("switch") == std::string::npos) continue;
    bool table = i.mnemonic == "br" || i.mnemonic == "tbb" || i.mnemonic == "tbh";
    if (!table) continue;
    ++tables;
    auto it = r_.cfg->indirect_jumps.find(i.addr);
    ASSERT_NE(it, r_.cfg->indirect_jumps.end()) << std::hex << i.addr;
    EXPECT_GE(it->second.size(), 5u);
    const Function* f = r_.cfg->functions.get(s->addr);
    auto holding = blocks_holding(*f, i.addr);
    ASSERT_EQ(holding.size(), 1u);
    auto succ = f->transition_graph().successors(holding[0].addr);
    for (uint64_t t : it->second) {
      EXPECT_TRUE(f->is_local(t)) << std::hex << t;
      EXPECT_NE(std::find(succ.begin(), succ.end(), t), succ.end()) << std::hex << t;
      EXPECT_LT(t, s->addr + s->size);
      EXPECT_GE(t, s->addr);
    }
  }
  if (GetParam().name.find("_o") == std::string::npos) {
    EXPECT_GT(tables, 0u);
  }
}

TEST_P(RecoveryOnFixture, CallsToFunctionsThatNeverReturnGetNoFallThrough) {
  const Function* fatal = r_.cfg->functions.get_by_name("fatal");
  ASSERT_NE(fatal, nullptr);
  EXPECT_FALSE(fatal->returning());
  size_t sites = 0;
  for (const Function* f : r_.cfg->functions.values()) {
    for (const auto& [site, cs] : f->call_sites()) {
      if (cs.target != fatal->addr()) continue;
      ++sites;
      EXPECT_FALSE(cs.return_addr) << f->name();
      for (const auto& e : f->transition_graph().out_edges(site)) EXPECT_NE(e.type, EdgeType::FAKE_RETURN);
    }
  }
  EXPECT_GE(sites, 2u);
  for (const char* name : {"leaf", "dense_switch", "fact", "run"}) {
    ASSERT_NE(r_.cfg->functions.get_by_name(name), nullptr) << name;
    EXPECT_TRUE(r_.cfg->functions.get_by_name(name)->returning()) << name;
  }
}

TEST_P(RecoveryOnFixture, SameInputGivesTheSameModel) {
  Recovered again = recover_file(path_, GetParam().arch);
  ASSERT_EQ(again.cfg->functions.size(), r_.cfg->functions.size());
  for (const auto& [a, f] : r_.cfg->functions.items()) {
    const Function* g = again.cfg->functions.get(a);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->name(), f->name());
    EXPECT_EQ(g->blocks(), f->blocks());
    EXPECT_EQ(g->transition_graph().edges(), f->transition_graph().edges());
    EXPECT_EQ(g->call_sites(), f->call_sites());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RecoveryOnFixture,
    ::testing::Values(Fixture{"cfg_a64_static", Architecture::AARCH64}, Fixture{"cfg_a64_o1", Architecture::AARCH64},
                      Fixture{"cfg_a64_os", Architecture::AARCH64}, Fixture{"cfg_a64_pie", Architecture::AARCH64},
                      Fixture{"cfg_a64_pac", Architecture::AARCH64}, Fixture{"cfg_a64_pacb", Architecture::AARCH64},
                      Fixture{"cfg_cm4", Architecture::ARM_CORTEXM}, Fixture{"cfg_cm4_os", Architecture::ARM_CORTEXM},
                      Fixture{"cfg_cm4_gcc", Architecture::ARM_CORTEXM},
                      Fixture{"cfg_cm4_gcc_o1", Architecture::ARM_CORTEXM},
                      Fixture{"cfg_cm4_gcc_os", Architecture::ARM_CORTEXM}),
    [](const auto& info) { return info.param.name; });

TEST(Recovery, PointerAuthenticatedReturnsAreReturns) {
  for (const char* name : {"cfg_a64_pac", "cfg_a64_pacb"}) {
    std::string path = std::string(FIXTURE_DIR "/") + name + ".elf";
    Recovered r = recover_file(path, Architecture::AARCH64);
    size_t rets = 0;
    for (const auto& i : objdump(path, Architecture::AARCH64)) {
      if (i.mnemonic != "retaa" && i.mnemonic != "retab") continue;
      const Symbol* s = owner(*r.image, i.addr);
      ASSERT_NE(s, nullptr);
      const Function* f = r.cfg->functions.get(s->addr);
      auto holding = blocks_holding(*f, i.addr);
      ASSERT_EQ(holding.size(), 1u);
      EXPECT_EQ(holding[0].addr + holding[0].size, i.addr + 4);  // the block ends there
      EXPECT_TRUE(f->returning()) << f->name();
      ++rets;
    }
    EXPECT_GT(rets, 3u) << name;
  }
}

// A function that never returns and calls itself (an error thrower whose handler throws
// again): once the fixed point knows it never returns, its own call has no fall-through,
// and the functions are not recovered again and again.
TEST(Recovery, ARecursiveCallOfAFunctionThatNeverReturnsHasNoFallThrough) {
  auto r = recover_file(std::string(FIXTURE_DIR "/") + "cfg_cm_throw.elf", Architecture::ARM_CORTEXM);
  uint64_t thrower = 0;
  for (const auto& s : r.image->symbols())
    if (s.name == "thrower") thrower = s.addr;
  const Function* f = r.cfg->functions.get(thrower);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->returning());
  bool self_call = false;
  for (const auto& [site, cs] : f->call_sites()) {
    if (cs.target != std::optional<uint64_t>(thrower)) continue;
    self_call = true;
    EXPECT_FALSE(cs.return_addr) << std::hex << site;
  }
  EXPECT_TRUE(self_call);
  for (const auto& p : r.cfg->problems) EXPECT_EQ(p.find("did not settle"), std::string::npos) << p;
}

TEST(Recovery, StrippedCopyRecoversEveryFunctionStart) {
  for (auto [name, arch] : {std::pair{"cfg_a64_static", Architecture::AARCH64},
                            std::pair{"cfg_cm4", Architecture::ARM_CORTEXM},
                            std::pair{"cfg_cm4_gcc", Architecture::ARM_CORTEXM}}) {
    auto full = Image::load(std::string(FIXTURE_DIR "/") + name + ".elf", arch);
    Recovered stripped = recover_file(std::string(FIXTURE_DIR "/") + name + "_stripped.elf", arch);
    size_t starts = 0;
    for (const auto& s : full->symbols()) {
      if (!s.is_function() || s.size == 0) continue;
      ++starts;
      EXPECT_NE(stripped.cfg->functions.get(s.addr), nullptr) << name << " " << s.name << std::hex << " " << s.addr;
    }
    EXPECT_GT(starts, 10u);
  }
}

TEST(Recovery, AnExpiredDeadlineResolvesNothingAndNoDeadlineResolvesTables) {
  for (auto [name, arch] : {std::pair{"cfg_a64_static", Architecture::AARCH64},
                            std::pair{"cfg_cm4", Architecture::ARM_CORTEXM}}) {
    std::string path = std::string(FIXTURE_DIR "/") + name + ".elf";
    double now = 0;
    MonotonicClock clock = [&now] { return now; };
    RecoveryOptions late;
    late.resolvers = with_deadline(default_indirect_jump_resolvers(arch), 5, clock);
    now = 6;  // past the deadline taken at 0
    Recovered r = recover_file(path, arch, late);
    EXPECT_TRUE(r.cfg->indirect_jumps.empty()) << name;
    EXPECT_TRUE(r.cfg->cut_by_deadline);

    now = 4;  // before it: the same wrapped resolvers resolve
    Recovered in_time = recover_file(path, arch, late);
    EXPECT_FALSE(in_time.cfg->indirect_jumps.empty()) << name;
    EXPECT_FALSE(in_time.cfg->cut_by_deadline);

    RecoveryOptions none;
    none.resolvers = with_deadline(default_indirect_jump_resolvers(arch), 0, clock);
    now = 1e9;
    Recovered unlimited = recover_file(path, arch, none);
    EXPECT_EQ(unlimited.cfg->indirect_jumps, in_time.cfg->indirect_jumps) << name;
    EXPECT_FALSE(unlimited.cfg->cut_by_deadline);
  }
}

TEST(Recovery, ResolutionOffLeavesTablesUnresolved) {
  RecoveryOptions off;
  off.resolve_indirect_jumps = false;
  Recovered r = recover_file(FIXTURE_DIR "/cfg_cm4.elf", Architecture::ARM_CORTEXM, off);
  EXPECT_TRUE(r.cfg->indirect_jumps.empty());
  EXPECT_FALSE(r.cfg->unresolved_jumps.empty());
}

TEST(Recovery, ArbitraryImagesNeverCrashRecovery) {
  // Deterministic corruptions of real fixtures: header fields, section table, code bytes.
  for (auto [name, arch] : {std::pair{"cfg_a64_static", Architecture::AARCH64},
                            std::pair{"cfg_cm4", Architecture::ARM_CORTEXM}}) {
    std::string bytes = test_files::read_file(std::string(FIXTURE_DIR "/") + name + ".elf");
    ASSERT_TRUE(recover_untrusted(bytes, arch));
    uint32_t seed = 12345;
    for (int round = 0; round < 60; ++round) {
      std::string m = bytes;
      for (int k = 0; k < 1 + round % 8; ++k) {
        seed = seed * 1103515245 + 12345;
        size_t at = round < 20 ? seed % 128 : seed % m.size();
        m[at] = static_cast<char>(seed >> 16);
      }
      recover_untrusted(m, arch);
    }
    recover_untrusted(bytes.substr(0, bytes.size() / 2), arch);
    EXPECT_FALSE(recover_untrusted("not an elf", arch));
    EXPECT_FALSE(recover_untrusted(bytes, Architecture::TRICORE));  // refused, not misread
  }
}

TEST(Recovery, ASymbolRunningFarPastItsCodeEndsPromptly) {
  // "huge" claims about 2^64 bytes: its uncovered stretches are walked by code areas, not
  // by instruction slots; the image is also read as Thumb code, as an untrusted input may be.
  std::string bytes = test_files::read_file(FIXTURE_DIR "/fuzz/symbol_past_code.elf");
  ASSERT_FALSE(bytes.empty());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(recover_untrusted(bytes, Architecture::AARCH64));
  recover_untrusted(bytes, Architecture::ARM_CORTEXM);
  // Seconds at most; the bound only tells an endless walk from a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// A table an `adr` addresses, in a section whose header claims 4 GiB that the file does not
// hold: the search for the table's end walks the section's bytes, not the 2^31 half-words
// of its claim (minutes before, under the sanitizers; the bound only tells the walk of the
// claim from a busy machine).
TEST(Recovery, AnAdrTableInASectionCutByTheFilesEndEndsPromptly) {
  std::string bytes = test_files::read_file(FIXTURE_DIR "/fuzz/adr_table_in_empty_code.elf");
  ASSERT_FALSE(bytes.empty());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(recover_untrusted(bytes, Architecture::ARM_CORTEXM));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

uint64_t symbol_addr(const Image& image, const std::string& name) {
  for (const auto& s : image.symbols()) {
    if (s.name == name) return s.addr;
  }
  throw std::runtime_error("no symbol " + name);
}

// The resolved indirect jumps and calls inside the blocks of `f`, ascending.
std::vector<std::pair<uint64_t, std::vector<uint64_t>>> resolved_in(const Cfg& cfg, const Function& f) {
  std::vector<std::pair<uint64_t, std::vector<uint64_t>>> out;
  for (const auto& [site, targets] : cfg.indirect_jumps) {
    for (const auto& b : f.blocks()) {
      if (site >= b.addr && site < b.addr + b.size) out.push_back({site, targets});
    }
  }
  return out;
}

TEST(Resolvers, ThumbLoadPcTablesConstantsPoolCallsAndVeneers) {
  auto image = Image::load(FIXTURE_DIR "/cfg_cm_indirect.elf", Architecture::ARM_CORTEXM);
  Lifter lifter(*image);
  auto cfg = recover(*image, lifter);
  const uint64_t helper = symbol_addr(*image, "helper");
  EXPECT_TRUE(cfg->unresolved_jumps.empty());

  // pick: the `ldr pc` table has four cases (the bound is cmp #3 with bhi), then the last
  // case leaves for helper through movw/movt and bx.
  const Function* pick = cfg->functions.get_by_name("pick");
  ASSERT_NE(pick, nullptr);
  auto sites = resolved_in(*cfg, *pick);
  ASSERT_EQ(sites.size(), 2u);
  ASSERT_EQ(sites[0].second.size(), 4u);
  for (uint64_t t : sites[0].second) EXPECT_TRUE(pick->is_local(t)) << std::hex << t;
  EXPECT_EQ(sites[1].second, std::vector<uint64_t>{helper});
  // The table's words are data, in no block.
  uint64_t table = (sites[0].first + 4 + 3) & ~uint64_t{3};  // after the 4-byte ldr.w, aligned
  EXPECT_TRUE(lifter.is_data(table));
  for (const auto& b : pick->blocks()) EXPECT_FALSE(table >= b.addr && table < b.addr + b.size);

  // far_call: a call through a literal-pool constant is a call site with its target.
  const Function* far = cfg->functions.get_by_name("far_call");
  ASSERT_NE(far, nullptr);
  ASSERT_EQ(far->call_sites().size(), 1u);
  EXPECT_EQ(far->call_sites().begin()->second.target, helper);

  // veneer: `ldr pc, [pc, #0]` leaves for the word after it.
  const Function* veneer = cfg->functions.get_by_name("veneer");
  ASSERT_NE(veneer, nullptr);
  auto out = veneer->transition_graph().out_edges(veneer->addr());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dst, helper);
  EXPECT_TRUE(out[0].outside);
  // No function was made of a wrong (Thumb-bit) address.
  for (const Function* f : cfg->functions.values()) EXPECT_EQ(f->addr() % 2, 0u) << f->name();
  // Each of these is read from code or built from immediates on the one path to it: its
  // targets are all there are.
  for (const auto& [site, targets] : cfg->indirect_jumps) EXPECT_TRUE(cfg->complete_jumps.count(site)) << std::hex << site;
}

// A resolution holds for the program only when the path it was read along is the only
// way to the call and what it read cannot change as the program runs.
TEST(Resolvers, TargetsAreCompleteOnlyWhenProved) {
  auto image = Image::load(FIXTURE_DIR "/cfg_a64_complete.elf", Architecture::AARCH64);
  Lifter lifter(*image);
  auto cfg = recover(*image, lifter);
  const uint64_t op_a = symbol_addr(*image, "op_a"), op_b = symbol_addr(*image, "op_b");
  struct Case {
    const char* function;
    uint64_t target;
    bool complete;
  };
  for (const Case& c : {Case{"by_path", 0, false}, Case{"from_data", op_b, false}, Case{"from_rodata", op_a, true}}) {
    const Function* f = cfg->functions.get_by_name(c.function);
    ASSERT_NE(f, nullptr) << c.function;
    auto sites = resolved_in(*cfg, *f);
    ASSERT_EQ(sites.size(), 1u) << c.function;
    if (c.target) EXPECT_EQ(sites[0].second, std::vector<uint64_t>{c.target}) << c.function;
    else EXPECT_TRUE(sites[0].second == std::vector<uint64_t>{op_a} || sites[0].second == std::vector<uint64_t>{op_b});
    EXPECT_EQ(cfg->complete_jumps.count(sites[0].first) == 1, c.complete) << c.function;
  }
}

TEST(Resolvers, GccAArch64TablesEndAtTheirBound) {
  auto image = Image::load(FIXTURE_DIR "/cfg_a64_gcc_tables.elf", Architecture::AARCH64);
  Lifter lifter(*image);
  auto cfg = recover(*image, lifter);
  EXPECT_TRUE(cfg->unresolved_jumps.empty());
  // Entries per table: cmp #3 with b.hi, cmp #2 with b.hi after a sub, cmp #1 with b.ls taken.
  for (auto [name, cases] : {std::pair{"bytes", 4u}, std::pair{"halves", 3u}, std::pair{"words", 2u}}) {
    const Function* f = cfg->functions.get_by_name(name);
    ASSERT_NE(f, nullptr) << name;
    auto sites = resolved_in(*cfg, *f);
    ASSERT_EQ(sites.size(), 1u) << name;
    EXPECT_EQ(sites[0].second.size(), cases) << name;
    uint64_t jump_block = 0;
    for (const auto& b : f->blocks()) {
      if (sites[0].first >= b.addr && sites[0].first < b.addr + b.size) jump_block = b.addr;
    }
    for (uint64_t t : sites[0].second) {
      EXPECT_TRUE(f->is_local(t)) << name;
      EXPECT_TRUE(f->transition_graph().has_edge(jump_block, t)) << name;
    }
  }
}

// The indirect jump (`br`, `tbb`, `tbh`, `ldr pc`) inside the function named `name`.
uint64_t dispatch_in(const std::string& path, Architecture arch, const Image& image, const std::string& name) {
  const Symbol* s = nullptr;
  for (const auto& sym : image.symbols()) {
    if (sym.name == name && sym.is_function()) s = &sym;
  }
  if (!s) throw std::runtime_error("no function " + name);
  for (const auto& i : objdump(path, arch)) {
    if (i.addr < s->addr || i.addr >= s->addr + s->size) continue;
    if (i.mnemonic == "br" || i.mnemonic == "tbb" || i.mnemonic == "tbh" ||
        (i.mnemonic.starts_with("ldr") && i.operands.starts_with("pc,")))
      return i.addr;
  }
  throw std::runtime_error("no dispatch in " + name);
}

// Every target of the dispatch at `site` is a block of its function with an edge from the
// dispatching block, and the targets are known whole.
void expect_cases_are_edges(const Cfg& cfg, const Function& f, uint64_t site, size_t cases) {
  auto it = cfg.indirect_jumps.find(site);
  ASSERT_NE(it, cfg.indirect_jumps.end()) << f.name();
  EXPECT_EQ(it->second.size(), cases) << f.name();
  EXPECT_TRUE(cfg.complete_jumps.contains(site)) << f.name();
  auto holding = blocks_holding(f, site);
  ASSERT_EQ(holding.size(), 1u) << f.name();
  for (uint64_t t : it->second) {
    EXPECT_TRUE(f.is_local(t)) << f.name() << std::hex << " 0x" << t;
    EXPECT_TRUE(f.transition_graph().has_edge(holding[0].addr, t)) << f.name() << std::hex << " 0x" << t;
  }
}

// The bounds of switch tables as GCC and clang make them when the bound is no compare of
// the index with an immediate (a register that a constant filled, a copy of the index), at
// -O2 and -Os for AArch64 and Cortex-M4: every case is an edge, and each table ends at its
// bound (the last case of wide_bound has a body of its own).
TEST(Resolvers, TableBoundsFromRegistersAndCopiesHoldEveryCase) {
  const std::map<std::string, size_t> cases{{"bound_in_register", 13}, {"copy_before_check", 11}, {"wide_bound", 8}};
  for (const auto& [name, arch] : {std::pair{"cfg_bounds_gcc_O2", Architecture::AARCH64},
                                   std::pair{"cfg_bounds_gcc_Os", Architecture::AARCH64},
                                   std::pair{"cfg_bounds_clang_O2", Architecture::AARCH64},
                                   std::pair{"cfg_bounds_clang_Os", Architecture::AARCH64},
                                   std::pair{"cfg_bounds_cm4_O2", Architecture::ARM_CORTEXM},
                                   std::pair{"cfg_bounds_cm4_Os", Architecture::ARM_CORTEXM}}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(FIXTURE_DIR "/") + name + ".elf";
    Recovered r = recover_file(path, arch);
    for (const auto& [function, n] : cases) {
      const Function* f = r.cfg->functions.get_by_name(function);
      ASSERT_NE(f, nullptr) << function;
      expect_cases_are_edges(*r.cfg, *f, dispatch_in(path, arch, *r.image, function), n);
    }
  }
}

// Bounds that hold on every path are proved (a constant set in a dominating block, a
// dispatch shared by two checks of one bound, a copy, a literal-pool constant); where some
// path escapes the bound, the jump stays unresolved rather than cut at a guess.
TEST(Resolvers, TableBoundsThatSomePathEscapesStayUnresolved) {
  struct Case {
    std::string fixture;
    Architecture arch;
    std::map<std::string, size_t> resolved;
    std::vector<std::string> unresolved;
  };
  const Case cases[] = {
      {"cfg_a64_table_bounds", Architecture::AARCH64, {{"dominated", 4}, {"shared_dispatch", 4}},
       {"joined_constant", "unchecked_entry", "wider_second_check", "clobbered_copy", "flags_of_another"}},
      {"cfg_cm_table_bounds", Architecture::ARM_CORTEXM, {{"copied_tbb", 5}, {"pooled_ldr_pc", 3}, {"dominated_tbh", 4}},
       {"joined_tbb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string path = std::string(FIXTURE_DIR "/") + c.fixture + ".elf";
    Recovered r = recover_file(path, c.arch);
    for (const auto& [function, n] : c.resolved) {
      const Function* f = r.cfg->functions.get_by_name(function);
      ASSERT_NE(f, nullptr) << function;
      expect_cases_are_edges(*r.cfg, *f, dispatch_in(path, c.arch, *r.image, function), n);
    }
    for (const std::string& function : c.unresolved) {
      const uint64_t site = dispatch_in(path, c.arch, *r.image, function);
      EXPECT_FALSE(r.cfg->indirect_jumps.contains(site)) << function;
      EXPECT_FALSE(r.cfg->complete_jumps.contains(site)) << function;
      EXPECT_TRUE(std::binary_search(r.cfg->unresolved_jumps.begin(), r.cfg->unresolved_jumps.end(), site))
          << function;
    }
  }
}

}  // namespace
}  // namespace corvalent::cfg
