/*
 * These tests run real programs through run_process and check what comes back: exit code, both
 * output streams and whether a signal ended the child. They rely on common Unix tools being found
 * on the search path. The find_tool test only looks up names and runs nothing.
 */
#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Subprocess, FeedsLargeInputWhileDrainingOutput) {
  // Larger than any pipe buffer in both directions: a naive write-then-read deadlocks.
  std::string input;
  // 200000 lines of 14 bytes make 2.8 MB, which cat sends back while it is still being fed.
  for (int i = 0; i < 200000; ++i) input += "_ZN3foo3barEv\n";
  support::RunOptions opts;
  opts.input = input;
  auto r = support::run_process({"cat"}, opts);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, input);
}

TEST(Subprocess, ReportsExitStatusAndStderr) {
  auto r = support::run_process({"sh", "-c", "echo oops >&2; exit 3"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "oops\n");
}

TEST(Subprocess, ArgumentsAreNeverInterpretedByAShell) {
  auto r = support::run_process({"echo", "$HOME; rm -rf /"});
  EXPECT_EQ(r.out, "$HOME; rm -rf /\n");
}

TEST(Subprocess, AChildThatIgnoresItsInputDoesNotKillUs) {
  support::RunOptions opts;
  // 4 MiB cannot fit in the pipe, so writing is still under way when the child exits; the broken
  // pipe must not end this process or count as a failure.
  opts.input = std::string(1 << 22, 'x');
  auto r = support::run_process({"true"}, opts);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Subprocess, MissingProgramIsASpawnError) {
  EXPECT_THROW(support::run_process({"no-such-program-xyz"}), support::SpawnError);
}

TEST(Subprocess, FindToolPrefersTheEnvironmentVariable) {
  ::setenv("CORVALENT_TEST_TOOL", "/opt/custom/tool", 1);
  EXPECT_EQ(support::find_tool("CORVALENT_TEST_TOOL", "cat"), "/opt/custom/tool");
  ::setenv("CORVALENT_TEST_TOOL", "", 1);
  // An empty variable counts as unset, so the search path is used. A tool found nowhere comes back
  // as its bare name.
  EXPECT_NE(support::find_tool("CORVALENT_TEST_TOOL", "cat").find("/cat"), std::string::npos);
  EXPECT_EQ(support::find_tool("CORVALENT_TEST_TOOL", "no-such-tool-xyz"), "no-such-tool-xyz");
  ::unsetenv("CORVALENT_TEST_TOOL");
}

TEST(Subprocess, TimeoutKillsTheChild) {
  support::RunOptions opts;
  opts.timeout = std::chrono::milliseconds(200);
  auto r = support::run_process({"sleep", "10"}, opts);
  EXPECT_TRUE(r.signalled);
}

}  // namespace
