// Recovery of AArch64 programs in the shapes real programs give their indirect jumps and
// calls: computed gotos of interpreters, switches whose table base was made before their
// loop, a switch after a call into a library that never returns, a switch that only the
// complete scan reaches, string routines' tables of offsets in .text, entries that run on
// into another function, calls into the middle of an unrolled routine, calls that return
// after a stack switch, and asserts that leave code behind. Expected values come from the
// fixtures' own symbols, tables, relocations and llvm-objdump-16's listing; a stripped copy
// is checked against the symbols of the program it was stripped from.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "cfg/recovery.h"
#include "support/subprocess.h"
#include "test_files.h"

namespace corvalent::cfg {
namespace {

constexpr uint32_t R_AARCH64_RELATIVE = 1027;

struct Recovered {
  std::unique_ptr<Image> image;
  std::unique_ptr<Lifter> lifter;
  std::unique_ptr<Cfg> cfg;
};

std::string fixture_path(const std::string& name) { return std::string(FIXTURE_DIR "/") + name; }

Recovered recover_fixture(const std::string& name) {
  Recovered r;
  r.image = Image::load(fixture_path(name), Architecture::AARCH64);
  r.lifter = std::make_unique<Lifter>(*r.image);
  r.cfg = recover(*r.image, *r.lifter);
  return r;
}

std::string hex(uint64_t v) {
  std::ostringstream os;
  os << "0x" << std::hex << v;
  return os.str();
}

template <class C>
std::string hex(const C& values) {
  std::string out = "{";
  for (uint64_t v : values) out += (out.size() > 1 ? " " : "") + hex(v);
  return out + "}";
}

// Symbols by name (the first of a name), function or object.
std::map<std::string, Symbol> symbols_by_name(const Image& image) {
  std::map<std::string, Symbol> out;
  for (const auto& s : image.symbols()) {
    if (!s.is_import && !s.name.empty()) out.try_emplace(s.name, s);
  }
  return out;
}

struct ObjInsn {
  uint64_t addr = 0;
  std::string mnemonic;
  std::string operands;
};

// The instructions of `llvm-objdump-16 -d` in [start, end), data lines left out.
std::vector<ObjInsn> objdump(const std::string& path, uint64_t start, uint64_t end) {
  auto r = support::run_process({"llvm-objdump-16", "-d", "--no-show-raw-insn", "--start-address=" + hex(start),
                                 "--stop-address=" + hex(end), path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<ObjInsn> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (line.size() < 4 || line[0] != ' ' || colon == std::string::npos || line.find("\t.") != std::string::npos)
      continue;
    ObjInsn i;
    try {
      i.addr = std::stoull(line.substr(0, colon), nullptr, 16);
    } catch (...) {
      continue;
    }
    std::istringstream rest(line.substr(colon + 1));
    rest >> i.mnemonic;
    std::getline(rest >> std::ws, i.operands);
    if (!i.mnemonic.empty()) out.push_back(i);
  }
  return out;
}

// The 64-bit words of a table of code addresses at [addr, addr + size): the relocations that
// fill it in a position-independent program, its bytes in a static one.
std::vector<uint64_t> address_table(const Image& image, uint64_t addr, uint64_t size) {
  std::vector<uint64_t> words;
  const ElfFile& elf = image.elf();
  if (elf.e_type() == 3 /* ET_DYN */) {
    std::map<uint64_t, uint64_t> by_offset;
    for (const auto& sec : elf.sections()) {
      if (sec.type != 4 /* SHT_RELA */) continue;
      for (const auto& rel : elf.relocations(sec)) {
        if (rel.type == R_AARCH64_RELATIVE && rel.offset >= addr && rel.offset < addr + size)
          by_offset[rel.offset] = static_cast<uint64_t>(rel.addend);
      }
    }
    EXPECT_EQ(by_offset.size(), size / 8);
    for (const auto& [off, value] : by_offset) words.push_back(value);
    return words;
  }
  const auto bytes = image.load(addr, size);
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    uint64_t w = 0;
    for (int b = 7; b >= 0; --b) w = (w << 8) | bytes[i + b];
    words.push_back(w);
  }
  return words;
}

// The block of `f` that holds `addr`; none when no block or several do.
std::optional<BlockNode> block_holding(const Function& f, uint64_t addr) {
  std::optional<BlockNode> out;
  int n = 0;
  for (const auto& b : f.blocks()) {
    if (addr >= b.addr && addr < b.addr + b.size) {
      out = b;
      ++n;
    }
  }
  return n == 1 ? out : std::nullopt;
}

// No instruction lies in blocks of two functions (padding aside), nor in two blocks of one.
void expect_no_shared_code(const Cfg& cfg) {
  std::map<uint64_t, uint64_t> owner;
  size_t shared = 0;
  for (const Function* f : cfg.functions.values()) {
    if (f->is_alignment()) continue;
    for (const auto& b : f->blocks()) {
      for (uint64_t a = b.addr; a < b.addr + b.size; a += 4) {
        auto [it, fresh] = owner.emplace(a, f->addr());
        if (!fresh && shared++ < 10) ADD_FAILURE() << hex(a) << " in " << hex(it->second) << " and " << hex(f->addr());
      }
    }
  }
  EXPECT_EQ(shared, 0u);
}

// What a correct recovery answers for the indirect jumps of one function: each of `sites`
// has exactly `targets`, all of them there are, and each target starts a block of the
// function that the jump's block has an edge to.
void expect_complete_dispatch(const Cfg& cfg, const Function& f, const std::vector<uint64_t>& sites,
                              const std::set<uint64_t>& targets) {
  std::set<uint64_t> unresolved, wrong, incomplete, no_edges;
  for (uint64_t site : sites) {
    auto it = cfg.indirect_jumps.find(site);
    if (it == cfg.indirect_jumps.end()) {
      unresolved.insert(site);
      continue;
    }
    if (std::set<uint64_t>(it->second.begin(), it->second.end()) != targets) wrong.insert(site);
    if (!cfg.complete_jumps.contains(site)) incomplete.insert(site);
    auto block = block_holding(f, site);
    if (!block) {
      no_edges.insert(site);
      continue;
    }
    for (uint64_t t : targets) {
      if (!f.transition_graph().has_edge(block->addr, t, EdgeType::TRANSITION)) no_edges.insert(site);
    }
  }
  std::set<uint64_t> not_blocks;
  for (uint64_t t : targets) {
    if (!f.local_blocks().count(t)) not_blocks.insert(t);
  }
  EXPECT_EQ(hex(unresolved), "{}") << f.name() << ": jumps left unresolved, of " << sites.size();
  EXPECT_EQ(hex(wrong), "{}") << f.name() << ": jumps with other targets than " << hex(targets);
  EXPECT_EQ(hex(incomplete), "{}") << f.name() << ": jumps not known complete";
  EXPECT_EQ(hex(no_edges), "{}") << f.name() << ": jumps without an edge to each target";
  EXPECT_EQ(hex(not_blocks), "{}") << f.name() << ": targets that start no block";
  uint64_t end = 0;
  for (const auto& b : f.blocks()) {
    EXPECT_GE(b.addr, end) << f.name() << ": blocks overlap at " << hex(b.addr);
    end = b.addr + b.size;
  }
}

// ---------------------------------------------------------------------------------------
// Computed gotos.

struct InterpCase {
  const char* program;   // the build with symbols
  const char* recovered; // the build recovered: itself or its stripped copy
};

std::ostream& operator<<(std::ostream& os, const InterpCase& c) { return os << c.recovered; }

class ComputedGoto : public ::testing::TestWithParam<InterpCase> {};

// Every `br` of an interpreter's loop goes to every label of its table (Lua's luaV_execute,
// CPython's _PyEval_EvalFrameDefault built with computed gotos): the table, indexed by an
// opcode byte that nothing bounds, ends where its symbol (or its relocations, or the
// function's code addresses) end, though the other function's table follows it right
// away; every label is a block start, `op_dup` too, which its neighbour also runs on into.
TEST_P(ComputedGoto, EveryDispatchGoesToEveryLabelOfItsTable) {
  auto full = Image::load(fixture_path(GetParam().program), Architecture::AARCH64);
  const auto symbols = symbols_by_name(*full);
  Recovered r = recover_fixture(GetParam().recovered);
  for (const char* name : {"run", "run_cached"}) {
    SCOPED_TRACE(name);
    const Symbol& fn = symbols.at(name);
    // The function's table: the object whose first word lies in it.
    std::set<uint64_t> labels;
    for (const auto& [sym_name, s] : symbols) {
      if (s.type != elf::STT_OBJECT || sym_name.find("labels") == std::string::npos || s.size == 0) continue;
      const auto words = address_table(*full, s.addr, s.size);
      if (words.empty() || words[0] < fn.addr || words[0] >= fn.addr + fn.size) continue;
      labels.insert(words.begin(), words.end());
      for (uint64_t w : words) EXPECT_TRUE(w >= fn.addr && w < fn.addr + fn.size) << hex(w);
    }
    ASSERT_EQ(labels.size(), 40u);
    std::vector<uint64_t> dispatches;
    for (const auto& i : objdump(fixture_path(GetParam().program), fn.addr, fn.addr + fn.size)) {
      if (i.mnemonic == "br") dispatches.push_back(i.addr);
    }
    ASSERT_FALSE(dispatches.empty());
    const Function* f = r.cfg->functions.get(fn.addr);
    ASSERT_NE(f, nullptr);
    expect_complete_dispatch(*r.cfg, *f, dispatches, labels);
  }
  expect_no_shared_code(*r.cfg);
}

INSTANTIATE_TEST_SUITE_P(
    Interpreters, ComputedGoto,
    ::testing::Values(InterpCase{"cfg_a64_interp_gcc_O0.elf", "cfg_a64_interp_gcc_O0.elf"},
                      InterpCase{"cfg_a64_interp_gcc_O0_pie.elf", "cfg_a64_interp_gcc_O0_pie.elf"},
                      InterpCase{"cfg_a64_interp_gcc_O2.elf", "cfg_a64_interp_gcc_O2.elf"},
                      InterpCase{"cfg_a64_interp_gcc_O2_pie.elf", "cfg_a64_interp_gcc_O2_pie.elf"},
                      InterpCase{"cfg_a64_interp_clang_O2.elf", "cfg_a64_interp_clang_O2.elf"},
                      InterpCase{"cfg_a64_interp_clang_O2_pie.elf", "cfg_a64_interp_clang_O2_pie.elf"},
                      InterpCase{"cfg_a64_interp_gcc_O0.elf", "cfg_a64_interp_gcc_O0_stripped.elf"},
                      InterpCase{"cfg_a64_interp_gcc_O2.elf", "cfg_a64_interp_gcc_O2_stripped.elf"},
                      InterpCase{"cfg_a64_interp_gcc_O2_pie.elf", "cfg_a64_interp_gcc_O2_pie_stripped.elf"},
                      InterpCase{"cfg_a64_interp_clang_O2.elf", "cfg_a64_interp_clang_O2_stripped.elf"},
                      InterpCase{"cfg_a64_interp_clang_O2_pie.elf", "cfg_a64_interp_clang_O2_pie_stripped.elf"}),
    [](const auto& info) {
      std::string n = info.param.recovered;
      n = n.substr(0, n.find('.'));
      return n.substr(std::string("cfg_a64_").size());
    });

// ---------------------------------------------------------------------------------------
// Switches.

// The `br` instructions of the function `name` of `program`, each with the entries of its
// table as the last compare with an immediate before it bounds them (with the conditional
// branch that follows the compare: `b.hi`/`b.ls` keep the immediate, `b.lo`/`b.hs` stop
// below it).
struct Dispatch {
  Symbol fn;
  std::vector<uint64_t> sites;
  std::map<uint64_t, uint64_t> entries;  // site -> entries; none when no compare bounds it
  std::vector<ObjInsn> insns;
};

Dispatch dispatch_of(const std::string& program, const std::string& name) {
  auto image = Image::load(fixture_path(program), Architecture::AARCH64);
  Dispatch d;
  d.fn = symbols_by_name(*image).at(name);
  d.insns = objdump(fixture_path(program), d.fn.addr, d.fn.addr + d.fn.size);
  // The last compare's immediate, and the entries it bounds once a branch reads it (0: none).
  int64_t imm = -1;
  uint64_t bound = 0;
  for (const auto& i : d.insns) {
    if (i.mnemonic == "cmp" && i.operands.find(", #") != std::string::npos) {
      imm = static_cast<int64_t>(std::stoull(i.operands.substr(i.operands.find(", #") + 3), nullptr, 0));
      bound = 0;
    } else if (imm >= 0 && bound == 0 && i.mnemonic.starts_with("b.")) {
      const std::string cond = i.mnemonic.substr(2);
      if (cond == "hi" || cond == "ls") bound = static_cast<uint64_t>(imm) + 1;
      if (cond == "lo" || cond == "hs" || cond == "cc" || cond == "cs") bound = static_cast<uint64_t>(imm);
    }
    if (i.mnemonic == "br") {
      d.sites.push_back(i.addr);
      if (bound) d.entries[i.addr] = bound;
    }
  }
  return d;
}

// A switch's jump resolves to `entries` distinct targets, all of them there are, each a
// block of its function inside its symbol with an edge from the jump's block.
void expect_switch(const Cfg& cfg, const Function& f, const Symbol& fn, uint64_t site, uint64_t entries) {
  auto it = cfg.indirect_jumps.find(site);
  ASSERT_TRUE(it != cfg.indirect_jumps.end()) << f.name() << ": the jump at " << hex(site) << " is unresolved";
  const std::set<uint64_t> targets(it->second.begin(), it->second.end());
  EXPECT_EQ(targets.size(), entries) << f.name() << ": " << hex(targets);
  EXPECT_TRUE(cfg.complete_jumps.contains(site)) << f.name() << ": the jump is not known complete";
  auto block = block_holding(f, site);
  ASSERT_TRUE(block) << f.name();
  for (uint64_t t : targets) {
    EXPECT_TRUE(t >= fn.addr && t < fn.addr + fn.size) << f.name() << ": " << hex(t);
    EXPECT_TRUE(f.is_local(t)) << f.name() << ": " << hex(t);
    EXPECT_TRUE(f.transition_graph().has_edge(block->addr, t, EdgeType::TRANSITION)) << f.name() << ": " << hex(t);
  }
}

// A decoder's loop (zlib's inflate, a lexer) whose switch table base the compiler made once
// before the loop in a callee-saved register; the bound is in the jump's own block, or (GCC,
// `decode_wide`) in the loop's head that branches to the table read.
TEST(Switches, ATableBaseMadeBeforeTheLoopResolvesEveryCase) {
  for (const char* program : {"cfg_a64_loop_switch_gcc.elf", "cfg_a64_loop_switch_gcc_pie.elf",
                              "cfg_a64_loop_switch_clang.elf", "cfg_a64_loop_switch_clang_pie.elf"}) {
    SCOPED_TRACE(program);
    Recovered r = recover_fixture(program);
    // Cases 0 to 11 and 0 to 16, each a body of its own.
    for (auto [name, entries] : {std::pair{"decode", 12u}, std::pair{"decode_wide", 17u}}) {
      const Dispatch d = dispatch_of(program, name);
      ASSERT_EQ(d.sites.size(), 1u) << name;
      ASSERT_TRUE(d.entries.contains(d.sites[0])) << name;
      ASSERT_EQ(d.entries.at(d.sites[0]), entries) << name;
      const Function* f = r.cfg->functions.get(d.fn.addr);
      ASSERT_NE(f, nullptr) << name;
      expect_switch(*r.cfg, *f, d.fn, d.sites[0], entries);
    }
  }
}

// The `br` that the fall-through of a call to `callee` runs into, past conditional branches
// only; none when a jump, a return or another call comes first.
std::optional<uint64_t> dispatch_after_call(const std::vector<ObjInsn>& insns, const std::string& callee) {
  for (size_t k = 0; k < insns.size(); ++k) {
    if (insns[k].mnemonic != "bl" || insns[k].operands.find("<" + callee + ">") == std::string::npos) continue;
    for (size_t j = k + 1; j < insns.size(); ++j) {
      const std::string& m = insns[j].mnemonic;
      if (m == "br") return insns[j].addr;
      if (m == "b" || m == "ret" || m == "bl" || m == "blr") break;
    }
  }
  return std::nullopt;
}

// An operation's range check that calls its library's error routine, which never returns
// (a VM's opcode executor reporting through its host library), right before the switch on
// the operation: the switch resolves whole whatever the call's fall-through is taken for.
TEST(Switches, ASwitchRightAfterACallIntoALibraryThatNeverReturnsResolves) {
  // Where each build lays the dispatch right after the call.
  const std::map<std::string, std::vector<std::string>> shapes{
      {"cfg_a64_ops_gcc_O1.elf", {"exec_reg"}},
      {"cfg_a64_ops_gcc_Os.elf", {"exec_op", "exec_reg", "run_ops"}},
      {"cfg_a64_ops_clang_O2.elf", {"exec_op", "exec_reg"}}};
  for (const auto& [program, functions] : shapes) {
    SCOPED_TRACE(program);
    Recovered r = recover_fixture(program);
    for (const std::string& name : functions) {
      const Dispatch d = dispatch_of(program, name);
      const auto site = dispatch_after_call(d.insns, "fatal_error@plt");
      ASSERT_TRUE(site) << name << ": no dispatch right after the call";
      ASSERT_TRUE(d.entries.contains(*site)) << name;
      const Function* f = r.cfg->functions.get(d.fn.addr);
      ASSERT_NE(f, nullptr) << name;
      expect_switch(*r.cfg, *f, d.fn, *site, d.entries.at(*site));
    }
  }
}

// Handlers that only pointers in a command table reach (a shell's or a protocol's command
// table), in a static program without unwind tables: stripped, only the scan of the code
// finds them, and each starts a function at the address the table holds (clang's begins
// with the `nop` of a relaxed adrp) whose switch resolves as it does with symbols.
TEST(CompleteScan, HandlersThatOnlyDataPointsAtStartFunctionsAndResolveTheirSwitches) {
  for (const char* cc : {"gcc", "clang"}) {
    const std::string program = std::string("cfg_a64_commands_") + cc + ".elf";
    for (const std::string& recovered : {program, std::string("cfg_a64_commands_") + cc + "_stripped.elf"}) {
      SCOPED_TRACE(recovered);
      Recovered r = recover_fixture(recovered);
      for (const char* name : {"cmd_eval", "cmd_count"}) {
        const Dispatch d = dispatch_of(program, name);
        ASSERT_EQ(d.sites.size(), 1u) << name;
        ASSERT_TRUE(d.entries.contains(d.sites[0])) << name;
        const Function* f = r.cfg->functions.get(d.fn.addr);
        ASSERT_TRUE(f && !f->is_alignment()) << name << ": no function at " << hex(d.fn.addr);
        for (const auto& [addr, other] : r.cfg->functions.items()) {
          EXPECT_FALSE(addr > d.fn.addr && addr < d.fn.addr + d.fn.size)
              << name << ": a function starts inside it at " << hex(addr);
        }
        expect_switch(*r.cfg, *f, d.fn, d.sites[0], d.entries.at(d.sites[0]));
      }
      expect_no_shared_code(*r.cfg);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Tables in .text of hand-written routines.

// The address that `adr <reg>, #imm` at its place in `insns` makes.
uint64_t adr_value(const std::vector<ObjInsn>& insns, const std::string& reg) {
  for (const auto& i : insns) {
    if (i.mnemonic == "adr" && i.operands.starts_with(reg + ", #"))
      return i.addr + static_cast<uint64_t>(std::stoll(i.operands.substr(reg.size() + 3), nullptr, 0));
  }
  ADD_FAILURE() << "no adr of " << reg;
  return 0;
}

// The tails of optimized memset/memcpy in assembly (a C library's string routines): a
// table of offsets in .text right after the code, indexed by `clz` or a mask with no compare,
// resolves to exactly its entries, all there are; its bytes are data, no code of any
// function, and the routine after it starts where it ends. Stripped (no mapping symbols),
// the same.
TEST(TextTables, OffsetTablesIndexedWithoutACompareResolveToTheirEntries) {
  const std::string program = "cfg_a64_string_tables.elf";
  auto full = Image::load(fixture_path(program), Architecture::AARCH64);
  const auto symbols = symbols_by_name(*full);
  struct Table {
    const char* routine;
    uint64_t site = 0;
    Region bytes;
    std::set<uint64_t> targets;
  };
  std::vector<Table> tables;
  {
    // memset_tail: 33 halfwords (clz of a 32-bit count: 0 to 32) subtracted from the table.
    const Dispatch d = dispatch_of(program, "memset_tail");
    const uint64_t table = adr_value(d.insns, "x5");
    Table t{"memset_tail", d.sites.at(0), {table, table + 33 * 2}, {}};
    const auto bytes = full->load(table, 33 * 2);
    for (size_t k = 0; k < bytes.size(); k += 2) t.targets.insert(table - (bytes[k] | bytes[k + 1] << 8));
    tables.push_back(t);
  }
  {
    // copy_small: 16 bytes (the count's low four bits), in words after the first case.
    const Dispatch d = dispatch_of(program, "copy_small");
    const uint64_t base = adr_value(d.insns, "x5"), table = adr_value(d.insns, "x6");
    Table t{"copy_small", d.sites.at(0), {table, table + 16}, {}};
    for (uint8_t b : full->load(table, 16)) t.targets.insert(base + 4 * b);
    tables.push_back(t);
  }
  ASSERT_EQ(tables[0].targets.size(), 7u);
  ASSERT_EQ(tables[1].targets.size(), 5u);
  ASSERT_EQ(tables[1].bytes.end, symbols.at("next_routine").addr);

  for (const std::string& recovered : {program, std::string("cfg_a64_string_tables_stripped.elf")}) {
    SCOPED_TRACE(recovered);
    Recovered r = recover_fixture(recovered);
    for (const Table& t : tables) {
      const uint64_t start = symbols.at(t.routine).addr;
      const Function* f = r.cfg->functions.get(start);
      ASSERT_NE(f, nullptr) << t.routine;
      expect_complete_dispatch(*r.cfg, *f, {t.site}, t.targets);
      // The targets are the routine's own: no function starts at any of them.
      for (uint64_t target : t.targets) EXPECT_FALSE(r.cfg->functions.contains(target)) << t.routine << " " << hex(target);
      for (uint64_t a = t.bytes.start; a < t.bytes.end; ++a) {
        EXPECT_TRUE(covers(r.cfg->data, a)) << t.routine << ": table byte " << hex(a) << " is not data";
        if (!covers(r.cfg->data, a)) break;
      }
      for (const Function* g : r.cfg->functions.values()) {
        for (const auto& b : g->blocks()) {
          EXPECT_FALSE(b.addr < t.bytes.end && t.bytes.start < b.addr + b.size)
              << t.routine << ": its table lies in the block at " << hex(b.addr) << " of " << g->name();
        }
      }
    }
    EXPECT_TRUE(r.cfg->functions.contains(symbols.at("next_routine").addr));
    expect_no_shared_code(*r.cfg);
  }
}

// A jump into a table of code (libffi's AArch64 return dispatch): `adr` of the first case,
// an index of five bits scaled by the cases' 8 bytes, `br`. Resolved to its 32 cases, all
// there are, none a function of its own, stripped or not.
TEST(TextTables, JumpsIntoATableOfCodeResolveToEveryCase) {
  const std::string program = "cfg_a64_string_tables.elf";
  const Dispatch d = dispatch_of(program, "store_result");
  const uint64_t first = adr_value(d.insns, "x5");
  std::set<uint64_t> cases;
  for (uint64_t k = 0; k < 32; ++k) cases.insert(first + 8 * k);
  auto full = Image::load(fixture_path(program), Architecture::AARCH64);
  const uint64_t start = symbols_by_name(*full).at("store_result").addr;
  for (const std::string& recovered : {program, std::string("cfg_a64_string_tables_stripped.elf")}) {
    SCOPED_TRACE(recovered);
    Recovered r = recover_fixture(recovered);
    const Function* f = r.cfg->functions.get(start);
    ASSERT_NE(f, nullptr);
    expect_complete_dispatch(*r.cfg, *f, {d.sites.at(0)}, cases);
    for (uint64_t c : cases) EXPECT_FALSE(r.cfg->functions.contains(c)) << hex(c);
  }
}

// ---------------------------------------------------------------------------------------
// Calls into the middle of code.

// The function at the symbol `name` of the unstripped program holds exactly the
// instructions of its symbol.
void expect_own_code(const Cfg& cfg, const Symbol& s) {
  const Function* f = cfg.functions.get(s.addr);
  ASSERT_NE(f, nullptr) << s.name;
  std::set<uint64_t> covered, outside;
  for (const auto& b : f->blocks()) {
    for (uint64_t a = b.addr; a < b.addr + b.size; a += 4) {
      if (a >= s.addr && a < s.addr + s.size) covered.insert(a);
      else outside.insert(a);
    }
  }
  EXPECT_EQ(covered.size(), s.size / 4) << s.name << ": " << covered.size() << " of its instructions";
  EXPECT_EQ(hex(outside), "{}") << s.name << ": instructions past its symbol";
  for (const auto& [addr, other] : cfg.functions.items()) {
    EXPECT_FALSE(addr > s.addr && addr < s.addr + s.size) << s.name << ": a function starts inside it at " << hex(addr);
  }
}

// Bignum entries that set a carry and run on, or jump, into their carry-less twin (GMP's
// __gmpn_add_nc and __gmpn_add_n): each function has its own instructions and no more,
// with symbols and stripped.
TEST(MidCalls, EntriesThatRunOnIntoAnotherFunctionKeepTheirOwnCode) {
  auto full = Image::load(fixture_path("cfg_a64_mid_calls.elf"), Architecture::AARCH64);
  const auto symbols = symbols_by_name(*full);
  // The shapes as written: mpn_add_nc ends where mpn_add_n starts, mpn_add_1c runs on into it.
  ASSERT_EQ(symbols.at("mpn_add_nc").addr + symbols.at("mpn_add_nc").size, symbols.at("mpn_add_n").addr);
  ASSERT_EQ(symbols.at("mpn_add_1c").addr + symbols.at("mpn_add_1c").size, symbols.at("mpn_add_1").addr);
  for (const char* recovered : {"cfg_a64_mid_calls.elf", "cfg_a64_mid_calls_stripped.elf"}) {
    SCOPED_TRACE(recovered);
    Recovered r = recover_fixture(recovered);
    for (const char* name : {"mpn_add_nc", "mpn_add_n", "mpn_sub_nc", "mpn_sub_n", "mpn_add_1c", "mpn_add_1"})
      expect_own_code(*r.cfg, symbols.at(name));
    expect_no_shared_code(*r.cfg);
  }
}

// Calls into an unrolled routine at the offset that leaves the work wanted (Go's
// runtime.duffzero and duffcopy): each is a call of the routine that holds its target, which
// returns; the routine stays one function of its own size, with symbols and stripped.
TEST(MidCalls, CallsIntoAnUnrolledRoutineAreCallsOfTheFunctionThatHoldsThem) {
  const std::string program = "cfg_a64_mid_calls.elf";
  auto full = Image::load(fixture_path(program), Architecture::AARCH64);
  const auto symbols = symbols_by_name(*full);
  const Symbol& duff = symbols.at("duffzero");
  ASSERT_EQ(duff.size, 129u * 4);
  // The calls into it: (caller, call instruction, target).
  struct Call {
    std::string caller;
    uint64_t insn, target;
  };
  std::vector<Call> calls;
  std::set<uint64_t> offsets;
  for (const char* caller : {"clear_small", "clear_large", "clear_all"}) {
    const Symbol& c = symbols.at(caller);
    for (const auto& i : objdump(fixture_path(program), c.addr, c.addr + c.size)) {
      if (i.mnemonic != "bl") continue;
      const uint64_t t = std::stoull(i.operands, nullptr, 16);
      if (t >= duff.addr && t < duff.addr + duff.size) {
        calls.push_back({caller, i.addr, t});
        offsets.insert(t - duff.addr);
      }
    }
  }
  ASSERT_EQ(offsets.size(), 3u);  // 0 and two offsets inside it

  for (const std::string& recovered : {program, std::string("cfg_a64_mid_calls_stripped.elf")}) {
    SCOPED_TRACE(recovered);
    Recovered r = recover_fixture(recovered);
    expect_own_code(*r.cfg, duff);
    const Function* holder = r.cfg->functions.get(duff.addr);
    ASSERT_NE(holder, nullptr);
    EXPECT_TRUE(holder->returning());
    for (const Call& c : calls) {
      const Function* caller = r.cfg->functions.get(symbols.at(c.caller).addr);
      ASSERT_NE(caller, nullptr) << c.caller;
      auto block = block_holding(*caller, c.insn);
      ASSERT_TRUE(block) << c.caller << " " << hex(c.insn);
      ASSERT_TRUE(caller->call_sites().contains(block->addr)) << c.caller << " " << hex(c.insn);
      const CallSite& cs = caller->call_sites().at(block->addr);
      EXPECT_TRUE(cs.return_addr) << c.caller << ": the call at " << hex(c.insn) << " does not return";
      // The call edge goes to the routine, or to the block of the routine it enters.
      bool to_holder = false;
      for (const Edge& e : caller->transition_graph().out_edges(block->addr)) {
        if (e.type == EdgeType::CALL)
          to_holder |= e.dst == duff.addr || (e.dst == c.target && holder->is_local(c.target));
      }
      EXPECT_TRUE(to_holder) << c.caller << ": the call at " << hex(c.insn) << " to " << hex(c.target)
                             << " is no call of duffzero";
    }
    expect_no_shared_code(*r.cfg);
  }
}

// ---------------------------------------------------------------------------------------
// Calls that return, or not, after all.

// Go's stack-growth check before each frame: the call to morestack, which resumes the
// goroutine on its new stack through the return address it saved, returns to the jump back
// to the function's start, and the function returns; with symbols and stripped.
TEST(Returns, ACallToMorestackFallsThroughToTheJumpBack) {
  const std::string program = "cfg_a64_stack_growth.elf";
  auto full = Image::load(fixture_path(program), Architecture::AARCH64);
  const auto symbols = symbols_by_name(*full);
  const uint64_t morestack = symbols.at("morestack").addr;
  for (const std::string& recovered : {program, std::string("cfg_a64_stack_growth_stripped.elf")}) {
    SCOPED_TRACE(recovered);
    Recovered r = recover_fixture(recovered);
    const Function* ms = r.cfg->functions.get(morestack);
    ASSERT_NE(ms, nullptr);
    EXPECT_TRUE(ms->returning());
    for (const char* name : {"main_work", "helper_work"}) {
      const Symbol& s = symbols.at(name);
      std::optional<uint64_t> call;
      for (const auto& i : objdump(fixture_path(program), s.addr, s.addr + s.size)) {
        if (i.mnemonic == "bl" && std::stoull(i.operands, nullptr, 16) == morestack) call = i.addr;
      }
      ASSERT_TRUE(call) << name;
      const Function* f = r.cfg->functions.get(s.addr);
      ASSERT_NE(f, nullptr) << name;
      EXPECT_TRUE(f->returning()) << name;
      auto block = block_holding(*f, *call);
      ASSERT_TRUE(block) << name;
      EXPECT_EQ(f->get_call_return(block->addr), std::optional<uint64_t>(*call + 4)) << name;
      EXPECT_TRUE(f->transition_graph().has_edge(block->addr, *call + 4, EdgeType::FAKE_RETURN)) << name;
      expect_own_code(*r.cfg, s);
    }
    expect_no_shared_code(*r.cfg);
  }
}

// bzip2's AssertH: the failure routine ends the process but its header does not say so, and
// the compiler leaves code after each call to it. That code is the caller's: no function
// starts inside the caller, whose function holds every instruction of its symbol, in a
// static program without unwind tables, with symbols and stripped.
TEST(Returns, CodeLeftAfterACallThatNeverReturnsStaysWithItsCaller) {
  for (const char* cc : {"gcc", "clang"}) {
    const std::string program = std::string("cfg_a64_asserts_") + cc + ".elf";
    auto full = Image::load(fixture_path(program), Architecture::AARCH64);
    const auto symbols = symbols_by_name(*full);
    for (const std::string& recovered : {program, std::string("cfg_a64_asserts_") + cc + "_stripped.elf"}) {
      SCOPED_TRACE(recovered);
      Recovered r = recover_fixture(recovered);
      ASSERT_TRUE(r.image->unwind_ranges().empty());
      const Function* fail = r.cfg->functions.get(symbols.at("assert_fail").addr);
      ASSERT_NE(fail, nullptr);
      EXPECT_FALSE(fail->returning());
      for (const char* name : {"sort_block", "crc_block"}) expect_own_code(*r.cfg, symbols.at(name));
      expect_no_shared_code(*r.cfg);
    }
  }
}

}  // namespace
}  // namespace corvalent::cfg
