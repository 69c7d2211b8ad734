// The QNX converter on hand-written dumps: the byte layout of tasks.txt and the task map
// files, the missing-binary report, reading the folder back, the address ranges, and a
// table of broken dumps that must end with a message naming the file.
#include "trace/trasko.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/errors.h"
#include "test_files.h"

using namespace trasko;
namespace fs = std::filesystem;

namespace {

// Feeds QNX dumps, some from the fixture folder and some written here, to the converter and checks
// the files, log messages and results that come out. process() turns a task list, a pmap dump and
// a mappings dump into tasks.txt and a task map file per task; parse_mmaps() rebuilds a result
// from such a folder, so the first test runs one into the other. Other tests call the finder, the
// range functions and the field parsers directly. The fixture gives each test its own folder and
// log capture, and a test that checks the log of several runs clears the records in between.
const std::string kQnx = std::string(FIXTURE_SRC_DIR) + "/qnx";

// Collects what the converter logs. The logger is looked up by name and held by reference, so
// handlers from an earlier test are cleared before the new one is added; otherwise they could stay
// attached. Propagation is off to keep the expected errors out of other loggers.
struct Capture {
  logging::Logger& logger;
  std::shared_ptr<logging::CaptureHandler> handler = std::make_shared<logging::CaptureHandler>();
  Capture() : logger(logging::get_logger("test.trasko")) {
    logger.clear_handlers();
    logger.add_handler(handler);
    logger.set_level(logging::DEBUG);
    logger.set_propagate(false);
  }
  // Returns the messages of exactly this level, not of this level and above, in the order they
  // were logged.
  std::vector<std::string> at(int level) const {
    std::vector<std::string> out;
    for (const auto& r : handler->records())
      if (r.level == level) out.push_back(r.message);
    return out;
  }
};

class TraskoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate processes
    // out of each other's folders.
    root = fs::temp_directory_path() /
           ("trasko_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "out");
    fs::create_directories(root / "elfs");
    // The names cover three outcomes: "app" is an exact match, "libx.so.1" is close enough to be
    // suggested for libx.so, and "libbig.so.symmap" must not be suggested for libbig.so.
    for (const char* name : {"app", "libx.so.1", "libbig.so.symmap"}) std::ofstream(root / "elfs" / name) << "x";
  }
  void TearDown() override { fs::remove_all(root); }
  // Writing the same name again replaces the earlier text; the table of broken dumps relies on
  // this for each case.
  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = root / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::string out() const { return (root / "out").string(); }
  // The second folder does not exist on purpose: the search must pass over it without an error.
  std::vector<std::string> elf_dirs() const {
    return {(root / "elfs").string(), (root / "no_such_folder").string()};
  }
  fs::path root;
  Capture log;
};

const char* kTaskMapHeader =
    "magic___________|address_range_____________________|offset__________|perms|dev_|inode_______|"
    "pathname___\n";

TEST_F(TraskoTest, ConvertsDumpsAndReadsTheTaskMapsBack) {
  const ProcessResult result = process(kQnx + "/tasks_dump.txt", kQnx + "/pmap_dump.txt",
                                       kQnx + "/mappings_dump.txt", elf_dirs(), out(), log.logger);
  // Magic, command, pid and space id come from the dumps. The other columns repeat their header
  // word, such as "state" or "tty", as filler that keeps the nine fields in place.
  EXPECT_EQ(test_files::read_file(out() + "/tasks.txt"),
            "magic|command|state|uid|pid|spaceid|tty|flags|cpu\n"
            "1A2B|app|state|uid|1|0x0012|tty|flags|cpu\n"
            "00C0|app|state|uid|7|0x001F|tty|flags|cpu\n"
            "00D0|netd|state|uid|9|0x001F|tty|flags|cpu\n");
  EXPECT_EQ(std::string(kTaskMapHeader).size(), 105u);
  // End addresses are inclusive: 1000--2FFF covers 0x2000 bytes. An end one below its start, as in
  // 30000--2FFFF, is a mapping of size zero.
  EXPECT_EQ(test_files::read_file(out() + "/task_maps_0x1A2B.txt"),
            std::string(kTaskMapHeader) +
                "1A2B|0000000000001000--0000000000002FFF|0000000000000000|r-xp |0001|          16|/proc/boot/app\n"
                "1A2B|0000000000010000--0000000000010FFF|0000000000002000|rw-p |0001|          17|/usr/lib/libx.so\n"
                "1A2B|0000000000020000--0000000000020FFF|0000000000000000|rw-p |0000|           0|{stack}\n"
                "1A2B|0000000000030000--000000000002FFFF|0000000000000000|r--p |0001|          18|/dev/mem\n"
                "1A2B|0000000000040000--0000000000040FFF|0000000000000000|r--p |0001|          19|\n");
  // The device column is padded to four digits but not cut to them, so ABCDE stays whole and
  // widens its row. Readers have to split at "|" and not count columns.
  EXPECT_EQ(test_files::read_file(out() + "/task_maps_0x00C0.txt"),
            std::string(kTaskMapHeader) +
                "00C0|0000000000001000--0000000000001FFF|0000000000000000|r-xp |0001|          32|/usr/bin/app\n"
                "00C0|0000000000050000--0000000000050FFF|0000000000000000|rw-p |0001|          17|/usr/lib/libx.so\n"
                "00C0|1FFFFFFFFFFFF0000--1FFFFFFFFFFFFFFFF|0000000000000010|r--p |ABCDE|          33|/usr/lib/libbig.so\n");
  // A task without mappings still gets its file, holding just the header.
  EXPECT_EQ(test_files::read_file(out() + "/task_maps_0x00D0.txt"), kTaskMapHeader);

  // Tasks are grouped by file name: pids 1 and 7 run different paths that both end in "app", so
  // one key holds both magics. The second part lists each full path once, even though both tasks
  // map libx.so.
  const ProcessResult expected_run{
      {{"app", {"1A2B", "00C0"}}, {"netd", {"00D0"}}},
      {"/proc/boot/app", "/usr/bin/app", "/usr/lib/libbig.so", "/usr/lib/libx.so"}};
  EXPECT_EQ(result, expected_run);

  // Only a missing binary with a near name is reported; paths that name no binary (the
  // empty path, "{stack}", "/dev/mem") are not looked for at all.
  EXPECT_EQ(log.at(logging::WARNING),
            std::vector<std::string>{"elf not found: libx.so. did you mean: libx.so.1"});
  // Three task lines and three ranges. The ranges cover the entries of the task's own executable,
  // so pid 1 has five entries but two ranges. Their ends are exclusive, unlike those in the task
  // map files.
  const auto debug = log.at(logging::DEBUG);
  ASSERT_EQ(debug.size(), 6u);
  EXPECT_EQ(debug[0], "pid: 1. magic: 1A2B. file: app. pmap_entries: 5");
  EXPECT_EQ(debug[1], "  0x80001000 - 0x80003000");
  EXPECT_EQ(debug[2], "  0x90000000 - 0x90001000");
  EXPECT_EQ(debug[3], "pid: 7. magic: 00C0. file: app. pmap_entries: 3");
  EXPECT_EQ(debug[4], "  0x80008000 - 0x80009000");
  EXPECT_EQ(debug[5], "pid: 9. magic: 00D0. file: netd. pmap_entries: 0");

  // Reading the folder back keys every mapped binary, the tasks' executables among them
  // with the same magics, and finds the same binaries.
  std::ofstream(out() + "/task_maps_0xZZ.txt") << "not|a|task|map\n";  // no hex magic: ignored
  const ProcessResult read_back = parse_mmaps(out(), log.logger);
  EXPECT_EQ(read_back.referenced_binaries, result.referenced_binaries);
  // "netd" is missing here because its task map holds no mapping from which to take a name, while
  // the libraries gain keys that process() does not give them.
  const ProcessResult expected_read{{{"app", {"1A2B", "00C0"}},
                                     {"libbig.so", {"00C0"}},
                                     {"libx.so", {"1A2B", "00C0"}}},
                                    result.referenced_binaries};
  EXPECT_EQ(read_back, expected_read);

  // A second conversion in the same process starts with no missing binaries of its own
  // and sees a binary that has appeared since.
  std::ofstream(root / "elfs" / "libx.so") << "x";
  // Without this the libx.so warning of the first run would still be counted below.
  log.handler->clear();
  EXPECT_EQ(process(kQnx + "/tasks_dump.txt", kQnx + "/pmap_dump.txt", kQnx + "/mappings_dump.txt",
                    elf_dirs(), out(), log.logger),
            expected_run);
  EXPECT_TRUE(log.at(logging::WARNING).empty());
}

TEST_F(TraskoTest, MissingBinariesOfOneConversion) {
  ElfFinder finder(elf_dirs());
  for (const char* path : {"", "/usr/lib/", "{stack}", "*anon*", "/dev/mem", "/a/libx.so", "/b/libx.so",
                           "/bin/app", "libbig.so", "/opt/ap"})
    finder.check_elf_exists(path);
  // The ten paths leave three entries. Both libx.so paths fall under one file name, "/usr/lib/"
  // has no file name, and "/bin/app" is found. A missing binary without a near name is kept with
  // an empty suggestion.
  const tsl::ordered_map<std::string, std::optional<std::string>> expected = {
      {"libx.so", "libx.so.1"}, {"libbig.so", std::nullopt}, {"ap", "app"}};
  EXPECT_EQ(finder.missing_elfs(), expected);
  // With no folders to search, even "app" is missing, and there is no file name to suggest.
  ElfFinder no_folders({});
  no_folders.check_elf_exists("/bin/app");
  EXPECT_EQ(no_folders.missing_elfs().at("app"), std::nullopt);
}

TEST_F(TraskoTest, TaskMapFolderReading) {
  const std::string h = kTaskMapHeader;
  fs::create_directories(root / "maps");
  std::ofstream(root / "maps/task_maps_0x1a2b.txt.old")
      << h << "1a2b|a|b|c|d|e| C:\\bin\\app.exe\n1a2b|a|b|c|d|e| /dev/x\n1a2b|a|b|c|d|e|/devices/y\n";
  // The space before "*x" is trimmed before the path is judged, so the leading "*" still marks it
  // as no binary.
  std::ofstream(root / "maps/task_maps_0x1A2B.txt") << h << "1A2B|a|b|c|d|e|/opt/bin/app.exe\n1A2B|a|b|c|d|e| *x\n";
  std::ofstream(root / "maps/task_maps_0x.txt") << "broken\n";
  std::ofstream(root / "maps/tasks.txt") << "broken\n";
  std::ofstream(root / "maps/task_maps_0xFF.txt");  // empty
  // "app.exe" comes out of both a backslash path and a slash path, and magics differing in case
  // stay separate. "/devices/y" counts although "/dev/x" does not, so the test is for the folder
  // "/dev/", not for the letters. The "broken" lines would raise an error if read, which shows
  // that those two files are skipped by name.
  const ProcessResult expected{{{"app.exe", {"1a2b", "1A2B"}}, {"y", {"1a2b"}}},
                               {"C:\\bin\\app.exe", "/devices/y", "/opt/bin/app.exe"}};
  EXPECT_EQ(parse_mmaps((root / "maps").string(), log.logger), expected);
  EXPECT_EQ(parse_mmaps((root / "missing").string(), log.logger), ProcessResult{});
}

TEST_F(TraskoTest, AddressRanges) {
  struct Case {
    AddressRanges in, merged;
  };
  // Range ends are exclusive, so a range that reaches the last 64-bit address ends at 2^64, which
  // needs a wider type than uint64_t.
  const unsigned __int128 past_end = static_cast<unsigned __int128>(1) << 64;
  // Ranges that touch are joined: 1000-2000 and 2000-3000 become 1000-3000. One address between
  // them, 0x2000 in the fourth case, keeps them apart. A range inside another disappears, and an
  // empty one is absorbed where it touches a neighbour but kept where it stands alone.
  const std::vector<Case> cases = {
      {{}, {}},
      {{{0x1000, 0x2000}}, {{0x1000, 0x2000}}},
      {{{0x2000, 0x3000}, {0x1000, 0x2000}}, {{0x1000, 0x3000}}},
      {{{0x1000, 0x2000}, {0x2001, 0x3000}}, {{0x1000, 0x2000}, {0x2001, 0x3000}}},
      {{{0x2000, 0x3000}, {0x1000, 0x5000}}, {{0x1000, 0x5000}}},
      {{{0x3000, 0x3000}, {0x1000, 0x3000}}, {{0x1000, 0x3000}}},
      {{{0xfffffffffffff000, past_end}, {0x1000, 0x1000}}, {{0x1000, 0x1000}, {0xfffffffffffff000, past_end}}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_address_ranges(c.in), c.merged);
  // The two ranges starting at 2 keep their given order; sorting by end as well would put {2, 1}
  // first.
  EXPECT_EQ(sort_address_ranges({{2, 3}, {1, 9}, {2, 1}}), (AddressRanges{{1, 9}, {2, 3}, {2, 1}}));
  const AddressRanges merged = {{0x1000, 0x2000}, {0x3000, 0x4000}};
  EXPECT_TRUE(is_address_in_address_ranges(0x1000, merged));
  EXPECT_FALSE(is_address_in_address_ranges(0x2000, merged));
  EXPECT_FALSE(is_address_in_address_ranges(0x10, merged));
  EXPECT_TRUE(is_address_in_address_ranges(0x3fff, merged));
  // Start and end are equal, so no address satisfies start <= address < end, not even the start
  // itself.
  EXPECT_FALSE(is_address_in_address_ranges(0x1000, {{0x1000, 0x1000}}));
  EXPECT_TRUE(is_address_in_address_ranges(UINT64_MAX, {{0xfffffffffffff000, past_end}}));

  ProcessMap data;
  data.insert({1, ProcData(1, 0, "M", "/bin/foo", "foo")});
  data.insert({2, ProcData(2, 0, "N", "/bin/", "")});
  data.insert({3, ProcData(3, 0, "O", "bar", "bar")});
  PMapEntry e{};
  // Addresses are hexadecimal text, with or without "0x" and with spaces around them: " 2000 " is
  // read as 0x2000.
  for (auto [vaddr, path] : {std::pair{"0x1000", "/bin/foo"}, {"0x3000", "/lib/libc.so"}, {" 2000 ", "/bin/xfoo"}}) {
    e.vaddr = vaddr;
    e.size = "0x1000";
    e.path = path;
    data.at(1).pmap_entries.push_back(e);
    data.at(2).pmap_entries.push_back(e);
  }
  // The entry of libc.so is left out, but "/bin/xfoo" is taken for "foo" because the file name is
  // matched as part of the path. The two ranges touch and are still separate, since merging is
  // left to parse_address_ranges.
  EXPECT_EQ(get_pid_address_ranges(1, data, log.logger), (AddressRanges{{0x1000, 0x2000}, {0x2000, 0x3000}}));
  EXPECT_EQ(get_pid_address_ranges(2, data, log.logger).size(), 3u);  // empty file name: every entry
  EXPECT_TRUE(get_pid_address_ranges(4, data, log.logger).empty());
  EXPECT_EQ(log.at(logging::WARNING), std::vector<std::string>{"pid not in data: 4"});
  parse_address_ranges(data, log.logger);
  EXPECT_EQ(data.at(1).address_ranges, (AddressRanges{{0x1000, 0x3000}}));
  // The entries come as 0x1000, 0x3000, 0x2000. They have to be sorted before merging for all
  // three to join into one range.
  EXPECT_EQ(data.at(2).address_ranges, (AddressRanges{{0x1000, 0x4000}}));
  EXPECT_TRUE(data.at(3).address_ranges.empty());
}

TEST_F(TraskoTest, TaskListFields) {
  // The first row has spaces and trailing "*" and "." characters to strip. In the second, the
  // space in "abc *" stays because trimming comes before the star is removed. Space ids are
  // hexadecimal with or without "0x", so "1f" and "0x1F" both give 31.
  const std::string path = write("tasks", "a|b|c|d|e\n abc** |  42.. |1f|7.| my app \nabc *|-3|0x1F|0|x\n");
  const auto tasks = read_tasks_file(path, log.logger);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0], (TaskEntry{"abc", 42, 31, 7, "my app"}));
  EXPECT_EQ(tasks[1], (TaskEntry{"abc ", -3, 31, 0, "x"}));
  EXPECT_TRUE(read_tasks_file(write("header_only", "a|b|c|d|e\n"), log.logger).empty());
  // Bit 1 is read, bit 2 write and bit 4 execute, so 5 gives "r-x" and 3 gives "rw-". Higher bits
  // are ignored: 0xF prints like 7.
  EXPECT_EQ(prot_str("0x5"), "r-xp ");
  EXPECT_EQ(prot_str("3"), "rw-p ");
  EXPECT_EQ(prot_str("0"), "---p ");
  EXPECT_EQ(prot_str("0xF"), "rwxp ");
}

// Broken dumps: each ends the conversion with an error that names the file, after the
// conversion's own message (when it has one) was logged at error level.
TEST_F(TraskoTest, BrokenDumpsFailNamingTheFile) {
  // Each case breaks one dump and keeps the other two valid, so the error can be traced to the
  // file under test.
  const std::string tasks_ok = test_files::read_file(kQnx + "/tasks_dump.txt");
  const std::string pmap_ok = test_files::read_file(kQnx + "/pmap_dump.txt");
  const std::string mappings_ok = test_files::read_file(kQnx + "/mappings_dump.txt");
  // A pmap row has thirteen fields. A comma inside the path makes fourteen, which is why such a
  // path is refused in the table below.
  const std::string pmap_row = "0x1000,0x1000,0x1,5,7,1,0x20,0,0,0,1,1,/bin/a\n";
  struct Case {
    // Printed with failures, but also compared below: renaming "duplicate pid" would silently turn
    // off the check for an empty output folder.
    const char* what;
    std::string tasks, pmap, mappings;
    const char* broken;      // which file the error names: "tasks", "pmap" or "mappings"
    bool exit_request;       // ExitRequest (logged) or a number that does not parse
    std::string message;     // logged at error level / part of the error
  };
  const std::vector<Case> cases = {
      {"task header with four fields", "magic|pid|space|name\n", pmap_ok, mappings_ok, "tasks", true,
       "invalid tasks line: magic|pid|space|name"},
      {"task line with six fields", tasks_ok + "1|2|3|4|5|6\n", pmap_ok, mappings_ok, "tasks", true,
       "invalid tasks line: 1|2|3|4|5|6"},
      {"blank task line", tasks_ok + "\n", pmap_ok, mappings_ok, "tasks", true, "invalid tasks line: "},
      {"pid with a fraction", tasks_ok + "1|42.5|1|1|x\n", pmap_ok, mappings_ok, "tasks", false,
       "line 5: invalid pid: '42.5'"},
      {"space id not hexadecimal", tasks_ok + "1|43|zz|1|x\n", pmap_ok, mappings_ok, "tasks", false,
       "line 5: invalid space id: 'zz'"},
      {"duplicate pid", tasks_ok + "FFFF|7|1|1|/bin/other\n", pmap_ok, mappings_ok, "tasks", true,
       "Duplicate PID: 7"},
      {"pmap path with a comma", tasks_ok, "PID: 1\n0x1,0x1,0,1,7,1,1,0,0,0,1,1,/a,b\n", mappings_ok, "pmap",
       true, "invalid tokens. pid: 1. tokens: 0x1,0x1,0,1,7,1,1,0,0,0,1,1,/a,b"},
      {"pmap header with too few fields", tasks_ok, "PID: 1\nvaddr,size\n", mappings_ok, "pmap", true,
       "invalid tokens. pid: 1. tokens: vaddr,size"},
      {"pmap row before any PID", tasks_ok, pmap_row, mappings_ok, "pmap", true, "unknown pid: -1"},
      {"pmap row of a PID outside the task list", tasks_ok, "PID: 5\n" + pmap_row, mappings_ok, "pmap", true,
       "unknown pid: 5"},
      {"lower-case pid line", tasks_ok, "pid: 7\n", mappings_ok, "pmap", true, "invalid tokens. pid: -1. tokens: pid: 7"},
      {"pid line without a number", tasks_ok, "PID: seven\n", mappings_ok, "pmap", false,
       "line 1: invalid pid: 'seven'"},
      {"pmap cut in the middle of a row", tasks_ok, pmap_ok.substr(0, pmap_ok.find("/usr/lib/libx.so") - 5),
       mappings_ok, "pmap", true, "invalid tokens. pid: 1. tokens: 0x10000,0x1000,0x1,3,7,1,0x11,0x"},
      {"pmap of binary noise", tasks_ok, std::string("\x7f" "ELF\x01\x00\x02,\n", 9), mappings_ok, "pmap", true,
       "invalid tokens. pid: -1"},
      {"pmap path not UTF-8", tasks_ok, "PID: 1\n" + pmap_row.substr(0, pmap_row.size() - 2) + "\xc3\x28\n",
       mappings_ok, "pmap", false, "line 2: not UTF-8 text"},
      {"task name cut inside a character", tasks_ok + "1|43|1|1|/bin/\xe2\x82\n", pmap_ok, mappings_ok, "tasks",
       false, "line 5: not UTF-8 text"},
      {"pmap address not hexadecimal", tasks_ok, "PID: 1\n" + std::string("0xzz") + pmap_row.substr(6),
       mappings_ok, "pmap", false, "invalid hexadecimal vaddr of pid 1: '0xzz"},
      {"mappings row with fourteen fields", tasks_ok, pmap_ok, "PID: 1\n0,0,0,0,0,0,0,0x1,0,0x1,1,1,1,0\n",
       "mappings", true, "invalid tokens. pid: 1. tokens: 0,0,0,0,0,0,0,0x1,0,0x1,1,1,1,0"},
      {"mappings size not a number", tasks_ok, pmap_ok, "PID: 1\n0,0,0,0,0,0,0,0x1,0,size,1,1,1,0,x\n",
       "mappings", false, "invalid hexadecimal mapping address: 'size'"},
  };
  for (const auto& c : cases) {
    const std::string tasks = write("tasks.txt", c.tasks);
    const std::string pmap = write("pmap.txt", c.pmap);
    const std::string mappings = write("mappings.txt", c.mappings);
    // The label in the case has to match the base name of a file written just above, because the
    // path built here is what the error must begin with.
    const std::string broken = (root / (std::string(c.broken) + ".txt")).string();
    log.handler->clear();
    // Files written by an earlier case must not remain, or the check for an empty folder would
    // fail for the wrong reason.
    fs::remove_all(out());
    fs::create_directories(out());
    try {
      process(tasks, pmap, mappings, elf_dirs(), out(), log.logger);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const ExitRequest& e) {
      // Which handler is reached is part of the test: a malformed line or an unknown or duplicate
      // pid ends in ExitRequest, unreadable text or numbers in the other exception.
      EXPECT_TRUE(c.exit_request) << c.what << ": " << e.what();
      EXPECT_EQ(e.status, 1);
      EXPECT_TRUE(std::string(e.what()).starts_with(broken + ": " + c.message)) << c.what << ": " << e.what();
      const auto errors = log.at(logging::ERROR);
      // Fatal on purpose, because errors[0] is read next. The logged message lacks the file name
      // that the exception puts in front.
      ASSERT_EQ(errors.size(), 1u) << c.what;
      EXPECT_TRUE(errors[0].starts_with(c.message)) << c.what << ": " << errors[0];
    } catch (const corvalent::CorvalentException& e) {
      EXPECT_FALSE(c.exit_request) << c.what << ": " << e.what();
      const std::string text = e.what();
      // Numbers in the dumps are checked as they are read; those of the records only when
      // they are used, where the message names the process instead of the file.
      if (std::string(c.broken) != "mappings" && text.find("pid 1") == std::string::npos) {
        EXPECT_TRUE(text.starts_with(broken + ": " + c.message)) << c.what << ": " << text;
      } else {
        EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
      }
    }
    // Nothing is written before the dumps have been read whole.
    if (std::string(c.what) == "duplicate pid") {
      EXPECT_TRUE(fs::is_empty(out()));
    }
  }
  // A missing dump names itself.
  try {
    // The task list is opened first, so the empty names of the other two dumps are not what gets
    // reported.
    process((root / "none.txt").string(), "", "", {}, out(), log.logger);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find((root / "none.txt").string()), std::string::npos) << e.what();
  }
  // An output folder that does not exist.
  try {
    process(kQnx + "/tasks_dump.txt", kQnx + "/pmap_dump.txt", kQnx + "/mappings_dump.txt", {},
            (root / "no_out").string(), log.logger);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    // The output folder is not created on demand; the failure shows up at tasks.txt, the first
    // file to be written.
    EXPECT_NE(std::string(e.what()).find((root / "no_out" / "tasks.txt").string()), std::string::npos) << e.what();
  }
  // A task map line that does not split into seven fields, the header included.
  fs::create_directories(root / "maps");
  // The first text fails in the header with six fields. The second has a valid header, but the "|"
  // in its path makes eight fields.
  for (const std::string& text : {std::string("a|b|c|d|e|f\n"), std::string(kTaskMapHeader) + "1|2|3|4|5|6|/a|b\n"}) {
    std::ofstream(root / "maps/task_maps_0x1.txt", std::ios::trunc) << text;
    log.handler->clear();
    try {
      parse_mmaps((root / "maps").string(), log.logger);
      ADD_FAILURE() << text;
    } catch (const ExitRequest& e) {
      EXPECT_NE(std::string(e.what()).find("task_maps_0x1.txt: invalid task_maps line: "), std::string::npos)
          << e.what();
      EXPECT_EQ(log.at(logging::ERROR).size(), 1u);
    }
  }
}

}  // namespace
