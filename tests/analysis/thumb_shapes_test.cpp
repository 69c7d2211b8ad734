// The disassembly road (Cortex-M's default, without the CFG engine) on the Cortex-M shape
// fixtures (tests/fixtures/cfg_thumb_shapes): libgcc's Thumb-1 switch helpers, tables of
// addresses jumped through with `ldr pc`, a TrustZone secure image's entry bodies. Expected
// values come from the fixtures' symbols, bytes and llvm-objdump-16, as for the engine's
// tests (tests/cfg/thumb_shapes_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "cfg/thumb_shapes.h"
#include "driver/process.h"
#include "support/csv.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace corvalent {
namespace {

using thumb_shapes::Dispatch;
using thumb_shapes::fixture;
using thumb_shapes::ObjInsn;

struct Block {
  std::string function;
  uint64_t from = 0, to = 0;  // [from, to)
  std::set<uint64_t> successors;
};

class ThumbShapesDisassembly : public ::testing::Test {
 protected:
  void SetUp() override {
    log.set_level(logging::WARNING);
    log.set_propagate(false);
    log.clear_handlers();
    log.add_handler(std::make_shared<logging::CaptureHandler>());
  }

  // The blocks of a run of the disassembly road on fixture `name`.
  std::vector<Block> blocks_of_run(const std::string& name) {
    const fs::path csv_path = scratch.root / (name + ".blocks.csv");
    process({.analyser = {.elf_file_path = fixture(name), .use_angr = false},
             .blocks_file_path = csv_path.string(),
             .out_sym_map_file = (scratch.root / (name + ".symmap.csv")).string(),
             .log = &log});
    auto rows = csv::parse(test_files::read_file(csv_path));
    std::vector<Block> out;
    for (size_t i = 1; i < rows.size(); ++i) {
      Block b{rows[i][0], std::stoull(rows[i][2], nullptr, 16), std::stoull(rows[i][3], nullptr, 16), {}};
      std::istringstream ids(rows[i][5]);
      for (std::string id; std::getline(ids, id);) b.successors.insert(std::stoull(id.substr(id.find('\t') + 1), nullptr, 16));
      out.push_back(b);
    }
    EXPECT_FALSE(out.empty()) << name;
    return out;
  }

  // The block of `function` that ends in the dispatch of `d` has every case as a successor,
  // and no block of any function holds a byte of the table.
  void expect_cases_are_successors(const std::vector<Block>& blocks, const std::string& function, const Dispatch& d) {
    const Block* dispatch = nullptr;
    for (const Block& b : blocks)
      if (b.function == function && b.from <= d.site && d.site < b.to) dispatch = &b;
    ASSERT_NE(dispatch, nullptr) << function << std::hex << ": no block holds 0x" << d.site;
    for (uint64_t t : std::set<uint64_t>(d.targets.begin(), d.targets.end()))
      EXPECT_TRUE(dispatch->successors.contains(t)) << function << std::hex << " 0x" << dispatch->from << " -> case 0x" << t;
    for (const Block& b : blocks)
      EXPECT_FALSE(b.from < d.table.end && d.table.start < b.to)
          << b.function << std::hex << " block 0x" << b.from << " holds table bytes at 0x" << d.table.start;
  }

  test_files::ScratchDir scratch{"corvalent_thumb_shapes_"};
  logging::Logger& log = logging::get_logger("test.thumb_shapes");
};

// Armv6-M switches through libgcc's __gnu_thumb1_case_* helpers (GCC -Os for
// cortex-m0plus: every Cortex-M0/M0+ firmware built for size): the block that ends in the
// `bl` has every case of the table after it as a successor, and the table is no code.
TEST_F(ThumbShapesDisassembly, Thumb1SwitchHelpersReachEveryCase) {
  const std::string name = "cfg_thumb1_switch_Os.elf";
  auto image = cfg::Image::load(fixture(name), Architecture::ARM_CORTEXM);
  const auto insns = thumb_shapes::objdump(fixture(name));
  const auto symbols = thumb_shapes::function_symbols(*image);
  const auto blocks = blocks_of_run(name);
  for (const std::string fn : {"sw_uqi", "sw_sqi", "sw_uhi", "sw_shi", "sw_si"}) {
    SCOPED_TRACE(fn);
    expect_cases_are_successors(blocks, fn, thumb_shapes::thumb1_case_dispatch(*image, insns, symbols.at(fn)));
  }
}

// Tables of addresses jumped through with `adr rB, table; ldr.w pc, [rB, rI, lsl #2]`: GCC's
// switches at -O0 (any debug build for Cortex-M3/M4/M7) and libgcc's
// cmse_check_address_range for Armv8-M Mainline. Every entry is a successor of the block
// that ends in the jump, and the table is no code.
TEST_F(ThumbShapesDisassembly, LoadPcTablesReachEveryEntry) {
  for (const auto& [name, fn] : {std::pair{"cfg_thumb_debug_switch.elf", "command"},
                                 std::pair{"cfg_thumb_cmse.elf", "cmse_check_address_range"}}) {
    SCOPED_TRACE(name);
    auto image = cfg::Image::load(fixture(name), Architecture::ARM_CORTEXM);
    const auto insns = thumb_shapes::objdump(fixture(name));
    const Dispatch d = thumb_shapes::load_pc_dispatch(*image, insns, thumb_shapes::function_symbols(*image).at(fn));
    ASSERT_GE(d.targets.size(), 11u);
    expect_cases_are_successors(blocks_of_run(name), fn, d);
  }
}

// A TrustZone secure image (GCC -mcmse, GNU ld --cmse-implib; any Armv8-M secure
// firmware): the entry bodies `__acle_se_NAME`, whose symbols GNU ld leaves 0 bytes long,
// are functions whose blocks hold each of their instructions once, up to the next symbol;
// the `sg` veneers are functions too.
TEST_F(ThumbShapesDisassembly, SecureEntryBodiesAreFunctions) {
  const std::string name = "cfg_thumb_cmse.elf";
  auto image = cfg::Image::load(fixture(name), Architecture::ARM_CORTEXM);
  const auto insns = thumb_shapes::objdump(fixture(name));
  const auto blocks = blocks_of_run(name);
  std::set<uint64_t> symbol_starts;
  for (const auto& s : image->symbols())
    if (!s.name.starts_with("$") && image->exec_section_at(s.addr)) symbol_starts.insert(s.addr);
  size_t bodies = 0;
  for (const auto& [fn, s] : thumb_shapes::function_symbols(*image)) {
    if (!fn.starts_with("__acle_se_")) continue;
    ++bodies;
    const uint64_t end = *symbol_starts.upper_bound(s.addr);
    size_t listed = 0;
    for (const ObjInsn& i : thumb_shapes::within(insns, s.addr, end)) {
      if (i.mnemonic == "nop") continue;  // the padding before the literal pool
      ++listed;
      int holders = 0;
      for (const Block& b : blocks) holders += b.function == fn && b.from <= i.addr && i.addr < b.to;
      EXPECT_EQ(holders, 1) << fn << std::hex << " 0x" << i.addr << " " << i.mnemonic;
    }
    EXPECT_GE(listed, 5u) << fn;
    const std::string veneer = fn.substr(std::string("__acle_se_").size());
    bool has_blocks = false;
    for (const Block& b : blocks) has_blocks |= b.function == veneer;
    EXPECT_TRUE(has_blocks) << veneer;
  }
  EXPECT_EQ(bodies, 3u);
}

}  // namespace
}  // namespace corvalent
