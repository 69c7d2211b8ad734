// The command line of the batch data provider: its options and its usage errors.
#include "quenby/command_line.h"

#include <gtest/gtest.h>

namespace {

using namespace quenby;

TEST(QuenbyCommandLine, OptionsAndUsageErrors) {
  argparse::Namespace ns = parse_args({"-l", "INFO", "-j", "8", "cache", "/r/P/V/A/Bins", "--include-elfs", "a,,b"});
  // The global options stand before the command, and the log level given as "INFO" is expected
  // back in lower case.
  EXPECT_EQ(ns.str("command"), "cache");
  EXPECT_EQ(ns.str("log"), "info");
  EXPECT_EQ(ns.str("jobs"), "8");
  // An empty item between commas is kept, so "a,,b" gives three entries, while a wholly empty
  // string gives none.
  EXPECT_EQ(split_list(ns.str("include_elfs")), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(split_list("").empty());
  EXPECT_EQ(split_list("one"), (std::vector<std::string>{"one"}));
  ns = parse_args({"-g", "k", "process", "-t", "tr", "-o", "out"});
  EXPECT_EQ(ns.str("pprocessor_py"), "python3");
  EXPECT_FALSE(ns.has("pprocessor"));

  // An empty -g value must count as missing, and -j, accepted before the command above, must be
  // rejected after it.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } bad[] = {{{"process", "-t", "tr", "-o", "out"}, "quenby: error: the following arguments are required: -g/--kestrum"},
             {{"-g", "", "process", "-t", "tr", "-o", "out"}, "the following arguments are required: -g/--kestrum"},
             {{"cache", "P", "-j", "8"}, "unrecognized arguments: -j 8"},
             {{"-l", "verbose", "cache", "P"}, "argument -l/--log: invalid choice: 'verbose'"},
             {{}, "the following arguments are required: command"}};
  for (const auto& b : bad) {
    try {
      parse_args(b.args);
      // Reached only when parse_args returns instead of throwing; the failure is non-fatal, so the
      // remaining rows still run.
      ADD_FAILURE() << b.message;
    } catch (const argparse::ParseExit& e) {
      EXPECT_EQ(e.status, 2);
      // Matching a substring lets a row give just the distinctive part of the error text.
      EXPECT_NE(e.err.find(b.message), std::string::npos) << e.err;
    }
  }
}

}  // namespace
