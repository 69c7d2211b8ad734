// The instruction classifiers: one table of texts per instruction set, the Cortex-M
// rewrite on its own, and the factory's names.
#include "cfgtext/sabrek.h"

#include <gtest/gtest.h>

using namespace sabrek;
using T = InstructionType;

namespace {

// One table row. The tables brace-initialise it, so the text must stay first and the expected type
// second.
struct Case {
  const char* text;
  T type;
};

// Takes the handler by base reference, so the derived classifier is reached through the interface
// callers use. The types are compared through to_string so that a failure prints type names, and
// EXPECT_EQ lets the remaining rows run after a mismatch. The quotes keep the empty text visible
// in the output.
void expect_types(const InstructionHandler& h, const std::vector<Case>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(to_string(h.get_instruction_type(c.text)), to_string(c.type)) << '"' << c.text << '"';
}

TEST(Sabrek, CortexMTable) {
  struct Row {
    const char* text;
    const char* rewritten;  // nullptr: unchanged
    T type;
  };
  // Rows that differ little mark the borders between types. Case matters in the stem but not in
  // the condition: "bNE" becomes "b.ne", while "BNE" is left alone and ends as OTHER. "bls" splits
  // into b and ls, not into bl and a leftover s. Loading pc is a return, but using pc as the base
  // address of a load is not. "movs pc, r3" returns, while the plain mov from the same register is
  // a register branch.
  const std::vector<Row> rows = {
      {"bx lr", nullptr, T::RETURN},
      {"bxne lr", "bx.ne lr", T::RETURN},
      {"bx r3", nullptr, T::BRANCH_REGISTER},
      {"bx", nullptr, T::BRANCH_REGISTER},
      {"bl #0x100", nullptr, T::CALL},
      {"blne #0x100", "bl.ne #0x100", T::CALL_CONDITIONAL},
      {"blx r3", nullptr, T::CALL_REGISTER},
      {"blxeq r3", "blx.eq r3", T::CALL_REGISTER_CONDITIONAL},
      {"bne #0x120", "b.ne #0x120", T::BRANCH},
      {"bNE #0x120", "b.ne #0x120", T::BRANCH},
      {"BNE #0x120", nullptr, T::OTHER},
      {"beq.w #0x120", "b.eq.w #0x120", T::BRANCH},
      {"bls #0x120", "b.ls #0x120", T::BRANCH},
      {"cbz r0, #0x120", nullptr, T::BRANCH},
      {"tbb [pc, r1]", nullptr, T::BRANCH_REGISTER},
      {"bkpt #0", nullptr, T::BRANCH_REGISTER},
      {"pop {r4, r5, pc}", nullptr, T::RETURN},
      {"popne {r4, pc}", "pop.ne {r4, pc}", T::RETURN},
      {"pop {r4, r5}", nullptr, T::OTHER},
      {"ldmia.w sp!, {r4, r5, pc}", nullptr, T::RETURN},
      {"ldr pc, [sp], #4", nullptr, T::RETURN},
      {"ldr r0, [pc, #8]", nullptr, T::OTHER},
      {"mov pc, lr", nullptr, T::RETURN},
      {"moveq pc, lr", "mov.eq pc, lr", T::RETURN},
      {"movs pc, r3", nullptr, T::RETURN},
      {"mov pc, r3", nullptr, T::BRANCH_REGISTER},
      {"mov pc, #0x100", nullptr, T::BRANCH},
      {"mov pc, 16", nullptr, T::BRANCH},
      {"mov pc,", nullptr, T::BRANCH_REGISTER},
      {"movs r0, #1", nullptr, T::OTHER},
      {"addeq r0, r1", nullptr, T::OTHER},
      {"it ne", nullptr, T::OTHER},
      // Spacing and suffixes: the operand text keeps a second space; any suffix after a
      // dot makes a call conditional; a bare dot does not.
      {"bx  lr", nullptr, T::BRANCH_REGISTER},
      {"pop  {r4, pc}", nullptr, T::RETURN},
      {"bl.w #0x100", nullptr, T::CALL_CONDITIONAL},
      {"bl. #0x100", nullptr, T::CALL},
      {"b.w #0x120", nullptr, T::BRANCH},
      {"POP {r4, pc}", nullptr, T::OTHER},
      {"", nullptr, T::OTHER},
  };
  CortexMInstructionHandler h;
  for (const auto& r : rows) {
    // A null rewritten field falls back to the input, so unchanged rows also check that nothing
    // was altered.
    EXPECT_EQ(h.preprocess_instruction(r.text), r.rewritten ? r.rewritten : r.text) << r.text;
    // The classifier gets the raw text, not the rewritten one, so "blne #0x100" has to come out as
    // a conditional call without the caller preprocessing it first.
    EXPECT_EQ(to_string(h.get_instruction_type(r.text)), to_string(r.type)) << '"' << r.text << '"';
  }
}

TEST(Sabrek, CortexMRewriteTouchesOnlyTheFirstTokenOfEachLine) {
  CortexMInstructionHandler h;
  // The last "bne" would qualify as a mnemonic but stands in operand position, so it stays whole.
  EXPECT_EQ(h.preprocess_instruction("bne x\nblne y bne"), "b.ne x\nbl.ne y bne");
  // The empty first line survives, and the line after it is still rewritten.
  EXPECT_EQ(h.preprocess_instruction("\nbxeq lr"), "\nbx.eq lr");
  // Too short to hold a condition, or a stem that is no branching mnemonic.
  EXPECT_EQ(h.preprocess_instruction("b #4"), "b #4");
  EXPECT_EQ(h.preprocess_instruction("addne r0, r1"), "addne r0, r1");
  // Here the stem bx does branch, but zz is no condition code, so no dot is inserted.
  EXPECT_EQ(h.preprocess_instruction("bxzz lr"), "bxzz lr");
}

TEST(Sabrek, TricoreTable) {
  // A dot suffix makes calls conditional, as in "fcalli.x" and "jl.x", but leaves a jump such as
  // "jge.u" a plain BRANCH. "ji a11" counts as a register branch even though a11 holds the return
  // address on TriCore.
  expect_types(TricoreInstructionHandler(),
               {{"ret", T::RETURN},
                {"rfe", T::RETURN},
                {"fret", T::RETURN},
                {"rfm", T::RETURN},
                {"call 0x100", T::CALL},
                {"calli a2", T::CALL_REGISTER},
                {"fcalli.x a2", T::CALL_REGISTER_CONDITIONAL},
                {"jl.x 0x10", T::CALL_CONDITIONAL},
                {"ji a11", T::BRANCH_REGISTER},
                {"jge.u d2, d3, 0x120", T::BRANCH},
                {"loop a2, 0x120", T::BRANCH},
                {"RET", T::OTHER},
                {"mov d2, d3", T::OTHER},
                {"", T::OTHER}});
}

TEST(Sabrek, Aarch64TableWithPointerAuthentication) {
  // "brk" shares its first letters with "br" yet is expected as BRANCH, not BRANCH_REGISTER, so a
  // prefix test for "br" alone would not satisfy this table.
  expect_types(Aarch64InstructionHandler(),
               {{"ret", T::RETURN},
                {"ret x1", T::RETURN},
                {"eretaa", T::RETURN},
                {"bl #0x100", T::CALL},
                {"blr x8", T::CALL_REGISTER},
                {"blraaz x8", T::CALL_REGISTER},
                {"b.eq #0x120", T::BRANCH},
                {"br x16", T::BRANCH_REGISTER},
                {"brk #0x3e8", T::BRANCH},
                {"cbz x0, #0x10", T::BRANCH},
                // Authenticated returns and branches are returns and register branches.
                {"retaa", T::RETURN},
                {"retab", T::RETURN},
                {"braa x16, x17", T::BRANCH_REGISTER},
                {"brab x16, x17", T::BRANCH_REGISTER},
                {"braaz x16", T::BRANCH_REGISTER},
                {"brabz x16", T::BRANCH_REGISTER},
                {"add x0, x1, x2", T::OTHER}});
}

TEST(Sabrek, BaseHandlerKnowsNothing) {
  // The base class answers OTHER even for texts that the derived handlers recognise.
  expect_types(InstructionHandler(), {{"ret", T::OTHER}, {"bl #0x100", T::OTHER}, {"", T::OTHER}});
}

TEST(Sabrek, FactoryNames) {
  // The temporary that owns the handler lives until the end of the statement, so the raw pointer
  // is valid for the cast. A handler of another class would make the cast yield null.
  EXPECT_NE(dynamic_cast<TricoreInstructionHandler*>(create_instruction_handler("tricore").get()), nullptr);
  EXPECT_NE(dynamic_cast<Aarch64InstructionHandler*>(create_instruction_handler("aarch64").get()), nullptr);
  for (const char* name : {"cortexm", "armcortexm"})
    EXPECT_NE(dynamic_cast<CortexMInstructionHandler*>(create_instruction_handler(name).get()), nullptr)
        << name;
  // Names must match exactly: different case, a leading space, a partial name and an empty name
  // are each refused.
  for (const char* name : {"TriCore", " aarch64", "CortexM", "arm", ""}) {
    try {
      create_instruction_handler(name);
      // Reached only when the factory accepted the name. An exception of another type is not
      // caught below and fails the test through the framework.
      ADD_FAILURE() << name;
    } catch (const std::invalid_argument& e) {
      // The name is echoed unchanged, spaces and case included. The list of supported names leaves
      // out the accepted alias armcortexm.
      EXPECT_EQ(std::string(e.what()),
                "Unsupported architecture: " + std::string(name) + ". Supported: tricore, aarch64, cortexm");
    }
  }
  // A name is read once; the architecture makes the handler.
  EXPECT_EQ(handler_architecture("armcortexm"), corvalent::Architecture::ARM_CORTEXM);
  EXPECT_NE(dynamic_cast<CortexMInstructionHandler*>(
                create_instruction_handler(corvalent::Architecture::ARM_CORTEXM).get()),
            nullptr);
  // X86 is a valid enum value without a handler, so the overload taking the enum has to refuse it
  // as well.
  EXPECT_THROW(create_instruction_handler(corvalent::Architecture::X86), std::invalid_argument);
}

}  // namespace
