#include "core/insn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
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

// Texts of every length around the inline room survive copies, moves and assignments
// between short and long ones, also from a view of themselves.
template <class Text>
void check_text_lengths() {
  for (size_t n : {0, 1, 7, 15, 16, 17, 22, 23, 24, 25, 31, 40, 160, 400}) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    SCOPED_TRACE(n);
    Text t(s);
    EXPECT_EQ(t.view(), s);
    EXPECT_EQ(t.size(), n);
    Text copy(t);
    EXPECT_EQ(copy, t);
    for (const char* other : {"", "ldr", "0123456789012345678901234567890123456789"}) {
      Text a(other);
      a = t;
      EXPECT_EQ(a.view(), s);
      Text b(other);
      b = Text(s);
      EXPECT_EQ(b.view(), s);
      Text c(t);
      c = std::move(b);
      EXPECT_EQ(c.view(), s);
    }
    Text moved(std::move(copy));
    EXPECT_EQ(moved.view(), s);
    if (n > 0) {
      moved = moved.view().substr(1);
      EXPECT_EQ(moved.view(), s.substr(1));
    }
    const Text& same = moved;
    moved = same;
    EXPECT_EQ(moved.view(), n ? s.substr(1) : s);
  }
}

TEST(InsnText, EveryLengthSurvivesCopiesAndMoves) {
  check_text_lengths<Mnemonic>();
  check_text_lengths<OperandText>();
  static_assert(sizeof(Mnemonic) == 16 && sizeof(OperandText) == 24);
}

// Lists of every size around the inline room copy deeply, move, clear and grow, also by
// an operand of their own.
TEST(OperandList, SpillsPastThreeAndCopiesDeeply) {
  auto op = [](int64_t v) {
    Operand o;
    o.kind = OpKind::IMM;
    o.value = v;
    o.base = 1023;
    o.scale = -1;
    return o;
  };
  for (size_t n : {0, 1, 3, 4, 8, 9, 36}) {
    SCOPED_TRACE(n);
    OperandList l;
    for (size_t i = 0; i < n; ++i) l.push_back(op(static_cast<int64_t>(i)));
    ASSERT_EQ(l.size(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(l[i], op(static_cast<int64_t>(i)));
    OperandList copy = l;
    EXPECT_EQ(copy, l);
    if (n) {
      copy[0].value = 99;
      EXPECT_EQ(l[0].value, 0);
      EXPECT_FALSE(copy == l);
    }
    OperandList assigned;
    assigned.push_back(op(7));
    assigned = l;
    EXPECT_EQ(assigned, l);
    OperandList moved(std::move(assigned));
    EXPECT_EQ(moved, l);
    assigned = std::move(moved);
    EXPECT_EQ(assigned, l);
    // Growing by its own operands, through each reallocation.
    OperandList grown = l;
    for (size_t i = 0; i < 10; ++i) {
      if (n) {
        grown.push_back(grown[i % n]);
      } else {
        grown.push_back(op(static_cast<int64_t>(i)));
      }
    }
    EXPECT_EQ(grown.size(), n + 10);
    if (n) {
      EXPECT_EQ(grown.back(), l[9 % n]);
    }
    grown.clear();
    EXPECT_TRUE(grown.empty());
    grown.push_back(op(5));
    EXPECT_EQ(grown.size(), 1u);
    EXPECT_EQ(grown[0], op(5));
  }
}

// A register list longer than the inline room, decoded, copied and compared.
TEST(Insn, LongOperandTextsAndListsDecodeWhole) {
  Decoder d(Architecture::ARM_CORTEXM);
  const uint8_t push_w[] = {0x2d, 0xe9, 0xf0, 0x4f};  // push.w {r4-r11, lr}
  auto v = d.decode_all(push_w, 0x1000);
  ASSERT_EQ(v.size(), 1u);
  const Insn& i = v[0];
  EXPECT_EQ(i.size, 4u);
  EXPECT_EQ(i.mnemonic, "push.w");
  EXPECT_EQ(i.op_str, "{r4, r5, r6, r7, r8, sb, sl, fp, lr}");
  EXPECT_EQ(i.text(), "push.w {r4, r5, r6, r7, r8, sb, sl, fp, lr}");
  ASSERT_EQ(i.operands.size(), 9u);
  EXPECT_EQ(i.reg_name(i.operands[8].reg), "lr");
  Insn copy = i;
  EXPECT_EQ(copy, i);
  copy.op_str = "{r4}";
  EXPECT_FALSE(copy == i);
  EXPECT_EQ(d.decode_all(push_w, 0x1000)[0], i);
}

// The AArch64 decoder keeps records by word for the words it calls position-independent.
// The PC-relative classes are not such words; random words of every other class decode to
// the same record at two far-apart addresses, each by a decoder that has not seen the word
// (so capstone decodes it), and again from the kept record.
TEST(Decoder, AArch64WordsKeptByWordDecodeAsAtTheirOwnAddress) {
  const uint32_t pc_relative[] = {
      0x14000010,  // b
      0x94000010,  // bl
      0x54000081,  // b.ne
      0xb4000080,  // cbz x0
      0x37080080,  // tbnz w0, #1
      0x10000080,  // adr x0
      0x90000080,  // adrp x0
      0x58000080,  // ldr x0, literal
      0x9c000080,  // ldr q0, literal
      0x98000080,  // ldrsw x0, literal
      0xd8000080,  // prfm, literal
  };
  for (uint32_t w : pc_relative) EXPECT_FALSE(word_is_position_independent(w)) << std::hex << w;
  for (uint32_t w : {0xa9bf7bfdu, 0x910003fdu, 0xf9400020u, 0x91000420u, 0x2a0103e0u})
    EXPECT_TRUE(word_is_position_independent(w)) << std::hex << w;

  const char* env = std::getenv("CORVALENT_TEST_WORDS");  // more words for a long check by hand
  const size_t count = env ? std::strtoull(env, nullptr, 10) : 100000;
  Decoder first(Architecture::AARCH64), second(Architecture::AARCH64);
  std::mt19937 rng(56);
  const uint64_t a = 0x400000, b = 0x7f0012345000;
  size_t decoded = 0;
  for (size_t n = 0; n < count; ++n) {
    uint32_t word = static_cast<uint32_t>(rng());
    if (!word_is_position_independent(word)) continue;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&word);
    auto at = [&](const Decoder& d, uint64_t address, Insn& out) {
      const uint8_t* p = bytes;
      size_t left = 4;
      return d.next(p, left, address, out);
    };
    Insn x, y, again;
    const bool ok = at(first, a, x);
    ASSERT_EQ(at(second, b, y), ok) << std::hex << word;
    if (!ok) continue;
    ++decoded;
    EXPECT_EQ(y.address, b);
    y.address = a;
    ASSERT_EQ(x, y) << std::hex << word << " " << x.text() << " / " << y.text();
    ASSERT_TRUE(at(first, b, again));
    again.address = a;
    ASSERT_EQ(again, x) << std::hex << word;
  }
  EXPECT_GT(decoded, count / 10);
}

}  // namespace
}  // namespace corvalent
