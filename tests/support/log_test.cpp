/*
 * These tests pin a hierarchy of named loggers and the handlers that receive their records. A
 * record that passes its logger's effective level travels up through the ancestors' handlers, so
 * most tests attach a CaptureHandler to a parent and log through a child. Loggers are shared by
 * name across the process, which is why each test uses names of its own and detaches its handlers
 * at the end. Further tests cover loggers for one run, records held back for later, formatting and
 * writing to standard error.
 */
#include "support/log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <thread>

namespace {

TEST(Logging, EffectiveLevelFollowsTheHierarchy) {
  logging::Logger& parent = logging::get_logger("logtest.cle");
  logging::Logger& child = logging::get_logger("logtest.cle.loader.sub");
  parent.set_level(logging::ERROR);
  // The child has no level yet, and the logger between them was never set, so the level comes from
  // the nearest ancestor that has one.
  EXPECT_EQ(child.effective_level(), logging::ERROR);
  EXPECT_FALSE(child.is_enabled_for(logging::WARNING));
  child.set_level(logging::DEBUG);
  EXPECT_TRUE(child.is_enabled_for(logging::DEBUG));
  EXPECT_EQ(&logging::get_logger("logtest.cle"), &parent);
  EXPECT_EQ(logging::get_logger("").name(), "root");
  // Holds only while no other test in the same process changes the root's level.
  EXPECT_EQ(logging::root().level(), logging::WARNING);
}

TEST(Logging, RecordsPropagateToAncestorHandlersAndAreFormattedLazily) {
  logging::Logger& top = logging::get_logger("logtest2");
  logging::Logger& sub = logging::get_logger("logtest2.child");
  auto capture = std::make_shared<logging::CaptureHandler>();
  top.add_handler(capture);
  top.set_level(logging::INFO);
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  LOG_DEBUG(sub, "not shown {}", count());
  // The counter shows the laziness: the DEBUG call is below INFO and must not evaluate its
  // argument, so this call is the first to count and prints 1.
  LOG_WARNING(sub, "shown {}", count());
  EXPECT_EQ(evaluated, 1);
  ASSERT_EQ(capture->records().size(), 1u);
  EXPECT_EQ(capture->records()[0].message, "shown 1");
  EXPECT_EQ(capture->records()[0].name, "logtest2.child");
  sub.set_propagate(false);
  LOG_ERROR(sub, "kept below");
  EXPECT_EQ(capture->records().size(), 1u);
  top.remove_handler(capture);
}

// Two runs log under one name at levels of their own; the named logger's level is never
// touched, and records look as the named logger's own would.
TEST(Logging, RunLoggersPrintAsTheNamedLoggerAtTheirOwnLevels) {
  logging::Logger& named = logging::get_logger("logtest4.trasko");
  auto capture = std::make_shared<logging::CaptureHandler>();
  logging::Logger& top = logging::get_logger("logtest4");
  top.add_handler(capture);
  top.set_level(logging::WARNING);
  auto quiet = logging::Logger::for_run("logtest4.trasko", logging::ERROR);
  auto verbose = logging::Logger::for_run("logtest4.trasko", logging::DEBUG);
  // NOTSET gives the run no level of its own, so it takes WARNING from logtest4: the info record
  // is dropped and the warning passes.
  auto follows = logging::Logger::for_run("logtest4.trasko", logging::NOTSET);
  LOG_WARNING(*quiet, "quiet warning");
  LOG_DEBUG(*verbose, "verbose debug");
  LOG_INFO(*follows, "follows info");
  LOG_WARNING(*follows, "follows warning");
  EXPECT_EQ(named.level(), logging::NOTSET);
  EXPECT_EQ(capture->messages(), (std::vector<std::string>{"verbose debug", "follows warning"}));
  for (const auto& r : capture->records()) EXPECT_EQ(r.name, "logtest4.trasko");
  // Handlers of the named logger receive the run's records too.
  auto own = std::make_shared<logging::CaptureHandler>();
  named.add_handler(own);
  LOG_ERROR(*quiet, "to both");
  EXPECT_EQ(own->messages(), std::vector<std::string>{"to both"});
  EXPECT_EQ(capture->messages().back(), "to both");
  named.remove_handler(own);
  top.remove_handler(capture);
}

TEST(Logging, FormatterSupportsThePythonFieldsWeUse) {
  logging::Record r{"brenna", logging::WARNING, "run", 42, "hello", std::chrono::system_clock::now()};
  logging::Formatter f("%(asctime)s.%(msecs)03d | %(name)-7s | %(levelname).1s | %(funcName)s | %(lineno)d | %(message)s");
  std::string line = f.format(r);
  // The name is padded to seven characters, so the six of brenna are followed by two spaces before
  // the bar. The level name is cut to its first letter.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d\.\d{3} \| brenna  \| W \| run \| 42 \| hello)")))
      << line;
  EXPECT_EQ(logging::Formatter("%(levelname)s 100%%").format(r), "WARNING 100%");
}

TEST(Logging, HeldRecordsComeAfterTheStepThatMustGoFirst) {
  logging::Logger& held_logger = logging::get_logger("logtest3.held");
  logging::Logger& other = logging::get_logger("logtest3.other");
  auto capture = std::make_shared<logging::CaptureHandler>();
  logging::Logger& top = logging::get_logger("logtest3");
  top.add_handler(capture);
  top.set_level(logging::DEBUG);
  {
    // Holding applies to one logger and to the thread that created the object: the two records
    // marked as not held go straight to the handler.
    logging::HeldRecords held(held_logger);
    LOG_INFO(held_logger, "ahead 1");
    LOG_INFO(other, "other logger");  // not held
    std::thread([&] { LOG_INFO(held_logger, "other thread"); }).join();  // not held
    LOG_WARNING(held_logger, "ahead 2");
    // After stop, new records pass at once while those already held keep waiting. That lets the
    // first step's record come out before them; release then sends them in their original order.
    held.stop();
    LOG_ERROR(held_logger, "first step");
    held.release();
  }
  {
    // Leaving the scope without a release discards what was held, so "taken back" is missing
    // below, and later records flow normally again.
    logging::HeldRecords dropped(held_logger);
    LOG_INFO(held_logger, "taken back");
  }
  LOG_INFO(held_logger, "after");
  EXPECT_EQ(capture->messages(), (std::vector<std::string>{"other logger", "other thread", "first step",
                                                           "ahead 1", "ahead 2", "after"}));
  // Index 4 is "ahead 2": a held record keeps its own level and logger name.
  EXPECT_EQ(capture->records()[4].level, logging::WARNING);
  EXPECT_EQ(capture->records()[4].name, "logtest3.held");
  top.remove_handler(capture);
}

// Processes that share standard error must not mix their lines: each record reaches the
// stream in one write. A packet socket in place of standard error keeps writes apart.
TEST(Logging, StreamHandlerWritesEachRecordAtOnce) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  // Flushing before the switch keeps earlier buffered output out of the socket.
  std::fflush(stderr);
  const int saved = dup(2);
  dup2(sv[0], 2);
  logging::Logger& log = logging::get_logger("logtest.stream");
  // Keeps these records from also reaching handlers of the ancestors, which could add writes of
  // their own to the socket.
  log.set_propagate(false);
  log.set_level(logging::INFO);
  auto handler = std::make_shared<logging::StreamHandler>();
  log.add_handler(handler);
  LOG_INFO(log, "first record");
  LOG_WARNING(log, "second");
  log.remove_handler(handler);
  std::fflush(stderr);
  // Standard error is restored before any check, so that a failure message goes to the real stream
  // and not into the socket.
  dup2(saved, 2);
  close(saved);
  close(sv[0]);
  std::vector<std::string> writes;
  char buf[4096];
  // Each recv returns a single packet, that is, one write. MSG_DONTWAIT makes the loop end instead
  // of blocking once the queue is empty.
  for (ssize_t n; (n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) writes.emplace_back(buf, static_cast<size_t>(n));
  close(sv[1]);
  EXPECT_EQ(writes, (std::vector<std::string>{"first record\n", "second\n"}));
}

TEST(Logging, LevelNames) {
  EXPECT_EQ(logging::level_from_name("DEBUG"), 10);
  EXPECT_EQ(logging::level_from_name("CRITICAL"), 50);
  // Names are case sensitive, and an unknown one gives -1 instead of an exception.
  EXPECT_EQ(logging::level_from_name("debug"), -1);
  EXPECT_EQ(logging::level_name(15), "Level 15");
}

}  // namespace
