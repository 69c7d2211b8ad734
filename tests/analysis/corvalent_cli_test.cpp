// End-to-end runs of the corvalent program on small fixtures: exit statuses and messages,
// and the exact outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <sched.h>

#include "support/csv.h"
#include "support/subprocess.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = std::string(TOOLS_BIN_DIR) + "/corvalent";
const std::string kFx = FIXTURE_DIR;

struct ProgramRun {
  int status;
  std::string out;
  std::string err;
};

ProgramRun corvalent(std::vector<std::string> args) {
  args.insert(args.begin(), kProgram);
  auto r = support::run_process(args, {.env = {{"COLUMNS", "80"}}});
  return {r.exit_code, r.out, r.err};
}

using test_files::gunzip;
using test_files::read_file;

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("corvalent_cli_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// The last "corvalent: error: ..." line of a usage error.
std::string usage_error(const ProgramRun& r) {
  const std::string lead = "corvalent: error: ";
  auto pos = r.err.rfind(lead);
  if (pos == std::string::npos) return "(none)";
  std::string line = r.err.substr(pos + lead.size());
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Rows of a CSV text grouped by one column, each group keeping its row order.
std::map<std::string, std::vector<std::vector<std::string>>> rows_by(const std::string& text, size_t column) {
  std::map<std::string, std::vector<std::vector<std::string>>> out;
  auto rows = csv::parse(text);
  for (size_t i = 1; i < rows.size(); ++i) out[rows[i][column]].push_back(rows[i]);
  return out;
}

TEST(CorvalentCli, UsageErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "the following arguments are required: -e/--elf"},
      {{"-e", "x.elf", "--plot", "graph.png"}, "[--plot] file path is supporting only 'dot' format"},
      {{"-e", "x.elf", "--plot", "graph.csv"}, "[--plot] file path is supporting only 'dot' format"},
      {{"-e", "x.elf", "--slice", "out.txt"}, "[--slice] file path is supporting only 'csv' and 'json' formats"},
      {{"-e", "x.elf", "-l", "verbose"},
       "argument -l/--log: invalid choice: 'VERBOSE' (choose from 'DEBUG', 'INFO', 'WARNING', 'ERROR', 'CRITICAL')"},
      {{"-e", "x.elf", "--bogus"}, "unrecognized arguments: --bogus"},
  };
  for (const auto& c : cases) {
    ProgramRun r = corvalent(c.args);
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_EQ(usage_error(r), c.error);
    EXPECT_TRUE(r.err.starts_with("usage: corvalent ")) << r.err;
  }
  // The help names the program and says what it does; the options keep their names.
  ProgramRun help = corvalent({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: corvalent [-h] -e ELF")) << help.out;
  EXPECT_NE(help.out.find("Analyses one ELF"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--use-angr, --no-use-angr"), std::string::npos);
}

TEST(CorvalentCli, BadInputsExitWithTheirErrorCodes) {
  TempDir tmp;
  std::ofstream(tmp / "notes.txt") << "not an elf\n";
  std::ofstream(tmp / "empty.elf").flush();
  // A copy cut short: the header survives, the section headers at the end do not.
  const std::string whole = read_file(kFx + "/slicer_cm4.elf");
  std::ofstream(tmp / "cut.elf", std::ios::binary) << whole.substr(0, whole.size() / 2);
  std::ofstream(tmp / "header.elf", std::ios::binary) << whole.substr(0, 20);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"-e", tmp / "missing.elf"}, 3, "invalid elf file " + tmp / "missing.elf" + ": no such file"},
      {{"-e", tmp.path().string()}, 3, "invalid elf file " + tmp.path().string() + ": not a regular file"},
      // Files that are no ELF, or only part of one, are bad input named with the cause.
      {{"-e", tmp / "notes.txt"}, 3, tmp / "notes.txt" + ": not an ELF file"},
      {{"-e", tmp / "empty.elf"}, 3, tmp / "empty.elf" + ": not an ELF file"},
      {{"-e", tmp / "cut.elf"}, 3, tmp / "cut.elf" + ": truncated"},
      {{"-e", tmp / "header.elf"}, 3, tmp / "header.elf" + ": truncated"},
      // A stripped ELF: the message names the options that take it.
      {{"-e", kFx + "/cm4_app_stripped.elf"}, 6,
       "stripped elf: " + kFx + "/cm4_app_stripped.elf has no symbol table (--allow-stripped analyses it"},
      {{"-e", kFx + "/cm4_app_stripped.elf", "--allow-stripped"}, 2,
       "stripped ELF not supported without angr mode: give --use-angr with --allow-stripped"},
      {{"-e", kFx + "/x86_64.elf"}, 4, "unsupported elf architecture"},
      {{"-e", kFx + "/slicer_tricore.elf", "--use-angr"}, 2, "tricore architecture not supported in angr mode"},
      {{"-e", kFx + "/slicer_cm4.elf", "--blocks", tmp / "no/such/dir/b.csv"}, 5,
       "--blocks " + tmp / "no/such/dir/b.csv" + ": cannot be written: its folder"},
      // An output no writer makes is refused, not left unwritten behind a success.
      {{"-e", kFx + "/slicer_cm4.elf", "--dump-symbols", tmp / "y.csv"}, 4,
       "--dump-symbols " + tmp / "y.csv" + ": no symbol CSV is written; --dump-sym-map writes the symbol map"},
      // A diff whose comparing build cannot be opened.
      {{"-e", kFx + "/slicer_cm4.elf", "-ce", tmp / "notes.txt", "-co", tmp.path().string()}, 3,
       tmp / "notes.txt" + ": not an ELF file"},
  };
  for (const auto& c : cases) {
    ProgramRun r = corvalent(c.args);
    EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(" | E | "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The closing steps ran: the elapsed time is logged even for a failed run.
    EXPECT_NE(r.err.find("corvalent done in "), std::string::npos) << r.err;
  }
  // AArch64 analyses with the CFG engine by default, Cortex-M when asked; either road can
  // be chosen for both.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-e", kFx + "/a64_static.elf"},
                                                                {"-e", kFx + "/a64_static.elf", "--no-use-angr"},
                                                                {"-e", kFx + "/slicer_cm4.elf", "--use-angr"},
                                                                {"-e", kFx + "/cm4_app_stripped.elf", "--allow-stripped", "--use-angr"},
                                                                {"-e", kFx + "/cfg_a64_static_stripped.elf", "--allow-stripped"}}) {
    ProgramRun r = corvalent(args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST(CorvalentCli, TriCoreOutputsAreExact) {
  TempDir tmp;
  std::string elf = kFx + "/slicer_tricore.elf";
  ProgramRun r = corvalent({"-e", elf, "--elfinfo", tmp / "t.elfinfo.csv", "--dump-sym-map", tmp / "t.symmap.csv", "--plot",
                     tmp / "t.dot", "--slice", tmp / "t.segments.csv", "--blocks", tmp / "t.blocks.csv", "-l", "debug"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Every log line has the slicer format: time, level letter, function, line, message.
  std::regex line_format(R"(^\d\d:\d\d:\d\d\.\d{3} \| [DIWEC] \| \w+ \| \d+ \| .*)");
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, line_format)) << line;

  EXPECT_EQ(read_file(tmp / "t.elfinfo.csv"),
            "attribute,value\r\narchitecture,tricore\r\nbase_address,0x70000000\r\nentry_address,0x80000000\r\n"
            "relocatable,false\r\npic,false\r\nfatbin,false\r\ndependencies,\r\nprogram_headers_count,2\r\n"
            "section_count,6\r\nsymbol_count,3\r\nfunction_count,2\r\nvariable_count,1\r\n");
  EXPECT_EQ(read_file(tmp / "t.symmap.csv"),
            "name,long_name,start_address,size,namespace,container\r\n"
            "main,main,2147483648,12,,slicer_tricore.elf\r\n"
            "helper,helper,2147483660,4,,slicer_tricore.elf\r\n");
  EXPECT_EQ(read_file(tmp / "t.dot"), "digraph {\n\"main\";\n\"helper\";\n\"main\" -> \"helper\";\n}");

  // Rows come in a fixed order: functions as the analysis result lists them, each
  // function's rows together.
  using Rows = std::vector<std::vector<std::string>>;
  std::string blocks_text = read_file(tmp / "t.blocks.csv");
  EXPECT_EQ(csv::parse(blocks_text),
            (Rows{{"s1.name", "s1.long_name", "r.from_addr", "r.to_addr", "r.asm", "db.block_ids", "r.src_location"},
                  {"main", "main", "0x80000000", "0x80000002", "mov d15, #5\n", "main\t0x80000002", ""},
                  {"main", "main", "0x80000002", "0x80000004", "call #0x8000000c\n", "helper\t0x8000000c", ""},
                  {"main", "main", "0x80000004", "0x80000008", "add d15, #-1\njnz d15, #0x80000002\n",
                   "main\t0x80000002\nmain\t0x80000008", ""},
                  {"main", "main", "0x80000008", "0x8000000a", "ret \n", "", ""},
                  {"helper", "helper", "0x8000000c", "0x80000010", "mov d2, #1\nret \n", "", ""}}));

  std::string seg_text = read_file(tmp / "t.segments.csv");
  // The loop back to the call goes backwards inside main: LOOP_INSIDE without a compare.
  EXPECT_EQ(csv::parse(seg_text),
            (Rows{{"r.from_addr", "r.to_addr", "s1.name", "s2.name", "r.asm", "r.addrs", "s1.long_name", "s2.long_name",
                   "r.src_location", "r.loop_flags"},
                  {"0x80000000", "0x80000002", "main", "helper", "mov d15, #5\ncall #0x8000000c",
                   "0x80000000\n0x80000002", "main", "helper", "", "0"},
                  {"0x80000004", "0x80000002", "main", "helper", "add d15, #-1\njnz d15, #0x80000002\ncall #0x8000000c",
                   "0x80000004;1\n0x80000002", "main", "helper", "", "1"},
                  {"0x80000004", "0x80000008", "main", "", "add d15, #-1\njnz d15, #0x80000002\nret ",
                   "0x80000004;1\n0x80000008", "main", "", "", "0"},
                  {"0x8000000c", "0x8000000e", "helper", "", "mov d2, #1\nret ", "0x8000000c;1", "helper", "", "", "0"}}));
}

TEST(CorvalentCli, TwoRunsWriteTheSameBytes) {
  TempDir tmp;
  const std::vector<std::string> outputs = {"o.elfinfo.csv", "o.symmap.csv", "o.dot", "o.segments.csv",
                                            "o.blocks.csv", "o.asm"};
  for (std::string run : {"1", "2"}) {
    ProgramRun r = corvalent({"-e", kFx + "/slicer_cm4.elf", "--elfinfo", tmp / (run + outputs[0]), "--dump-sym-map",
                              tmp / (run + outputs[1]), "--plot", tmp / (run + outputs[2]), "--slice",
                              tmp / (run + outputs[3]), "--blocks", tmp / (run + outputs[4]), "--dump-asm",
                              tmp / (run + outputs[5]), "-l", "error"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  for (const auto& name : outputs) {
    std::string first = read_file(tmp / ("1" + name));
    EXPECT_FALSE(first.empty()) << name;
    EXPECT_EQ(first, read_file(tmp / ("2" + name))) << name;
  }
}

// On more than one processor the listing of an AArch64 program is written on a thread of
// its own and the rows of large functions are composed by workers; on one they are all
// written on the run's thread. The outputs and the warnings are the same bytes either way:
// a program with instructions listed twice, and a stripped one.
TEST(CorvalentCli, OutputsAreTheSameOnOneProcessorAsOnMany) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &set)) ++cpu;
  const std::vector<std::string> outputs = {"o.elfinfo.csv", "o.symmap.csv", "o.dot", "o.segments.csv",
                                            "o.blocks.csv", "o.asm", "o.vars.csv"};
  for (const std::string name : {"engine_a64_gaps", "cfg_a64_static_stripped"}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    std::string warnings[2];
    for (int one = 0; one < 2; ++one) {
      const std::string run = one ? "one." : "many.";
      std::vector<std::string> args = {kProgram, "-e", kFx + "/" + name + ".elf", "--allow-stripped", "-l", "warning"};
      const char* options[] = {"--elfinfo", "--dump-sym-map", "--plot", "--slice", "--blocks", "--dump-asm", "--dump-vars"};
      for (size_t i = 0; i < outputs.size(); ++i) {
        args.push_back(options[i]);
        args.push_back(tmp / (run + outputs[i]));
      }
      if (one) args.insert(args.begin(), {"taskset", "-c", std::to_string(cpu)});
      auto r = support::run_process(args, {.env = {{"CORVALENT_CACHE_DIR", tmp / (run + "cache")}}});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      // The warnings without their times and line numbers.
      warnings[one] = std::regex_replace(r.err, std::regex(R"(^[0-9:.]+ \| (\w) \| (\w+) \| [0-9]+ \|)", std::regex::multiline), "$1 $2");
      warnings[one] = std::regex_replace(warnings[one], std::regex("many\\.|one\\."), "");
    }
    EXPECT_EQ(warnings[0], warnings[1]);
    for (const auto& output : outputs) EXPECT_EQ(read_file(tmp / ("many." + output)), read_file(tmp / ("one." + output))) << output;
    if (name == "engine_a64_gaps") {
      EXPECT_NE(warnings[0].find("asm duplicate addresses: 3"), std::string::npos) << warnings[0];
    }
  }
}

TEST(CorvalentCli, CompressedOutputsReplaceThePlainFiles) {
  TempDir tmp;
  ProgramRun r = corvalent({"-e", kFx + "/slicer_tricore.elf", "-coc", "--elfinfo", tmp / "t.elfinfo.csv", "--dump-sym-map",
                     tmp / "t.symmap.csv", "--slice", tmp / "t.segments.csv", "--blocks", tmp / "t.blocks.csv", "-l",
                     "error"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (std::string name : {"t.elfinfo.csv", "t.symmap.csv", "t.segments.csv", "t.blocks.csv"}) {
    EXPECT_FALSE(fs::exists(tmp / name)) << name;
    ASSERT_TRUE(fs::exists(tmp / (name + ".gz"))) << name;
  }
  EXPECT_TRUE(gunzip(tmp / "t.symmap.csv.gz").starts_with("name,long_name,start_address,size,namespace,container\r\n"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 4);
}

TEST(CorvalentCli, RelocatableObjectIsSlicedWithoutTheEngine) {
  TempDir tmp;
  ProgramRun r = corvalent({"-e", kFx + "/slicer_cm4.o", "--use-angr", "--elfinfo", tmp / "o.elfinfo.csv", "--blocks",
                     tmp / "o.blocks.csv", "--slice", tmp / "o.segments.csv", "--dump-sym-map", tmp / "o.symmap.csv",
                     "-l", "error"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string info = read_file(tmp / "o.elfinfo.csv");
  EXPECT_NE(info.find("base_address,0x0\r\n"), std::string::npos);
  EXPECT_NE(info.find("relocatable,true\r\n"), std::string::npos);
  auto blocks = rows_by(read_file(tmp / "o.blocks.csv"), 0);
  for (std::string f : {"fib", "sum_table", "classify", "magic", "apply", "Reset_Handler"})
    EXPECT_FALSE(blocks[f].empty()) << f;
  EXPECT_FALSE(rows_by(read_file(tmp / "o.segments.csv"), 2).empty());
}

TEST(CorvalentCli, ImportsThroughPltStubsNameTheirLibrary) {
  TempDir tmp;
  std::ofstream(tmp / "deps-info.json") << R"({"a64_dyn.elf": {"lib_add": "liba64lib.so", "lib_twice": ""}})";
  ProgramRun r = corvalent({"-e", kFx + "/a64_dyn.elf", "--no-use-angr", "--deps-info", tmp / "deps-info.json",
                            "--dump-sym-map", tmp / "d.symmap.csv", "--plot", tmp / "d.dot", "-l", "error"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string symmap = read_file(tmp / "d.symmap.csv");
  // The import twin (address 0, the library) comes right before its stub (the ELF).
  auto twin = symmap.find("\r\nlib_add,lib_add,0,0,,liba64lib.so\r\nlib_add@plt,lib_add@plt,");
  EXPECT_NE(twin, std::string::npos) << symmap;
  EXPECT_NE(symmap.find("\r\nlib_twice@plt,lib_twice@plt,"), std::string::npos) << symmap;
  EXPECT_EQ(symmap.find("lib_twice,lib_twice,0,0"), std::string::npos) << symmap;
  std::string dot = read_file(tmp / "d.dot");
  EXPECT_NE(dot.find("\"run\";\n\"lib_add@plt\";\n\"lib_add\";\n\"lib_add@plt\" -> \"lib_add\";\n\"run\" -> \"lib_add@plt\";\n"),
            std::string::npos)
      << dot;
  EXPECT_EQ(dot.find("\"lib_twice\";"), std::string::npos) << dot;
}

// A dot path in any letter case is accepted and written; names that hold quotes,
// backslashes, commas or line breaks are escaped in the dot file and quoted in the tables.
TEST(CorvalentCli, OutsideNamesAreEscapedInEveryOutput) {
  TempDir tmp;
  ProgramRun r = corvalent({"-e", kFx + "/odd_names.elf", "--no-use-angr", "--elfinfo", tmp / "o.elfinfo.csv",
                            "--dump-sym-map", tmp / "o.symmap.csv", "--plot", tmp / "G.DOT", "-l", "error"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(fs::exists(tmp / "G.DOT"));
  std::string dot = read_file(tmp / "G.DOT");
  EXPECT_NE(dot.find("\"two\\nlines\" -> \"say \\\"hi\\\" \\\\\";\n"), std::string::npos) << dot;
  // Every line of the dot text is a statement: no raw quote or line break ends an ID early.
  std::istringstream lines(dot);
  std::string line;
  std::regex id(R"("(?:[^"\\]|\\.)*")");
  std::regex statement(R"(digraph \{|\}|ID;|ID -> ID;)");
  while (std::getline(lines, line))
    EXPECT_TRUE(std::regex_match(std::regex_replace(line, id, "ID"), statement)) << line;

  auto info = csv::parse(read_file(tmp / "o.elfinfo.csv"));
  bool seen = false;
  for (const auto& row : info)
    if (row.size() == 2 && row[0] == "dependencies") {
      EXPECT_NE(row[1].find("lib,\"odd\".so"), std::string::npos) << row[1];
      seen = true;
    }
  EXPECT_TRUE(seen);
  auto symmap = csv::parse(read_file(tmp / "o.symmap.csv"));
  std::set<std::string> names;
  for (const auto& row : symmap) names.insert(row.at(1));
  EXPECT_TRUE(names.contains("say \"hi\" \\")) << read_file(tmp / "o.symmap.csv");
  EXPECT_TRUE(names.contains("two\nlines"));
}

// Outputs that would replace an input or each other are usage errors; outputs that cannot
// be written stop the run before the analysis, so no output is left half done.
TEST(CorvalentCli, OutputsThatDestroyOrCollideAreRefused) {
  TempDir tmp;
  const std::string elf = tmp / "fw.elf";
  fs::copy_file(kFx + "/slicer_cm4.elf", elf);
  fs::create_symlink(elf, tmp / "link.csv");
  const std::string original = read_file(elf);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--elfinfo", elf}, "--elfinfo " + elf + " names the input of --elf; it would be replaced"},
      {{"--dump-asm", tmp / "link.csv"}, "--dump-asm " + tmp / "link.csv" + " names the input of --elf; it would be replaced"},
      {{"-d", elf, "--blocks", tmp / "../" + fs::path(tmp.path()).filename().string() + "/fw.elf"},
       "names the input of --elf"},
      {{"--slice", tmp / "t.csv", "--blocks", tmp / "t.csv"}, "--slice and --blocks name the same file " + tmp / "t.csv"},
      {{"--elfinfo", tmp / "t.csv", "--dump-sym-map", tmp / "./t.csv"}, "--elfinfo and --dump-sym-map name the same file"},
      {{"-coc", "--slice", tmp / "t.csv", "--blocks", tmp / "t.csv"}, "--slice and --blocks name the same file " + tmp / "t.csv.gz"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-e", elf};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramRun r = corvalent(args);
    EXPECT_EQ(r.status, 2) << c.error << "\n" << r.err;
    EXPECT_NE(usage_error(r).find(c.error), std::string::npos) << usage_error(r);
  }
  EXPECT_EQ(read_file(elf), original);
  EXPECT_FALSE(fs::exists(tmp / "t.csv"));

  // Two outputs to one stream are written one after the other.
  ProgramRun streams = corvalent({"-e", elf, "--elfinfo", "/dev/null", "--dump-sym-map", "/dev/null", "-l", "error"});
  EXPECT_EQ(streams.status, 0) << streams.err;

  // The last output's folder is missing: nothing is written, and the run stops early.
  ProgramRun late = corvalent({"-e", elf, "--elfinfo", tmp / "i.csv", "--blocks", tmp / "none/b.csv"});
  EXPECT_EQ(late.status, 5) << late.err;
  EXPECT_NE(late.err.find("--blocks " + tmp / "none/b.csv" + ": cannot be written"), std::string::npos) << late.err;
  EXPECT_FALSE(fs::exists(tmp / "i.csv"));
  EXPECT_EQ(late.err.find("generating elfinfo"), std::string::npos) << late.err;
  ProgramRun folder = corvalent({"-e", elf, "--blocks", tmp.path().string()});
  EXPECT_EQ(folder.status, 5) << folder.err;
  EXPECT_NE(folder.err.find("it is a folder"), std::string::npos) << folder.err;
}

}  // namespace
