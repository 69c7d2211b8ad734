// Frame sizes from listing text: the listing reader, operand reading, loop spans, register
// resolution and the per-architecture frame rules.
#include "stack/frame_size.h"

#include <gtest/gtest.h>

#include <map>


namespace hollenby {
namespace {

using corvalent::Architecture;

using Lines = std::vector<std::string>;

// Feeds small listings and hand-written instructions to the frame-size code and checks it layer by
// layer: splitting a listing into functions, reading operands, finding loop spans, proving a
// register's value, and last the frame that builds on all of these. Instructions and their
// addresses travel as two parallel vectors, and the address vector may be null. MapMemory plays
// the target's memory: a byte that is not in its map reads as nullopt, so a test can leave a hole
// in a literal pool by erasing one entry.
class MapMemory : public ByteMemory {
 public:
  std::optional<uint8_t> get(uint64_t addr) const override {
    auto it = bytes.find(addr);
    if (it == bytes.end()) return std::nullopt;
    return it->second;
  }
  void put_word(uint64_t addr, uint32_t word) {
    // Lowest byte first, the order read_word_le expects: 0xfffffe00 is stored as 00 fe ff ff.
    for (int i = 0; i < 4; ++i) bytes[addr + i] = static_cast<uint8_t>(word >> (8 * i));
  }
  std::map<uint64_t, uint8_t> bytes;
};

// ---- listing reader ----------------------------------------------------------------------

TEST(ListingReader, SplitsFunctionsWithAddresses) {
  // The odd lines probe what counts as an instruction. At 8032 no blank follows the colon and at
  // 8034 nothing follows the one blank, so both are dropped; at 8036 a second blank is enough to
  // keep the line, with its text trimmed to nothing.
  const std::string listing =
      "  8000:  movs r0, r0\n"  // before any header: dropped
      "\n00008010 <first>:\n"
      "    8010:  push {r4, lr}\n"
      "    8012:  sub sp, #8   \n"
      "not an instruction\n"
      "    8014:  .byte 0x01, 0x02\n"
      "\n00008020 <empty>:\n"
      "\n00008030\t<ns::op<int>>:  \n"
      "    8030:  bx lr\r\n"
      "  8032:nospace\n"
      "    8034: \n"
      "    8036:  \n"
      " 00008040 <indented>:\n"
      "    8040:  nop\n";
  FunctionAsm f = parse_functions_with_addrs(listing);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f.begin()->first, "first");
  EXPECT_EQ(f.at("first"), (std::vector<AsmLine>{{0x8010, "push {r4, lr}"}, {0x8012, "sub sp, #8"},
                                                  {0x8014, ".byte 0x01, 0x02"}}));
  EXPECT_TRUE(f.at("empty").empty());
  // The indented header is no header: its line joins the function before it.
  EXPECT_EQ(f.at("ns::op<int>"), (std::vector<AsmLine>{{0x8030, "bx lr"}, {0x8036, ""}, {0x8040, "nop"}}));

  // The reader without addresses must agree with the one above on names, line counts and texts, so
  // that code indexing one result by positions from the other stays right.
  auto texts = parse_functions_from_asm(listing);
  ASSERT_EQ(texts.size(), f.size());
  for (const auto& [name, lines] : f) {
    ASSERT_EQ(texts.at(name).size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(texts.at(name)[i], lines[i].text);
  }
}

TEST(ListingReader, LaterBodyOfARepeatedNameKeepsTheFirstPlace) {
  const std::string listing =
      "00000010 <a>:\n  10:  nop\n00000020 <b>:\n  20:  nop\n00000030 <a>:\n  30:  bx lr\n"
      "00000020 <c>:\n000000AB <d>:\n";
  FunctionAsm f = parse_functions_with_addrs(listing);
  std::vector<std::string> names;
  for (const auto& [name, body] : f) names.push_back(name);
  // A function without any instruction, as c and d here, still has its entry.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
  // The second body replaces the first instead of being appended to it: the nop at 0x10 is gone.
  EXPECT_EQ(f.at("a"), (std::vector<AsmLine>{{0x30, "bx lr"}}));

  auto headers = addr_to_name_from_asm_lines(listing);
  EXPECT_EQ(headers.at(0x10), "a");
  EXPECT_EQ(headers.at(0x30), "a");
  EXPECT_EQ(headers.at(0x20), "b");  // the first header at an address wins
  EXPECT_EQ(headers.at(0xab), "d");
  // Five headers at four distinct addresses. This map is keyed by address, so both places of a
  // stay in it although the function map holds a once.
  EXPECT_EQ(headers.size(), 4u);
}

TEST(ListingReader, HeaderShapesAndLineBreaks) {
  // An empty name makes no header, and neither does text after the colon on the next line; with no
  // header open, there is no function to return.
  EXPECT_TRUE(parse_functions_with_addrs("0010 <>:\n").empty());
  EXPECT_TRUE(parse_functions_with_addrs("0010 <f>: x\n").empty());
  EXPECT_TRUE(parse_functions_with_addrs("").empty());
  EXPECT_TRUE(addr_to_name_from_asm_lines("  10:  nop\n").empty());
  // A name is taken up to the last ">:" of the line.
  EXPECT_EQ(parse_functions_with_addrs("0010 <a>: <b c>:\n").begin()->first, "a>: <b c");
  // Every line break Python knows ends a line, CR LF counting once.
  auto f = parse_functions_with_addrs("0010 <f>:\r\n 10:  nop\r 12:  bx lr\x0c 14:  b 0x10\xe2\x80\xa8 16:  wfi");
  // The four instructions at 10, 12, 14 and 16 are parted by a carriage return, a form feed and
  // U+2028, here as its UTF-8 bytes e2 80 a8. A reader that split on newlines alone would see one
  // long instruction.
  EXPECT_EQ(f.at("f").size(), 4u);
  // Hexadecimal in upper case reads like lower case.
  EXPECT_EQ(parse_functions_with_addrs("00AB <f>:\n  AB:  nop\n").at("f")[0].addr, 0xabu);
}

// ---- operands ----------------------------------------------------------------------------

TEST(Operands, ImmediateValues) {
  // The flag after the pattern has to make matching ignore case: the pattern spells lsl in lower
  // case, while the table below also has LSL.
  const Pattern imm{R"(^#(?P<neg>-)?(?:0[xX](?P<hex>[0-9a-fA-F]+)|(?P<dec>\d+))(?:\s*,\s*lsl\s*#(?P<shift>\d+))?\s*$)",
                    true};
  // The minus sign is part of this pattern but not captured in a neg group, so imm_value sees no
  // sign and returns the magnitude: "#-16" gives 16 here and -16 with the pattern above.
  const Pattern imm_neg{R"(^#-(?:0[xX](?P<hex>[0-9a-fA-F]+)|(?P<dec>\d+))(?:\s*,\s*lsl\s*#(?P<shift>\d+))?\s*$)", true};
  struct Case {
    const char* text;
    bool negative_only;
    std::optional<int64_t> value;
  };
  // The shift applies before the value is judged: 0x10 shifted by 12 is 16 * 4096 = 65536. 1
  // shifted by 63 is 2^63, one more than int64_t can hold, so it yields no value instead of
  // wrapping to a negative one.
  const Case cases[] = {
      {"#0x10", false, 16},         {"#0X1F", false, 31},          {"#0", false, 0},
      {"#-16", false, -16},         {"#-16", true, 16},            {"#-0x10", true, 16},
      {"#1, lsl #12", false, 4096}, {"#0x10, LSL #12", false, 65536}, {"#4, lsl #0", false, 4},
      {"#-0x1, lsl #12", false, -4096},
      {"#0x10000000000000000", false, std::nullopt},  // wider than 64 bits: no value
      {"#1, lsl #63", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = (c.negative_only ? imm_neg : imm).match(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(imm_value(*m), c.value) << c.text;
  }
}

TEST(Operands, RegisterLists) {
  struct Case {
    int64_t (*count)(std::string_view);
    const char* text;
    int64_t expected;
  };
  // Each comma-separated item counts, even an empty one, so "r4," gives 2. fp is register 11 and
  // ip is 12: r4-fp spans 8 registers, and r8-ip with lr makes 5 + 1 = 6. A range that runs
  // downwards or has an unreadable end counts as a single register, as r7-r4 and r4-x9 do. For VFP
  // lists the result is bytes, 8 for a d register and 4 for an s register: s16-s31 is 16 * 4 = 64.
  const Case cases[] = {
      {count_regs, "r4, r5, r6, r7, lr", 5}, {count_regs, "r4-r7, lr", 5}, {count_regs, "r4 - r7", 4},
      {count_regs, "R4-R7", 4},              {count_regs, "r4-fp", 8},     {count_regs, "r8-ip, lr", 6},
      {count_regs, "r7-r4", 1},              {count_regs, "r4-r5-r6", 2},  {count_regs, "r4-x9", 1},
      {count_regs, "r4,", 2},                {count_regs, "   ", 1},
      {count_double_regs, "d8-d15", 8},      {count_double_regs, "D8-D9", 2}, {count_double_regs, "d8, d9", 2},
      {count_double_regs, "d15-d8", 1},
      {count_vfp_bytes, "d8-d15", 64},       {count_vfp_bytes, "s16-s31", 64}, {count_vfp_bytes, "s16, s17, s18, s19", 16},
      {count_vfp_bytes, "S4-S5", 8},         {count_vfp_bytes, "d8", 8},       {count_vfp_bytes, "s0", 4},
      {count_vfp_bytes, "s31-s16", 4},       {count_vfp_bytes, "d15-d8", 8},   {count_vfp_bytes, "s16-d9", 8},
      {count_vfp_bytes, "q4", 8},            {count_vfp_bytes, "s1-s2-s3", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(c.count(c.text), c.expected) << c.text;

  // Blanks around the name and its case do not matter.
  EXPECT_EQ(reg_number(" LR "), 14);
  EXPECT_EQ(reg_number("pc"), 15);
  EXPECT_EQ(reg_number("r15"), 15);
  // The number is not checked against the sixteen core registers, so a caller must not take a
  // result as proof that the register exists.
  EXPECT_EQ(reg_number("r16"), 16);
  EXPECT_EQ(reg_number("x0"), std::nullopt);
  EXPECT_EQ(reg_number("d8"), std::nullopt);
  EXPECT_EQ(reg_number(""), std::nullopt);
  EXPECT_EQ(dreg_number(" d8 "), 8);
  EXPECT_EQ(dreg_number("D31"), 31);
  EXPECT_EQ(dreg_number("s8"), std::nullopt);
  EXPECT_EQ(dreg_number("d"), std::nullopt);
}

// ---- loops -------------------------------------------------------------------------------

TEST(LoopRanges, BackwardBranchesCloseSpans) {
  struct Case {
    const char* branch;
    std::vector<Span> spans;
  };
  // The branch is the last instruction, at 0x1010. A span runs from the target to the branch
  // itself, and only when the target lies before the branch and inside the function: 0x1010 is the
  // branch's own address, 0x1020 is ahead and 0xff0 is before the first instruction. A decimal
  // target reads too, 4100 being 0x1004. The very long target would become 0x1004 if cut to 64
  // bits, so it must be rejected and not truncated.
  const Case cases[] = {
      {"b 0x1004", {{0x1004, 0x1010}}},          {"b.w #0x1004", {{0x1004, 0x1010}}},
      {"bne.n 0x1004", {{0x1004, 0x1010}}},      {"B.NE 0x1004", {{0x1004, 0x1010}}},
      {"cbnz x0, 0x1000", {{0x1000, 0x1010}}},   {"tbnz w0, #3, 0x1008", {{0x1008, 0x1010}}},
      {"jne d15, #0, 0x1008", {{0x1008, 0x1010}}}, {"loop a2, 0x1008", {{0x1008, 0x1010}}},
      {"b 4100", {{0x1004, 0x1010}}},            {"b 0x1010", {}},
      {"b 0x1020", {}},                          {"b 0xff0", {}},
      {"bl 0x1004", {}},                         {"jlt.u d1, d2, 0x1004", {}},
      {"bx lr", {}},                             {"b 0x100000000000000001004", {}},
  };
  // One address for each instruction below, at the same index.
  const std::vector<uint64_t> addrs = {0x1000, 0x1004, 0x1008, 0x100c, 0x1010};
  for (const auto& c : cases) {
    const Lines insns = {"push {r4, lr}", "movs r0, #1", "adds r0, #1", "nop", c.branch};
    EXPECT_EQ(loop_ranges(insns, &addrs), c.spans) << c.branch;
  }
  // No addresses, no spans; instructions beyond the addresses are not examined.
  const Lines back = {"nop", "b 0x1000", "b 0x1000"};
  EXPECT_TRUE(loop_ranges(back, nullptr).empty());
  const std::vector<uint64_t> none;
  EXPECT_TRUE(loop_ranges(back, &none).empty());
  // With a single address only the leading nop is examined, so the two branches after it close
  // nothing.
  const std::vector<uint64_t> one = {0x1000};
  EXPECT_TRUE(loop_ranges(back, &one).empty());
  // Two branches back to one head, and a nested loop, merge.
  const std::vector<uint64_t> six = {0x1000, 0x1004, 0x1008, 0x1010, 0x1020, 0x1030};
  // The branches at 0x1010 and 0x1020 give two spans from 0x1004, and the longer one remains.
  EXPECT_EQ(loop_ranges({"nop", "nop", "nop", "b 0x1004", "bne 0x1004", "nop"}, &six), (std::vector<Span>{{0x1004, 0x1020}}));
  // The inner loop, 0x1008 to 0x1010, disappears into the outer one, 0x1004 to 0x1030.
  EXPECT_EQ(loop_ranges({"nop", "nop", "nop", "b 0x1008", "nop", "b 0x1004"}, &six), (std::vector<Span>{{0x1004, 0x1030}}));
}

TEST(LoopRanges, MergeAndMembership) {
  // The input need not be sorted. Ends are inclusive, so spans that share just the address 0x120
  // already join.
  EXPECT_EQ(merge_ranges({{0x200, 0x210}, {0x100, 0x120}, {0x120, 0x140}}),
            (std::vector<Span>{{0x100, 0x140}, {0x200, 0x210}}));
  EXPECT_TRUE(merge_ranges({}).empty());
  EXPECT_EQ(merge_ranges({{0x100, 0x120}, {0x122, 0x130}}).size(), 2u);  // a gap keeps them apart
  const std::vector<Span> spans = {{0x100, 0x140}, {0x200, 0x210}};
  // The starts repeat the first address of each span in the same order; the two vectors have to be
  // built from the same merged, sorted spans.
  const std::vector<uint64_t> starts = {0x100, 0x200};
  // Both ends belong to the loop: 0x140 and 0x210 are where the closing branches stand.
  for (uint64_t in : {0x100, 0x13e, 0x140, 0x200, 0x210}) EXPECT_TRUE(in_loop(in, spans, starts)) << in;
  for (uint64_t out : {0xfe, 0x142, 0x1fe, 0x212}) EXPECT_FALSE(in_loop(out, spans, starts)) << out;
  EXPECT_FALSE(in_loop(0x100, {}, {}));
}

// ---- register resolution -----------------------------------------------------------------

TEST(RegisterResolution, ReadsSignedLittleEndianWords) {
  MapMemory m;
  // The bytes make 0xfffffe00, which as a signed 32-bit word is -512. The sign matters, as
  // compilers lower sp by adding a negative pool word.
  m.bytes = {{0, 0x00}, {1, 0xfe}, {2, 0xff}, {3, 0xff}};
  EXPECT_EQ(read_word_le(m, 0), -512);
  m.put_word(8, 0x200);
  EXPECT_EQ(read_word_le(m, 8), 512);
  m.put_word(16, 0x7fffffff);
  EXPECT_EQ(read_word_le(m, 16), 2147483647);
  m.put_word(24, 0x80000000u);
  EXPECT_EQ(read_word_le(m, 24), -2147483648LL);
  // One missing byte of the four voids the whole word; a partly read value would pass for a real
  // frame size.
  m.bytes.erase(26);
  EXPECT_EQ(read_word_le(m, 24), std::nullopt);
}

TEST(RegisterResolution, CortexMLiteralLoads) {
  MapMemory pool;
  pool.put_word(0x1014, 0xfffffe00u);  // -512
  pool.put_word(0xffc, 0x300);
  // The use is always the last instruction and the search runs backwards from it. Without a memory
  // of its own a call reads the shared pool.
  auto resolve = [&](const Lines& insns, const std::vector<uint64_t>& addrs, std::string_view reg = "r3",
                     const ByteMemory* memory = nullptr) {
    return resolve_sp_register(reg, insns.size() - 1, insns, &addrs, memory ? memory : &pool);
  };
  // ldr r3, [pc, #0x10] at 0x1000 and at 0x1002 both read 0x1014; a negative offset reads below.
  EXPECT_EQ(resolve({"ldr r3, [pc, #0x10]", "add sp, r3"}, {0x1000, 0x1004}), -512);
  EXPECT_EQ(resolve({"nop", "ldr r3, [pc, #0x10]", "add sp, r3"}, {0x1000, 0x1002, 0x1004}), -512);
  // 0x1004 - 8 = 0xffc, the second word placed in the pool.
  EXPECT_EQ(resolve({"ldr.w r3, [pc, #-8]", "add sp, r3"}, {0x1000, 0x1004}), 0x300);
  // The load of r10 must not be taken for one of r1, so register names have to match whole and not
  // as a prefix.
  EXPECT_EQ(resolve({"ldr r1, [pc, #0x10]", "ldr r10, [r0]", "add sp, r1"}, {0x1000, 0x1002, 0x1004}, "r1"), -512);
  // Anything that touches the register, and any call, between the load and the use.
  for (const char* between : {"pop {r3}", "movs r3, #8", "ldr r3, [sp, #4]", "adds r3, #1", "bl 0x2000", "blx r7"}) {
    EXPECT_EQ(resolve({"ldr r3, [pc, #0x10]", between, "add sp, r3"}, {0x1000, 0x1002, 0x1004}), std::nullopt) << between;
  }
  // The calling convention has a callee preserve r4, but the search stops at any call all the same
  // and gives no value.
  EXPECT_EQ(resolve({"ldr r4, [pc, #0x10]", "bl 0x2000", "add sp, r4"}, {0x1000, 0x1002, 0x1004}, "r4"), std::nullopt);
  // No addresses, no memory, nothing before, a missing pool byte.
  const Lines insns = {"ldr r3, [pc, #0x10]", "add sp, r3"};
  EXPECT_EQ(resolve_sp_register("r3", 1, insns, nullptr, &pool), std::nullopt);
  const std::vector<uint64_t> addrs = {0x1000, 0x1004};
  EXPECT_EQ(resolve_sp_register("r3", 1, insns, &addrs, nullptr), std::nullopt);
  // Index 0 has nothing before it; the backward search must end there and not wrap below zero.
  EXPECT_EQ(resolve_sp_register("r3", 0, insns, &addrs, &pool), std::nullopt);
  MapMemory holed = pool;
  // 0x1016 is the third byte of the pool word at 0x1014.
  holed.bytes.erase(0x1016);
  EXPECT_EQ(resolve(insns, addrs, "r3", &holed), std::nullopt);
  // The plausibility bound: 2^24 either way is accepted, one more is not.
  for (auto [word, expected] : std::vector<std::pair<uint32_t, std::optional<int64_t>>>{
           {0x1000000, 16777216}, {0xff000000u, -16777216}, {0x1000001, std::nullopt}, {0xfeffffffu, std::nullopt}}) {
    MapMemory m;
    m.put_word(0x1014, word);
    EXPECT_EQ(resolve(insns, addrs, "r3", &m), expected) << word;
  }
}

TEST(RegisterResolution, AArch64ImmediateMoves) {
  // Puts the instruction under test before a fixed use of x9, with an optional one between them,
  // and asks for the value at that use.
  auto resolve = [](const char* before, const char* between = nullptr) {
    Lines insns = {before};
    if (between) insns.push_back(between);
    insns.push_back("sub sp, sp, x9");
    return resolve_a64_sp_register("x9", insns.size() - 1, insns);
  };
  // Writing w9 clears the upper half of x9, so the w form proves the full register as well.
  EXPECT_EQ(resolve("mov w9, #0x2000"), 8192);
  EXPECT_EQ(resolve("mov x9, #-16"), -16);
  EXPECT_EQ(resolve("mov x9, #16777216"), 16777216);
  EXPECT_EQ(resolve("mov x9, #16777217"), std::nullopt);
  // None of these forms is taken as proof. A movk, for one, replaces 16 bits and keeps the rest,
  // so its immediate alone says nothing about the register.
  for (const char* other : {"movz x9, #0x2, lsl #12", "mov x9, x10", "movk x9, #0x1, lsl #16", "ldr x9, [x0]"})
    EXPECT_EQ(resolve(other), std::nullopt) << other;
  // A call between the move and the use ends the search, whether direct or through a register.
  EXPECT_EQ(resolve("mov x9, #0x100", "bl 0x4000"), std::nullopt);
  EXPECT_EQ(resolve("mov x9, #0x100", "blr x2"), std::nullopt);
  EXPECT_EQ(resolve("mov x9, #0x100", "add x19, x19, #1"), 0x100);
  // movn puts the inverse of its immediate in the register: never a positive frame.
  EXPECT_EQ(resolve("movn x9, #0x1f"), -32);
  EXPECT_EQ(resolve("movn w9, #0x1f"), std::nullopt);  // 0xffffffe0, beyond any frame
}

// ---- frame size --------------------------------------------------------------------------

TEST(FrameSize, SingleInstructionsPerArchitecture) {
  struct Case {
    Architecture arch;
    const char* insn;
    int64_t bytes;
  };
  // Each row is a function of one instruction, so the result is that instruction's own effect.
  // Register lists count 4 bytes for a core register: r4-r11 with lr is 9 * 4 = 36. Whatever
  // raises sp gives 0 and never a negative frame, including a subtraction of a negative immediate.
  const Case cases[] = {
      {Architecture::AARCH64, "stp x29, x30, [sp, #-0x20]!", 32},
      {Architecture::AARCH64, "str x30, [sp, #-16]!", 16},
      {Architecture::AARCH64, "stp x29, x30, [sp, #16]", 0},
      {Architecture::AARCH64, "sub sp, sp, #0x1, lsl #12", 4096},
      {Architecture::AARCH64, "SUB SP, SP, #0x40", 64},
      {Architecture::AARCH64, "sub sp, sp, x9, uxtx #4", 0},
      {Architecture::AARCH64, "add sp, sp, #0x20", 0},
      {Architecture::AARCH64, "ldp x29, x30, [sp], #0x20", 0},
      {Architecture::AARCH64, "sub sp, sp, #-16", 0},  // raises sp
      {Architecture::ARM_CORTEXM, "push {r4, r5, r6, r7, lr}", 20},
      {Architecture::ARM_CORTEXM, "push.w {r4-r11, lr}", 36},
      {Architecture::ARM_CORTEXM, "vpush {d8-d15}", 64},
      {Architecture::ARM_CORTEXM, "vpush {s16-s31}", 64},
      {Architecture::ARM_CORTEXM, "stmdb sp!, {r4-r7, lr}", 20},
      {Architecture::ARM_CORTEXM, "sub sp, #8", 8},
      {Architecture::ARM_CORTEXM, "sub.w sp, sp, #0x400", 1024},
      {Architecture::ARM_CORTEXM, "subw sp, sp, #0x404", 1028},
      {Architecture::ARM_CORTEXM, "str r4, [sp, #-4]!", 4},
      {Architecture::ARM_CORTEXM, "strd r4, r5, [sp, #-8]!", 8},
      {Architecture::ARM_CORTEXM, "sub sp, #-8", 0},  // raises sp
      {Architecture::ARM_CORTEXM, "add sp, #8", 0},
      {Architecture::ARM_CORTEXM, "pop {r4, pc}", 0},
      {Architecture::TRICORE, "svlcx", 64},
      {Architecture::TRICORE, "stucx [a15]0", 64},
      {Architecture::TRICORE, "sub.a sp, #16", 16},
      {Architecture::TRICORE, "sub.a sp, #-16", 0},  // raises sp
      {Architecture::TRICORE, "lea sp, [sp]#-256", 256},
      {Architecture::TRICORE, "lea sp, [sp]#256", 0},
      {Architecture::TRICORE, "add.a sp, #-256", 256},
      {Architecture::TRICORE, "add.a sp, #256", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(compute_frame_size({c.insn}, c.arch), c.bytes) << corvalent::to_string(c.arch) << ": " << c.insn;
  for (Architecture arch : {Architecture::AARCH64, Architecture::ARM_CORTEXM, Architecture::TRICORE}) EXPECT_EQ(compute_frame_size({}, arch), 0);
  // Architectures without frame rules give 0 and no error, so a caller cannot tell them from a
  // function that uses no stack.
  EXPECT_EQ(compute_frame_size({"push {r4, lr}"}, Architecture::ARM), 0);
  EXPECT_EQ(compute_frame_size({"push {r4, lr}"}, Architecture::X86), 0);
  // Adjustments along one path add up: 2 * 4 + 16 + 8 = 32.
  EXPECT_EQ(compute_frame_size({"push {r4, lr}", "sub sp, #16", "vpush {d8}"}, Architecture::ARM_CORTEXM), 32);
}

TEST(FrameSize, TriCoreAbsoluteStackPointerInit) {
  // movh.a sets sp to an absolute address and the lea after it supplies the low part, so its -128
  // is no allocation. The 256 before the pair and the 64 + 64 after it still count, 384 in all.
  const Lines insns = {"lea sp, [sp]#-256", "movh.a sp, #0x7000", "lea sp, [sp]#-128", "add.a sp, #-64", "svlcx"};
  EXPECT_EQ(compute_frame_size(insns, Architecture::TRICORE), 256 + 64 + 64);
  // A movh.a sp inside a loop is skipped and sets nothing.
  const Lines looped = {"nop", "movh.a sp, #0x7000", "j 0x102", "lea sp, [sp]#-128"};
  const std::vector<uint64_t> addrs = {0x100, 0x102, 0x106, 0x108};
  EXPECT_EQ(compute_frame_size(looped, Architecture::TRICORE, &addrs), 128);
}

TEST(FrameSize, AdjustmentsInsideLoopsCountOnce) {
  // An AArch64 stack-clash probe loop: the probe's adjustment counts for one trip.
  const Lines probe = {"stp x29, x30, [sp, #-32]!", "sub x9, sp, #0x10, lsl #12", "sub sp, sp, #0x1, lsl #12",
                       "str xzr, [sp, #1024]", "cmp sp, x9", "b.ne 0x1008", "sub sp, sp, #0x20"};
  // b.ne at 0x1014 goes back to 0x1008, where the probe lowers sp by 4096. A walk that added this
  // on each trip would never settle.
  const std::vector<uint64_t> addrs = {0x1000, 0x1004, 0x1008, 0x100c, 0x1010, 0x1014, 0x1018};
  EXPECT_EQ(compute_frame_size(probe, Architecture::AARCH64, &addrs), 32 + 4096 + 32);
  // The same total without addresses, where no loop can be found and every line counts once.
  EXPECT_EQ(compute_frame_size(probe, Architecture::AARCH64), 32 + 4096 + 32);
  const std::vector<uint64_t> self_loop = {0x2000, 0x2002};
  // The branch leads back to the push itself, so the push lies inside the span and must still
  // count, once: 2 * 4 = 8.
  EXPECT_EQ(compute_frame_size({"push {r4, r5}", "b 0x2000"}, Architecture::ARM_CORTEXM, &self_loop), 8);
}

// The frame is the deepest the stack goes on any path from the function's entry: a push on
// one path only counts (even inside the span of a later backward branch), pushes on two
// paths that never meet count once, and code only another entry point reaches adds its own
// push, not to this entry's.
TEST(FrameSize, DeepestOverThePaths) {
  struct Case {
    const char* name;
    Architecture arch;
    Lines lines;
    int64_t frame;
  };
  // Each frame is the maximum depth on a path, not a sum over the lines. In the first case blt
  // goes to the fifth line, 0x1008, and push and sub give 8 + 8 = 16. With two entries sharing a
  // body, the walk takes the first push, 12 bytes, and b.n jumps over the second, so 24 would be
  // wrong. In the Cortex-M restore case sp goes to 12 + 40 = 52, returns to 12 at mov sp, r7 and
  // to 0 at the pop; the later push reaches just 32.
  const std::vector<Case> cases = {
      {"thumb push then sub, then a call", Architecture::ARM_CORTEXM,
       {"cmp r3, #0", "blt #0x1008", "movs r0, #0", "bx lr", "push {r4, lr}", "mov r4, r0", "sub sp, #8",
        "bl #0x3000", "add sp, #8", "pop {r4, pc}", "cmp r2, #1", "blt #0x1004"},
       16},
      {"thumb adjustment after a call on the path", Architecture::ARM_CORTEXM,
       {"cmp r3, #0", "blt #0x1008", "movs r0, #0", "bx lr", "push {lr}", "bl #0x3000", "sub sp, #8", "pop {pc}",
        "nop", "nop", "cmp r2, #1", "blt #0x1004"},
       12},
      {"aarch64 stp pair", Architecture::AARCH64,
       {"cmp w6, #0", "b.le #0x1010", "mov x0, x7", "ret", "stp x29, x30, [sp, #-0x20]!", "mov x29, sp",
        "bl #0x3000", "ldp x29, x30, [sp], #0x20", "ret", "cmp w1, #0", "b.ne #0x1008"},
       32},
      {"newlib's __any_on: a push on one path inside a loop's span", Architecture::ARM_CORTEXM,
       {"ldr r3, [r0, #16]", "cmp r3, r1", "bge.n #0x1016", "add.w r3, r0, r3, lsl #2", "b.n #0x100e",
        "ldr r2, [r3, #-4]!", "cbnz r2, #0x102c", "cmp r3, r0", "bhi.n #0x100a", "movs r0, #0", "bx lr",
        "ble.n #0x1028", "push {r4}", "ldr.w r4, [r0, r1, lsl #2]", "cmp r4, #0", "ite eq", "moveq r0, #0",
        "movne r0, #1", "ldr r4, [sp], #4", "bx lr", "add.w r3, r0, r1, lsl #2", "b.n #0x100e", "movs r0, #1",
        "bx lr"},
       4},
      {"two pops of one frame on two paths", Architecture::ARM_CORTEXM,
       {"push {r4, r5, r6, lr}", "cmp r0, #0", "beq #0x1008", "pop {r4, r5, r6, pc}", "sub sp, #8", "add sp, #8",
        "pop {r4, r5, r6, pc}"},
       24},
      // libgcc's __floatundidf: its symbol spans __floatdidf's entry, and it branches past
      // __floatdidf's own push into their shared body.
      {"two entries sharing a body", Architecture::ARM_CORTEXM,
       {"orrs.w r2, r0, r1", "it eq", "bxeq lr", "push {r4, r5, lr}", "mov.w r5, #0", "b.n #0x101a",
        "orrs.w r2, r0, r1", "it eq", "bxeq lr", "push {r4, r5, lr}", "ands r5, r1, #0x80000000",
        "bpl.n #0x101a", "negs r0, r0", "movs r4, #50", "pop {r4, r5, pc}"},
       12},
      // A conditional return leaves the frame in place for the path that goes on.
      {"conditional pop", Architecture::ARM_CORTEXM,
       {"push {r4, lr}", "cmp r0, #0", "it eq", "popeq {r4, pc}", "push {r5}", "pop {r5}", "pop {r4, pc}"},
       12},
      // A frame pointer gives sp back its value, whatever lowered sp in between.
      {"frame pointer restore", Architecture::ARM_CORTEXM,
       {"push {r4, r7, lr}", "add r7, sp, #0", "sub sp, #40", "mov sp, r7", "pop {r4, r7, lr}", "push {r4-r11}",
        "pop {r4-r11}", "bx lr"},
       52},
      {"aarch64 frame pointer restore", Architecture::AARCH64,
       {"stp x29, x30, [sp, #-0x20]!", "mov x29, sp", "sub sp, sp, #0x30", "mov sp, x29",
        "ldp x29, x30, [sp], #0x20", "sub sp, sp, #0x40", "add sp, sp, #0x40", "ret"},
       80},
      // The cases of a table jump start at the depth of the jump.
      {"cases of a table jump", Architecture::ARM_CORTEXM,
       {"push {r4, lr}", "tbb [pc, r0]", ".byte 0x02, 0x03", "push {r5}", "pop {r5}", "pop {r4, pc}"},
       12},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> addrs;
    // Branch targets in the table rely on this spacing, 2 bytes a line for Thumb and 4 for
    // AArch64, whatever the real length of an instruction. Adding or removing a line in a case
    // shifts every target after it.
    for (size_t i = 0; i < c.lines.size(); ++i) addrs.push_back(0x1000 + (c.arch == Architecture::AARCH64 ? 4 : 2) * i);
    EXPECT_EQ(compute_frame_size(c.lines, c.arch, &addrs), c.frame) << c.name;
  }
}

// A register-form decrement whose value cannot be proved is a dynamic allocation; the
// frame keeps what the rest proves.
TEST(FrameSize, DynamicAllocations) {
  struct Case {
    Architecture arch;
    Lines lines;
    int64_t frame;
    std::vector<size_t> dynamic;
  };
  // The dynamic field lists instruction indexes. In the first case the nearest write to r3 is an
  // adds, which proves nothing, so index 3 is dynamic and the frame stays at the push's 16. With a
  // known register the extended form is a plain allocation: 0x100 shifted by 4 is 4096. Where sp
  // is set from r4, that register was just computed from the frame pointer r7, so the move counts
  // as a restore and only index 3 is listed.
  const std::vector<Case> cases = {
      {Architecture::ARM_CORTEXM,
       {"push {r3, r4, r7, lr}", "adds r3, r0, #7", "add r7, sp, #0", "sub.w sp, sp, r3", "mov sp, r7",
        "pop {r3, r4, r7, pc}"},
       16,
       {3}},
      {Architecture::ARM_CORTEXM, {"push {r7, lr}", "sub sp, r3", "add sp, r3"}, 8, {1}},
      {Architecture::AARCH64,
       {"stp x29, x30, [sp, #-0x20]!", "mov x29, sp", "sub sp, sp, x0", "mov sp, x29", "ldp x29, x30, [sp], #0x20",
        "ret"},
       32,
       {2}},
      {Architecture::AARCH64, {"sub sp, sp, x9, uxtx #4"}, 0, {0}},
      {Architecture::AARCH64, {"mov w9, #0x100", "sub sp, sp, x9, uxtx #4"}, 4096, {}},
      // a raise by a register is no allocation
      {Architecture::ARM_CORTEXM, {"push {r7, lr}", "add sp, r3"}, 8, {}},
      // sp set from a register that is no frame pointer: GCC for Armv6-M, clang for Thumb-2
      // and AArch64; the frame pointer's own restore is none
      {Architecture::ARM_CORTEXM,
       {"push {r4, r7, lr}", "add r7, sp, #0", "mov r2, sp", "subs r3, r2, r3", "mov sp, r3", "mov sp, r7",
        "pop {r4, r7, pc}"},
       12,
       {4}},
      {Architecture::ARM_CORTEXM,
       {"push {r4, r6, r7, lr}", "add r7, sp, #8", "sub.w r1, sp, r1", "mov sp, r1", "sub.w r4, r7, #8", "mov sp, r4",
        "pop {r4, r6, r7, pc}"},
       16,
       {3}},
      {Architecture::AARCH64,
       {"stp x29, x30, [sp, #-0x10]!", "mov x29, sp", "mov x9, sp", "sub x8, x9, x8", "mov sp, x8", "mov sp, x29",
        "ldp x29, x30, [sp], #0x10", "ret"},
       16,
       {4}},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> addrs;
    // None of these cases has a branch, so one spacing does for both architectures.
    for (size_t i = 0; i < c.lines.size(); ++i) addrs.push_back(0x1000 + 4 * i);
    FrameMeasure m = measure_frame(c.lines, c.arch, &addrs);
    EXPECT_EQ(m.frame, c.frame) << c.lines.back();
    EXPECT_EQ(m.dynamic, c.dynamic) << c.lines.back();
  }
}

TEST(FrameSize, RegisterForms) {
  // AArch64: the nearest mention of x9 or w9 proves the value.
  EXPECT_EQ(compute_frame_size({"mov w9, #0x10000", "sub sp, sp, x9"}, Architecture::AARCH64), 65536);
  // The nearest mention is the movk. The search stops there unproved and does not go on to the mov
  // behind it, so the subtraction adds nothing.
  EXPECT_EQ(compute_frame_size({"mov x9, #0x10000", "movk x9, #0x1, lsl #16", "sub sp, sp, x9"}, Architecture::AARCH64), 0);
  EXPECT_EQ(compute_frame_size({"mov x9, #0x10000", "bl 0x100", "sub sp, sp, x9"}, Architecture::AARCH64), 0);
  EXPECT_EQ(compute_frame_size({"mov x9, #0", "sub sp, sp, x9"}, Architecture::AARCH64), 0);
  // Subtracting -64 raises sp, so it adds no depth. The movn below gives the same -64, the inverse
  // of 0x3f.
  EXPECT_EQ(compute_frame_size({"mov x9, #-64", "sub sp, sp, x9"}, Architecture::AARCH64), 0);
  EXPECT_EQ(compute_frame_size({"movn x9, #0x3f", "sub sp, sp, x9"}, Architecture::AARCH64), 0);

  // Cortex-M: the pool word decides the direction.
  MapMemory pool;
  pool.put_word(0x1010, 0xfffffe00u);  // -512
  pool.put_word(0x1014, 512);
  const std::vector<uint64_t> addrs = {0x1000, 0x1002, 0x1004};
  // The load is the second instruction, at 0x1002, where pc reads as 0x1004 after rounding: an
  // offset of 12 reaches the -512 at 0x1010 and one of 16 the 512 at 0x1014. The push always adds
  // 8.
  auto frame = [&](const char* load, const char* adjust, const ByteMemory* memory, const std::vector<uint64_t>* a) {
    return compute_frame_size({"push {r7, lr}", load, adjust}, Architecture::ARM_CORTEXM, a, memory);
  };
  EXPECT_EQ(frame("ldr r3, [pc, #12]", "add sp, r3", &pool, &addrs), 8 + 512);
  EXPECT_EQ(frame("ldr r3, [pc, #16]", "sub sp, r3", &pool, &addrs), 8 + 512);
  EXPECT_EQ(frame("ldr r3, [pc, #16]", "sub sp, sp, r3", &pool, &addrs), 8 + 512);
  // Adding 512 raises sp, as does subtracting -512 below, so just the push remains.
  EXPECT_EQ(frame("ldr r3, [pc, #16]", "add sp, r3", &pool, &addrs), 8);
  EXPECT_EQ(frame("ldr r3, [pc, #12]", "sub sp, r3", &pool, &addrs), 8);
  // Without memory, or without addresses in the next line, the pool word cannot be found. The
  // adjustment is then left out of the frame, not guessed.
  EXPECT_EQ(frame("ldr r3, [pc, #12]", "add sp, r3", nullptr, &addrs), 8);
  EXPECT_EQ(frame("ldr r3, [pc, #12]", "add sp, r3", &pool, nullptr), 8);
}

}  // namespace
}  // namespace hollenby
