// The CFG repair passes on hand-built function graphs, one table of cases per pass, and
// the range and gap helpers of the engine-road builder. Models are written as text (see
// cfg_model_text.h); addresses in the fixtures' code are taken from their symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "analysis/cfg_model_text.h"
#include "analysis/repair/block_gaps.h"
#include "analysis/repair/function_ranges.h"
#include "analysis/repair_passes.h"
#include "disasm/elf_instruction.h"

namespace corvalent {
namespace {

using testing::dump_cfg_blocks;
using testing::load_cfg_model;

// Points the shared "test.repair_passes" logger at an in-memory handler, so that a test can
// compare the exact messages a pass wrote. The constructor clears the handlers first, so records
// go to the newest Captured and not to one left over from an earlier case.
struct Captured {
  logging::Logger& logger = logging::get_logger("test.repair_passes");
  std::shared_ptr<logging::CaptureHandler> handler = std::make_shared<logging::CaptureHandler>();
  explicit Captured(int level = logging::DEBUG) {
    logger.clear_handlers();
    logger.add_handler(handler);
    logger.set_level(level);
    // Without this the records would also climb to the parent loggers and their handlers.
    logger.set_propagate(false);
  }
  // Picks the records of exactly this level, not of this level and above, in the order they were
  // logged. Tests therefore pin the order of messages within a level, but not between levels.
  std::vector<std::string> at(int level) const {
    std::vector<std::string> out;
    for (const auto& r : handler->records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }
};

// One fixture image with its lifter, loaded once.
struct Fixture {
  // The lifter is built from *image, so image has to stay declared before it: members are
  // constructed in this order and destroyed in reverse, which keeps the image alive for as long as
  // the lifter exists.
  std::unique_ptr<cfg::Image> image;
  std::unique_ptr<cfg::Lifter> lifter;
  Fixture(const std::string& name, Architecture arch)
      : image(cfg::Image::load(std::string(FIXTURE_DIR) + "/" + name, arch)),
        lifter(std::make_unique<cfg::Lifter>(*image)) {}
  // Looks the address up in the loaded ELF, so expectations keep matching when a rebuilt fixture
  // places its code elsewhere.
  uint64_t sym(const std::string& name) const { return testing::resolve_address(name, image.get()); }
};

// The static is loaded at the first call and then shared by the tests that ask for it; the
// reference stays valid until the program ends. A pass that changed the image or the lifter would
// therefore affect later tests.
Fixture& a64() {
  static Fixture f("repair_a64.elf", Architecture::AARCH64);
  return f;
}
Fixture& thumb() {
  static Fixture f("repair_cm.elf", Architecture::ARM_CORTEXM);
  return f;
}

// Loads the expected model and dumps it again, so both sides of a comparison went through the same
// loader and dumper and the layout of the text does not matter. The dump covers less than the
// model can say: edges, symbol ranges and PLT marks in the input have no counterpart in many
// expected texts, so tests that care about edges look at the graph itself.
std::string canonical(const std::string& model, const cfg::Image* image) {
  return dump_cfg_blocks(*load_cfg_model(model, image));
}

// One row of a pass's table: the model before, the blocks after, and what the pass counts.
struct PassCase {
  std::string name;
  // May be null, in which case the model is loaded without an image and has to use plain
  // addresses. The pass lambdas below dereference it, so their tables need a fixture in every row.
  Fixture* fx;
  std::string model, expected;
  // Compared with what the pass callable returns, which for the veneer table is only the merged
  // part of the result.
  size_t count;
};

// Runs `pass` on each case's model and compares the blocks; `check_log` sees the log.
template <class Pass, class CheckLog>
void run_cases(const std::vector<PassCase>& cases, Pass pass, CheckLog check_log) {
  // Each case gets its own log and its own freshly loaded graph, since the passes change the graph
  // in place and a shared one would carry one row's result into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Captured log;
    const cfg::Image* image = c.fx ? c.fx->image.get() : nullptr;
    auto cfg = load_cfg_model(c.model, image);
    // The pass has to run before the dump below, which reads the graph it has just changed.
    EXPECT_EQ(pass(*cfg, c, log.logger), c.count);
    EXPECT_EQ(dump_cfg_blocks(*cfg), canonical(c.expected, image));
    check_log(c, log);
  }
}

// Builds the list of relevant functions from addresses alone. The symbols all have size 0 and the
// name "f", so any range a rewiring test relies on comes from the sym= part of its model and not
// from here.
RelevantFunctions relevant(const std::vector<uint64_t>& addrs) {
  RelevantFunctions out;
  for (uint64_t a : addrs) {
    out[a] = std::make_shared<ELFSymbol>("f", "f", "f", a, 0, elf::STB_GLOBAL, elf::STT_FUNC, elf::STV_DEFAULT, "", "",
                                         false, false, false);
  }
  return out;
}

// --- Removal of unloadable blocks -------------------------------------------------------

TEST(RepairUnloadable, DropsBlocksNoMemoryBacks) {
  Fixture* A = &a64();
  const std::vector<PassCase> cases = {
      {"every block loads", A, "func _start _start\n block _start 4\n", "func _start _start\n block _start 4\n", 0},
      {"three in one function, all of another", A,
       "func _start _start\n block _start 4\n block 0xdead0000 4\n block 0xdead0010 8\n block 0xdead0020 4\n"
       "func grow_brk g\n block 0xbeef0000 4\n",
       "func _start _start\n block _start 4\nfunc grow_brk g\n", 4},
      {"a block of no byte", A, "func _start _start\n block _start 0\n block grow_brk 4\n",
       "func _start _start\n block grow_brk 4\n", 1},
      {"a block that runs past the mapped bytes", A, "func at_end e\n block at_end 0x100000\n", "func at_end e\n", 1},
  };
  run_cases(
      cases,
      [](cfg::Cfg& cfg, const PassCase& c, logging::Logger& logger) {
        return remove_unloadable_blocks(cfg, *c.fx->image, logger);
      },
      [](const PassCase& c, const Captured& log) {
        // The INFO line is written only when something was removed, so a run without changes has
        // to leave this level empty.
        const auto info = log.at(logging::INFO);
        if (c.count == 0) {
          EXPECT_TRUE(info.empty());
        } else {
          EXPECT_EQ(info, std::vector<std::string>{fmt::format("Removed {} unloadable blocks from CFG", c.count)});
        }
      });
}

// Removal takes the block out of the function's own blocks but leaves the transition graph alone.
// The edge from _start to 0xdead0000 therefore survives although its target is no longer local,
// and code that walks the edges can't assume that each target is still a block.
TEST(RepairUnloadable, DroppedBlocksKeepTheirTransitionNodes) {
  Captured log;
  auto cfg = load_cfg_model("func _start s\n block _start 4\n block 0xdead0000 4\n edge _start 0xdead0000\n",
                            a64().image.get());
  remove_unloadable_blocks(*cfg, *a64().image, log.logger);
  const cfg::Function* f = cfg->functions.get(a64().sym("_start"));
  EXPECT_FALSE(f->is_local(0xdead0000));
  EXPECT_TRUE(f->transition_graph().has_edge(a64().sym("_start"), 0xdead0000));
}

// --- Excluded trap instructions ---------------------------------------------------------

TEST(RepairExcludedInstruction, GrowsBlocksThatStopBeforeATrap) {
  Fixture* A = &a64();
  Fixture* T = &thumb();
  // The rows with count 0 show what holds growth back: a return or jump that already ends the
  // block, another block of the function starting at the trap, the end of the section, a next
  // instruction that is no trap, and a size of 3 bytes, which its instructions can't fill exactly.
  // When two functions hold a block at the same start, both copies grow to 8 but the count is 1,
  // because it counts start addresses.
  const std::vector<PassCase> cases = {
      {"brk after a mov", A, "func grow_brk g\n block grow_brk 4\n", "func grow_brk g\n block grow_brk 8\n", 1},
      {"hlt after a mov", A, "func grow_hlt g\n block grow_hlt 4\n", "func grow_hlt g\n block grow_hlt 8\n", 1},
      {"a return already ends the block", A, "func ret_brk r\n block ret_brk 4\n",
       "func ret_brk r\n block ret_brk 4\n", 0},
      {"a jump before trailing nops ends the block", A, "func nop_tail n\n block nop_tail 8\n",
       "func nop_tail n\n block nop_tail 8\n", 0},
      {"a block of the function starts at the trap", A,
       "func grow_brk g\n block grow_brk 4\n block grow_brk+4 4\n",
       "func grow_brk g\n block grow_brk 4\n block grow_brk+4 4\n", 0},
      {"no trap follows", A, "func no_trap n\n block no_trap 4\n", "func no_trap n\n block no_trap 4\n", 0},
      {"the section ends there, whatever follows", A, "func at_end e\n block at_end 4\n",
       "func at_end e\n block at_end 4\n", 0},
      {"bytes that do not fill the block", A, "func grow_brk g\n block grow_brk 3\n",
       "func grow_brk g\n block grow_brk 3\n", 0},
      {"one start in two functions counts once", A,
       "func grow_brk g\n block grow_brk 4\nfunc grow_hlt h\n block grow_brk 4\n",
       "func grow_brk g\n block grow_brk 8\nfunc grow_hlt h\n block grow_brk 8\n", 1},
      {"Thumb: a 16-bit bkpt, at 0x9000_0000 and above", T, "func _start s\n block _start 2\n",
       "func _start s\n block _start 4\n", 1},
      {"Thumb: a bkpt in the last two mapped bytes", T, "func at_end e\n block at_end 2\n",
       "func at_end e\n block at_end 4\n", 1},
      {"Thumb: only the next instruction counts (a nop)", T, "func nop_bkpt n\n block nop_bkpt 2\n",
       "func nop_bkpt n\n block nop_bkpt 2\n", 0},
  };
  run_cases(
      cases,
      [](cfg::Cfg& cfg, const PassCase& c, logging::Logger& logger) {
        return fix_excluded_block_instruction(cfg, *c.fx->lifter, logger);
      },
      [](const PassCase& c, const Captured& log) {
        // Unlike the removal of unloadable blocks, this pass writes its INFO line for a count of 0
        // too, so the check has no separate branch for that.
        EXPECT_EQ(log.at(logging::INFO),
                  std::vector<std::string>{fmt::format("patched blocks with excluded block instruction: {}", c.count)});
      });
  // The table compares INFO messages only. This run checks the DEBUG line, which names the start
  // of the block and then the address of the trap, here the old end of the block at grow_brk + 4.
  Captured log;
  auto cfg = load_cfg_model("func grow_brk g\n block grow_brk 4\n", A->image.get());
  fix_excluded_block_instruction(*cfg, *A->lifter, log.logger);
  EXPECT_EQ(log.at(logging::DEBUG), std::vector<std::string>{fmt::format(
                                        "patched block {:#x} to include brk at {:#x}", A->sym("grow_brk"),
                                        A->sym("grow_brk") + 4)});
}

// --- Rewiring -------------------------------------------------------------------------

TEST(RepairRewire, MovesBlocksIntoTheFunctionOfTheirSymbol) {
  struct Case {
    std::string name;
    // No value and an empty list are different cases. Without a value the pass gets a null pointer
    // and judges functions by their own symbols; with an empty list no function is relevant, so
    // all but the PLT ones are emptied.
    std::optional<std::vector<uint64_t>> relevant;
    std::string model, expected;
    // In these rows orphans, the blocks taken out, equals reparented plus dropped. A function that
    // both gives and receives blocks counts once in modified_functions, and one whose blocks are
    // merely dropped does not count: in the row on gaps, x gives up 3 blocks, one goes to a and
    // two vanish, which makes {1, 2, 3, 2}.
    RewireCounts counts;
  };
  // The nested row traces the choice of range. Outer covers 0x100 to 0x300 and inner 0x180 to
  // 0x200, so 0x190 goes to inner, while 0x220 and inner's own 0x250 lie past inner's end and go
  // to outer. 0x350 lies in the gap before 0x400 and also goes to outer. In the row with a symbol
  // of size 0, a's blocks reach 0x110, so 0x10c joins a and cuts 0x108 to 4 bytes, while 0x110 is
  // dropped.
  const std::vector<Case> cases = {
      {"functions that agree with their symbols", std::vector<uint64_t>{0x100, 0x200},
       "func 0x100 a sym=0x100:0x20\n block 0x100 0x20\nfunc 0x200 b sym=0x200:0x10\n block 0x200 0x10\n",
       "func 0x100 a\n block 0x100 0x20\nfunc 0x200 b\n block 0x200 0x10\n", {0, 0, 0, 0}},
      {"a fragment function inside a symbol gives up its blocks", std::vector<uint64_t>{0x100},
       "func 0x100 a sym=0x100:0x40\n block 0x100 0x10\n"
       "func 0x120 frag\n block 0x120 0x8\n block 0x128 0x8\n callsite 0x128 0x900 0x130\n",
       "func 0x100 a\n block 0x100 0x10\n block 0x120 0x8\n block 0x128 0x8\n callsite 0x128 0x900 0x130\n"
       "func 0x120 frag\n",
       {2, 2, 2, 0}},
      {"a non-relevant function outside every range is emptied", std::vector<uint64_t>{0x100},
       "func 0x100 a sym=0x100:0x10\n block 0x100 0x10\nfunc 0x80 early\n block 0x80 0x8\n"
       "func 0x400 plt plt\n block 0x400 0x10\n",
       "func 0x80 early\nfunc 0x100 a\n block 0x100 0x10\nfunc 0x400 plt\n block 0x400 0x10\n", {0, 0, 1, 1}},
      {"no relevant function at all: every non-PLT function is emptied", std::vector<uint64_t>{},
       "func 0x100 a sym=0x100:0x10\n block 0x100 0x10\nfunc 0x400 p plt\n block 0x400 0x10\n",
       "func 0x100 a\nfunc 0x400 p\n block 0x400 0x10\n", {0, 0, 1, 1}},
      {"without a relevant list, blocks outside their symbol and symbol-less functions", std::nullopt,
       "func 0x100 a sym=0x100:0x10\n block 0x100 0x10\n block 0x300 0x8\nfunc 0x200 b\n block 0x200 0x8\n"
       "func 0x400 c sym=0x400:0x10\n block 0x400 0x10\n",
       "func 0x100 a\n block 0x100 0x10\n block 0x200 0x8\n block 0x300 0x8\nfunc 0x200 b\n"
       "func 0x400 c\n block 0x400 0x10\n",
       {2, 2, 2, 0}},
      {"gaps go to the symbol before them; before the first and after the last, nowhere",
       std::vector<uint64_t>{0x100, 0x200},
       "func 0x100 a sym=0x100:0x10\n block 0x100 0x10\nfunc 0x200 b sym=0x200:0x10\n block 0x200 0x10\n"
       "func 0x80 x\n block 0x80 0x8\n block 0x180 0x8\n block 0x210 0x8\n",
       "func 0x80 x\nfunc 0x100 a\n block 0x100 0x10\n block 0x180 0x8\nfunc 0x200 b\n block 0x200 0x10\n",
       {1, 2, 3, 2}},
      {"nested symbols: the innermost range that holds the block", std::vector<uint64_t>{0x100, 0x180, 0x400},
       "func 0x100 outer sym=0x100:0x200\n block 0x100 0x10\n"
       "func 0x180 inner sym=0x180:0x80\n block 0x180 0x8\n block 0x250 0x8\n"
       "func 0x400 next sym=0x400:0x10\n block 0x400 0x10\n"
       "func 0x1000 frag\n block 0x190 0x8\n block 0x220 0x8\n block 0x350 0x8\n",
       "func 0x100 outer\n block 0x100 0x10\n block 0x220 0x8\n block 0x250 0x8\n block 0x350 0x8\n"
       "func 0x180 inner\n block 0x180 0x8\n block 0x190 0x8\n"
       "func 0x400 next\n block 0x400 0x10\nfunc 0x1000 frag\n",
       {4, 3, 4, 0}},
      {"an import's own blocks stay, others may join it", std::vector<uint64_t>{0x500},
       "func 0x500 imp sym=0x500:0x10 import\n block 0x500 0x8\n block 0x600 0x8\n"
       "func 0x2000 frag\n block 0x508 0x8\n",
       "func 0x500 imp\n block 0x500 0x8\n block 0x508 0x8\n block 0x600 0x8\nfunc 0x2000 frag\n", {1, 2, 1, 0}},
      {"a symbol of size 0 takes the function's size", std::vector<uint64_t>{0x100},
       "func 0x100 a sym=0x100:0\n block 0x100 0x8\n block 0x108 0x8\nfunc 0x2000 frag\n block 0x10c 0x4\n"
       " block 0x110 0x4\n",
       "func 0x100 a\n block 0x100 0x8\n block 0x108 0x4\n block 0x10c 0x4\nfunc 0x2000 frag\n", {1, 2, 2, 1}},
      {"a block outside its own symbol but in its stretched range leaves and joins again",
       std::vector<uint64_t>{0x100, 0x200},
       "func 0x100 a sym=0x100:0x10\n block 0x100 0x10\n block 0x118 0x8\n"
       "func 0x200 b sym=0x200:0x10\n block 0x200 0x10\n",
       "func 0x100 a\n block 0x100 0x10\n block 0x118 0x8\nfunc 0x200 b\n block 0x200 0x10\n", {1, 1, 1, 0}},
      {"code named by a label of no type past every sized symbol keeps it; inside one it joins that one",
       std::vector<uint64_t>{0x100},
       "func 0x100 a sym=0x100:0x10\n block 0x100 0x8\n"
       "func 0x108 inner sym=0x108:0 label\n block 0x108 0x8\n"
       "func 0x120 helper sym=0x120:0 label\n block 0x120 0x8\n block 0x128 0x8\n",
       "func 0x100 a\n block 0x100 0x8\n block 0x108 0x8\nfunc 0x108 inner\n"
       "func 0x120 helper\n block 0x120 0x8\n block 0x128 0x8\n",
       {1, 2, 1, 0}},
      {"padding after a call that never returns joins no function; after one that returns, the one before",
       std::vector<uint64_t>{0x100, 0x200, 0x300},
       "func 0x100 a sym=0x100:0x10\n block 0x100 0x10\n callsite 0x100 0x900 -\n"
       "func 0x110 pad alignment\n block 0x110 0x8\n"
       "func 0x200 b sym=0x200:0x10\n block 0x200 0x10\n callsite 0x200 0x900 0x210\n"
       "func 0x210 pad2 alignment\n block 0x210 0x8\n"
       "func 0x300 c sym=0x300:0x10\n block 0x300 0x10\n",
       "func 0x100 a\n block 0x100 0x10\n callsite 0x100 0x900 -\nfunc 0x110 pad\n"
       "func 0x200 b\n block 0x200 0x10\n block 0x210 0x8\n callsite 0x200 0x900 0x210\nfunc 0x210 pad2\n"
       "func 0x300 c\n block 0x300 0x10\n",
       {1, 2, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Captured log;
    auto cfg = load_cfg_model(c.model);
    // Has to be a named object that outlives the call, since the pass takes a pointer to it. It is
    // built for rows without a list as well, but then nullptr is passed in its place; passing the
    // empty map there would select the other mode and empty the functions.
    const RelevantFunctions rel = c.relevant ? relevant(*c.relevant) : RelevantFunctions{};
    const RewireCounts got = rewire_cfg(*cfg, c.relevant ? &rel : nullptr, Architecture::AARCH64, log.logger);
    EXPECT_EQ(dump_cfg_blocks(*cfg), canonical(c.expected, nullptr));
    EXPECT_EQ(got.reparented, c.counts.reparented);
    EXPECT_EQ(got.modified_functions, c.counts.modified_functions);
    EXPECT_EQ(got.orphans, c.counts.orphans);
    EXPECT_EQ(got.dropped, c.counts.dropped);
    // Both lines are expected in every row, zero counts included, and in this order. The dropped
    // counter does not show up in the log, so the field is the only place to check it.
    EXPECT_EQ(log.at(logging::INFO),
              (std::vector<std::string>{fmt::format("CFG rewiring: reparented blocks: {} into {} functions",
                                                    c.counts.reparented, c.counts.modified_functions),
                                        fmt::format("CFG rewiring: removed orphaned blocks: {}", c.counts.orphans)}));
  }
}

// Ownership is recorded twice, in the function's set of blocks and in function_address of the
// model node, and the two must change together. Here the node at 0x120 has to switch from frag to
// 0x100, while the node at 0x100, whose block did not move, keeps its owner.
TEST(RepairRewire, MovedBlocksChangeTheOwnerOfTheirModelNode) {
  Captured log;
  auto cfg = load_cfg_model("func 0x100 a sym=0x100:0x40\n block 0x100 0x10\nfunc 0x120 frag\n block 0x120 0x8\n");
  const auto rel = relevant({0x100});
  rewire_cfg(*cfg, &rel, Architecture::AARCH64, log.logger);
  EXPECT_EQ(cfg->model.get_any_node(0x120)->function_address, 0x100u);
  EXPECT_EQ(cfg->model.get_any_node(0x100)->function_address, 0x100u);
}

TEST(RepairRewire, MovedBlocksTakeTheirEdgesAlong) {
  // frag's block 0x120 ends in a table jump to 0x100 and 0x110 and is reached from a's
  // block 0x110, which recovery took for a branch out of a.
  Captured log;
  auto cfg = load_cfg_model(
      "func 0x100 a sym=0x100:0x40\n block 0x100 0x10\n block 0x110 0x8\n edge 0x110 0x120 outside\n"
      "func 0x120 frag\n block 0x120 0x8\n edge 0x120 0x100\n edge 0x120 0x110\n edge 0x120 0x900 call\n");
  const auto rel = relevant({0x100});
  rewire_cfg(*cfg, &rel, Architecture::AARCH64, log.logger);
  // The local graph holds only edges between blocks of the function itself, so it shows whether
  // the moved block is really connected there and not just listed.
  const cfg::LocalGraph g = cfg->functions.get(0x100)->graph();
  std::vector<std::pair<uint64_t, uint64_t>> edges;
  for (const auto& e : g.edges) edges.emplace_back(e.src, e.dst);
  // The edge from 0x110 to 0x120 was marked as leaving a, and it has to turn into an inner edge
  // once 0x120 belongs to a. The comparison is sensitive to order: the edges that came along with
  // the moved block stand before the one that was converted. The call to 0x900 is missing here on
  // purpose and is checked in the transition graph below.
  EXPECT_EQ(edges, (std::vector<std::pair<uint64_t, uint64_t>>{{0x120, 0x100}, {0x120, 0x110}, {0x110, 0x120}}));
  EXPECT_TRUE(cfg->functions.get(0x100)->transition_graph().has_edge(0x120, 0x900, cfg::EdgeType::CALL));
}

// Runs the same graph once per log level, because the overlap message is a WARNING that appears
// only when the logger is set to DEBUG. At INFO a warning could get through the level filter, so
// its absence there shows that the check itself was skipped.
TEST(RepairRewire, OverlapCheckRunsAtDebugOnly) {
  const std::string model =
      "func 0x100 a sym=0x100:0x20\n block 0x100 0x20\nfunc 0x200 b sym=0x200:0x20\n block 0x200 0x20\n"
      "func 0x300 c sym=0x300:0x40\n block 0x300 0x40\n";
  for (int level : {logging::DEBUG, logging::INFO}) {
    Captured log(level);
    // Gives c a second block at 0x110 to 0x118, which lies wholly inside a's block at 0x100 to
    // 0x120.
    auto cfg = load_cfg_model(model);
    // Blocks of two functions at one place: only a diagnostic, nothing moves.
    cfg->functions.get(0x300)->register_local({0x110, 0x8});
    cfg::Function* c = cfg->functions.get(0x300);
    cfg::Symbol unsized = *c->symbol();
    // With its size of 0x40 the symbol would put the block at 0x110 outside c, and a run without a
    // relevant list takes such blocks away, as the table above shows. Size 0 lets the block stay
    // in c, so that the overlap is still there to be found.
    unsized.size = 0;
    c->set_symbol(unsized);
    rewire_cfg(*cfg, nullptr, Architecture::AARCH64, log.logger);
    const auto warnings = log.at(logging::WARNING);
    // Only the start of the message is compared, so the addresses in the rest of it are free to
    // change.
    const bool warned = std::any_of(warnings.begin(), warnings.end(),
                                    [](const std::string& m) { return m.starts_with("overlap detected. block"); });
    EXPECT_EQ(warned, level == logging::DEBUG) << level;
  }
}

// --- Veneers --------------------------------------------------------------------------

// caller: `mov; b stub` then `caller_back: ret`; stub: `mov; b caller_back`.
const std::string kCaller =
    "func caller caller\n block caller 8\n block caller_back 4\n edge caller stub outside\n";
// The stub's 8 bytes are a mov and a branch that lands on caller_back, inside the caller. In these
// texts an indented line belongs to the func line before it, so a case can append more edges to
// kCaller, or to kStub, before it opens the next function.
const std::string kStub = "func stub stub\n block stub 8\n edge stub caller_back outside\n";
// The same caller in Thumb code.
const std::string kThumbCaller =
    "func caller caller\n block caller 4\n block caller_back 2\n edge caller stub outside\n";

// A function is merged when it is a single block, is neither PLT nor alignment, is reached from
// exactly one other function, and ends in an unconditional jump to a known target within that
// caller. Most rows break one of these conditions and expect a count of 0 with the blocks left as
// they were.
TEST(RepairVeneer, MergesStubsIntoTheOneFunctionThatReachesThem) {
  Fixture* A = &a64();
  Fixture* T = &thumb();
  // Several rows share this result: stub is gone as a function and its block is listed under
  // caller. A second edge into the stub from the same caller does not change it, because callers
  // are counted by function and not by call site.
  const std::string merged = "func caller caller\n block caller 8\n block caller_back 4\n block stub 8\n";
  const std::vector<PassCase> cases = {
      {"a stub branching back into its caller", A, kCaller + kStub, merged, 1},
      {"the same above 0x8000_0000 in Thumb code", T,
       kThumbCaller + "func stub stub\n block stub 4\n edge stub caller_back outside\n",
       "func caller caller\n block caller 4\n block caller_back 2\n block stub 4\n", 1},
      // Addresses carry no Thumb bit: the caller's first byte is inside its span.
      {"Thumb: a stub branching to its caller's first byte", T,
       kThumbCaller + " edge caller_back to_start outside\nfunc to_start t\n block to_start 2\n"
       " edge to_start caller outside\n",
       "func caller caller\n block caller 4\n block caller_back 2\n block to_start 2\n", 1},
      {"a Thumb call, which counts as an unconditional jump", T,
       kThumbCaller + " edge caller call_stub outside\nfunc call_stub c\n block call_stub 4\n",
       kThumbCaller + "func call_stub c\n block call_stub 4\n", 0},
      {"two call sites of one function", A,
       kCaller + " edge caller_back stub outside\n" + kStub, merged, 1},
      {"reached from two functions", A,
       kCaller + kStub + "func _start s\n block _start 4\n edge _start stub outside\n",
       kCaller + kStub + "func _start s\n block _start 4\n", 0},
      {"reached from nowhere", A, kStub, kStub, 0},
      {"a PLT stub", A, kCaller + "func stub stub plt\n block stub 8\n",
       kCaller + "func stub stub\n block stub 8\n", 0},
      {"an alignment function", A, kCaller + "func stub stub alignment\n block stub 8\n",
       kCaller + "func stub stub\n block stub 8\n", 0},
      {"two blocks", A, kCaller + "func stub stub\n block stub 4\n block stub+4 4\n",
       kCaller + "func stub stub\n block stub 4\n block stub+4 4\n", 0},
      {"a function looping to its own start is not its own caller", A,
       "func self_loop l\n block self_loop 4\n edge self_loop self_loop\n",
       "func self_loop l\n block self_loop 4\n", 0},
      {"a branch through a register has no target", A,
       kCaller + " edge caller reg_stub outside\nfunc reg_stub r\n block reg_stub 4\n",
       kCaller + "func reg_stub r\n block reg_stub 4\n", 0},
      {"a conditional branch", A, kCaller + " edge caller cond_stub outside\nfunc cond_stub c\n block cond_stub 4\n",
       kCaller + "func cond_stub c\n block cond_stub 4\n", 0},
      {"a call", A, kCaller + " edge caller call_stub outside\nfunc call_stub c\n block call_stub 4\n",
       kCaller + "func call_stub c\n block call_stub 4\n", 0},
      {"a target outside the caller", A, kCaller + " edge caller far_stub outside\nfunc far_stub f\n block far_stub 4\n",
       kCaller + "func far_stub f\n block far_stub 4\n", 0},
      {"no model node for the stub's block", A, kCaller + "func stub stub\n block stub 8 nonode\n", merged, 1},
  };
  run_cases(
      cases,
      [](cfg::Cfg& cfg, const PassCase& c, logging::Logger& logger) {
        // Only the merged count fits the table; the number of candidates is checked in a separate
        // test below.
        return merge_veneer_functions(cfg, *c.fx->lifter, logger).merged;
      },
      [](const PassCase& c, const Captured& log) {
        const auto info = log.at(logging::INFO);
        if (c.count) {
          EXPECT_EQ(info, std::vector<std::string>{fmt::format("Merged {} veneer functions", c.count)});
        } else {
          EXPECT_TRUE(info.empty());
        }
      });
}

// Looks behind the block lists at what a merge does to the edges. The model has two jumps into the
// stub, from caller and from caller_back, so that a merge which reroutes just the first one is
// caught.
TEST(RepairVeneer, ReroutesTheCallerThroughTheStubBlock) {
  Captured log;
  Fixture& fx = a64();
  auto cfg = load_cfg_model(kCaller + " edge caller_back stub outside\n" + kStub, fx.image.get());
  merge_veneer_functions(*cfg, *fx.lifter, log.logger);
  const uint64_t caller = fx.sym("caller"), back = fx.sym("caller_back"), stub = fx.sym("stub");
  const cfg::Function* f = cfg->functions.get(caller);
  ASSERT_NE(f, nullptr);
  // The stub must vanish as a function. If its entry stayed, the block would belong to two
  // functions at once.
  EXPECT_FALSE(cfg->functions.contains(stub));
  for (uint64_t src : {caller, back}) {
    EXPECT_TRUE(f->transition_graph().has_edge(src, stub));
    // Having an edge to the stub is not enough: none of the edges from these blocks to it may
    // still be marked as leaving the function, or the stub's block would look as if it lay outside
    // its new owner.
    for (const auto& e : f->transition_graph().out_edges(src)) EXPECT_FALSE(e.dst == stub && e.outside);
  }
  EXPECT_TRUE(f->transition_graph().has_edge(stub, back));
  // The stub's block is the caller's now, in the local view and in the model.
  const auto local = f->graph();
  EXPECT_NE(std::find(local.edges.begin(), local.edges.end(),
                      cfg::Edge{stub, back, cfg::EdgeType::TRANSITION, false, std::nullopt}),
            local.edges.end());
  EXPECT_EQ(cfg->model.get_any_node(stub)->function_address, caller);
  // The number of candidates is logged before the first merge, and then one line per merge names
  // the stub first and the function that takes it second.
  EXPECT_EQ(log.at(logging::DEBUG),
            (std::vector<std::string>{"Veneer function candidates: 1",
                                      fmt::format("Merged veneer {:#x} (stub) into {:#x} (caller)", stub, caller)}));
}

TEST(RepairVeneer, SkipsAStubWhoseCallerWasMergedFirst) {
  // chain_stub branches into stub, stub into caller: stub goes first, and chain_stub's
  // calling function is gone by the time its turn comes.
  Captured log;
  Fixture& fx = a64();
  // The indented edge line directly after kStub belongs to stub, which makes stub the one function
  // that reaches chain_stub.
  auto cfg = load_cfg_model(kCaller + kStub + " edge stub chain_stub outside\nfunc chain_stub c\n block chain_stub 4\n",
                            fx.image.get());
  const VeneerCounts got = merge_veneer_functions(*cfg, *fx.lifter, log.logger);
  // Candidates are collected together with their callers before anything is merged, so both stubs
  // count. Merging stub into caller then removes the function that chain_stub's entry names, and
  // the pass has to look both up again before each merge instead of using what it found earlier.
  EXPECT_EQ(got.candidates, 2u);
  EXPECT_EQ(got.merged, 1u);
  EXPECT_EQ(log.at(logging::WARNING), std::vector<std::string>{fmt::format(
                                          "Helper {:#x} or calling func {:#x} no longer in CFG",
                                          fx.sym("chain_stub"), fx.sym("stub"))});
  // When fewer stubs are merged than were found, the line reads "1 of 2"; when all of them are
  // merged, as in the table above, it gives just one number. Anything that reads the log has to
  // expect both forms.
  EXPECT_EQ(log.at(logging::INFO), std::vector<std::string>{"Merged 1 of 2 veneer functions"});
  EXPECT_TRUE(cfg->functions.contains(fx.sym("chain_stub")));
}

// The missing node does not stop the merge, as the last row of the table shows for the same model.
// Just the owner recorded in the model can't be updated, and the warning tells which block that
// concerns.
TEST(RepairVeneer, WarnsWhenTheStubBlockHasNoModelNode) {
  Captured log;
  auto cfg = load_cfg_model(kCaller + "func stub stub\n block stub 8 nonode\n", a64().image.get());
  merge_veneer_functions(*cfg, *a64().lifter, log.logger);
  EXPECT_EQ(log.at(logging::WARNING),
            std::vector<std::string>{fmt::format("CFG node not found for helper block {:#x}", a64().sym("stub"))});
}

// --- Data regions -----------------------------------------------------------------------

TEST(RepairDataRegions, DropsBlocksThatShareAByteWithData) {
  struct Case {
    std::string name;
    std::vector<cfg::Region> regions;
    std::string model, expected;
    size_t removed;
    // Number of DEBUG records expected, one for each dropped block and not one for each pair of
    // block and region. The block at 0x200 meets two regions in the last row and is still reported
    // once.
    size_t debug_found;
  };
  const std::string model =
      "func 0x100 a\n block 0x100 0x10\n block 0x110 0x10\n block 0x130 0x10\n"
      "func 0x200 b\n block 0x200 0x20\n";
  const std::vector<Case> cases = {
      {"touching either end stays", {{0x120, 0x130}}, model, model, 0, 0},
      {"one shared byte", {{0x11f, 0x121}, {0x1f0, 0x201}},
       model, "func 0x100 a\n block 0x100 0x10\n block 0x130 0x10\nfunc 0x200 b\n", 2, 2},
      {"a block over two regions goes once", {{0x204, 0x208}, {0x210, 0x214}}, model,
       "func 0x100 a\n block 0x100 0x10\n block 0x110 0x10\n block 0x130 0x10\nfunc 0x200 b\n", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Captured log;
    auto cfg = load_cfg_model(c.model);
    EXPECT_EQ(remove_data_region_blocks(*cfg, c.regions, log.logger), c.removed);
    EXPECT_EQ(dump_cfg_blocks(*cfg), canonical(c.expected, nullptr));
    // Written even when nothing was removed. The second number is the size of the list passed in,
    // not the number of regions that hit a block.
    EXPECT_EQ(log.at(logging::INFO), std::vector<std::string>{fmt::format(
                                         "Removed {} blocks overlapping with {} data regions", c.removed,
                                         c.regions.size())});
    EXPECT_EQ(log.at(logging::DEBUG).size(), c.debug_found);
  }
  Captured log;
  auto cfg = load_cfg_model(model);
  // An empty list ends with a single message of its own, at whatever level, and without the usual
  // INFO line.
  EXPECT_EQ(remove_data_region_blocks(*cfg, {}, log.logger), 0u);
  EXPECT_EQ(log.handler->messages(), std::vector<std::string>{"No data regions to clean up"});
  // Reuses the same graph, which works because the call with no regions left it untouched. The
  // newest DEBUG record is taken, since the log still holds the message of the first call.
  remove_data_region_blocks(*cfg, {{0x200, 0x208}}, log.logger);
  EXPECT_EQ(log.at(logging::DEBUG).back(), "Found block [0x200 - 0x220) overlapping data region [0x200 - 0x208)");
}

// --- All passes -----------------------------------------------------------------------

TEST(RepairPasses, RunInTheirOrderAndSkipRewiringForStrippedElfs) {
  Fixture& fx = a64();
  // An unloadable block, a block before a brk, a fragment inside a symbol, a veneer and a
  // block in data.
  const std::string model = "func grow_brk grow_brk sym\n block grow_brk 4\n block 0xdead0000 4\n"
                            "func caller caller sym\n block caller 8\n block caller_back 4\n"
                            " edge caller stub outside\n"
                            "func caller_back frag\n block caller_back 4\n"
                            "func stub stub sym\n block stub 8\n edge stub caller_back outside\n"
                            "func no_trap no_trap sym\n block no_trap 8\n";
  // Marks the second word of no_trap as data. The function's only block covers 8 bytes from its
  // start, so it shares bytes +4 to +8 with the region and is dropped, which leaves no_trap
  // without blocks at the end.
  const std::vector<cfg::Region> data{{fx.sym("no_trap") + 4, fx.sym("no_trap") + 8}};
  // caller_back is left out on purpose: that makes the function of this name a fragment whose
  // block rewiring takes away. stub is listed, so rewiring leaves it alone and it is still a
  // function of its own when the veneer pass gets to it.
  const auto rel = relevant({fx.sym("grow_brk"), fx.sym("caller"), fx.sym("stub"), fx.sym("no_trap")});
  for (bool stripped : {false, true}) {
    SCOPED_TRACE(stripped);
    Captured log(logging::INFO);
    auto cfg = load_cfg_model(model, fx.image.get());
    const RepairReport r = run_repair_passes(*cfg, *fx.lifter, rel, stripped, data, log.logger);
    EXPECT_EQ(r.unloadable_removed, 1u);
    EXPECT_EQ(r.excluded_patched, 1u);
    EXPECT_EQ(r.rewired, !stripped);
    EXPECT_EQ(r.rewire.reparented, 0u);  // the fragment's block is already the caller's
    // The orphan is caller_back's block, taken from the fragment function. It does not count as
    // reparented, since caller holds a block at that address from the start.
    EXPECT_EQ(r.rewire.orphans, stripped ? 0u : 1u);
    EXPECT_EQ(r.veneers.merged, 1u);
    EXPECT_EQ(r.data_region_removed, 1u);
    // The sequence of INFO lines is what pins the order of the passes: unloadable blocks, traps,
    // rewiring, veneers, data regions. Moving a pass makes this comparison fail even if the final
    // blocks come out the same.
    std::vector<std::string> expected = {"Removed 1 unloadable blocks from CFG",
                                         "patched blocks with excluded block instruction: 1"};
    if (!stripped) {
      expected.push_back("CFG rewiring: reparented blocks: 0 into 1 functions");
      expected.push_back("CFG rewiring: removed orphaned blocks: 1");
    }
    expected.push_back("Merged 1 veneer functions");
    expected.push_back("Removed 1 blocks overlapping with 1 data regions");
    EXPECT_EQ(log.at(logging::INFO), expected);
    // Without rewiring nothing takes the block from the fragment, so caller_back stays listed in
    // two functions.
    const std::string frag_blocks = stripped ? " block caller_back 4\n" : "";
    EXPECT_EQ(dump_cfg_blocks(*cfg),
              canonical("func grow_brk grow_brk\n block grow_brk 8\n"
                        "func caller caller\n block caller 8\n block caller_back 4\n block stub 8\n"
                        "func caller_back frag\n" + frag_blocks + "func no_trap no_trap\n",
                        fx.image.get()));
  }
}

// On what recovery really gives: nothing inside a symbol is lost, every call site stays
// with its block, and every model node belongs to a function that holds its block.
TEST(RepairPasses, KeepRecoveredCodeInsideItsSymbols) {
  for (const auto& [name, arch] : std::vector<std::pair<std::string, Architecture>>{
           {"cfg_a64_static.elf", Architecture::AARCH64},
           {"cfg_a64_dyn.elf", Architecture::AARCH64},
           {"cfg_cm4.elf", Architecture::ARM_CORTEXM},
           {"cfg_cm4_gcc.elf", Architecture::ARM_CORTEXM}}) {
    SCOPED_TRACE(name);
    Fixture fx(name, arch);
    auto cfg = cfg::recover(*fx.image, *fx.lifter);
    RelevantFunctions rel;
    std::vector<AddrRange> symbol_ranges;
    for (const auto& s : fx.image->symbols()) {
      // Imports and symbols of size 0 are left out because they give no byte range to test a block
      // against.
      if (!s.is_function() || s.is_import || s.size == 0) continue;
      rel[s.addr] = std::make_shared<ELFSymbol>(s.name, s.name, s.name, s.addr, s.size, elf::STB_GLOBAL, elf::STT_FUNC,
                                                elf::STV_DEFAULT, "", "", false, false, false);
      symbol_ranges.emplace_back(s.addr, s.addr + s.size);
    }
    // Called before and after the passes; it captures by reference and so sees the changed graph
    // the second time. Collecting start addresses in a set means that a move between two
    // functions, or a block held by both, makes no difference, and neither does growth over a
    // trap. Only a start that is lost or new inside a symbol shows up.
    auto blocks_in_symbols = [&] {
      std::set<uint64_t> out;
      for (const cfg::Function* f : std::as_const(cfg->functions).values()) {
        for (const auto& b : f->blocks()) {
          for (const auto& r : symbol_ranges) {
            if (b.addr >= r.first && b.addr < r.second) out.insert(b.addr);
          }
        }
      }
      return out;
    };
    std::vector<uint64_t> starts;
    for (const auto& r : symbol_ranges) starts.push_back(r.first);
    // symbol_ranges keeps the order in which the image lists its symbols, while the binary search
    // below needs sorted starts.
    std::sort(starts.begin(), starts.end());
    const std::set<uint64_t> before = blocks_in_symbols();
    Captured log(logging::WARNING);
    run_repair_passes(*cfg, *fx.lifter, rel, false, fx.image->mapped_data_regions(), log.logger);
    EXPECT_EQ(blocks_in_symbols(), before);
    EXPECT_TRUE(log.handler->messages().empty());
    for (const cfg::Function* f : std::as_const(cfg->functions).values()) {
      // A call site is recorded by the address of its block, so a block that moved without its
      // call sites would leave one behind in a function that no longer holds it.
      for (uint64_t site : f->get_call_sites()) EXPECT_TRUE(f->is_local(site)) << std::hex << site;
      if (f->is_plt()) continue;
      // Every other block lies between its function's symbol and the next symbol.
      const auto next = std::upper_bound(starts.begin(), starts.end(), f->addr());
      for (const auto& b : f->blocks()) {
        // Stands inside the loop over blocks so that an emptied function without a relevant symbol
        // passes; it fails only if such a function still holds a block.
        EXPECT_TRUE(rel.count(f->addr())) << std::hex << f->addr();
        EXPECT_GE(b.addr, f->addr());
        if (next != starts.end()) {
          EXPECT_LT(b.addr, *next) << std::hex << b.addr;
        }
      }
    }
    for (const auto& [addr, node] : cfg->model.nodes()) {
      const cfg::Function* owner = cfg->functions.get(node.function_address);
      // A node may name a function that is gone, or one that lost the block when it was dropped
      // from the graph. What must not happen is that the node names one function while another one
      // holds the block, because a move has to update both.
      if (owner && !owner->is_local(addr)) {
        // Only blocks that left every function may keep an owner that no longer holds them.
        for (const cfg::Function* f : std::as_const(cfg->functions).values()) EXPECT_FALSE(f->is_local(addr)) << std::hex << addr;
      }
    }
  }
}

// --- Range overlap tests ----------------------------------------------------------------

TEST(FunctionRanges, OverlapOfCandidatesWithSymbolRanges) {
  struct Case {
    std::vector<AddrRange> ranges;
    AddrRange candidate;
    bool overlaps;
  };
  // Given with the higher range first, so that a lookup which trusts the caller's order fails
  // here.
  const std::vector<AddrRange> two = {{0x300, 0x400}, {0x100, 0x200}};
  // A small range nested in a large one, and an empty range.
  const std::vector<AddrRange> nested = {{0x100, 0x200}, {0x110, 0x120}, {0x300, 0x300}};
  // Empty ranges follow from the same rule. A candidate at 0x150 of length 0 overlaps 0x100 to
  // 0x200, since 0x100 < 0x150 and 0x150 < 0x200, while one at 0x100 does not, since 0x100 < 0x100
  // is false. The nested rows guard a search by start address: looking just at the nearest range
  // before 0x150, which ends at 0x120, would miss the outer one that reaches 0x200.
  const std::vector<Case> cases = {
      {{{0x100, 0x110}}, {0x110, 0x120}, false},  // touching
      {{{0x100, 0x120}}, {0x100, 0x100}, false},  // length zero
      {two, {0x1f0, 0x210}, true},
      {two, {0x200, 0x300}, false},
      {two, {0x3ff, 0x500}, true},
      {two, {0x50, 0x101}, true},
      {{}, {0x100, 0x200}, false},
      // Nested ranges: an inner range that ends early does not hide the outer one.
      {{{0x100, 0x200}, {0x110, 0x120}}, {0x150, 0x160}, true},
      {{{0x100, 0x200}, {0x110, 0x120}, {0x130, 0x140}}, {0x1f0, 0x1f8}, true},
      {{{0x100, 0x200}, {0x110, 0x120}}, {0x200, 0x210}, false},
      {nested, {0x150, 0x160}, true},   // inside the large range, after the small one it encloses
      {nested, {0x150, 0x150}, true},   // empty, strictly inside
      {nested, {0x100, 0x100}, false},  // empty, at a start
      {nested, {0x0f0, 0x100}, false},  // ends where one starts
      {nested, {0x200, 0x210}, false},  // starts where one ends
      {nested, {0x1ff, 0x2ff}, true},
      {nested, {0x2f0, 0x310}, true},   // holds an empty range
      {nested, {0x300, 0x310}, false},
      {{}, {0, 100}, false},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the index comes from the distance to the first element. That
    // requires c to be a reference into the vector and not a copy.
    SCOPED_TRACE(fmt::format("case {}: {:#x}-{:#x}", &c - cases.data(), c.candidate.first, c.candidate.second));
    EXPECT_EQ(OriginalFunctionRanges(c.ranges).overlaps(c.candidate), c.overlaps);
  }
  EXPECT_TRUE(ranges_overlap({0x100, 0x110}, {0x10f, 0x111}));
  EXPECT_FALSE(ranges_overlap({0x100, 0x110}, {0x110, 0x111}));
}

// An entry named "non-user-code" without binding, type or visibility is a placeholder. Both
// counters skip it and give 2 for three entries, but the ranges keep it, so 0x300 still appears
// among the starts.
TEST(FunctionRanges, CountersLeaveOutPlaceholders) {
  RelevantFunctions rel = relevant({0x100, 0x200});
  rel[0x300] = std::make_shared<ELFSymbol>("non-user-code", "non-user-code", "non-user-code", 0x300, 0, std::nullopt,
                                           std::nullopt, std::nullopt, "", "", false, false, false);
  EXPECT_EQ(count_relevant_functions(rel), 2u);
  std::vector<SymbolDataPtr> functions;
  for (const auto& [a, s] : rel) functions.push_back(CustomElfSymbolData::empty_for(s));
  EXPECT_EQ(count_processed_functions(functions), 2u);
  const OriginalFunctionRanges ranges(rel);
  // The starts are expected in ascending order, with the placeholder's start included.
  EXPECT_EQ(ranges.starts(), (std::vector<uint64_t>{0x100, 0x200, 0x300}));
}

// --- Block gaps -------------------------------------------------------------------------

// AArch64 words.
constexpr uint32_t MOV = 0xd2800020, RET = 0xd65f03c0, B_SELF = 0x14000000, NOP = 0xd503201f;

// Makes a block whose instructions sit at its end, since its last instruction decides who owns a
// gap after it. The rest of the block has a size but no instructions. The default mov is no jump
// or return, so such a block counts as cut short. The words must fit into size.
BlockPtr block(uint64_t start, uint64_t size, std::vector<uint32_t> words = {MOV}) {
  std::vector<uint8_t> bytes;
  for (uint32_t w : words) {
    // Writes each word with its lowest byte first, as AArch64 stores instructions: 0xd2800020
    // becomes 20 00 80 d2.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  std::vector<InsnPtr> insns;
  // The first instruction's address is the block's end minus the length of the code: block(0x110,
  // 0x10) with one word has its mov at 0x11c. With an empty list of words nothing is decoded and
  // the block has no instructions.
  for (Insn& i : Decoder(Architecture::AARCH64).decode_all(bytes, start + size - bytes.size())) {
    insns.push_back(std::make_shared<const Insn>(std::move(i)));
  }
  return std::make_shared<CustomElfBlock>(start, start + size, size, true, std::move(insns), "f");
}

// Looks for bytes between 0x100 and 0x100 + sym_size that no block covers, and checks which block
// each gap is given to. Bytes before the first block are not reported, and neither is anything for
// a function without blocks or of size 0.
TEST(BlockGaps, FindsUncoveredBytesAndTheirOwners) {
  struct Gap {
    uint64_t start, end;
    // Start addresses of the blocks, with no value standing for no block. A gap at the end of the
    // function has no following block, and one after a return there has no owner either.
    std::optional<uint64_t> following, owner;
  };
  struct Case {
    std::string name;
    std::vector<BlockPtr> blocks;
    uint64_t sym_size;
    std::vector<Gap> gaps;
  };
  // The same gap from 0x104 to 0x110 changes its owner with the block before it. After a mov or a
  // block without instructions it is the missing end of 0x100; after a jump it belongs to 0x110.
  // In the nested row the block at 0x100 reaches 0x118, so the tail starts there and not at 0x108,
  // where the block listed last ends. When two blocks end together, the one with the lower start
  // decides, even if the other one ends in a return.
  const std::vector<Case> cases = {
      {"a function of size 0", {block(0x100, 4)}, 0, {}},
      {"no blocks", {}, 0x20, {}},
      {"touching and overlapping blocks", {block(0x100, 8), block(0x108, 8), block(0x10c, 0x14)}, 0x20, {}},
      {"bytes before the first block", {block(0x110, 0x10)}, 0x20, {}},
      {"after a cut-short block: its missing end", {block(0x100, 4), block(0x110, 0x10)}, 0x20,
       {{0x104, 0x110, 0x110, 0x100}}},
      {"after a jump: the following block's", {block(0x100, 4, {B_SELF}), block(0x110, 0x10)}, 0x20,
       {{0x104, 0x110, 0x110, 0x110}}},
      {"after a block without instructions: its own", {block(0x100, 4, {}), block(0x110, 0x10)}, 0x20,
       {{0x104, 0x110, 0x110, 0x100}}},
      {"a tail after a return has no owner", {block(0x100, 4, {RET})}, 0x20, {{0x104, 0x120, {}, {}}}},
      {"a tail after a cut-short block", {block(0x100, 4)}, 0x20, {{0x104, 0x120, {}, 0x100}}},
      // Nested blocks: bytes an earlier, longer block holds are no gap.
      {"inside a longer block", {block(0x100, 0x20), block(0x104, 4), block(0x110, 8)}, 0x20, {}},
      {"the tail starts at the furthest end", {block(0x100, 0x18), block(0x104, 4)}, 0x20,
       {{0x118, 0x120, {}, 0x100}}},
      {"blocks that end together: the first owns the gap", {block(0x100, 8), block(0x104, 4), block(0x110, 0x10)},
       0x20, {{0x108, 0x110, 0x110, 0x100}}},
      {"a tail after blocks that end together", {block(0x100, 8), block(0x104, 4, {RET})}, 0x20,
       {{0x108, 0x120, {}, 0x100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockMap map;
    // Inserts the blocks from last to first, so that the result can't depend on insertion in
    // address order. The map is keyed by start, so two blocks of one case must not start at the
    // same address.
    for (auto it = c.blocks.rbegin(); it != c.blocks.rend(); ++it) map[(*it)->start_addr] = *it;
    const auto gaps = detect_block_gaps(map, "f", 0x100, c.sym_size, Architecture::AARCH64);
    // Stops the test on a different count, because the loop below uses the same index for both
    // lists.
    ASSERT_EQ(gaps.size(), c.gaps.size());
    for (size_t i = 0; i < gaps.size(); ++i) {
      EXPECT_EQ(gaps[i].symbol_name, "f");
      EXPECT_EQ(gaps[i].gap_start, c.gaps[i].start);
      EXPECT_EQ(gaps[i].gap_end, c.gaps[i].end);
      // Turns a null block pointer into an empty optional, so that a missing block compares with
      // the table like any other value and is not dereferenced.
      auto start_of = [](const BlockPtr& b) { return b ? std::optional(b->start_addr) : std::nullopt; };
      EXPECT_EQ(start_of(gaps[i].following_block), c.gaps[i].following);
      EXPECT_EQ(start_of(gaps[i].owner), c.gaps[i].owner);
    }
  }
}

// Tells padding from content in a gap: only a run made up entirely of nops counts as padding. An
// empty list does too, since it holds nothing that is not a nop.
TEST(BlockGaps, PaddingIsAllNopsAndUndecodableBytesAreData) {
  auto decoder = make_gap_decoder(Architecture::AARCH64);
  const std::vector<uint8_t> nops = {0x1f, 0x20, 0x03, 0xd5, 0x1f, 0x20, 0x03, 0xd5};
  const std::vector<uint8_t> nop_junk = {0x1f, 0x20, 0x03, 0xd5, 0xff, 0xff, 0xff, 0xff};
  EXPECT_TRUE(gap_is_all_nops({}, Architecture::AARCH64));
  EXPECT_TRUE(gap_is_all_nops(decoder->decode_all(nops, 0x100), Architecture::AARCH64));
  const auto junk = decoder->decode_all(nop_junk, 0x100);
  // The four bytes that do not decode come back as one ".byte" entry after the nop and are not
  // silently skipped. If the decoder stopped there instead, the list would hold just the nop and
  // the gap would pass for padding.
  ASSERT_EQ(junk.size(), 2u);
  EXPECT_EQ(junk[1].mnemonic, ".byte");
  EXPECT_FALSE(gap_is_all_nops(junk, Architecture::AARCH64));
  const std::vector<uint8_t> mov = {0x20, 0x00, 0x80, 0xd2};
  // Code that decodes properly but is no nop is not padding either, so a gap with a real
  // instruction in it is kept apart from filler.
  EXPECT_FALSE(gap_is_all_nops(decoder->decode_all(mov, 0x100), Architecture::AARCH64));
}

}  // namespace
}  // namespace corvalent
