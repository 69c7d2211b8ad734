/*
 * Pins the values that other code and printed output depend on: architecture names and their
 * lookups, the two function name filters, loop flag bits, marker names and error codes. The
 * lookups answer an unknown name with an empty optional instead of throwing. The last test covers
 * the exception type that carries an error code to the exit status.
 */
#include "core/constants.h"

#include <gtest/gtest.h>

#include "support/errors.h"

namespace corvalent {
namespace {

TEST(Constants, ArchitectureOrderAndValues) {
  std::vector<std::string> values;
  for (auto a : ALL_ARCHITECTURES) values.emplace_back(to_string(a));
  EXPECT_EQ(values, (std::vector<std::string>{"arm", "aarch64", "armcortexm", "tricore", "x86"}));
  // The ELF machine name EM_ARM maps to Cortex-M, not to the plain ARM entry.
  EXPECT_EQ(supported_architecture("EM_ARM"), Architecture::ARM_CORTEXM);
  EXPECT_EQ(supported_architecture("EM_AARCH64"), Architecture::AARCH64);
  EXPECT_EQ(supported_architecture("EM_X86_64"), std::nullopt);
  EXPECT_EQ(architecture_engine_support(Architecture::ARM), std::nullopt);
  EXPECT_EQ(architecture_engine_support(Architecture::X86), std::nullopt);
  EXPECT_TRUE(architecture_engine_support(Architecture::AARCH64)->by_default);
  EXPECT_FALSE(architecture_engine_support(Architecture::ARM_CORTEXM)->by_default);
  // TriCore has an entry that forbids the engine, whereas ARM and x86 have no entry at all;
  // callers must check for the empty optional before reading a field.
  EXPECT_FALSE(architecture_engine_support(Architecture::TRICORE)->allowed);
}

// Every name the toolkit reads for an architecture goes through one mapping: each printed
// name reads back as its architecture, and "cortexm" is Cortex-M's other name.
TEST(Constants, ArchitectureNamesReadBackThroughOneMapping) {
  for (auto a : ALL_ARCHITECTURES) EXPECT_EQ(architecture_from_name(to_string(a)), a) << to_string(a);
  EXPECT_EQ(architecture_from_name("cortexm"), Architecture::ARM_CORTEXM);
  // Matching is exact: no case folding, no trimming, and ELF machine names are not accepted here.
  for (const char* name : {"", "CortexM", "ARMCORTEXM", "arm64", "thumb", " aarch64", "EM_ARM"})
    EXPECT_EQ(architecture_from_name(name), std::nullopt) << name;
}

TEST(Constants, PrefixesToSkipMatchOnlyAtTheStart) {
  EXPECT_TRUE(has_prefix_to_skip("_trapezoid"));
  EXPECT_TRUE(has_prefix_to_skip("gtest_main"));
  EXPECT_TRUE(has_prefix_to_skip("std::vector<int>::push_back"));
  EXPECT_FALSE(has_prefix_to_skip("my::std::thing"));
  EXPECT_FALSE(has_prefix_to_skip("main"));
}

TEST(Constants, SyntheticFunctionNames) {
  struct Case { const char* name; bool ok; };
  const Case cases[] = {
      {"abcdef@1_2", true},           {"abcdef012345@12345678_0", true},
      {"abcde@1_2", false},           {"abcdef0123456@1_2", false},
      {"ABCDEF@1_2", false},          {"abcdef@1", false},
      {"abcdef@123456789_1", false},  {"abcdef@1_2_3", true},
      {"abcdef@1__2", false},         {"abcdef@1_2_", false},
  };
  // The cases fix the limits: 6 to 12 characters before the @, then 1 to 8 digits, then one or
  // more groups of an underscore and digits. So 1_2_3 passes, while a bare 1, an empty group or a
  // trailing underscore fails.
  for (const auto& c : cases) EXPECT_EQ(is_synthetic_func_name(c.name), c.ok) << c.name;
}

TEST(Constants, LoopFlagsAndMarkers) {
  // The first three flags fill bits 0 to 2 and the other two bits 3 and 4 (8 + 16 = 24), so both
  // groups fit in one mask without overlap.
  EXPECT_EQ(LOOP_INSIDE | LOOP_OP_REG | LOOP_OP_IMM, 7);
  EXPECT_EQ(LOOP_OP_MEM | LOOP_OP_FP, 24);
  EXPECT_EQ(to_string(ArmMarkers::ARM_THUMB_EE_CODE), "$t.x");
  EXPECT_EQ(arm_marker_from_name("$d"), ArmMarkers::DATA);
  EXPECT_EQ(arm_marker_from_name("$q"), std::nullopt);
  EXPECT_EQ(ASM_LINE_SEPARATOR, "\n");
  EXPECT_EQ(static_cast<int>(JumpTarget::UNDEFINED), 6);
}

TEST(Errors, ExceptionCarriesCodeAndMessageOnly) {
  CorvalentException e(CorvalentError::ELF_STRIPPED, "stripped elf");
  EXPECT_EQ(e.exit_status(), 6);
  EXPECT_EQ(e.message, "stripped elf");
  EXPECT_STREQ(e.what(), "stripped elf");
  std::runtime_error cause("disk full");
  auto wrapped = wrap_internal("compressing csv file failed: ", cause);
  EXPECT_EQ(wrapped.error_code, CorvalentError::INTERNAL_ERROR);
  EXPECT_EQ(wrapped.message, "compressing csv file failed: disk full");
  for (int code = 1; code <= 7; ++code)
    EXPECT_NE(std::string(to_string(static_cast<CorvalentError>(code))), "UNKNOWN");
}

}  // namespace
}  // namespace corvalent
