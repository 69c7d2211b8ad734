// sync_s3_to_local against a scripted stand-in for the aws client, first on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "storage/pellam.h"
#include "support/log.h"
#include "support/subprocess.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace pellam;

namespace {

// The stand-in appends its arguments (one per line, then "--") to calls.log and exits with
// the next status listed in plan (one per line; 0 when the plan has run out), writing
// "boom N" to standard error when it fails.
const char* kFakeAws = R"(#!/bin/sh
d=$(dirname "$0")
for a in "$@"; do echo "$a" >> "$d/calls.log"; done
echo "--" >> "$d/calls.log"
n=$(cat "$d/count" 2>/dev/null || echo 0)
n=$((n + 1))
echo $n > "$d/count"
status=$(sed -n "${n}p" "$d/plan")
status=${status:-0}
if [ "$status" != 0 ]; then echo "boom $n" >&2; fi
exit $status
)";

// Puts a scratch directory holding the fake client at the front of PATH and records what sync does
// with it. A test writes the exit statuses with plan, runs the sync, then reads the arguments back
// with calls, the messages from capture and the requested delays from waits.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is run.
    std::ofstream(bin + "/aws") << kFakeAws;
    ::chmod((bin + "/aws").c_str(), 0755);
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The old path stays behind the new entry because the script itself needs tools such as sed
    // and cat.
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    logger.set_level(logging::DEBUG);
    logger.add_handler(capture);
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    logger.remove_handler(capture);
  }
  void plan(const std::string& statuses) { std::ofstream(bin + "/plan") << statuses; }
  // Each "--" line closes a call by opening a new list, so one empty list is left at the end and
  // removed. With no log file that is the sole list, and the result is empty.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out(1);
    std::ifstream in(bin + "/calls.log");
    for (std::string line; std::getline(in, line);) {
      if (line == "--") out.emplace_back();
      else out.back().push_back(line);
    }
    out.pop_back();
    return out;
  }
  size_t count(int level) const {
    size_t n = 0;
    for (const auto& r : capture->records()) n += r.level == level;
    return n;
  }

  const test_files::ScratchDir scratch{"pellam-sync-"};
  const std::string bin = scratch.root.string();
  std::string old_path;
  logging::Logger& logger = logging::get_logger("pellam.test.sync");
  std::shared_ptr<logging::CaptureHandler> capture = std::make_shared<logging::CaptureHandler>();
  std::vector<int> waits;
  // Notes the delay instead of sleeping; the ten-attempt test would otherwise wait 1022 seconds.
  SleepFn sleep = [this](std::chrono::seconds s) { waits.push_back(static_cast<int>(s.count())); };
};

TEST_F(SyncTest, PassesTheTrimmedUriAndASafeDirectory) {
  plan("0\n0\n");
  // The outer spaces go and the scheme becomes lower case, but the case of the bucket and key is
  // kept.
  EXPECT_EQ(sync_s3_to_local("  S3://Store1/Run1 ", "out", 10, &logger, sleep), true);
  EXPECT_EQ(sync_s3_to_local("s3://b/p", "-rf", 10, nullptr, sleep), true);
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], (std::vector<std::string>{"s3", "sync", "s3://Store1/Run1", "out"}));
  // The ./ in front keeps the client from reading the directory as an option.
  EXPECT_EQ(c[1], (std::vector<std::string>{"s3", "sync", "s3://b/p", "./-rf"}));
  EXPECT_EQ(capture->messages(), (std::vector<std::string>{"Attempt 1: Syncing s3://Store1/Run1 to out."}));
}

// The client is told the endpoint our own requests use: older clients read no variable for it.
TEST_F(SyncTest, TheConfiguredEndpointIsPassedOn) {
  // Copies the value, because the pointer may not survive a later change to the environment. An
  // unset variable stays distinct from an empty one.
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto s3 = saved("AWS_ENDPOINT_URL_S3"), any = saved("AWS_ENDPOINT_URL");
  plan("0\n0\n0\n");
  unsetenv("AWS_ENDPOINT_URL_S3");
  unsetenv("AWS_ENDPOINT_URL");
  EXPECT_EQ(sync_s3_to_local("s3://b/p", "out", 1, nullptr, sleep), true);
  setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9", 1);
  EXPECT_EQ(sync_s3_to_local("s3://b/p", "out", 1, nullptr, sleep), true);
  // With both variables set, the one specific to S3 wins.
  setenv("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:8", 1);
  EXPECT_EQ(sync_s3_to_local("s3://b/p", "out", 1, nullptr, sleep), true);
  // Restored before the ASSERT below, which could leave the test early.
  for (const auto& [name, value] : {std::pair{"AWS_ENDPOINT_URL_S3", s3}, std::pair{"AWS_ENDPOINT_URL", any}}) {
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  auto c = calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], (std::vector<std::string>{"s3", "sync", "s3://b/p", "out"}));
  EXPECT_EQ(c[1], (std::vector<std::string>{"--endpoint-url", "http://127.0.0.1:9", "s3", "sync", "s3://b/p", "out"}));
  EXPECT_EQ(c[2], (std::vector<std::string>{"--endpoint-url", "http://127.0.0.1:8", "s3", "sync", "s3://b/p", "out"}));
}

TEST_F(SyncTest, RejectsNonS3UrisBeforeRunningAnything) {
  for (const char* uri : {"/data/x", "file:///x", ""}) {
    try {
      sync_s3_to_local(uri, "out", 10, &logger, sleep);
      ADD_FAILURE() << uri;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid S3 URI. Must start with 's3://'");
    }
  }
  // A rejected URI must not start the client even once.
  EXPECT_TRUE(calls().empty());
}

TEST_F(SyncTest, RetriesWithDoublingWaitsUntilSuccess) {
  plan("1\n2\n0\n");
  EXPECT_EQ(sync_s3_to_local("s3://b/p", "out", 10, &logger, sleep), true);
  EXPECT_EQ(calls().size(), 3u);
  EXPECT_EQ(waits, (std::vector<int>{2, 4}));
  // One message announces each of the three attempts.
  EXPECT_EQ(count(logging::DEBUG), 3u);
  EXPECT_TRUE(capture->contains("Sync failed on attempt 1: boom 1\n"));
  EXPECT_TRUE(capture->contains("Sync failed on attempt 2: boom 2\n"));
  EXPECT_TRUE(capture->contains("Retrying in 4 seconds."));
  // Each of the two failures gives two warnings, the error and the coming retry.
  EXPECT_EQ(count(logging::WARNING), 4u);
}

TEST_F(SyncTest, EveryAttemptFailingGivesFalseAfterTheLastRun) {
  // There is one failure more than the ten attempts. Past the end of the plan the script succeeds,
  // so an attempt too many would otherwise return true.
  plan("1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n");
  EXPECT_EQ(sync_s3_to_local("s3://b/p", "out", 10, &logger, sleep), false);
  EXPECT_EQ(calls().size(), 10u);
  // Nine waits lie between ten runs, with none after the last.
  EXPECT_EQ(waits, (std::vector<int>{2, 4, 8, 16, 32, 64, 128, 256, 512}));
  // Ten failures and nine retry notices.
  EXPECT_EQ(count(logging::WARNING), 19u);

  waits.clear();
  capture->clear();
  // Restarts the script's numbering, so the next error is "boom 1" again. The call log is kept and
  // goes on from ten.
  fs::remove(bin + "/count");
  EXPECT_EQ(sync_s3_to_local("s3://b/p", "out", 1, &logger, sleep), false);
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(capture->messages(logging::WARNING), (std::vector<std::string>{"Sync failed on attempt 1: boom 1\n"}));

  // With no attempt allowed the result is empty, not false, and nothing is run: the log stays at
  // 11 calls.
  EXPECT_EQ(sync_s3_to_local("s3://b/p", "out", 0, &logger, sleep), std::nullopt);
  EXPECT_EQ(sync_s3_to_local("s3://b/p", "out", -3, &logger, sleep), std::nullopt);
  EXPECT_EQ(calls().size(), 11u);
}

TEST_F(SyncTest, AMissingClientFailsAtOnce) {
  setenv("PATH", "/nonexistent-dir", 1);
  // A client that cannot be started is raised at once, not counted as a failed attempt to retry.
  EXPECT_THROW(sync_s3_to_local("s3://b/p", "out", 10, &logger, sleep), support::SpawnError);
  // The attempt is announced before the client is started, so this message appears even here.
  EXPECT_EQ(count(logging::DEBUG), 1u);
  EXPECT_EQ(count(logging::WARNING), 0u);
  EXPECT_TRUE(waits.empty());
}

}  // namespace
