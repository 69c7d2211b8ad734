// Loop analysis from instruction text: patterns and primitives, edge labels, dominance,
// the reaching-constant search, spans, exit tests and the per-function driver.
#include <gtest/gtest.h>

#include "cfgtext/pradwick_loops.h"

using namespace pradwick;

namespace {

// One basic block as a test writes it: its start address, the address where the next block begins,
// its instructions one per string, and the successors in the order the table would list them. The
// successors are taken as given, so a test can leave out a return site or name an address that has
// no block.
struct B {
  std::string addr, to;
  std::vector<std::string> lines;
  std::vector<std::string> succs;
};

// The same small program in the forms the analysis takes: table rows, successor lists,
// instructions by block address, and predecessors. fn() fills them all from one list, so they
// agree with each other.
struct Fn {
  std::vector<BlockRow> rows;
  EdgeMap edges;
  AsmMap asm_by_addr;
  PredMap preds;
};

Fn fn(const std::vector<B>& blocks) {
  Fn f;
  for (const auto& b : blocks) {
    std::string text;
    for (const auto& l : b.lines) text += l + "\n";
    // The row carries the instructions as one newline-separated text, while asm_by_addr below
    // holds them already split. Both come from the same strings, so either way of reading a block
    // sees the same code.
    f.rows.push_back({b.addr, b.to, text, std::nullopt});
    f.edges[b.addr] = b.succs;
    f.asm_by_addr[b.addr] = b.lines;
  }
  // Predecessors are derived from the finished edge map. Computing them inside the loop would lose
  // the edges of blocks still to come.
  f.preds = predecessors(f.edges);
  return f;
}

// The first block listed is taken as the function's entry, so tests have to put it first. The
// condition table is dereferenced, which is valid just for an architecture that has one: X86
// yields a null pointer. The call pattern is handed on as a pointer, because the analysis accepts
// null there.
LoopAnalysis analyze(const Fn& f, Architecture arch) {
  return analyze_loops(f.rows, f.edges, f.rows[0].from_addr, arch, *branch_conds_of(arch), call_ops_of(arch));
}

// Gives an absent value a printable form, so one string comparison covers both a number and a
// refusal.
std::string shown(std::optional<Int> v) { return v ? int_text(*v) : "none"; }

}  // namespace

TEST(CfgtextPatterns, MatchWhatTheyNameAndNothingElse) {
  const auto& p = patterns();
  const Pattern& cm_calls = *call_ops_of(Architecture::ARM_CORTEXM);
  const Pattern& a64_calls = *call_ops_of(Architecture::AARCH64);
  const Pattern& tc_calls = *call_ops_of(Architecture::TRICORE);
  // Each case holds a reference to its pattern, not a copy, so the pattern tables have to outlive
  // the list.
  struct Case {
    const Pattern& pattern;
    std::string line;
    bool matches;
  };
  // Most patterns are paired with near misses, since a loose match would turn into a wrong trip
  // count. A compare with a shifted register fits neither compare form. movt and movk replace just
  // a part of the register, so they are not constant loads. `ands` sets the flags a branch can
  // read, while plain `and` does not. Among the calls, `bleq` is a conditional bl, but `bls` is a
  // branch on "lower or same", and a bare `bl` without a target is refused.
  const std::vector<Case> cases{
      {p.cmp_imm, "cmp r3, #5", true},       {p.cmp_imm, "cmp r3, 5", true},
      {p.cmp_imm, "cmp.w r3, #0x10", true},  {p.cmp_imm, "CMP R3, #5", true},
      {p.cmp_imm, "cmp r3, r2", false},      {p.cmp_reg, "cmp r3, r2", true},
      {p.cmp_reg, "cmp r3, r2, lsl #2", false}, {p.cmp_imm, "cmp r3, r2, lsl #2", false},
      {p.step, "adds r3, #1", true},         {p.step, "subs.w r2, r2, #4", true},
      {p.step, "addsw r0, r0, #1", true},    {p.step, "add x0, x0, #1, lsl #12", true},
      {p.step, "add r3, r3, r2", false},     {p.step, "addi d2, d2, #1", false},
      {p.mov_imm, "movz x0, #1, lsl #16", true}, {p.mov_imm, "mov.u d2, #5", true},
      {p.mov_imm, "movt r0, #1", false},     {p.mov_imm, "movk x0, #1", false},
      {p.mov_reg, "mov.aa a2, a3", true},    {p.mov_reg, "mov r0, r1, lsl #2", false},
      {p.mov_reg, "mov.u d2, d3", false},    {p.and_mask, "ands r0, r0, #0xff", true},
      {p.and_mask, "and r0, r0, #1", false}, {p.and_mask, "tst r3, r2", false},
      {p.truncate, "uxth.w r0, r1", true},   {p.truncate, "uxtb.n r0, r0", false},
      {p.cbz, "cbz r3, 0x100", true},        {p.cbz, "cbz.n r3, 0x100", false},
      {p.tc_jcmp, "jlt.u d2, #10, 0x80", true}, {p.tc_jcmp, "jne d1, d2, foo", false},
      {p.tc_jcmp_reg, "jne d1, d2, foo", true}, {p.tc_jz, "jnz.a a2, foo", true},
      {p.tc_jz, "jz.t d15, 3, foo", false},  {p.tc_loop, "loop a2, foo", true},
      {p.tc_loop, "loopu foo", false},
      {cm_calls, "bl foo", true},         {cm_calls, "bleq foo", true},
      {cm_calls, "blx r3", true},         {cm_calls, "blx lr", false},
      {cm_calls, "bls foo", false},       {cm_calls, "bl", false},
      {a64_calls, "blraa x8, x9", true},  {a64_calls, "b foo", false},
      {tc_calls, "fcalli a2", true},      {tc_calls, "callx foo", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.pattern.match(c.line).has_value(), c.matches) << c.line;
  // branchish is matched against the opcode alone, not a whole instruction. The two lists fix the
  // exact spellings: bne.w belongs to it and bne.n does not, so widening the suffixes would change
  // the result.
  for (std::string m : {"b.n", "bne.w", "retaa", "loopu", "wfe"}) EXPECT_TRUE(p.branchish.match(m)) << m;
  for (std::string m : {"bne.n", "bal", "bl.w", "eret", "bkpt", "it", "jz.t", "jge.u"})
    EXPECT_FALSE(p.branchish.match(m)) << m;
  // The sizes are fatal checks, so a table that has gained or lost an entry stops the test before
  // the lookups below, where at() would throw on an absent key.
  ASSERT_EQ(branch_conds_of(Architecture::ARM_CORTEXM)->size(), 18u);
  ASSERT_EQ(branch_conds_of(Architecture::AARCH64)->size(), 20u);
  ASSERT_EQ(branch_conds_of(Architecture::TRICORE)->size(), 22u);
  // b.hs and b.cs are two names for the same AArch64 condition, and the table reduces them to one
  // label.
  EXPECT_EQ(branch_conds_of(Architecture::AARCH64)->at("b.hs").taken, "cs=taken");
  EXPECT_EQ(branch_conds_of(Architecture::AARCH64)->at("tbz").taken, "z-bit=taken");
  // An architecture without a table gives null, so a caller must check before it dereferences.
  EXPECT_EQ(branch_conds_of(Architecture::X86), nullptr);
}

TEST(CfgtextPrimitives, TextNumbersAndWrites) {
  // Blank lines at the end are skipped, the result is lower case, and the width suffix stays,
  // because the condition tables and patterns tell suffixes apart.
  EXPECT_EQ(last_opcode("push {r4, lr}\ncmp r3, #5\nBNE.W 0x100\n  \n"), "bne.w");
  EXPECT_EQ(last_opcode("  \n "), "");
  // Both \n and \r end an instruction, surrounding blanks go, and empty pieces are dropped, so
  // CRLF text gives the same list as LF text.
  EXPECT_EQ(instrs(std::string("\n  movs r3, #0\r\n\rb 0x10   ")), (std::vector<std::string>{"movs r3, #0", "b 0x10"}));
  // An absent text does not give an empty list but a single entry "nan".
  EXPECT_EQ(instrs(std::nullopt), std::vector<std::string>{"nan"});
  struct NumCase {
    std::string text, value;
  };
  // Numbers are decimal unless prefixed with 0x, and leading zeros do not mean octal: 007 is 7.
  // The whole text has to be a number, so "#5" and "1.5" are refused, and a value too large for
  // Int gives none instead of wrapping.
  for (const auto& c : std::vector<NumCase>{{"0x10", "16"}, {"-0x10", "-16"}, {"0X1F", "31"}, {"16", "16"}, {"-5", "-5"},
                                            {"007", "7"}, {"", "none"}, {"0x", "none"}, {"#5", "none"}, {"1.5", "none"},
                                            {"99999999999999999999999999999999999999999", "none"}})
    EXPECT_EQ(shown(num(c.text)), c.value) << c.text;
  // The match is dereferenced unchecked, so this helper may be given matching lines only.
  auto imm = [](const Pattern& p, const std::string& line) { return shown(imm_of(*p.match(line))); };
  EXPECT_EQ(imm(patterns().mov_imm, "movz x0, #1, lsl #16"), "65536");
  EXPECT_EQ(imm(patterns().mov_imm, "mov r0, #-2, lsl #3"), "-16");
  // 0xffff shifted by 48 lies above the signed 64-bit range, so this case fails if Int is ever
  // narrowed to 64 bits.
  EXPECT_EQ(imm(patterns().mov_imm, "movz x0, #0xffff, lsl #48"), "18446462598732840960");
  EXPECT_EQ(imm(patterns().mov_imm, "movz x0, #1, lsl #200"), "none");  // too wide to hold: not a constant
  struct W {
    std::string instr, reg;
    bool writes;
  };
  // The register is compared without regard to case or to a blank before the comma. Compares,
  // stores and calls also have a first operand but leave it unchanged, so they must answer false:
  // otherwise the search for a constant would stop at them.
  for (const auto& w : std::vector<W>{{"ldr r3, [r2]", "r3", true}, {"LDR R3, [r2]", "r3", true},
                                      {"mul r3 , r1, r2", "r3", true}, {"ldrd r2, r3, [r0]", "r3", false},
                                      {"ldm r0!, {r1, r2}", "r0", false}, {"pop {r4, pc}", "r4", false},
                                      {"st.w [a15], d2", "d2", false}, {"cmp r3, #0", "r3", false},
                                      {"bl foo", "foo", false}, {"ret", "x0", false}, {"", "r0", false},
                                      {"jz.t d15, 3, foo", "d15", true}})
    EXPECT_EQ(writes(w.instr, w.reg), w.writes) << w.instr;
  // Unlike num(), this reads hexadecimal with or without the prefix: 242f0 and 0x242f0 are both
  // 148208. The whole text has to parse, so "exit_node" is refused although it begins with a hex
  // digit.
  for (auto [a, v] : std::vector<std::pair<std::string, std::string>>{
           {"0x242f0", "148208"}, {"242f0", "148208"}, {" 0X10 ", "16"}, {"-0x10", "-16"}, {"exit_node", "none"},
           {"", "none"}, {"0x", "none"}, {"0x1/2", "none"}})
    EXPECT_EQ(shown(addr_int(a)), v) << a;
  EXPECT_EQ(shown(addr_int_cell(std::nullopt)), "none");
}

TEST(CfgtextEdgeLabels, FallThroughByAddressNotPosition) {
  const auto& cm = *branch_conds_of(Architecture::ARM_CORTEXM);
  // Renders each edge as "successor=label" in the order given, with "-" for no label, so a case
  // checks both the labels and that the successor order is kept.
  auto labels = [&](const std::string& asm_text, std::vector<std::string> succs, std::optional<std::string> to) {
    std::string out;
    for (const auto& e : edge_conditions(asm_text, succs, to, cm)) out += e.succ + "=" + e.label.value_or("-") + " ";
    return out;
  };
  // The successor equal to the end address 0x118 falls through and gets the opposite condition,
  // eq. The next case lists the same kind of pair the other way round and must label by address
  // again.
  EXPECT_EQ(labels("bne 0x100", {"0x100", "0x118"}, "0x118"), "0x100=ne=taken 0x118=eq=fallthrough ");
  EXPECT_EQ(labels("bne.w 0x200", {"0x118", "0x200"}, "0x118"), "0x118=eq=fallthrough 0x200=ne=taken ");
  // The opcode is not in the table, so both edges stay without a label instead of getting a guess
  // based on the "bne" prefix.
  EXPECT_EQ(labels("bne.x 0x200", {"0x118", "0x200"}, "0x118"), "0x118=- 0x200=- ");
  EXPECT_EQ(labels("cbz r3, 0x140", {"0x140"}, "0x10c"), "0x140=nz=fallthrough ");
  // When both successors are the same address, the first takes the fall-through label and the
  // second the taken one, so neither condition is lost.
  EXPECT_EQ(labels("bne 0x100", {"0x118", "0x118"}, "0x118"), "0x118=eq=fallthrough 0x118=ne=taken ");
  // Addresses are compared as numbers, so an end address "118" finds 0x118. Both edges to 0x100
  // are then taken edges.
  EXPECT_EQ(labels("bne 0x100", {"0x100", "0x118", "0x100"}, "118"), "0x100=ne=taken 0x118=eq=fallthrough 0x100=ne=taken ");
  // Without an end address the position decides: the first successor falls through, the second is
  // taken, and a third address gets no label.
  EXPECT_EQ(labels("bne 0x100", {"0x100", "0x118", "0x120"}, std::nullopt), "0x100=eq=fallthrough 0x118=ne=taken 0x120=- ");
  EXPECT_EQ(labels("bl foo", {"0x104"}, "0x104"), "0x104=- ");
  // cont_condition reduces a label to its bare condition: what follows "=" and the "-bit" part go,
  // as do blanks and upper case. An empty label yields no condition, which trips_from_guard later
  // refuses as not recognised.
  EXPECT_EQ(cont_condition(std::string("nz-bit=taken")), "nz");
  EXPECT_EQ(cont_condition(std::string(" EQ ")), "eq");
  EXPECT_EQ(cont_condition(std::string("")), std::nullopt);
}

TEST(CfgtextDominators, LoopsIrreducibleAndUnreachable) {
  EdgeMap loop{{"e", {"h"}}, {"h", {"b", "x"}}, {"b", {"h"}}};
  auto d = immediate_dominators("e", loop, predecessors(loop));
  // h is the only way into b, so the edge from b back to h goes to a dominator. That is what makes
  // it the back edge of a natural loop.
  EXPECT_EQ(d.idom.at("b"), "h");
  EXPECT_TRUE(dominates(d.idom, "h", "b"));
  // The body is gathered backwards from the latch through predecessors and stops at the header, so
  // neither e nor the exit x is in it.
  EXPECT_EQ(natural_loop_body("h", "b", predecessors(loop)), (BlockSet{"h", "b"}));
  EXPECT_EQ(retreating_edges({"e"}, loop), (EdgeSet{{"b", "h"}}));

  // The cycle between a and b can be entered at either block from e. Both have e as immediate
  // dominator and neither dominates the other, so there is no header and no natural loop.
  EdgeMap irreducible{{"e", {"a", "b"}}, {"a", {"b"}}, {"b", {"a"}}};
  auto di = immediate_dominators("e", irreducible, predecessors(irreducible));
  EXPECT_EQ(di.idom.at("a"), "e");
  EXPECT_EQ(di.idom.at("b"), "e");
  EXPECT_FALSE(dominates(di.idom, "a", "b"));
  // Which edge of such a cycle counts as retreating depends on the visiting order: a is listed
  // first, is reached first, and so the edge from b to a points back.
  EXPECT_EQ(retreating_edges({"e"}, irreducible), (EdgeSet{{"b", "a"}}));

  // u and v lead into the loop but nothing reaches them, and u1 and u2 form a cycle of their own
  // that the entry never reaches.
  EdgeMap holes{{"e", {"h"}}, {"h", {"b"}}, {"b", {"h"}}, {"u", {"h"}}, {"v", {"b"}}, {"u1", {"u2"}}, {"u2", {"u1"}}};
  auto dh = immediate_dominators("e", holes, predecessors(holes));
  // h also has the predecessor u, which must not count: if it did, e would no longer dominate h
  // and the loop would be missed.
  EXPECT_EQ(dh.idom.at("h"), "e");
  EXPECT_FALSE(dh.reachable.contains("u"));
  // A block dominates itself even if it is unreachable. A self loop in dead code is still
  // recognised as a loop because of this.
  EXPECT_TRUE(dominates(dh.idom, "u", "u"));
  EXPECT_FALSE(dominates(dh.idom, "e", "u"));
  // Body collection follows predecessors without asking whether they are reachable, so v belongs
  // to the body.
  EXPECT_TRUE(natural_loop_body("h", "b", predecessors(holes)).contains("v"));
  // The search starts from each root in turn, so the detached cycle is found because u1 is passed
  // as a root as well. The edge from u to h is not listed, since u is not a root.
  EXPECT_EQ(retreating_edges({"e", "u1", "u2"}, holes), (EdgeSet{{"b", "h"}, {"u2", "u1"}}));
}

// The folded cases work out as follows: 3 + (3 << 2) = 15, and 10 - (3 << 1) = 4. Shifting -1
// right by 4 gives 268435455 for lsr, which is 2^28 - 1 and so treats the register as 32 bits
// wide, but -1 for asr, which keeps the sign. Both paths into a block may define the register, as
// long as they agree on the constant.
TEST(CfgtextReaching, ConstantsCopiesFoldsAndRefusals) {
  const BlockSet none;
  struct Case {
    std::vector<B> blocks;
    std::string reg, start;
    // The search looks at the instructions above this index in the start block and then goes on
    // into the predecessors. With 1 just the first instruction is seen, with 0 none of the block,
    // and without a value the whole block.
    std::optional<size_t> before;
    // The blocks of the loop whose limit is sought. A definition in one of them makes the bound
    // vary from lap to lap, even if it loads a constant.
    BlockSet body;
    std::string expected;  // value and trail, or the reason
    // Left out, it is empty and no calling convention is applied. The cases with a call set it,
    // because which registers a call overwrites depends on the architecture.
    std::optional<Architecture> arch;
  };
  // A single block without edges, so a search that reaches its top finds no predecessor and has to
  // report a parameter or a global.
  auto one = [](std::vector<std::string> lines) { return std::vector<B>{{"0x100", "", lines, {}}}; };
  std::vector<B> chain;
  // One block more than the 64 the search may go back. None of them writes r3, so the limit on
  // distance is what ends it, not the lack of a predecessor.
  for (int i = 0; i < 65; ++i)
    chain.push_back({"0x" + std::to_string(1000 + i), "", {"nop"}, i ? std::vector<std::string>{"0x" + std::to_string(1000 + i - 1)} : std::vector<std::string>{}});
  // Predecessor maps follow the edges, so the chain runs backwards: block i has the single
  // predecessor i+1.
  std::vector<Case> cases{
      {one({"movs r3, #10", "cmp r1, r3"}), "r3", "0x100", 1, none, "10 | movs r3, #10 @bb_0x100"},
      {one({"movs r3, #10", "cmp r1, r3"}), "r3", "0x100", 1, {"0x100"},
       "limit register r3 is written inside the loop (movs r3, #10 @bb_0x100) \u2014 the bound varies per lap"},
      {one({"movs r2, #5", "mov r3, r2"}), "r3", "0x100", std::nullopt, none,
       "5 | mov r3, r2 @bb_0x100 <- movs r2, #5 @bb_0x100"},
      {one({"mov r3, r3"}), "r3", "0x100", std::nullopt, none,
       "limit register r3 is computed, not constant (mov r3, r3 @bb_0x100)"},
      // The zero register always reads 0; a register nothing writes is a parameter.
      {one({"mov w0, wzr"}), "w0", "0x100", std::nullopt, none, "0 | mov w0, wzr @bb_0x100 <- wzr is the zero register"},
      {one({"mov r0, r5"}), "r0", "0x100", std::nullopt, none,
       "no definition of r5 reaches bb_0x100 \u2014 a parameter or a global"},
      {one({"movs r3, #4", "subs r3, r3, #1"}), "r3", "0x100", std::nullopt, none,
       "3 | subs r3, r3, #1 @bb_0x100 <- movs r3, #4 @bb_0x100"},
      {one({"movs r1, #3", "add r0, r1, r1, lsl #2"}), "r0", "0x100", std::nullopt, none,
       "15 | add r0, r1, r1, lsl #2 @bb_0x100 <- movs r1, #3 @bb_0x100"},
      {one({"movs r1, #10", "movs r2, #3", "sub r0, r1, r2, lsl #1"}), "r0", "0x100", std::nullopt, none,
       "4 | sub r0, r1, r2, lsl #1 @bb_0x100 <- movs r1, #10 @bb_0x100; movs r2, #3 @bb_0x100"},
      {one({"movs r1, #-1", "lsr r0, r1, #4"}), "r0", "0x100", std::nullopt, none,
       "268435455 | lsr r0, r1, #4 @bb_0x100 <- movs r1, #-1 @bb_0x100"},
      {one({"movs r1, #-1", "asr r0, r1, #4"}), "r0", "0x100", std::nullopt, none,
       "-1 | asr r0, r1, #4 @bb_0x100 <- movs r1, #-1 @bb_0x100"},
      {one({"movs r1, #1", "mov r2, r1", "mov r3, r2", "mov r4, r3", "mov r5, r4", "mov r6, r5"}), "r6", "0x100",
       std::nullopt, none, "r2 is behind more than 4 register copies or folds"},
      {one({"movw r3, #0x1234", "movt r3, #1"}), "r3", "0x100", std::nullopt, none,
       "limit register r3 is computed, not constant (movt r3, #1 @bb_0x100)"},
      {{{"0x100", "", {"movs r3, #10"}, {"0x200"}}, {"0x104", "", {"movs r3, #10"}, {"0x200"}}, {"0x200", "", {"cmp r1, r3"}, {}}},
       "r3", "0x200", 0, none, "10 | movs r3, #10 @bb_0x100; movs r3, #10 @bb_0x104"},
      {{{"0x100", "", {"movs r3, #10"}, {"0x200"}}, {"0x104", "", {"movs r3, #20"}, {"0x200"}}, {"0x200", "", {"cmp r1, r3"}, {}}},
       "r3", "0x200", 0, none, "r3 reaches the compare with 2 different constants"},
      {{{"0x100", "", {"nop"}, {"0x104"}}, {"0x104", "", {"nop"}, {"0x100"}}}, "r3", "0x100", std::nullopt, none,
       "r3 reaches the compare with 0 different constants"},
      {chain, "r3", "0x1000", std::nullopt, none, "the definition of r3 is more than 64 blocks back"},
      // A call hands back its callee's value in the caller-saved registers: the constant
      // loaded before it is no longer there (r0), while a callee-saved one survives (r4).
      {one({"movs r0, #5", "bl f", "mov r3, r0"}), "r3", "0x100", std::nullopt, none,
       "limit register r0 is computed, not constant (bl f @bb_0x100)", Architecture::ARM_CORTEXM},
      {one({"movs r4, #5", "bl f", "mov r3, r4"}), "r3", "0x100", std::nullopt, none,
       "5 | mov r3, r4 @bb_0x100 <- movs r4, #5 @bb_0x100", Architecture::ARM_CORTEXM},
      {one({"mov w19, #7", "mov w0, #7", "bl g", "mov w3, w0"}), "w3", "0x100", std::nullopt, none,
       "limit register w0 is computed, not constant (bl g @bb_0x100)", Architecture::AARCH64},
      {one({"mov d2, #3", "call g", "mov d3, d2"}), "d3", "0x100", std::nullopt, none,
       "limit register d2 is computed, not constant (call g @bb_0x100)", Architecture::TRICORE},
  };
  for (const auto& c : cases) {
    Fn f = fn(c.blocks);
    // Expected texts hold either the value with its trail, newest definition first, or the reason
    // for refusing. Trails and reasons appear in the report, so rewording one shows up here.
    Reach r = reaching_immediate(c.reg, c.start, c.before, c.body, f.asm_by_addr, f.preds, c.arch);
    EXPECT_EQ(r.value ? int_text(*r.value) + " | " + r.trail : r.reason, c.expected) << c.blocks[0].lines[0];
  }
}

// The count is the span divided by the step, rounded up: 0 to 10 by 3 takes 4 laps. "le" and "ge"
// let the counter reach the limit and so widen the span by one. A step of zero, a step away from
// the limit and an empty span all give none. The largest count accepted is 16777216, so "le" with
// that limit, one lap more, is refused. "ne" is rounded up here too; the check that the counter
// really hits the limit is made by trips_from_guard.
TEST(CfgtextSpan, CountsAndRefusals) {
  struct Case {
    Int init, delta, limit;
    std::string cont, trips;
  };
  for (const auto& c : std::vector<Case>{{0, 1, 10, "lt", "10"},  {0, 1, 10, "le", "11"}, {0, 3, 10, "ne", "4"},
                                         {0, 3, 10, "le", "4"},   {10, -1, 0, "gt", "10"}, {10, -1, 0, "ge", "11"},
                                         {10, -2, 1, "hi", "5"},  {0, 0, 10, "lt", "none"}, {10, 1, 10, "lt", "none"},
                                         {12, 1, 10, "lt", "none"}, {0, 1, 10, "gt", "none"}, {0, 1, 10, "eq", "none"},
                                         {0, 1, 16777216, "lt", "16777216"}, {0, 1, 16777216, "le", "none"}})
    EXPECT_EQ(shown(trips_from_span(c.init, c.delta, c.limit, c.cont)), c.trips)
        << int_text(c.init) << " " << int_text(c.delta) << " " << int_text(c.limit) << " " << c.cont;
  // Spans past 64 bits neither wrap nor overflow.
  const Int big = Int(1) << 100;
  // The span is 2^101 and the step 2^100, which gives 2 laps, although none of the inputs fits
  // into 64 bits.
  EXPECT_EQ(shown(trips_from_span(-big, big, big, "lt")), "2");
  // Here each input fits but the span, 2^126 + 2^127 - 1, does not, so the result is none and not
  // a wrapped number. The limit is built from two halves because shifting 1 by 127 would itself
  // overflow.
  EXPECT_EQ(shown(trips_from_span(-(Int(1) << 126), Int(1) << 126, (Int(1) << 126) + ((Int(1) << 126) - 1), "lt")), "none");
}

// One loop block 0x104 under a preheader 0x100, exiting to 0x10c.
static std::string guard_result(Architecture arch, std::vector<std::string> pre, std::vector<std::string> loop,
                                std::optional<std::string> cont) {
  // The loop block is header, latch and exit test in one, so whatever reaches it from outside
  // comes from `pre`. An empty `pre` therefore models a register that nothing sets.
  Fn f = fn({{"0x100", "0x104", pre, {"0x104"}}, {"0x104", "0x10c", loop, {"0x104", "0x10c"}}, {"0x10c", "", {"ret"}, {}}});
  GuardResult g = trips_from_guard("0x104", cont, "0x104", {"0x104"}, f.preds, f.asm_by_addr, arch);
  // A refusal begins with the stage that gave up: 0 for an empty block, 1 for the limit, 2 for the
  // condition, 3 for the step, 4 for the initial value, 5 for a range that cannot be counted.
  if (!g.trips) return std::to_string(g.stage) + ": " + g.reason;
  return int_text(*g.trips) + " " + g.provenance + ": " + g.evidence;
}

TEST(CfgtextGuard, ExitTestForms) {
  // r3 is 1 at the first compare and 10 at the tenth, where the loop leaves: ten laps.
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"movs r3, #0"}, {"adds r3, #1", "cmp r3, #10", "bne 0x104"}, "ne"),
            "10 exact: init r3=0 @bb_0x100; step +1 (adds r3, #1 @bb_0x104); limit 10 (cmp r3, #10 @bb_0x104); continue on ne");
  // subs sets the flags itself, so there is no compare and the limit is an implied zero. From 8
  // down to 0 makes eight laps. The step is printed without its instruction, because the limit
  // already names it.
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"movs r3, #8"}, {"ldr r0, [r1]", "subs r3, #1", "bne 0x104"}, "ne"),
            "8 exact: init r3=8 @bb_0x100; step -1; limit 0 (implicit, subs r3, #1 @bb_0x104); continue on ne");
  EXPECT_EQ(guard_result(Architecture::AARCH64, {"mov x2, #4"}, {"sub x2, x2, #1", "cbnz x2, 0x104"}, "nz"),
            "4 exact: init x2=4 @bb_0x100; step -1 (sub x2, x2, #1 @bb_0x104); limit 0 (cbnz x2, 0x104 @bb_0x104); continue on nz");
  // The limit register is looked up outside the loop, and the evidence shows both the compare and
  // the definition that gave it its value.
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"movs r2, #6", "movs r3, #0"}, {"adds r3, #1", "cmp r3, r2", "blt 0x104"}, "lt"),
            "6 exact: init r3=0 @bb_0x100; step +1 (adds r3, #1 @bb_0x104); limit 6 (cmp r3, r2 (r2 = 6 via movs r2, #6 "
            "@bb_0x100) @bb_0x104); continue on lt");
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"movs r3, #0"}, {"adds r3, #1", "cmp r3, r2", "blt 0x104"}, "lt"),
            "1: no definition of r2 reaches bb_0x100 \u2014 a parameter or a global");
  // The bound compared with the counter: r3 counts, and "r2 > r3" continues while r3 < 6.
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"movs r2, #6", "movs r3, #0"}, {"adds r3, #1", "cmp r2, r3", "bgt 0x104"}, "gt"),
            "6 exact: init r3=0 @bb_0x100; step +1 (adds r3, #1 @bb_0x104); limit 6 (cmp r2, r3 (r2 = 6 via movs r2, #6 "
            "@bb_0x100) @bb_0x104); continue on lt");
  // Swapping the operands mirrors the condition: "r2 hs r3" continues while r3 is at most 6. The
  // compare sees 1 to 6 and goes on, then leaves at 7, after seven laps.
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"movs r2, #6", "movs r3, #0"}, {"adds r3, #1", "cmp r2, r3", "bhs 0x104"}, "hs")
                .substr(0, 8),
            "7 exact:");
  // The copy is followed to its source, so the reason names r0 and not r2.
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"mov r2, r0", "movs r3, #0"}, {"adds r3, #1", "cmp r2, r3", "bne 0x104"}, "ne"),
            "1: no definition of r0 reaches bb_0x100 \u2014 a parameter or a global");
  // The step and both constants are known here, but mi is not a condition the count can be built
  // on, so it refuses instead of assuming an order.
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"movs r2, #6", "movs r3, #0"}, {"adds r3, #1", "cmp r2, r3", "bmi 0x104"}, "mi"),
            "2: loop-continue condition not recognised");
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"movs r3, #0"}, {"adds r3, #1", "cmp r3, #10", "bne 0x104"}, std::nullopt),
            "2: loop-continue condition not recognised");
  // A load writes r3 on each lap but is no step, so there is nothing to derive a delta from, even
  // though the initial value and limit are plain.
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"movs r3, #0"}, {"ldr r3, [r0]", "cmp r3, #10", "bne 0x104"}, "ne"),
            "3: no register add/sub of r3 in the loop body \u2014 the counter is not in a register, or the loop is not counted");
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {}, {"adds r3, #1", "cmp r3, #10", "bne 0x104"}, "ne"),
            "4: no constant initialiser for r3 reaching bb_0x100");
  // The counter is cut to 8 bits on each lap and can never equal 300, so an apparent count of 300
  // laps would be wrong.
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"movs r3, #0"}, {"adds r3, #1", "uxtb r3, r3", "cmp r3, #300", "bne 0x104"}, "ne"),
            "5: r3 is narrowed by `uxtb r3, r3` each lap, and the range 0..300 does not fit 0..255 \u2014 the counter wraps");
  // Counting down from 10, the masked value is already 0 when r3 is 8, after two laps. The mask
  // may stand for a compare with zero just when the whole range fits inside it.
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"movs r3, #10"}, {"subs r3, #1", "tst r3, #7", "bne 0x104"}, "ne"),
            "5: `tst r3, #7` masks r3 to 0..7, but the range is 0..10 \u2014 that is a bit test, not a compare against zero");
  // Continuing on eq means staying while the counter equals 10, which gives no range from the
  // initial value to the limit.
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"movs r3, #0"}, {"adds r3, #1", "cmp r3, #10", "beq 0x104"}, "eq"),
            "5: r3: init 0, step +1, limit 10, continue on eq \u2014 not a countable range");
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"movs r3, #0"}, {}, "ne"), "0: no instructions in the guard block");
  // With two updates the total change per lap could differ between paths, so the count is refused
  // even though both stand in one block here.
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"movs r3, #0"}, {"adds r3, #1", "adds r3, #1", "bne 0x104"}, "ne"),
            "3: r3 is updated 2 times in the loop body (adds r3, #1 @bb_0x104, adds r3, #1 @bb_0x104) \u2014 the per-lap "
            "delta depends on the path taken");
}

// cmn adds its operand instead of subtracting it, so `cmn w3, #1` finds equality at -1. Reading it
// as a cmp with 1 would stop the count down from 15 two laps early.
TEST(CfgtextGuard, CmnComparesWithTheNegatedImmediate) {
  // for (i = 15; i >= 0; i--) as AArch64 writes it: the loop leaves when i reaches -1.
  EXPECT_EQ(guard_result(Architecture::AARCH64, {"mov w3, #15"}, {"sub w3, w3, #1", "cmn w3, #1", "b.ne 0x104"}, "ne"),
            "16 exact: init w3=15 @bb_0x100; step -1 (sub w3, w3, #1 @bb_0x104); limit -1 (cmn w3, #1 @bb_0x104); continue on ne");
  // The limit is -8, so the span from 56 is 64, and steps of 8 take eight laps.
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"movs r2, #56"}, {"subs r2, #8", "cmn.w r2, #8", "bne 0x104"}, "ne").substr(0, 8),
            "8 exact:");
}

TEST(CfgtextGuard, AnEqualityTestTheCounterStepsOverIsNoCount) {
  // The counter runs 3, 5, up to 17 and then 19, and never equals 18. Rounding the span of 15 up
  // to eight laps would claim an exit that does not happen there.
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"movs r4, #3"}, {"adds r4, #2", "cmp r4, #0x12", "bne 0x104"}, "ne"),
            "5: r4: init 3, step +2, limit 18, continue on ne \u2014 the span is no multiple of the step, so the counter "
            "steps over the limit");
  // An ordered test still bounds it: 3, 5, .. 17 leave at 19.
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"movs r4, #3"}, {"adds r4, #2", "cmp r4, #0x12", "blt 0x104"}, "lt").substr(0, 8),
            "8 exact:");
}

// Following the definition of r4 back through subs to movs would give 4 - 1 = 3, yet the first
// loop runs until r4 is 0. An instruction that updates its own register inside a cycle must
// therefore not be folded once as if it ran once.
TEST(CfgtextReaching, AValueCarriedAroundAnotherLoopIsNoConstant) {
  // r4 is counted down by the loop at 0x104 and read on entry to the loop at 0x108.
  auto f = fn({{"0x100", "0x104", {"movs r4, #4"}, {"0x104"}},
               {"0x104", "0x108", {"subs r4, #1", "bne 0x104"}, {"0x104", "0x108"}},
               {"0x108", "0x10e", {"adds r4, #2", "cmp r4, #0x12", "bne 0x108"}, {"0x108", "0x10e"}},
               {"0x10e", "0x110", {"bx lr"}, {}}});
  // find_init looks for the value a register holds on entry, so it takes the header and the body,
  // whose own definitions belong to later laps and are left out.
  Init init = find_init("0x108", {"0x108"}, f.preds, f.asm_by_addr, "r4");
  EXPECT_FALSE(init.value);
  EXPECT_EQ(init.reason, "r4 is defined in another loop (subs r4, #1 @bb_0x104) \u2014 its value on leaving that loop is not a constant");
  // A fresh constant inside a cycle is still one: the inner counter an outer loop resets.
  auto nested = fn({{"0x100", "0x102", {"movs r5, #2"}, {"0x102"}},
                    {"0x102", "0x106", {"adds r3, r5, #1", "movs r5, #2"}, {"0x106"}},
                    {"0x106", "0x10a", {"subs r3, #1", "bne 0x106"}, {"0x106", "0x10a"}},
                    {"0x10a", "0x10e", {"subs r0, #1", "bne 0x102"}, {"0x102", "0x10e"}},
                    {"0x10e", "0x110", {"bx lr"}, {}}});
  Init inner = find_init("0x106", {"0x106"}, nested.preds, nested.asm_by_addr, "r3");
  // r3 is r5 + 1, and r5 is 2 both on the way in from 0x100 and on later outer laps, where the
  // movs after the adds has set it again. Both paths agree, so the inner counter starts at 3
  // although its definition lies in the outer cycle.
  EXPECT_EQ(shown(inner.value), "3") << inner.reason;
}

TEST(CfgtextGuard, TheFlagsComeFromTheNearestFlagSetter) {
  // The branch tests what subs left, not the compare above it: r2 counts 8 laps, although
  // r3 would give a plausible 10.
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"movs r3, #0", "movs r2, #8"},
                         {"adds r3, #1", "cmp r3, #10", "subs r2, r2, #1", "bne 0x104"}, "ne"),
            "8 exact: init r2=8 @bb_0x100; step -1; limit 0 (implicit, subs r2, r2, #1 @bb_0x104); continue on ne");
  // A flag setter that is no exit-test form refuses instead of reaching for the compare.
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"movs r3, #0"}, {"adds r3, #1", "cmp r3, #10", "lsls r0, r0, #1", "bne 0x104"}, "ne"),
            "1: limit is neither an immediate nor a register compare");
  // Masks and steps too wide to hold are no exit test and no step.
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"movs r3, #0"},
                         {"adds r3, #1", "tst r3, #0x7fffffffffffffffffffffffffffffff", "bne 0x104"}, "ne"),
            "1: limit is neither an immediate nor a register compare");
  // The shifted immediate is -2^127, which still fits, but subtracting it would mean a step of
  // +2^127, which does not. The step is reported as 0 and the range is refused.
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"movs r3, #0"}, {"subs r3, r3, #-2, lsl #126", "cmp r3, #10", "bne 0x104"}, "ne"),
            "5: r3: init 0, step +0, limit 10, continue on ne \u2014 not a countable range");
  // A test-bit branch reads no flags.
  EXPECT_EQ(guard_result(Architecture::AARCH64, {"mov x3, #0"}, {"add x3, x3, #1", "cmp x3, #10", "tbnz w0, #3, 0x104"}, "nz"),
            "1: limit is neither an immediate nor a register compare");
  // A mask that is not 2^k-1 is no exit-test form either.
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"movs r3, #0"}, {"adds r3, #1", "tst r3, #6", "bne 0x104"}, "ne"),
            "1: limit is neither an immediate nor a register compare");
  // 7 is of the form 2^k-1 and the whole range 0 to 5 lies within it, so the masked value is zero
  // exactly when r3 is. The test then acts as a compare with zero and gives five laps.
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"movs r3, #5"}, {"subs r3, #1", "tst r3, #7", "bne 0x104"}, "ne"),
            "5 exact: init r3=5 @bb_0x100; step -1 (subs r3, #1 @bb_0x104); limit 0 (tst r3, #7 @bb_0x104); continue on ne");
}

// The order can occur because a plain AArch64 add leaves the flags alone, so the branch still
// tests what cmp set before the step. The compare then sees the old counter value, and the count
// from the span gets one lap more.
TEST(CfgtextGuard, ACompareBeforeTheStepCountsTheLapThatExits) {
  // cmp sees 0..9 and leaves at 9: ten laps.
  EXPECT_EQ(guard_result(Architecture::AARCH64, {"mov w3, #0"}, {"cmp w3, #9", "add w3, w3, #1", "b.ne 0x104"}, "ne"),
            "10 exact: init w3=0 @bb_0x100; step +1 (add w3, w3, #1 @bb_0x104); limit 9 (cmp w3, #9 @bb_0x104); continue on "
            "ne; compared before its step, so the exit test sees one lap more");
  // cmp sees 0..9 and continues while below 10: it leaves when it sees 10, after eleven laps.
  EXPECT_EQ(guard_result(Architecture::AARCH64, {"mov w3, #0"}, {"cmp w3, #10", "add w3, w3, #1", "b.lt 0x104"}, "lt").substr(0, 9),
            "11 exact:");
  // The step before the compare keeps the plain count.
  EXPECT_EQ(guard_result(Architecture::AARCH64, {"mov w3, #0"}, {"add w3, w3, #1", "cmp w3, #10", "b.ne 0x104"}, "ne").substr(0, 9),
            "10 exact:");
}

TEST(CfgtextGuard, TriCoreForms) {
  // The loop instruction tests its register before it decrements it, so even an initial 0 runs the
  // body once.
  EXPECT_EQ(guard_result(Architecture::TRICORE, {"mov.a a2, #0"}, {"ld.w d2, [a4]", "loop a2, 0x104"}, std::nullopt),
            "1 exact: hardware loop: a2=0 @entry (mov.a a2, #0 @bb_0x100); `loop a2, 0x104` tests a2 before decrementing "
            "it, so the body runs 0+1 times");
  // 16777215 + 1 is 16777216, the largest count accepted. The next case starts one higher and is
  // refused.
  EXPECT_EQ(guard_result(Architecture::TRICORE, {"mov.a a2, #16777215"}, {"loop a2, 0x104"}, std::nullopt).substr(0, 15), "16777216 exact:");
  EXPECT_EQ(guard_result(Architecture::TRICORE, {"mov.a a2, #16777216"}, {"loop a2, 0x104"}, std::nullopt),
            "5: a2 enters the hardware loop holding 16777216, which is not a trip count");
  // A hardware loop needs no step and no condition, so the refusal comes from stage 4: nothing
  // gives a2 an initial value.
  EXPECT_EQ(guard_result(Architecture::TRICORE, {}, {"loop a2, 0x104"}, std::nullopt),
            "4: no definition of a2 reaches bb_0x100 \u2014 a parameter or a global");
  // The step is an add of a negative immediate and counts as -1, so d15 goes from 5 to 0 in five
  // laps.
  EXPECT_EQ(guard_result(Architecture::TRICORE, {"mov d15, #5"}, {"add d15, #-1", "jne d15, #0, 0x104"}, "ne").substr(0, 8), "5 exact:");
  // The branch leaves the loop, so the condition passed in is the one for staying, lo, and not the
  // one in the opcode. d2 is 16 at the compare that leaves, after sixteen laps.
  EXPECT_EQ(guard_result(Architecture::TRICORE, {"mov d2, #0"}, {"add d2, d2, #1", "jge.u d2, #0x10, 0x10c"}, "lo").substr(0, 9),
            "16 exact:");
  EXPECT_EQ(guard_result(Architecture::TRICORE, {"mov d3, #7", "mov d2, #0"}, {"add d2, #1", "jlt d2, d3, 0x104"}, "lt").substr(0, 8),
            "7 exact:");
  // `loop` has a meaning on TriCore alone. On other architectures the same text is an ordinary
  // instruction and no exit test.
  EXPECT_EQ(guard_result(Architecture::ARM_CORTEXM, {"mov.a a2, #3"}, {"loop a2, 0x104"}, std::nullopt),
            "1: limit is neither an immediate nor a register compare");
}

TEST(CfgtextAnalysis, NestingGuardsAndIterationCounts) {
  // for (i = 0; i < 4; i++) for (j = 0; j < 10; j++) ...  with an early exit from the inner one.
  Fn f = fn({
      {"0x100", "0x104", {"movs r4, #0"}, {"0x104"}},
      {"0x104", "0x106", {"movs r5, #0"}, {"0x106"}},
      {"0x106", "0x10a", {"ldr r0, [r1]", "cbz r0, 0x112"}, {"0x10a", "0x112"}},
      {"0x10a", "0x112", {"adds r5, #1", "cmp r5, #10", "bne 0x106"}, {"0x106", "0x112"}},
      {"0x112", "0x118", {"adds r4, #1", "cmp r4, #4", "bne 0x104"}, {"0x104", "0x118"}},
      {"0x118", "0x11a", {"bx lr"}, {}},
  });
  // Besides its latch, the inner loop has an exit at 0x106, where the cbz leaves for 0x112. That
  // second exit is why its count becomes a bound.
  auto a = analyze(f, Architecture::ARM_CORTEXM);
  // The check is fatal because the records are read by index below.
  ASSERT_EQ(a.loops.size(), 2u);
  const auto& outer = a.loops[0];
  const auto& inner = a.loops[1];
  EXPECT_EQ(outer.id, "L1");
  EXPECT_EQ(outer.header, "0x104");
  EXPECT_EQ(outer.trips, Int(4));
  EXPECT_EQ(outer.provenance, "exact");
  EXPECT_EQ(inner.id, "L2");
  // The parent is an index into a.loops, not the number in the id: 0 stands for L1.
  EXPECT_EQ(inner.parent, 0);
  EXPECT_EQ(inner.depth, 2);
  EXPECT_EQ(inner.trips, Int(10));
  EXPECT_EQ(inner.provenance, "max");
  EXPECT_TRUE(inner.evidence.ends_with("; 2 exit tests \u2014 this bounds the loop from above")) << inner.evidence;
  // 0x10a runs 10 laps in each of 4 outer laps. The inner 10 is just an upper limit, so the
  // product is one too.
  EXPECT_EQ(a.iters_of.at("0x10a").count->text(), "40");
  EXPECT_TRUE(a.iters_of.at("0x10a").bound);
  EXPECT_EQ(a.iters_of.at("0x112").count->text(), "4");
  // 0x112 lies in the outer loop only, so the early exit of the inner loop does not weaken its
  // exact count of 4.
  EXPECT_FALSE(a.iters_of.at("0x112").bound);
  // A block outside all loops counts as run once and has no entry in innermost_of, so a lookup
  // there has to allow for absence.
  EXPECT_EQ(a.iters_of.at("0x118").count->text(), "1");
  EXPECT_EQ(a.innermost_of.at("0x106"), 1);
  EXPECT_FALSE(a.innermost_of.contains("0x100"));
}

TEST(CfgtextAnalysis, RecursionOnlyWhenTheBackEdgeIsTheCall) {
  // A recursive call back to the entry: a recursion with no count.
  Fn rec = fn({
      {"0x200", "0x204", {"cmp r0, #0", "beq 0x20a"}, {"0x204", "0x20a"}},
      {"0x204", "0x20a", {"subs r0, #1", "bl f"}, {"0x200"}},
      {"0x20a", "0x20c", {"bx lr"}, {}},
  });
  auto a = analyze(rec, Architecture::ARM_CORTEXM);
  ASSERT_EQ(a.loops.size(), 1u);
  EXPECT_EQ(a.loops[0].id, "R1");
  EXPECT_EQ(a.loops[0].reason, "recursive call, not an iteration \u2014 depth is not statically bounded here");
  // The depth of a recursion is unknown, so its blocks have no iteration count at all, instead of
  // a 1 that would look like a result.
  EXPECT_FALSE(a.iters_of.at("0x204").count);
  // A rotated loop whose body ends in a call that returns into the header: a loop.
  Fn rotated = fn({
      {"0x100", "0x104", {"movs r4, #0", "b 0x10a"}, {"0x10a"}},
      {"0x104", "0x10a", {"adds r4, #1", "bl work"}, {"0x10a"}},
      {"0x10a", "0x10e", {"cmp r4, #10", "bne 0x104"}, {"0x104", "0x10e"}},
      {"0x10e", "0x110", {"pop {r4, pc}"}, {}},
  });
  // The call to work leads to 0x10a, the address right after its own block, so that edge is an
  // ordinary return and not a recursion. The step in 0x104 and the test in the header 0x10a still
  // combine: r4 reaches 10 after 0x104 has run ten times.
  auto b = analyze(rotated, Architecture::ARM_CORTEXM);
  ASSERT_EQ(b.loops.size(), 1u);
  EXPECT_EQ(b.loops[0].id, "L1");
  EXPECT_EQ(b.loops[0].kind, "loop");
  EXPECT_EQ(b.loops[0].trips, Int(10));
  // Without a call pattern every group is a loop.
  auto c = analyze_loops(rec.rows, rec.edges, "0x200", Architecture::ARM_CORTEXM, *branch_conds_of(Architecture::ARM_CORTEXM), nullptr);
  // This is the program that gave R1 above. With a null call pattern the bl is not known as a
  // call, so its edge to the entry looks like any other back edge.
  EXPECT_EQ(c.loops[0].kind, "loop");
}

// A loop over a tree node's children that calls the function for each child:
//   for (c = n->child; c; c = c->next) depth(c);
// The call returns to its return site, so the loop stays a loop, and the call to the
// entry is a recursion around it.
TEST(CfgtextAnalysis, ALoopThatCallsItselfIsALoopInsideARecursion) {
  // The call block 0x308 lists the entry 0x300 as its only successor, and nothing in the table
  // leads to the return site 0x30c. Taken literally, the edges would not close the inner loop, so
  // the analysis has to add the step from the call to 0x30c itself.
  Fn walk = fn({
      {"0x300", "0x306", {"push {r4, r5, lr}", "ldr r4, [r0]", "movs r5, #0"}, {"0x306"}},
      {"0x306", "0x308", {"cbz r4, 0x314"}, {"0x308", "0x314"}},
      {"0x308", "0x30c", {"mov r0, r4", "bl depth"}, {"0x300"}},
      {"0x30c", "0x314", {"cmp r0, r5", "it gt", "movgt r5, r0", "ldr r4, [r4, #4]", "b 0x306"}, {"0x306"}},
      {"0x314", "0x318", {"adds r0, r5, #1", "pop {r4, r5, pc}"}, {}},
  });
  auto a = analyze(walk, Architecture::ARM_CORTEXM);
  // The recursion encloses the loop, so it comes first and the loop refers to it as parent 0.
  ASSERT_EQ(a.loops.size(), 2u);
  const LoopRecord& recursion = a.loops[0];
  EXPECT_EQ(recursion.id, "R1");
  EXPECT_EQ(recursion.header, "0x300");
  EXPECT_EQ(recursion.latches, std::vector<std::string>{"0x308"});
  const LoopRecord& loop = a.loops[1];
  EXPECT_EQ(loop.id, "L1");
  EXPECT_EQ(loop.kind, "loop");
  EXPECT_EQ(loop.header, "0x306");
  EXPECT_EQ(loop.latches, std::vector<std::string>{"0x30c"});
  // The call block belongs to the body because control comes back from the call to 0x30c. The exit
  // block 0x314 does not.
  EXPECT_EQ(loop.body, (BlockSet{"0x306", "0x308", "0x30c"}));
  EXPECT_EQ(loop.parent, 0);
  // The call block's successor for the loops is its return site; the edge to the entry
  // is the recursion's.
  EXPECT_TRUE(a.back_edges.contains({"0x30c", "0x306"}));
  EXPECT_TRUE(a.back_edges.contains({"0x308", "0x300"}));
  // The record tells which entry of a.loops an edge closes, so the edge to the entry is credited
  // to the recursion and the one from 0x30c to the loop.
  EXPECT_EQ(a.back_edge_record.at({"0x308", "0x300"}), 0);
  EXPECT_EQ(a.back_edge_record.at({"0x30c", "0x306"}), 1);
  // Both retreating edges are explained by a record, so neither may show up again as a leftover
  // cycle.
  EXPECT_TRUE(a.irreducible.empty() && a.unreachable_cycle.empty());
}

TEST(CfgtextAnalysis, CyclesThatAreNotLoops) {
  // Three kinds of cycle in one table: 0x104 and 0x108 can each be entered from 0x100, the pair at
  // 0x200 is closed but never reached, and 0x300 jumps to itself without being reached.
  Fn f = fn({
      {"0x100", "0x104", {"cmp r0, #0", "beq 0x108"}, {"0x104", "0x108"}},
      {"0x104", "0x108", {"b 0x108"}, {"0x108"}},
      {"0x108", "0x10c", {"cmp r1, #0", "bne 0x104"}, {"0x104", "0x10c"}},
      {"0x10c", "0x110", {"bx lr"}, {}},
      {"0x200", "0x204", {"b 0x204"}, {"0x204"}},
      {"0x204", "0x208", {"b 0x200"}, {"0x200"}},
      {"0x300", "0x304", {"b 0x300"}, {"0x300"}},
  });
  auto a = analyze(f, Architecture::ARM_CORTEXM);
  EXPECT_EQ(a.irreducible, (EdgeSet{{"0x108", "0x104"}}));
  // In the unreachable pair neither block is known to dominate the other, so the cycle is listed
  // apart instead of being given a header.
  EXPECT_EQ(a.unreachable_cycle, (EdgeSet{{"0x204", "0x200"}}));
  ASSERT_EQ(a.loops.size(), 1u);  // the unreachable self loop
  // A block dominates itself, reachable or not, so the self loop meets the rule for a natural loop
  // where the pair at 0x200 does not.
  EXPECT_EQ(a.loops[0].header, "0x300");
  EXPECT_EQ(a.loops[0].reason, "no exit test inside the loop \u2014 exit is unconditional or indirect");
}

TEST(CfgtextAnalysis, IterationCountsAreExactPast64Bits) {
  BigCount c(1);
  // 16777216 is 2^24, so six factors make 2^144, more than even a 128-bit integer can hold. Six
  // nested loops at the largest accepted trip count get this far.
  for (int i = 0; i < 6; ++i) c.multiply(16777216);
  EXPECT_EQ(c.text(), "22300745198530623141535718272648361505980416");
  // Zero has to print one digit, not an empty string.
  EXPECT_EQ(BigCount(0).text(), "0");
  BigCount d(999999999);
  // (10^9 - 1) * (10^9 + 1) is 10^18 - 1, so the product is all nines and a lost carry or a
  // dropped leading zero would show in the text.
  d.multiply(1000000001);
  EXPECT_EQ(d.text(), "999999999999999999");
}

TEST(CfgtextAnalysis, AConditionalReturnIsAnExitTest) {
  // Thumb: for (i = 0; i < 4; i++) { ...; if (i == 3) return; }  as clang writes it, and a
  // search that returns early from inside its loop.
  Fn nested = fn({
      {"0x100", "0x104", {"movs r4, #0"}, {"0x104"}},
      {"0x104", "0x10c", {"bl work", "adds r4, #1", "cmp r4, #4", "it eq", "popeq {r4, pc}"}, {"0x10c"}},
      {"0x10c", "0x10e", {"b 0x104"}, {"0x104"}},
  });
  // 0x104 has a single successor, so the edges show no way out of the loop. The exit has to be
  // read from the conditional pop of pc, and its condition is turned round: it returns on eq, so
  // the loop continues on ne.
  auto a = analyze(nested, Architecture::ARM_CORTEXM);
  ASSERT_EQ(a.loops.size(), 1u);
  EXPECT_EQ(a.loops[0].trips, Int(4));
  EXPECT_EQ(a.loops[0].provenance, "exact");
  EXPECT_EQ(a.loops[0].evidence,
            "init r4=0 @bb_0x100; step +1 (adds r4, #1 @bb_0x104); limit 4 (cmp r4, #4 @bb_0x104); continue on ne");
  Fn search = fn({
      {"0x100", "0x104", {"mov r1, r0", "movs r0, #0"}, {"0x104"}},
      {"0x104", "0x10c", {"ldr r3, [r2, r0, lsl #2]", "cmp r3, r1", "it eq", "bxeq lr"}, {"0x10c"}},
      {"0x10c", "0x112", {"adds r0, #1", "cmp r0, #16", "bne 0x104"}, {"0x104", "0x112"}},
      {"0x112", "0x114", {"bx lr"}, {}},
  });
  auto b = analyze(search, Architecture::ARM_CORTEXM);
  ASSERT_EQ(b.loops.size(), 1u);
  EXPECT_EQ(b.loops[0].trips, Int(16));
  // The bxeq in the header is one exit test and the compare with 16 in the latch the other. Just
  // the second can be counted, so 16 is a maximum.
  EXPECT_EQ(b.loops[0].provenance, "max");
  // An unconditional return or a conditional instruction that does not return is no exit.
  Fn plain = fn({
      {"0x100", "0x104", {"movs r4, #0"}, {"0x104"}},
      {"0x104", "0x10c", {"adds r4, #1", "cmp r4, #4", "it eq", "moveq r0, r1"}, {"0x10c"}},
      {"0x10c", "0x10e", {"b 0x104"}, {"0x104"}},
  });
  // moveq is conditional like popeq, but it does not write pc and control stays in the loop.
  // Taking any conditional instruction for an exit would report four trips for a loop that has no
  // way out.
  EXPECT_EQ(analyze(plain, Architecture::ARM_CORTEXM).loops[0].reason,
            "no exit test inside the loop \u2014 exit is unconditional or indirect");
}
