#include "core/insn.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvalent {
namespace {

Insn word_at(uint64_t address) {
  const uint8_t bytes[4] = {1, 2, 3, 4};
  return Insn::data_word(address, bytes, "0x1, 0x2, 0x3, 0x4", Architecture::ARM_CORTEXM);
}

TEST(Insn, ImmediatesAreReducedToTheAddressWidth) {
  const auto CM = Architecture::ARM_CORTEXM, A64 = Architecture::AARCH64, TC = Architecture::TRICORE;
  EXPECT_EQ(reduce_imm(0, CM), 0u);
  EXPECT_EQ(reduce_imm(16, CM), 16u);
  EXPECT_EQ(reduce_imm(-1, CM), 0xffffffffu);
  EXPECT_EQ(reduce_imm(-8, TC), 0xfffffff8u);
  EXPECT_EQ(reduce_imm(-8, A64), 0xfffffffffffffff8u);
  // A Cortex-M system address that capstone hands over as a negative int32.
  EXPECT_EQ(reduce_imm(static_cast<int32_t>(0xE000E010u), CM), 0xE000E010u);
  EXPECT_EQ(reduce_imm(-(int64_t{1} << 31) + 4096, CM), (uint64_t{1} << 31) + 4096);
  // An operand's immediate, and none past the operands.
  Insn i;
  i.arch = CM;
  Operand op;
  op.kind = OpKind::IMM;
  op.value = -8;
  i.operands.push_back(op);
  EXPECT_EQ(i.uimm(0), 0xfffffff8u);
  EXPECT_EQ(i.uimm(1), 0u);
}

// Records handed out by the blocks stay where they are while more are made (past every
// block's room), whatever is opened and dropped between, and outlive the blocks object.
TEST(InsnBlocks, RecordsStayPutAndOutliveTheirMaker) {
  std::vector<InsnPtr> kept;
  std::vector<const Insn*> where;
  {
    InsnBlocks blocks(40);  // blocks of 20, 16, 16, ...
    for (uint64_t a = 0; a < 300; ++a) {
      if (a % 7 == 0) {
        blocks.open().address = 0xdead;  // taken back
        blocks.drop();
      }
      if (a % 11 == 0) blocks.open().address = 0xbeef;  // left open: the next one replaces it
      Insn& slot = blocks.open();
      slot = word_at(0x1000 + 4 * a);
      kept.push_back(a % 2 ? blocks.keep() : blocks.add(word_at(0x1000 + 4 * a)));
      where.push_back(kept.back().get());
    }
  }
  for (uint64_t a = 0; a < kept.size(); ++a) {
    ASSERT_EQ(kept[a].get(), where[a]);
    EXPECT_EQ(kept[a]->address, 0x1000 + 4 * a);
    EXPECT_EQ(*kept[a], word_at(0x1000 + 4 * a));
  }
}

}  // namespace
}  // namespace corvalent
