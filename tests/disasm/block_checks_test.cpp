#include <gtest/gtest.h>

#include "core/insn.h"
#include "disasm/block_checks.h"
#include "disasm/resolver.h"

using namespace corvalent;

namespace {

// The named logger is shared by all cases, so old handlers are cleared and a new one is attached
// each time. A case therefore sees only its own warnings.
struct Captured {
  logging::Logger& logger = logging::get_logger("test.block_checks");
  std::shared_ptr<logging::CaptureHandler> handler = std::make_shared<logging::CaptureHandler>();
  Captured() {
    logger.clear_handlers();
    logger.add_handler(handler);
    logger.set_level(logging::DEBUG);
    logger.set_propagate(false);
  }
};

TEST(BlockOverlaps, WarnsForEachPairInsideTheRunningSpan) {
  using V = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    V pairs;
    std::vector<std::string> warnings;
  };
  // Range ends are exclusive, so 0x20 may both end one block and start the next. After an overlap
  // the span grows: 0x10-0x20 with 0x18-0x30 becomes 0x10-0x30, which the next warning names. A
  // contained block leaves the end where it was.
  const std::vector<Case> cases = {
      {{}, {}},
      {{{0x10, 0x20}}, {}},
      {{{0x10, 0x20}, {0x20, 0x30}}, {}},
      {{{0x10, 0x20}, {0x18, 0x30}, {0x28, 0x40}},
       {"overlap detected. block 0x10-0x20 overlaps 0x18-0x30",
        "overlap detected. block 0x10-0x30 overlaps 0x28-0x40"}},
      {{{0x10, 0x40}, {0x18, 0x20}, {0x30, 0x38}},
       {"overlap detected. block 0x10-0x40 overlaps 0x18-0x20",
        "overlap detected. block 0x10-0x40 overlaps 0x30-0x38"}},
      {{{0x10, 0x20}, {0x10, 0x20}}, {"overlap detected. block 0x10-0x20 overlaps 0x10-0x20"}},
      {{{0x28, 0x40}, {0x18, 0x30}, {0x10, 0x20}},
       {"overlap detected. block 0x10-0x20 overlaps 0x18-0x30",
        "overlap detected. block 0x10-0x30 overlaps 0x28-0x40"}},
  };
  // Each case is copied because the check sorts the ranges in place, as the last expectation
  // shows.
  for (auto c : cases) {
    Captured cap;
    check_block_overlaps(c.pairs, Architecture::AARCH64, cap.logger);
    EXPECT_EQ(cap.handler->messages(logging::WARNING), c.warnings);
    EXPECT_TRUE(std::is_sorted(c.pairs.begin(), c.pairs.end()));
  }
}

std::vector<Insn> a64(std::vector<uint8_t> bytes) {
  Decoder d(Architecture::AARCH64);
  return d.decode_all(bytes, 0x1000);
}

TEST(BlockTerminator, LastInstructionThatIsNoNopDecides) {
  const Architecture A = Architecture::AARCH64;
  const std::vector<uint8_t> add = {0x41, 0x00, 0x02, 0x8b};  // add x1, x2, x2
  const std::vector<uint8_t> ret = {0xc0, 0x03, 0x5f, 0xd6};
  const std::vector<uint8_t> nop = {0x1f, 0x20, 0x03, 0xd5};
  const std::vector<uint8_t> beq = {0x00, 0x00, 0x00, 0x54};
  const std::vector<uint8_t> b = {0x00, 0x00, 0x00, 0x14};
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  EXPECT_TRUE(block_has_valid_terminator(a64(cat({add, ret})), A));
  EXPECT_TRUE(block_has_valid_terminator(a64(cat({add, beq})), A));
  EXPECT_TRUE(block_has_valid_terminator(a64(cat({b})), A));
  // Trailing nops are skipped, so the ret before them decides; a block of nops alone has nothing
  // left to decide it.
  EXPECT_TRUE(block_has_valid_terminator(a64(cat({ret, nop})), A));
  EXPECT_FALSE(block_has_valid_terminator(a64(cat({add})), A));
  EXPECT_FALSE(block_has_valid_terminator(a64(cat({nop, nop})), A));
  EXPECT_FALSE(block_has_valid_terminator({}, A));
  auto with_byte = a64(cat({ret}));
  const uint8_t zero[] = {0x00};
  // The data entry follows the ret directly at 0x1004. It is not passed over like a nop, so it
  // becomes the deciding entry and the block fails.
  with_byte.push_back(Insn::data_word(0x1004, zero, "", A));
  EXPECT_FALSE(block_has_valid_terminator(with_byte, A));
  const uint8_t raw[] = {0xd4, 0x20, 0x00, 0x00};
  std::vector<Insn> only_raw = {Insn::data_word(0x1000, raw, "0xd4, 0x20", A)};
  EXPECT_FALSE(block_has_valid_terminator(only_raw, A));
}

struct CountingResolver : IndirectJumpResolver {
  explicit CountingResolver(bool timeless, bool answer = true)
      : IndirectJumpResolver(timeless), answer(answer) {}
  bool filter(const CfgView*, const IndirectJumpSite&) override {
    ++filters;
    return answer;
  }
  Resolution resolve(const CfgView*, const IndirectJumpSite&) override {
    ++resolves;
    return {true, {0x100}};
  }
  bool answer;
  int filters = 0, resolves = 0;
};

TEST(TimeLimitedResolver, DeclinesAfterTheDeadlineOnly) {
  double now = 10.0;
  // The clock captures the variable by reference, so assigning to it below moves the time the
  // resolver sees.
  auto clock = [&now] { return now; };
  auto inner = std::make_shared<CountingResolver>(false);
  TimeLimitedResolver r(inner, 10.0, clock);
  IndirectJumpSite site;
  EXPECT_FALSE(r.timeless());
  EXPECT_TRUE(r.filter(nullptr, site));  // equal to the deadline still asks
  EXPECT_EQ(inner->filters, 1);
  now = 10.5;
  EXPECT_FALSE(r.filter(nullptr, site));
  // The unchanged count shows that the wrapper declined by itself without asking the inner
  // resolver.
  EXPECT_EQ(inner->filters, 1);
  EXPECT_TRUE(r.resolve(nullptr, site).resolved);  // resolve never checks the clock
  EXPECT_EQ(inner->resolves, 1);

  auto no = std::make_shared<CountingResolver>(false, false);
  TimeLimitedResolver r2(no, 100.0, clock);
  // Before the deadline the inner resolver's refusal is passed on as it is.
  EXPECT_FALSE(r2.filter(nullptr, site));
  EXPECT_EQ(no->filters, 1);
}

TEST(TimeLimitedResolver, WrapsOnlyResolversThatAreNotTimeless) {
  double now = 5.0;
  auto clock = [&now] { return now; };
  auto timeless = std::make_shared<CountingResolver>(true);
  auto slow = std::make_shared<CountingResolver>(false);
  std::vector<std::shared_ptr<IndirectJumpResolver>> list = {timeless, slow};
  // A limit of 0 means no deadline: the list keeps the same resolver object, unwrapped.
  auto none = with_deadline(list, 0, clock);
  EXPECT_EQ(none[1], slow);
  auto wrapped = with_deadline(list, 3, clock);
  EXPECT_EQ(wrapped[0], timeless);
  auto* tl = dynamic_cast<TimeLimitedResolver*>(wrapped[1].get());
  ASSERT_NE(tl, nullptr);
  // The limit is added to the time of wrapping, 5 + 3 = 8, so at 9 the wrapped resolver declines
  // while the timeless one still answers.
  EXPECT_DOUBLE_EQ(tl->deadline(), 8.0);
  now = 9.0;
  IndirectJumpSite site;
  EXPECT_FALSE(wrapped[1]->filter(nullptr, site));
  EXPECT_TRUE(wrapped[0]->filter(nullptr, site));
}

}  // namespace
