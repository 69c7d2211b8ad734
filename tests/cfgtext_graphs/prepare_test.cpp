// Preparation of a blocks table (addresses, last instruction, repaired successors) and the
// functions that never return.
#include <gtest/gtest.h>

#include <cmath>

#include "cfgtext/jessamor.h"
#include "cfgtext/jessamor_table.h"
#include "support/csv.h"

namespace jessamor {
namespace {

using T = sabrek::InstructionType;

// A blocks table from rows of (s1.name, from, to, asm, block_ids); "" is an empty cell.
BlocksTable table_of(const std::vector<std::vector<std::string>>& rows,
                     std::vector<std::string> header = {"s1.name", "s1.long_name", "r.from_addr", "r.to_addr", "r.asm",
                                                        "db.block_ids", "r.src_location"}) {
  std::string text;
  std::vector<csv::Cell> head(header.begin(), header.end());
  text += csv::format_row(head);
  for (const auto& r : rows) {
    std::vector<csv::Cell> cells;
    cells.push_back(r[0]);
    cells.push_back(r[0]);
    for (size_t i = 1; i < r.size(); ++i) cells.push_back(r[i]);
    while (cells.size() < header.size()) cells.push_back(std::string());
    text += csv::format_row(cells);
  }
  return parse_blocks_table(text, "table.csv");
}

// A column's index reads the same cell of every row: short records are padded with empty
// cells, longer ones refused, and a row made by hand must fit too.
TEST(JessamorTable, EveryRowIsAsWideAsTheHeader) {
  BlocksTable table = parse_blocks_table("\na,b,c\n1\n\n1,,3\n", "t.csv");
  EXPECT_EQ(table.columns(), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(table.rows().size(), 2u);
  EXPECT_EQ(table.rows()[0], (BlocksTable::Row{"1", std::nullopt, std::nullopt}));
  EXPECT_EQ(table.rows()[1], (BlocksTable::Row{"1", std::nullopt, "3"}));
  EXPECT_EQ(table.require("c"), 2u);
  EXPECT_EQ(table.column("d"), std::nullopt);
  try {
    parse_blocks_table("a,b\n1,2\n1,2,3\n", "t.csv");
    ADD_FAILURE() << "a record wider than the header was taken";
  } catch (const FileError& e) {
    EXPECT_STREQ(e.what(), "t.csv: record 3 has 3 fields, the header 2");
  }
  EXPECT_THROW(table.add_row({"1", "2"}), std::invalid_argument);
  EXPECT_THROW(table.add_row({"1", "2", "3", "4"}), std::invalid_argument);
  table.add_row({"x", "y", std::nullopt});
  EXPECT_EQ(table.rows().size(), 3u);
}

TEST(JessamorPrepare, SuccessorRepairPerLastInstruction) {
  const std::optional<std::string> none;
  const struct {
    const char* name;
    T type;
    std::optional<std::string> ids;
    std::string expected;
  } cases[] = {
      // Calls lose their own fall-through; nothing left is the unknown target.
      {"f", T::CALL, "f\t0x108\ng\t0x200", "g\t0x200"},
      {"f", T::CALL_REGISTER, "f\t0x108", std::string(kUnknownTarget)},
      {"f", T::CALL, "f\t0x10c\ng\t0x108", "f\t0x10c\ng\t0x108"},
      {"f", T::CALL, none, std::string(kUnknownTarget)},
      // Conditional calls keep their list.
      {"f", T::CALL_CONDITIONAL, "f\t0x108\ng\t0x200", "f\t0x108\ng\t0x200"},
      {"f", T::CALL_REGISTER_CONDITIONAL, none, std::string(kUnknownTarget)},
      // Jumps: to itself also leads to the exit node; two targets stay.
      {"f", T::BRANCH, "f\t0x100", "f\t0x100\nf\texit_node"},
      {"f", T::BRANCH, "f\t0x120", "f\t0x120"},
      {"f", T::BRANCH, "f\t0x108\nf\t0x100", "f\t0x108\nf\t0x100"},
      {"f", T::BRANCH, none, std::string(kUnknownTarget)},
      // Register jumps: a stub forwards to its function, one listed target may not be all.
      {"puts@plt", T::BRANCH_REGISTER, none, "puts\tunknown-addr"},
      {"f", T::BRANCH_REGISTER, none, std::string(kUnknownTarget)},
      {"f", T::BRANCH_REGISTER, "f\t0x120", "f\t0x120\n" + std::string(kUnknownTarget)},
      {"f", T::BRANCH_REGISTER, "f\t0x120\nf\t0x130", "f\t0x120\nf\t0x130"},
      // Returns go to the exit node alone.
      {"f", T::RETURN, "g\t0x200", "f\texit_node"},
      {"f", T::RETURN, none, "f\texit_node"},
      // Other blocks fall through when they list nothing.
      {"f", T::OTHER, none, "f\t0x108"},
      {"f", T::OTHER, "f\t0x130", "f\t0x130"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fix_targets(c.name, c.ids, "0x100", "0x108", c.type), c.expected)
        << c.name << " " << sabrek::to_string(c.type) << " " << c.ids.value_or("<none>");
  EXPECT_THROW(fix_targets("f", "f 0x108", "0x100", "0x108", T::CALL), std::invalid_argument);
}

TEST(JessamorPrepare, FixBlockDataAddsColumnsAndClassifies) {
  const BlocksTable table = table_of({
      {"f", "0x100", "0x108", "push {r7, lr}\nbl 0x200\n", "f\t0x108\ng\t0x200"},
      {"f", "0x108", "0x10a", "pop {r7, pc}\n", ""},
      {"nan", "0x10a", "0x10c", "nop\n", ""},
      {"123", "0x10c", "0x110", "beq 0x10c\n", "123\t0x10c"},
  });
  const PreparedTable prepared = fix_block_data(table, corvalent::Architecture::ARM_CORTEXM);
  ASSERT_EQ(prepared.rows.size(), 4u);
  EXPECT_EQ(static_cast<long long>(prepared.rows[0].from_addr_int), 0x100);
  EXPECT_EQ(static_cast<long long>(prepared.rows[0].to_addr_int), 0x108);
  EXPECT_EQ(prepared.rows[0].last_instruction, T::CALL);
  EXPECT_EQ(prepared.rows[0].block_ids, "g\t0x200");
  EXPECT_EQ(prepared.rows[1].last_instruction, T::RETURN);
  EXPECT_EQ(prepared.rows[1].block_ids, "f\texit_node");
  // A function named "nan" or "123" is that name, not a missing or numeric key.
  EXPECT_EQ(prepared.rows[2].name, "nan");
  EXPECT_EQ(prepared.rows[2].block_ids, "nan\t0x10c");
  EXPECT_EQ(prepared.rows[3].block_ids, "123\t0x10c\n123\texit_node");
  EXPECT_EQ(prepared.rows[0].cyc_pred, 0.0);  // no cycle columns: weights 0
}

TEST(JessamorPrepare, FixBlockDataFailures) {
  const BlocksTable good = table_of({{"f", "0x100", "0x104", "bx lr\n", ""}});
  try {
    sabrek::handler_architecture("CortexM");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unsupported architecture: CortexM. Supported: tricore, aarch64, cortexm");
  }
  EXPECT_THROW(fix_block_data(table_of({{"f", "0xzz", "0x104", "bx lr\n", ""}}), corvalent::Architecture::ARM_CORTEXM), std::invalid_argument);
  EXPECT_THROW(fix_block_data(table_of({{"f", "0x100", "", "bx lr\n", ""}}), corvalent::Architecture::ARM_CORTEXM), std::invalid_argument);
  EXPECT_THROW(fix_block_data(table_of({{"f", "0x100", "0x104", "", ""}}), corvalent::Architecture::ARM_CORTEXM), std::invalid_argument);
  try {
    fix_block_data(table_of({{"f", "0x100", "0x104", "bx lr\n"}}, {"s1.name", "s1.long_name", "r.from_addr",
                                                                    "r.to_addr", "r.asm"}),
                   corvalent::Architecture::ARM_CORTEXM);
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "'db.block_ids'");
  }
}

TEST(JessamorPrepare, AddressesReadAsPythonReadsBase16) {
  EXPECT_EQ(static_cast<long long>(parse_address("0x242f0")), 0x242f0);
  EXPECT_EQ(static_cast<long long>(parse_address(" 0X1F ")), 0x1f);
  EXPECT_EQ(static_cast<long long>(parse_address("ff")), 0xff);
  EXPECT_EQ(static_cast<long long>(parse_address("-0x10")), -16);
  EXPECT_EQ(format_address(parse_address("0xffffffffffffffff") + 4), "0x10000000000000003");
  for (const char* bad : {"", "0x", "0xg", "1 2", "0x__1"}) EXPECT_THROW(parse_address(bad), std::invalid_argument) << bad;
}

TEST(JessamorPrepare, CycleColumnsAreNumbers) {
  const BlocksTable table = table_of({{"f", "0x100", "0x104", "bx lr\n", "", "", "12.5", ""},
                                      {"f", "0x104", "0x108", "bx lr\n", "", "", "nan", "1e2"}},
                                     {"s1.name", "s1.long_name", "r.from_addr", "r.to_addr", "r.asm", "db.block_ids",
                                      "r.src_location", "r.cyc_pred", "r.cyc_std"});
  const PreparedTable prepared = fix_block_data(table, corvalent::Architecture::ARM_CORTEXM);
  EXPECT_EQ(prepared.rows[0].cyc_pred, 12.5);
  EXPECT_TRUE(std::isnan(prepared.rows[0].cyc_std));  // an empty cell
  EXPECT_TRUE(std::isnan(prepared.rows[1].cyc_pred));
  EXPECT_EQ(prepared.rows[1].cyc_std, 100.0);
  const BlocksTable bad = table_of({{"f", "0x100", "0x104", "bx lr\n", "", "", "fast"}},
                                   {"s1.name", "s1.long_name", "r.from_addr", "r.to_addr", "r.asm", "db.block_ids",
                                    "r.src_location", "r.cyc_pred"});
  EXPECT_THROW(fix_block_data(bad, corvalent::Architecture::ARM_CORTEXM), std::invalid_argument);
}

std::set<std::string> noreturn_of(const BlocksTable& table,
                                  corvalent::Architecture arch = corvalent::Architecture::ARM_CORTEXM) {
  const PreparedTable prepared = fix_block_data(table, arch);
  return find_noreturn_functions(group_by_function(prepared));
}

TEST(JessamorNoreturn, RulesOfReturning) {
  const BlocksTable table = table_of({
      // a returns, whatever else it holds.
      {"a", "0x100", "0x104", "bl 0x500\n", "b\t0x200"},
      {"a", "0x104", "0x106", "bx lr\n", ""},
      // b only calls and branches conditionally: it never returns, though a returns.
      {"b", "0x200", "0x204", "bl 0x100\n", "a\t0x100\nb\t0x204"},
      {"b", "0x204", "0x206", "bne 0x200\n", "b\t0x200\nb\t0x206"},
      {"b", "0x206", "0x208", "bl 0x100\n", "a\t0x100"},
      // c loops on itself for ever.
      {"c", "0x300", "0x302", "b 0x300\n", "c\t0x300"},
      // d jumps out of the table, e to the placeholder of a jump without successors.
      {"d", "0x400", "0x402", "b 0x9000\n", "ext\t0x9000"},
      {"e", "0x500", "0x502", "b 0x9000\n", ""},
      // f jumps to a returning function, g to one that never returns.
      {"f", "0x600", "0x602", "b 0x100\n", "a\t0x100"},
      {"g", "0x700", "0x702", "b 0x300\n", "c\t0x300"},
      // h and i only jump to each other.
      {"h", "0x800", "0x802", "b 0x900\n", "i\t0x900"},
      {"i", "0x900", "0x902", "b 0x800\n", "h\t0x800"},
  });
  EXPECT_EQ(noreturn_of(table), (std::set<std::string>{"b", "c", "g", "h", "i"}));
}

TEST(JessamorNoreturn, AnswerDoesNotDependOnTheOrderOfChecks) {
  // f jumps to g first, g's only way out is back to f, and f also jumps to h, which
  // returns. Both f and g reach h's return, so both return, in whichever order they are
  // examined.
  const BlocksTable table = table_of({
      {"f", "0x100", "0x102", "b 0x200\n", "g\t0x200"},
      {"f", "0x102", "0x104", "b 0x300\n", "h\t0x300"},
      {"g", "0x200", "0x202", "b 0x100\n", "f\t0x100"},
      {"h", "0x300", "0x302", "bx lr\n", ""},
  });
  EXPECT_EQ(noreturn_of(table), std::set<std::string>{});
  const BlocksTable renamed = table_of({
      {"b", "0x100", "0x102", "b 0x200\n", "a\t0x200"},
      {"b", "0x102", "0x104", "b 0x300\n", "h\t0x300"},
      {"a", "0x200", "0x202", "b 0x100\n", "b\t0x100"},
      {"h", "0x300", "0x302", "bx lr\n", ""},
  });
  EXPECT_EQ(noreturn_of(renamed), std::set<std::string>{});
}

TEST(JessamorNoreturn, StubsFollowTheirFunction) {
  const BlocksTable table = table_of({
      // A stub of a function outside the table returns.
      {"puts@plt", "0x100", "0x10c", "bx ip\n", ""},
      // A stub of a function in the table returns as that function does.
      {"abort", "0x200", "0x202", "b 0x200\n", "abort\t0x200"},
      {"abort@plt", "0x300", "0x30c", "bx ip\n", ""},
      {"exit", "0x400", "0x402", "bx lr\n", ""},
      {"exit@plt", "0x500", "0x50c", "bx ip\n", ""},
  });
  EXPECT_EQ(noreturn_of(table), (std::set<std::string>{"abort", "abort@plt"}));
}

TEST(JessamorNoreturn, PointerAuthenticatedReturnsAreExits) {
  const BlocksTable table = table_of({
      {"signed", "0x100", "0x10c", "paciasp\nadd sp, sp, #0x10\nretaa\n", ""},
      {"plain", "0x200", "0x204", "ret \n", ""},
      {"spin", "0x300", "0x304", "b 0x300\n", "spin\t0x300"},
  });
  const PreparedTable prepared = fix_block_data(table, corvalent::Architecture::AARCH64);
  EXPECT_EQ(prepared.rows[0].last_instruction, T::RETURN);
  EXPECT_EQ(prepared.rows[0].block_ids, "signed\texit_node");
  EXPECT_EQ(noreturn_of(table, corvalent::Architecture::AARCH64), std::set<std::string>{"spin"});
}

}  // namespace
}  // namespace jessamor
