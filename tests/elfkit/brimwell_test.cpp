/*
 * Exercises the stub tooling at two levels: its functions called in-process with a captured log,
 * and the brimwell program run as a child whose exit status, stderr and output tree are checked.
 * In-process, data goes from a library's dynamic symbols to a CSV map, and from such a map to a
 * DOT graph. The folder test runs the program repeatedly on one input tree that it changes between
 * runs, so the order of its steps matters.
 */
#include "elfkit/brimwell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "elfgen_test_util.h"
#include "support/errors.h"
#include "support/subprocess.h"

using namespace elfgen_test;

namespace {

// Rows end in CRLF and whole files are compared byte for byte, so a change of line ending fails
// these tests.
const std::string kHeader = "name,long_name,start_address,size,namespace,container\r\n";

// copy_file does not make missing folders, so the parent is created first and a nested target can
// be named directly.
void copy(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace

TEST(BrimwellTest, ExportedSymbolsAndTheirMaps) {
  CapturedLog log("test.brimwell.symmap");
  std::vector<brimwell::ExportedSymbol> symbols = brimwell::extract_dynamic_symbols(fx("libstub_a.so"), log.logger);
  ASSERT_EQ(symbols.size(), 3u);  // the import "imported" is left out
  // The indexes rely on the returned order: stub_a_second, at index 1, supplies the expected
  // address and size further down.
  EXPECT_EQ(symbols[0].name, "stub_a_first");
  EXPECT_EQ(symbols[2].name, "stub_a_weak_data");
  EXPECT_EQ(symbols[2].binding, "STB_WEAK");
  EXPECT_EQ(symbols[2].type, "STT_OBJECT");

  TempDir dir;
  // The name list is a filter: "absent" matches no symbol and simply adds no row.
  std::string map = brimwell::generate_stub_symmap(fx("libstub_a.so"), dir.str(), {"stub_a_second", "absent"}, log.logger);
  EXPECT_EQ(map, dir.file("libstub_a.so.symmap.csv"));
  EXPECT_EQ(read_file(map), kHeader + "stub_a_second,stub_a_second," + std::to_string(symbols[1].address) + "," +
                                std::to_string(symbols[1].size) + ",,libstub_a.so\r\n");

  // A file that is no ELF: the header alone, and the reason in the log.
  write_file(dir.file("notes.txt"), "text");
  map = brimwell::generate_stub_symmap(dir.file("notes.txt"), dir.str(), {}, log.logger);
  EXPECT_EQ(read_file(map), kHeader);
  EXPECT_EQ(log.capture->messages(logging::ERROR).size(), 1u);
}

TEST(BrimwellTest, CallGraphNodesAreEscaped) {
  CapturedLog log("test.brimwell.dot");
  TempDir dir;
  // Row b decodes from CSV to say "hi", a\b, and its DOT label must escape both the quotes and the
  // backslash. Row c holds a raw newline inside its quotes, so one record spans two physical lines
  // and must come out with a backslash and an n.
  write_file(dir.file("x.symmap.csv"), kHeader + "a,plain,0,0,,l\r\n" + "b,\"say \"\"hi\"\", a\\b\",0,0,,l\r\n" +
                                           "c,\"two\nlines\",0,0,,l\r\n");
  std::string dot = brimwell::generate_stub_callgraph(dir.file("x.symmap.csv"), log.logger);
  EXPECT_EQ(dot, dir.file("x.callgraph.dot"));
  EXPECT_EQ(read_file(dot), "digraph {\n\"plain\";\n\"say \\\"hi\\\", a\\\\b\";\n\"two\\nlines\";\n}");

  write_file(dir.file("h.symmap.csv"), kHeader);
  EXPECT_EQ(read_file(brimwell::generate_stub_callgraph(dir.file("h.symmap.csv"), log.logger)), "digraph {\n}");
  // A name without ".symmap.csv" would make the dot path the map itself: refused.
  write_file(dir.file("plain.csv"), kHeader);
  EXPECT_THROW(brimwell::generate_stub_callgraph(dir.file("plain.csv"), log.logger), corvalent::CorvalentException);
  EXPECT_EQ(read_file(dir.file("plain.csv")), kHeader);
  // The blank line is a record too short to hold a long_name: an error, not a row to pass over.
  write_file(dir.file("short.symmap.csv"), kHeader + "\r\n");
  EXPECT_THROW(brimwell::generate_stub_callgraph(dir.file("short.symmap.csv"), log.logger), corvalent::CorvalentException);
}

TEST(BrimwellTest, StubRunOverAFolder) {
  TempDir dir;
  copy(fx("libstub_a.so"), dir.file("in/libstub_a.so"));
  copy(fx("libstub_b.so"), dir.file("in/nested/libstub_b.so"));
  write_file(dir.file("in/readme.txt"), "text");
  support::RunOptions options;
  options.env = {{"LLVM_TOOL_IFS", "llvm-ifs-16"}};
  support::ProcessResult r = support::run_process(
      {program("brimwell"), "--input-dir", dir.file("in"), "--output-dir", dir.file("out"), "-l", "warning"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::filesystem::exists(dir.file("out/stub/libstub_a.so")));
  // Maps written by a whole run are expected with address 0, though the weak data object of
  // libstub_a.so keeps its size of 4.
  EXPECT_EQ(read_file(dir.file("out/symmap/libstub_b.so.symmap.csv")), kHeader + "stub_b_only,stub_b_only,0,0,,libstub_b.so\r\n");
  EXPECT_NE(read_file(dir.file("out/symmap/libstub_a.so.symmap.csv")).find("stub_a_weak_data,stub_a_weak_data,0,4,,libstub_a.so\r\n"),
            std::string::npos);

  // A static executable (a firmware) is no library: skipped with an INFO line, and no stub
  // is missing. A second library of the same base name is named.
  copy(fx("mem_app.elf"), dir.file("in/firmware.elf"));
  copy(fx("libstub_b.so"), dir.file("in/other/libstub_a.so"));
  r = support::run_process({program("brimwell"), "--input-dir", dir.file("in"), "--output-dir", dir.file("out2")}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const size_t at = r.err.find("skipped, not a shared library with a dynamic symbol table: " + dir.file("in/firmware.elf"));
  ASSERT_NE(at, std::string::npos) << r.err;
  // Start of the matching line: just after the previous newline, or 0 on the first line. The level
  // mark must lie between there and the message, so an INFO mark on another line cannot satisfy
  // the check.
  const size_t line = r.err.rfind('\n', at) == std::string::npos ? 0 : r.err.rfind('\n', at) + 1;
  EXPECT_NE(r.err.substr(line, at - line).find(" | I | "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("has the same base name as"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("brimwell done in "), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir.file("out2/symmap/libstub_b.so.symmap.csv")));

  // The wrapper fails when its first argument ends in libstub_b.so and otherwise hands over to
  // llvm-ifs-16, so one of the two libraries gets no stub. This relies on the library path being
  // the first argument.
  write_file(dir.file("fail-ifs.sh"), "#!/bin/sh\ncase \"$1\" in *libstub_b.so) exit 1;; esac\nexec llvm-ifs-16 \"$@\"\n");
  std::filesystem::permissions(dir.file("fail-ifs.sh"), std::filesystem::perms::owner_all);
  std::filesystem::remove(dir.file("in/firmware.elf"));
  std::filesystem::remove_all(dir.file("in/other"));
  options.env = {{"LLVM_TOOL_IFS", dir.file("fail-ifs.sh")}};
  r = support::run_process({program("brimwell"), "--input-dir", dir.file("in"), "--output-dir", dir.file("out3")}, options);
  // One failed stub sets status 1 but does not stop the run: the map of libstub_a.so is still
  // written.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no stub for " + dir.file("in/nested/libstub_b.so")), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir.file("out3/symmap/libstub_a.so.symmap.csv")));

  r = support::run_process({program("brimwell"), "--input-dir", dir.file("in/readme.txt"), "--output-dir", dir.file("out4")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("invalid path " + dir.file("in/readme.txt")), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.file("out4")));

  // An output folder that cannot be made (a file is there): status 5.
  r = support::run_process({program("brimwell"), "--input-dir", dir.file("in"), "--output-dir", dir.file("in/readme.txt")});
  EXPECT_EQ(r.exit_code, 5) << r.err;
  EXPECT_NE(r.err.find("failed to create directory: " + dir.file("in/readme.txt")), std::string::npos) << r.err;
}

TEST(BrimwellTest, FindElfFilesTopDown) {
  CapturedLog log("test.brimwell.find");
  TempDir dir;
  copy(fx("libstub_a.so"), dir.file("z.so"));
  copy(fx("libstub_b.so"), dir.file("a/b.so"));
  write_file(dir.file("t.txt"), "x");
  // A pipe among the files is passed over, not waited on.
  ASSERT_EQ(::mkfifo(dir.file("a/pipe").c_str(), 0600), 0);
  // A folder's own files come before those of its subfolders, so z.so precedes a/b.so, the reverse
  // of a plain path sort.
  EXPECT_EQ(brimwell::find_elf_files(dir.str(), log.logger), (std::vector<std::string>{dir.file("z.so"), dir.file("a/b.so")}));
  // A missing folder gives an empty list, not an exception.
  EXPECT_TRUE(brimwell::find_elf_files(dir.file("none"), log.logger).empty());
}
