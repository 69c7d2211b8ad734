// The test impact mapping on a small firmware: two unit-test images, two release images
// and JUnit reports, plus the configuration, report and folder failures.
#include "diff/test_impact.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/log.h"
#include "file_permissions.h"
#include "test_files.h"

namespace fs = std::filesystem;
using corvalent::CorvalentError;
using corvalent::CorvalentException;
using corvalent::ElfFunctionNames;
using corvalent::LocationSymbols;
using corvalent::SymbolImpact;
using corvalent::TestImpactMapper;

namespace {

const std::string kFx = std::string(FIXTURE_DIR) + "/test_impact";
const std::string kSrc = std::string(FIXTURE_SRC_DIR) + "/test_impact";
// This relative name is resolved against the current directory at each use, so it means the map of
// the WorkDir that is alive at that moment.
const std::string kMap = "symbol_impacts_test_map.json";

std::string config(const std::string& name) { return kFx + "/configs/" + name + ".json"; }

// Binary mode keeps the bytes as given, which the byte order mark and Latin-1 cases need. The
// temporary stream is closed at the end of its statement, so the file is complete when the caller
// goes on.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh folder that is the working directory for the life of the object.
class WorkDir {
 public:
  // The old directory is recorded before the change, so that the destructor can go back to it. The
  // working directory belongs to the whole process, so a test that holds a WorkDir must not share
  // its process with threads that rely on relative paths.
  WorkDir() : previous_(fs::current_path()) {
    path_ =
        fs::temp_directory_path() / ("test_impact_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(path_);
    fs::current_path(path_);
  }
  ~WorkDir() {
    // The folder is left before it is removed. The error code overloads below keep a failed
    // cleanup from throwing out of the destructor.
    fs::current_path(previous_);
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // Tests may have taken all permissions from a subfolder. The iterator yields a folder before
    // it descends into it, so the loop body gives the access back just in time for the next step
    // to open it.
    for (auto& entry : fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec))
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // This gives a string, ready for messages and configuration text, where path() gives a
  // filesystem path.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  static inline int counter_ = 0;
  fs::path previous_;
  fs::path path_;
};

struct Captured {
  Captured() : logger(logging::get_logger("test_impact_test")), handler(std::make_shared<logging::CaptureHandler>()) {
    // The logger is looked up by name and outlives this object, so handlers from an earlier
    // capture are dropped first. The level is DEBUG so that low-level messages reach the handler,
    // and propagation is off so that they go no further.
    logger.clear_handlers();
    logger.set_level(logging::DEBUG);
    logger.set_propagate(false);
    logger.add_handler(handler);
  }
  ~Captured() { logger.clear_handlers(); }
  logging::Logger& logger;
  std::shared_ptr<logging::CaptureHandler> handler;
};

// The code and message of the CorvalentException that `run` raises.
std::pair<CorvalentError, std::string> failure_of(const std::function<void()>& run) {
  // Only CorvalentException is turned into a result; another exception type passes through and
  // fails the test. When nothing is raised, the failure is recorded and a placeholder pair lets
  // the caller finish its comparisons.
  try {
    run();
  } catch (const CorvalentException& e) {
    return {e.error_code, e.message};
  }
  ADD_FAILURE() << "no CorvalentException";
  return {CorvalentError::UNDEFINED_ERROR, ""};
}

// "cfg.json" in the working directory with the three locations.
void write_config(const WorkDir& work, const std::string& reports, const std::string& test_elfs,
                  const std::string& release_elfs) {
  // The locations are pasted into the JSON without escaping, so they must hold no quotes or
  // backslashes.
  write_file(work.path() / "cfg.json", "{\"test_execution_reports_location\": \"" + reports +
                                           "\", \"test_elfs_location\": \"" + test_elfs +
                                           "\", \"release_elfs_location\": \"" + release_elfs + "\"}");
}

void map_with(const std::string& config_path, logging::Logger& logger) {
  // The constructor runs the whole mapping, so the temporary object is enough, and a failure comes
  // out as an exception of this statement.
  TestImpactMapper(config_path, "", false, false, "", &logger);
}

// The order of the paths is kept, since the folder walk test checks it. Their folders are dropped
// because the temporary part differs from run to run.
std::vector<std::string> file_names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(fs::path(p).filename().string());
  return out;
}

TEST(TestImpactMapper, FixtureMapMatchesTheExpectedJson) {
  // test_uart.elf compiles uart.c into test_uart.c: its UART functions are the test's own.
  // test_gpio.elf links uart.o beside test_gpio.c: only the GPIO functions belong to the
  // test sources the reports name. boot.elf shares only "main", which is never listed.
  WorkDir work;
  Captured log;
  map_with(config("valid"), log.logger);
  EXPECT_EQ(test_files::read_file(kMap), test_files::read_file(kSrc + "/expected_map.json"));
  // Only the map is left in the working directory.
  std::vector<std::string> left;
  // The listing has a single expected entry, so a temporary or partial output file left behind
  // would fail the comparison.
  for (const auto& entry : fs::directory_iterator(work.path())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{kMap});
  // The report whose test case names no file is read with a warning, not refused.
  EXPECT_TRUE(log.handler->contains("smoke.xml: 1 test case without a \"file\" attribute", logging::WARNING));
}

TEST(TestImpactMapper, WithoutNamedTestSourcesNoFunctionIsLeftOut) {
  // No report names a file: test_gpio.elf keeps the UART functions linked beside its test.
  WorkDir work;
  Captured log;
  fs::create_directories(work / "reports");
  // Only the report without a file attribute is copied, so the set of named test sources is empty
  // and nothing marks the UART functions as foreign to the test.
  write_file(work.path() / "reports" / "smoke.xml", test_files::read_file(kSrc + "/reports/smoke.xml"));
  write_config(work, "reports", kFx + "/test_elfs/gpio", kFx + "/release_elfs");
  map_with("cfg.json", log.logger);
  EXPECT_EQ(test_files::read_file(kMap),
            "[\n  {\n    \"release_elf\": \"release.elf\",\n    \"test_elf\": \"test_gpio.elf\",\n"
            "    \"common_symbols\": [\n      \"gpio_get\",\n      \"gpio_set\",\n      \"uart_init\",\n"
            "      \"uart_put\",\n      \"uart_wait\"\n    ]\n  }\n]");
}

TEST(TestImpactMapper, ReportsNameTheFileNamesOfTheirSuitesTestCases) {
  Captured log;
  struct Case {
    std::string report;
    // The result is a set of bare file names, so two test cases of one file give one entry.
    std::set<std::string> named;
  } cases[] = {
      {"uart_report.xml", {"test_uart.c"}},         // two test cases, one file
      {"nightly/all_suites.xml", {"test_gpio.c"}},  // a suite inside a suite inside the root
      {"smoke.xml", {}},                            // no file attribute; a test case outside every suite
      {"coverage.xml", {}},                         // well-formed, but no JUnit report
  };
  for (const auto& c : cases)
    EXPECT_EQ(TestImpactMapper::parse_junit_xml(kSrc + "/reports/" + c.report, log.logger), c.named) << c.report;

  auto [code, message] =
      failure_of([&] { TestImpactMapper::parse_junit_xml(kSrc + "/malformed_reports/truncated.xml", log.logger); });
  EXPECT_EQ(code, CorvalentError::INTERNAL_ERROR);
  // A search backwards from position 0 can match only at the start, so this compares the beginning
  // of the message. The parser's own words after it are left open, except for the line number
  // checked next.
  EXPECT_EQ(message.rfind("parsing junit xml failed: " + kSrc + "/malformed_reports/truncated.xml: ", 0), 0u)
      << message;
  EXPECT_NE(message.find("at line 4"), std::string::npos) << message;
}

TEST(TestImpactMapper, ReportEntitiesAreNotExpanded) {
  WorkDir work;
  Captured log;
  write_file(work.path() / "secret.txt", "secret");
  // The first entity points at a file that exists, so reading it would put "secret" into the name.
  // The second would grow to 10 times 10 = 100 letters. The expected name holds both references as
  // written, with just the "dir/" part removed.
  write_file(work.path() / "entities.xml",
             "<?xml version=\"1.0\"?>\n<!DOCTYPE testsuite [\n  <!ENTITY leak SYSTEM \"file://" +
                 (work / "secret.txt") +
                 "\">\n  <!ENTITY a \"aaaaaaaaaa\">\n  <!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n]>\n"
                 "<testsuite><testcase name=\"t\" file=\"dir/&leak;&b;.c\"/></testsuite>\n");
  EXPECT_EQ(TestImpactMapper::parse_junit_xml(work / "entities.xml", log.logger), std::set<std::string>{"&leak;&b;.c"});
}

TEST(TestImpactMapper, ConfigurationFailuresFollowTheErrorTable) {
  WorkDir work;
  struct Case {
    std::string name;
    std::string bytes;  // none: the case makes its own path
    CorvalentError code;
    std::string message;
  } cases[] = {
      {"syntax.json", "{\n  \"a\": 1,\n  oops\n}", CorvalentError::BAD_INPUT_ERROR,
       "loading mtts config failed, invalid json: "},
      {"bom.json", "\xEF\xBB\xBF{}", CorvalentError::BAD_INPUT_ERROR,
       "loading mtts config failed, invalid json: Unexpected UTF-8 BOM at line 1, column 1 of "},
      {"latin1.json", "{\"test_elfs_location\": \"caf\xE9\"}", CorvalentError::INTERNAL_ERROR,
       "loading mtts config failed: "},
      {"list.json", "[1, 2]", CorvalentError::INTERNAL_ERROR, "loading mtts config failed: "},
      {"null.json", "null", CorvalentError::BAD_INPUT_ERROR, "invalid mtts config: "},
      {"empty.json", " { }\n", CorvalentError::BAD_INPUT_ERROR, "invalid mtts config: "},
      {"folder.json", "", CorvalentError::INTERNAL_ERROR, "loading mtts config failed: "},
      {"missing.json", "", CorvalentError::BAD_INPUT_ERROR, "loading mtts config failed, file "},
  };
  // Two names get no file: the folder case makes a directory at the path, and the missing case
  // leaves the path empty. Each message must begin as listed and name the path somewhere.
  for (const auto& c : cases) {
    const std::string path = work / c.name;
    if (c.name == "folder.json")
      fs::create_directory(path);
    else if (c.name != "missing.json")
      write_file(path, c.bytes);
    Captured log;
    auto [code, message] = failure_of([&] { map_with(path, log.logger); });
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.name << ": " << message;
    EXPECT_NE(message.find(path), std::string::npos) << c.name << ": " << message;
  }
  // The position of a syntax error, lines and columns from 1.
  Captured log;
  // The file from the loop above is still there. Its third line is "  oops", so after two spaces
  // the fault lies at column 3.
  auto [code, message] = failure_of([&] { map_with(work / "syntax.json", log.logger); });
  EXPECT_NE(message.find(" at line 3, column 3 of "), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(work / kMap));
}

TEST(TestImpactMapper, UnreadableConfiguration) {
  WorkDir work;
  write_file(work.path() / "cfg.json", "{}");
  fs::permissions(work / "cfg.json", fs::perms::none);
  Captured log;
  // Root can read a file whatever its mode bits say, so the refusal depends on permissions that
  // apply to the process. The object has to live through the call below, and it is destroyed
  // before WorkDir cleans up.
  const test_files::PermissionsApply as_a_user;
  auto [code, message] = failure_of([&] { map_with(work / "cfg.json", log.logger); });
  EXPECT_EQ(code, CorvalentError::BAD_INPUT_ERROR);
  EXPECT_EQ(message, "loading mtts config failed, permission denied to read " + (work / "cfg.json"));
}

TEST(TestImpactMapper, FixtureConfigurationsThatFail) {
  struct Case {
    std::string config;
    CorvalentError code;
    std::string message;
  } cases[] = {
      {"null", CorvalentError::BAD_INPUT_ERROR, "invalid mtts config: " + config("null") + " holds null"},
      {"empty", CorvalentError::BAD_INPUT_ERROR, "invalid mtts config: " + config("empty") + " holds an empty object"},
      {"bad_path", CorvalentError::BAD_INPUT_ERROR, "directory " + kFx + "/no_such_folder does not exist."},
  };
  for (const auto& c : cases) {
    WorkDir work;
    // The earlier map is a marker: a run that opened the output before it had a result would
    // destroy this text.
    write_file(work.path() / kMap, "earlier map");
    Captured log;
    auto [code, message] = failure_of([&] { map_with(config(c.config), log.logger); });
    EXPECT_EQ(code, c.code) << c.config;
    EXPECT_EQ(message, c.message) << c.config;
    // A failed run leaves an earlier map as it was.
    EXPECT_EQ(test_files::read_file(kMap), "earlier map") << c.config;
    if (c.config == "bad_path") {  // the release folder is looked at only after every test ELF
      EXPECT_TRUE(
          log.handler->contains("initializing new elf analyser for elf: " + kFx + "/test_elfs/gpio/test_gpio.elf"));
    }
  }

  // A missing setting is a fault of the configuration, found before any folder is looked at.
  WorkDir work;
  Captured log;
  // The failure must be some standard exception other than CorvalentException. The handler for
  // that type stands first, so such an error is reported as a test failure instead of reaching the
  // text comparison.
  try {
    map_with(config("missing_key"), log.logger);
    ADD_FAILURE() << "no failure";
  } catch (const CorvalentException& e) {
    ADD_FAILURE() << e.message;
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "mtts config " + config("missing_key") + ": missing key \"test_elfs_location\"");
  }
}

TEST(TestImpactMapper, MalformedReportFailsTheMapping) {
  WorkDir work;
  Captured log;
  auto [code, message] = failure_of([&] { map_with(config("malformed_report"), log.logger); });
  EXPECT_EQ(code, CorvalentError::INTERNAL_ERROR);
  EXPECT_EQ(message.rfind("parsing junit xml failed: ", 0), 0u) << message;
  // The report fails before any output is written, so not even an empty map appears.
  EXPECT_FALSE(fs::exists(work / kMap));
}

TEST(TestImpactMapper, ElfsOfOneNameInTwoFoldersAreRefused) {
  WorkDir work;
  fs::create_directories(work / "tests/a");
  fs::create_directories(work / "tests/b");
  // The two files differ in content and share only their name, so the clash is about names alone.
  // The test location is relative, and the message repeats the paths in that relative form.
  fs::copy_file(kFx + "/test_elfs/test_uart.elf", work / "tests/a/unit.elf");
  fs::copy_file(kFx + "/test_elfs/gpio/test_gpio.elf", work / "tests/b/unit.elf");
  write_config(work, "", "tests", kFx + "/release_elfs");
  Captured log;
  auto [code, message] = failure_of([&] { map_with("cfg.json", log.logger); });
  EXPECT_EQ(code, CorvalentError::BAD_INPUT_ERROR);
  EXPECT_EQ(message,
            "ELF files tests/a/unit.elf and tests/b/unit.elf below tests have the same name unit.elf; the test impact "
            "map names each ELF by its file name");
  // Refused before either is analysed.
  EXPECT_FALSE(log.handler->contains("initializing new elf analyser"));
}

TEST(TestImpactMapper, AnalyserFailuresReachTheCallerUnchanged) {
  WorkDir work;
  // The literal is split after \x7f because the E that follows is itself a hex digit and would be
  // read into the escape. The length 7 covers the magic number and three identification bytes;
  // nine zeros fill it up to 16, so the file is recognised as ELF but ends before the rest of its
  // header.
  write_file(work.path() / "elfs" / "broken.elf", std::string("\x7f"
                                                              "ELF\x01\x01\x01",
                                                              7) +
                                                      std::string(9, '\0'));
  write_config(work, "", "elfs", "elfs");
  Captured log;
  auto [code, message] = failure_of([&] { map_with("cfg.json", log.logger); });
  EXPECT_EQ(code, CorvalentError::BAD_INPUT_ERROR) << message;
  // The analyser's message must come through without this prefix wrapped around it.
  EXPECT_EQ(message.find("loading symbols from elf failed"), std::string::npos) << message;
}

TEST(TestImpactMapper, FoldersAreWalkedInNameOrder) {
  WorkDir work;
  const std::string elf = kFx + "/test_elfs/test_uart.elf";
  fs::create_directories(work / "top/b_sub/deeper");
  fs::create_directories(work / "top/a_sub");
  // The files are created out of name order, so the expected order cannot come from the order of
  // creation.
  fs::copy_file(elf, work / "top/z.elf");
  fs::copy_file(elf, work / "top/b_sub/deeper/d.elf");
  fs::copy_file(elf, work / "top/a_sub/c.elf");
  fs::create_symlink(elf, work / "top/linked.elf");                       // a link to a file counts
  fs::create_directory_symlink(work / "top/a_sub", work / "top/m_link");  // a link to a folder is not entered
  write_file(work.path() / "top/readme.xml", "<notes/>");
  write_file(work.path() / "top/a_sub/report.XML", "<notes/>");  // the suffix is ".xml" exactly
  write_file(work.path() / "top/b_sub/r.xml", "<notes/>");
  // The suffix alone does not make an ELF file: this one holds plain text and is missing from the
  // result.
  write_file(work.path() / "top/not_elf.elf", "text");
  // The files of a folder come before those of its subfolders, each group in name order:
  // linked.elf and z.elf, then a_sub, then b_sub down to d.elf. Entering m_link would list c.elf a
  // second time.
  EXPECT_EQ(file_names(TestImpactMapper::find_elf_files(work / "top")),
            (std::vector<std::string>{"linked.elf", "z.elf", "c.elf", "d.elf"}));
  EXPECT_EQ(file_names(TestImpactMapper::find_xml_files(work / "top")),
            (std::vector<std::string>{"readme.xml", "r.xml"}));

  // The empty location is the working directory; a link to a folder is a folder.
  fs::current_path(work / "top/a_sub");
  // Paths found below the empty location start with "./" and not with an absolute folder.
  EXPECT_EQ(TestImpactMapper::find_elf_files(""), std::vector<std::string>{"./c.elf"});
  EXPECT_EQ(TestImpactMapper::validate_directory(work / "top/m_link"), work / "top/m_link");

  // The location is an existing regular file, which is refused with a different message from that
  // of a path that does not exist.
  auto [code, message] = failure_of([&] { TestImpactMapper::find_xml_files(work / "top/z.elf"); });
  EXPECT_EQ(code, CorvalentError::BAD_INPUT_ERROR);
  EXPECT_EQ(message, "path " + (work / "top/z.elf") + " is not a directory.");
}

TEST(TestImpactMapper, UnlistableFoldersArePassedOver) {
  WorkDir work;
  fs::create_directories(work / "top/closed");
  fs::copy_file(kFx + "/test_elfs/test_uart.elf", work / "top/closed/hidden.elf");
  fs::copy_file(kFx + "/test_elfs/test_uart.elf", work / "top/open.elf");
  fs::permissions(work / "top/closed", fs::perms::none);
  // The closed folder hides its file only while permission bits bind the process, so this object
  // must outlive the walk. The walk then returns the readable file and raises nothing.
  const test_files::PermissionsApply as_a_user;
  EXPECT_EQ(file_names(TestImpactMapper::find_elf_files(work / "top")), std::vector<std::string>{"open.elf"});
}

TEST(TestImpactMapper, PairsKeepTheSharedNamesThatAreNeitherSkippedNorGenerated) {
  // Generated names are listed among the defined ones as well; the second list only marks them.
  auto names = [](std::vector<std::string> defined, std::vector<std::string> generated = {}) {
    ElfFunctionNames n;
    for (auto& d : defined) n.defined.insert(d);
    for (auto& g : generated) n.generated.insert(g);
    return n;
  };
  LocationSymbols tests;
  // The name sub_8000 is marked as generated on the test side alone. The first release defines it
  // without a mark, and it is still left out of the pair, so the test side's mark is enough.
  tests["t1.elf"] = names({"uart_put", "std::vector<int>::push_back", "sub_8000", "uart_init"}, {"sub_8000"});
  tests["t2.elf"] = names({"gpio_set"});
  tests["t3.elf"] = names({"testing::Test::Run", "helper"}, {"helper"});
  LocationSymbols releases;
  releases["r1.elf"] = names({"uart_init", "uart_put", "std::vector<int>::push_back", "sub_8000"});
  releases["r2.elf"] = names({"gpio_set", "testing::Test::Run", "helper", "uart_put"});
  // The records are ordered by release and then by test, with the names inside sorted. Pairs that
  // share no name at all, such as r1.elf with t2.elf, get no record, unlike a pair whose shared
  // names were all dropped.
  const std::vector<SymbolImpact> expected = {
      {"r1.elf", "t1.elf", {"uart_init", "uart_put"}},
      {"r2.elf", "t1.elf", {"uart_put"}},
      {"r2.elf", "t2.elf", {"gpio_set"}},
      {"r2.elf", "t3.elf", {}},  // every shared name skipped: still a record
  };
  EXPECT_EQ(TestImpactMapper::generate_symbol_impacts_test_map(tests, releases), expected);
  EXPECT_TRUE(TestImpactMapper::generate_symbol_impacts_test_map({}, releases).empty());
}

TEST(TestImpactMapper, MapTextIsLaidOutAsPythonsJsonDump) {
  EXPECT_EQ(TestImpactMapper::symbol_impacts_text({}), "[]");
  EXPECT_EQ(TestImpactMapper::symbol_impacts_text(
                {{"r.elf", "t.elf", {}}, {"r.elf", "t\"2.elf", {"caf\xC3\xA9", "\xF0\x9F\x98\x80", "a\x7f"}}}),
            "[\n  {\n    \"release_elf\": \"r.elf\",\n    \"test_elf\": \"t.elf\",\n    \"common_symbols\": []\n  },\n"
            "  {\n    \"release_elf\": \"r.elf\",\n    \"test_elf\": \"t\\\"2.elf\",\n    \"common_symbols\": [\n"
            "      \"caf\\u00e9\",\n      \"\\ud83d\\ude00\",\n      \"a\\u007f\"\n    ]\n  }\n]");
  // A name that is no UTF-8 is written, not refused.
  EXPECT_EQ(
      TestImpactMapper::symbol_impacts_text({{"r.elf", "t.elf", {"bad\xFF"}}}).find("bad\\ufffd") != std::string::npos,
      true);
}

}  // namespace
