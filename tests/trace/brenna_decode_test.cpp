// The trace-decoding half of the run: the decoder's command lines and failures (against
// the stand-in decoder), the symbol lists and tables, the full and lite trace CSVs with
// their assembly column, the "symbols" folders and the task map names, and a whole run
// of a Cortex-M firmware's trace.
#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include "brenna_test_util.h"
#include "support/csv.h"
#include "symbols/utility_elf_symbols.h"
#include "test_files.h"
#include "trace/rimbault.h"

using namespace brenna;
using namespace brenna_test;

namespace {

const std::string kKestrum = std::string(STAND_IN_DIR) + "/kestrum";
const std::string kFirmware = std::string(FIXTURE_DIR) + "/mem_app.elf";

// The 22 columns of a decoder CSV, in the order in which the converter demands them. The full
// output adds r.asm at the end, which makes 23; the lite output leaves out r.from_addr and
// r.to_addr, which makes 20.
const std::string kHeader =
    "r.prev_name,s1.name,s2.name,s1.container,s1.long_name,s2.container,s2.long_name,r.dt,r.delta_dt,r.cyc,"
    "r.prev_container,r.prev,r.prev_delta_dt,r.prev_cyc,r.ctx_switch,r.is_lbl,r.type,r.path_ids,r.link_idx,"
    "r.from_addr,r.to_addr,r.core_num";

struct EnvVar {
  std::string name;
  EnvVar(const std::string& n, const std::string& v) : name(n) { setenv(n.c_str(), v.c_str(), 1); }
  // Removes the variable instead of putting back an earlier value, so a value set outside the test
  // is gone afterwards.
  ~EnvVar() { unsetenv(name.c_str()); }
};

// The firmware's functions: long name -> (start, size), from its own symbol table.
std::map<std::string, std::pair<uint64_t, uint64_t>> firmware_functions() {
  std::map<std::string, std::pair<uint64_t, uint64_t>> out;
  auto elf = corvalent::ElfFile::open(kFirmware);
  // Type 2 is STT_FUNC. Symbols without a size are skipped, since they span no range, and the
  // lowest bit is cleared because it marks Thumb code and is not part of the address: a value of
  // 0x101 gives the start 0x100.
  for (const auto& s : elf->symbols(*elf->symtab()))
    if (s.type == 2 && s.size > 0) out[s.name] = {s.value & ~uint64_t{1}, s.size};
  return out;
}

// A symbol map of the firmware: short name "f" for long name "f@fw" (so that the test
// sees the replacement), and the same start and size.
std::string firmware_symbol_map() {
  std::string text = "name,long_name,start_address,size,namespace,container\r\n";
  // Start and size are written in decimal and the namespace column stays empty. Rows come out
  // sorted by name, the order of the std::map.
  for (const auto& [name, range] : firmware_functions())
    text += fmt::format("{},{}@fw,{},{},,mem_app.elf\r\n", name, name, range.first, range.second);
  return text;
}

std::vector<std::vector<std::string>> read_csv(const std::string& path) {
  return csv::parse(test_files::read_file(path));
}

// A run over the firmware with its ELF record set up by hand (no analysis), so that each
// step of the decoding can be called on its own.
struct DecodeRun {
  // The scratch folder and the capture are declared before the run, so they are destroyed after
  // it; the run's options point at the captured logger.
  Scratch s;
  Capture cap;
  RunOptions o;
  std::unique_ptr<TraceDataProcessor> run;
  std::string tmp;  // the run's own temporary root
  ElfInfos elfs;
  // Collects the repeated messages of the conversions. They reach the log only when a test flushes
  // it.
  CountedMessages counted;
  // Only writes the input files and fills in the options. The run itself is built in start(), so a
  // test can still change the options or the configuration text in between.
  explicit DecodeRun(const std::string& config = "baremetal_trace: true\n", const std::string& trace = "run.ad",
                     const std::string& trace_text = "CALL mem_app.elf mem_a_entry@fw\n") {
    fs::create_directories(s.root / "elfs");
    s.write(trace, trace_text);
    // The extra configuration goes before the trasko mapping, so it has to consist of top-level
    // keys. Since trasko comes last, a test can append further indented keys to the end of the
    // file.
    o.config_path = s.write("cfg.yml", "kestrum: " + kKestrum + "\n" + config + "trasko:\n  elf_dirs: [" +
                                           s.path("elfs") + "]\n");
    o.trace_file = s.path(trace);
    o.temp_dir = s.path("tmp");
    o.out_full = s.path("full");
    o.out_lite = s.path("lite");
    o.keep_temp = true;
    o.log = &cap.logger;
  }
  TraceDataProcessor& start() {
    // The order matters: the temporary path comes from the run, the folders must exist before the
    // firmware is copied into them, and elf_info() opens that copy.
    run = std::make_unique<TraceDataProcessor>(o);
    tmp = run->temp_path();
    create_temp_dirs(*run);
    for (const auto* out : {&o.out_full, &o.out_lite})
      if (!out->empty()) fs::create_directories(*out);
    fs::copy_file(kFirmware, tmp + "/elfs/mem_app.elf");
    elfs.emplace("mem_app.elf", elf_info());
    return *run;
  }
  // Another run over the same folders, with changed options (the temporary root is kept).
  std::unique_ptr<TraceDataProcessor> rerun(const std::function<void(RunOptions&)>& change) const {
    RunOptions changed = o;
    change(changed);
    return std::make_unique<TraceDataProcessor>(changed);
  }
  // One decoder CSV to the outputs of `with` (this run when none).
  void convert(const std::string& name, const std::string& decoder, const TraceDataProcessor* with = nullptr) {
    // A rerun shares the ELF records and the message counts with the main run; only the options
    // differ.
    TraceTables tables(with ? *with : *run, elfs, counted);
    tables.generate_output_data(name, decoder);
  }
  // The firmware's record, whatever architecture the configuration names.
  ELFProcInfo elf_info() {
    ELFProcInfo info;
    info.elf = corvalent::OpenedElf::open(tmp + "/elfs/mem_app.elf");
    const utility::ArchAndMode am = utility::get_arch_and_mode(*info.elf.file);
    // value() throws if the ELF has no matching Capstone architecture or mode, so a wrong fixture
    // ends the test here.
    info.elf_arch = am.cs_arch.value();
    info.elf_mode = am.cs_mode.value();
    info.architecture = corvalent::Architecture::ARM_CORTEXM;
    info.sym_path = s.write(tmp + "/symbols/mem_app.elf.symmap.csv", firmware_symbol_map());
    // The map is also laid beside the ELF copy in the elfs folder.
    fs::copy_file(info.sym_path, tmp + "/elfs/mem_app.elf.symmap.csv",
                  fs::copy_options::overwrite_existing);
    return info;
  }
  std::vector<std::string> argv() const {
    std::vector<std::string> out;
    // Reads one argument per line and stops at the first blank line. Without the file the result
    // is empty, which then fails the comparison with the expected command line.
    std::ifstream in(s.path("argv.txt"));
    std::string line;
    while (std::getline(in, line) && !line.empty()) out.push_back(line);
    return out;
  }
};

TEST(BrennaDecoder, CommandLinesOfTheThreeModes) {
  {
    DecodeRun r;
    EnvVar argv("KESTRUM_STAND_IN_ARGV", r.s.path("argv.txt"));
    auto& run = r.start();
    auto csvs = process_trace_data(run, r.elfs);
    const std::string& tmp = r.tmp;
    ASSERT_EQ(csvs.size(), 1u);
    // A trace that is not split into parts gets the index -1. The CSV is named after the trace
    // file without its extension, so run.ad gives trace32_run.csv.
    EXPECT_EQ(csvs[0], std::make_tuple(-1, tmp + "/trace32_run.csv", r.s.path("run.ad")));
    EXPECT_EQ(r.argv(), (std::vector<std::string>{
                            "parse-trace32", "-i", r.s.path("run.ad"), "--no_json_data", "--metadata_root_dir",
                            tmp + "/tasks", "--elfs_root_dir", tmp + "/elfs", "--elfpaths", "mem_app.elf", "--arch",
                            "arm", "--exclude_idle_time", "--keep_dump_data", "--output_dir", tmp + "/", "--sympaths",
                            "mem_app.elf:mem_app.elf.sym", "--address_ranges", "merged", "--baremetal_trace",
                            "--use_all_branches"}));
    EXPECT_TRUE(r.cap.has("kestrum command: " + kKestrum + " parse-trace32 -i "));
    // The list handed to the decoder holds long names, one per CRLF line.
    EXPECT_NE(test_files::read_file(tmp + "/tasks/mem_app.elf.sym").find("mem_a_entry@fw\r\n"), std::string::npos);
    EXPECT_EQ(read_csv(tmp + "/trace32_run.csv")[0].size(), 22u);
    run.cleanup();
  }
  {
    // QNX: task list and task map files of the configured folder; no filtering, progress.
    DecodeRun r("architecture: TriCore\n");
    r.s.write("maps/tasks.txt", "x");
    r.s.write("maps/task_maps_0x1A.txt", "x");
    r.s.write("maps/readme.txt", "x");
    // Lands inside the trasko mapping, the last one in the file, and must happen before start()
    // builds the run from it.
    std::ofstream(r.o.config_path, std::ios::app) << "  task_maps_directory: " << r.s.path("maps") << "\n";
    // Without filtering, the expected command line has neither --sympaths nor --address_ranges,
    // and no symbol list may appear in the user's own maps folder.
    r.o.analyser.filter_functions = false;
    r.o.analyser.show_progress = true;
    r.o.out_full.clear();
    EnvVar argv("KESTRUM_STAND_IN_ARGV", r.s.path("argv.txt"));
    auto& run = r.start();
    process_trace_data(run, r.elfs);
    const std::string& tmp = r.tmp;
    EXPECT_EQ(r.argv(), (std::vector<std::string>{
                            "parse-trace32", "-i", r.s.path("run.ad"), "--no_json_data", "--metadata_root_dir",
                            r.s.path("maps"), "--elfs_root_dir", tmp + "/elfs", "--elfpaths", "mem_app.elf", "--arch",
                            "tricore", "--exclude_idle_time", "--show_progress", "--keep_dump_data", "--output_dir",
                            tmp + "/", "--tasks_file", r.s.path("maps") + "/tasks.txt", "--mmap_files",
                            "task_maps_0x1A.txt", "--use_all_branches"}));
    EXPECT_FALSE(fs::exists(r.s.path("maps/mem_app.elf.sym")));
    run.cleanup();
  }
  {
    // CoreSight: the capture folder; the part files are found by the capture's name,
    // which is matched as text ("." is no wildcard).
    DecodeRun r("coresight_trace: true\n", "cap.v1/cstrace.bin.merged",
                "PART 2\nCALL mem_app.elf mem_a_entry@fw\nPART 10\nMARK mem_app.elf ->\n");
    // The trailing slash is deliberate: the trace name must still come out as "cap.v1" and not as
    // empty text.
    r.o.trace_file = r.s.path("cap.v1") + "/";
    EnvVar argv("KESTRUM_STAND_IN_ARGV", r.s.path("argv.txt"));
    auto& run = r.start();
    const std::string& tmp = r.tmp;
    r.s.write(tmp + "/dumps_json/csal_capxv1_3.json_data.csv", "old");
    r.s.write(tmp + "/dumps_json/csal_cap.v1_1.json_data.csv.bak", kHeader + "\r\n");
    r.s.write(tmp + "/dumps_json/csal_cap.v1_x.json_data.csv", "old");
    EXPECT_EQ(run.trace_name(), "cap.v1");
    auto csvs = process_trace_data(run, r.elfs);
    EXPECT_EQ(r.argv(), (std::vector<std::string>{"parse", "--dump_csv_data", "--use_atoms", "--elfpath", tmp + "/elfs",
                                                  "--offline_dir", r.s.path("cap.v1") + "/", "--keep_dump_data",
                                                  "--output_dir", tmp + "/", "--sympath", tmp + "/tasks",
                                                  "--address_ranges", "merged", "--no_wait_keypress",
                                                  "--use_all_branches"}));
    const std::string dumps = tmp + "/dumps_json/";
    // Parts come in the text order of their names, so 10 stands before 2. The first field is the
    // position in that order and the last one the part number as text.
    EXPECT_EQ(csvs, (std::vector<std::tuple<int, std::string, std::string>>{
                        {0, dumps + "csal_cap.v1_1.json_data.csv.bak", "1"},
                        {1, dumps + "csal_cap.v1_10.json_data.csv", "10"},
                        {2, dumps + "csal_cap.v1_2.json_data.csv", "2"}}));
    run.cleanup();
  }
}

TEST(BrennaDecoder, ArchitectureIsConfiguredOrTakenFromTheElfs) {
  struct Case {
    std::string configured;
    std::vector<int> arches;
    std::string expected;  // "architecture: x", or the failure's text
  } cases[] = {
      {"TriCore", {}, "architecture: tricore"},
      // Every name the toolkit takes, in any case; the decoder gets the architecture's own.
      {"cortexm", {}, "architecture: armcortexm"},
      {"ARM", {}, "architecture: arm"},
      {"sparc", {}, "unsupported provided architecture: sparc"},
      {"", {CS_ARCH_ARM, CS_ARCH_ARM64}, "architecture: arm"},
      {"", {CS_ARCH_ARM, CS_ARCH_TRICORE}, "mixed architectures"},
      {"", {CS_ARCH_X86}, "unsupported elf architecture"},
      {"", {}, "no ELF found in the elf folders: "},  // followed by the folders
  };
  // ARM and ARM64 together count as one architecture, while ARM with TriCore is refused as mixed.
  // A configured name is used even when there are no ELF records at all.
  for (const auto& c : cases) {
    DecodeRun r(c.configured.empty() ? "baremetal_trace: true\n" : "baremetal_trace: true\narchitecture: " + c.configured + "\n");
    r.o.analyser.filter_functions = false;
    r.o.out_full.clear();
    // Built directly instead of through start(), which would add the firmware's record and with it
    // an ARM architecture to every case.
    TraceDataProcessor run(r.o);
    create_temp_dirs(run);
    int i = 0;
    for (int arch : c.arches) {
      // The record carries nothing but an architecture, as no ELF is opened for it.
      ELFProcInfo info;
      info.elf_arch = arch;
      r.elfs.emplace("e" + std::to_string(i++), info);
    }
    std::string outcome;
    // For the cases that expect a logged architecture the outcome is not looked at, so it does not
    // matter whether the decoder goes on to fail.
    try {
      process_trace_data(run, r.elfs);
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    if (c.expected.starts_with("architecture: "))
      EXPECT_TRUE(r.cap.has(c.expected)) << c.configured;
    else if (c.expected.ends_with(": "))
      EXPECT_TRUE(outcome.starts_with(c.expected)) << c.configured << ": " << outcome;
    else
      EXPECT_EQ(outcome, c.expected) << c.configured;
    run.cleanup();
  }
}

TEST(BrennaDecoder, FailuresOfTheDecoder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string error;           // empty: the run goes on
    std::string logged;          // an error-level line
  } cases[] = {
      {{{"KESTRUM_STAND_IN_EXIT", "3"}, {"KESTRUM_STAND_IN_STDERR", "bad trace\n"}},
       "kestrum failed. code: 3",
       "kestrum stderr: bad trace"},
      {{{"KESTRUM_STAND_IN_SIGNAL", "9"}}, "kestrum failed. code: -9", ""},
      {{{"KESTRUM_STAND_IN_STDOUT", "warning: odd record\r\n\n"}}, "", "warning: odd record"},
      {{{"KESTRUM_STAND_IN_NO_CSV", "1"}}, "kestrum failed. missing csv: ", ""},
  };
  // A decoder ended by a signal is reported with the negated signal number, hence -9. Text on its
  // standard output is logged as an error without failing the run, while a missing CSV fails the
  // run even though the decoder reported no failure of its own.
  for (const auto& c : cases) {
    DecodeRun r;
    std::vector<std::unique_ptr<EnvVar>> env;
    // Held by pointer because the vector may move its elements while growing; moving the objects
    // themselves would run their destructors and unset the variables too early.
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<EnvVar>(k, v));
    auto& run = r.start();
    std::string outcome;
    try {
      process_trace_data(run, r.elfs);
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    if (c.error.empty())
      EXPECT_EQ(outcome, "");
    else
      EXPECT_TRUE(outcome.starts_with(c.error)) << outcome;
    if (!c.logged.empty()) {
      auto errors = r.cap.handler->messages(logging::ERROR);
      // Compares whole messages, so the line ends and the blank line of the decoder's output must
      // have been stripped.
      EXPECT_TRUE(std::find(errors.begin(), errors.end(), c.logged) != errors.end()) << c.logged;
    }
    run.cleanup();
  }
  // A wrong command line: the stand-in says why on its standard output, exit status 2.
  DecodeRun r("architecture: armcortexm\n");  // QNX without a task list
  auto& run = r.start();
  try {
    process_trace_data(run, r.elfs);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "kestrum failed. code: 2");
  }
  EXPECT_TRUE(r.cap.has("tasks_file not found", logging::ERROR));
  run.cleanup();
}

TEST(BrennaDecoder, CountsCsvRecords) {
  Scratch s;
  struct Case {
    std::string text;
    size_t rows;
  } cases[] = {{"", 0}, {"a,b\r\n", 1}, {"a,b\r\n1,2\r\n3,4\r\n", 3}, {"a\r\n\"x\ny\",2\r\n", 2}, {"a\r\n\r\nb\r\n", 3}};
  // The header counts as a record, and so does an empty line. A line break inside quotes does not
  // end a record, so the fourth text has two.
  for (const auto& c : cases) EXPECT_EQ(count_rows_in_csv(s.write("c.csv", c.text)), c.rows) << c.text;
}

TEST(BrennaSymbols, SymbolListsForTheDecoder) {
  DecodeRun r;
  auto& run = r.start();
  r.elfs.emplace("b.elf", ELFProcInfo{});  // no symbol map
  ELFProcInfo c;
  // A long name with a comma must be quoted again in the list, an empty one is written as a pair
  // of quotes, and the repeated f is kept twice.
  c.sym_path = r.s.write("c.csv", "name,long_name\r\nf,f\r\ng,\"a,b\"\r\nh,\r\nf,f\r\n");
  r.elfs.emplace("c.elf", c);
  ELFProcInfo d;
  d.sym_path = r.s.write("d.csv", "name,long_name\r\n");
  r.elfs.emplace("d.elf", d);
  // Longer than the new list, so leftovers would show if the old file were not truncated.
  r.s.write("lists/c.elf.sym", "stale\r\nstale\r\nstale\r\nstale\r\nstale\r\n");
  auto lists = generate_kestrum_sympaths(r.elfs, r.s.path("lists"));
  // Copied into a vector so that the order is compared too: the lists follow the order in which
  // the ELFs were added, not the alphabet.
  std::vector<std::pair<std::string, std::string>> got(lists.begin(), lists.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"mem_app.elf", "mem_app.elf.sym"}, {"c.elf", "c.elf.sym"}, {"d.elf", "d.elf.sym"}}));
  EXPECT_EQ(test_files::read_file(r.s.path("lists/c.elf.sym")), "f\r\n\"a,b\"\r\n\"\"\r\nf\r\n");
  // A symbol map with only a header still gives a list, an empty one, whereas an ELF without a map
  // gives none.
  EXPECT_EQ(test_files::read_file(r.s.path("lists/d.elf.sym")), "");
  EXPECT_FALSE(fs::exists(r.s.path("lists/b.elf.sym")));
  run.cleanup();
}

TEST(BrennaSymbols, TablesAndShortNames) {
  DecodeRun r;
  auto& run = r.start();
  ELFProcInfo a;
  // Two rows share a long name, and the later one wins, so dup becomes y. The map also names the
  // arrow, which then replaces the plain "->".
  a.sym_path = r.s.write("a.csv", "name,long_name,start_address\r\nx,dup,1\r\ny,dup,2\r\narrow,->,3\r\n");
  r.elfs.emplace("a.elf", a);
  ELFProcInfo missing;
  missing.sym_path = r.s.path("nothing.csv");
  r.elfs.emplace("m.elf", missing);
  // A symbol map that does not exist is no error here; it shows later, when a symbol of that ELF
  // is looked up.
  load_symmaps(r.elfs);
  struct Case {
    std::string elf, sym, expected;
  } cases[] = {
      {"a.elf", "dup", "y"},          {"a.elf", "->", "arrow"},
      {"m.elf", "->", "->"},          {"m.elf", "@plt", "@plt"},
      {"_", "anything", " _ "},       {"mem_app.elf", "mem_a_entry@fw", "mem_a_entry"},
      {"a.elf", "DUP", "!symbol not found: DUP. elf: a.elf"},
      {"m.elf", "f", "!symbol not found: f. elf: m.elf"},
      {"z.elf", "->", "!elf not found: z.elf"},
  };
  for (const auto& c : cases) {
    // Failures are stored with a leading exclamation mark, so one column can hold both the
    // expected names and the expected errors. The arrow and names like "@plt" pass through when
    // the map lacks them, but the ELF itself has to be known, except for "_", which gives the same
    // text for any symbol.
    std::string got;
    try {
      got = get_short_name(r.elfs, c.elf, c.sym);
    } catch (const std::runtime_error& e) {
      got = std::string("!") + e.what();
    }
    EXPECT_EQ(got, c.expected) << c.elf << " " << c.sym;
  }
  // A swapped header names the symbol map.
  ELFProcInfo bad;
  bad.sym_path = r.s.write("bad.csv", "long_name,name\r\n");
  r.elfs.emplace("bad.elf", bad);
  try {
    load_symmaps(r.elfs);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "invalid header: " + bad.sym_path);
  }
  run.cleanup();
}

// A decoder CSV row of the firmware: container "ctx:<elf>", the long name in all name
// columns, and the given address columns.
std::string row(const std::string& elf_field, const std::string& long_name, const std::string& from,
                const std::string& to, const std::string& core = "0") {
  // The previous container is fixed to "0:_" and the previous name to an arrow, so r.prev_name is
  // expected to turn into the idle text " _ ". The address fields come out exactly as given, which
  // lets the tests pass blanks, lists and malformed values.
  return fmt::format("{0},{0},{0},{1},{0},{1},{0},1,1,1,0:_,->,1,1,0,0,call,0,1,{2},{3},{4}\r\n", long_name, elf_field,
                     from, to, core);
}

TEST(BrennaOutputs, FullAndLiteCsvsWithAssembly) {
  DecodeRun r;
  auto& run = r.start();
  // Has to come before the conversion, which takes the short names from these tables.
  load_symmaps(r.elfs);
  const auto fns = firmware_functions();
  const auto [a_start, a_size] = fns.at("mem_a_entry");
  const auto [h_start, h_size] = fns.at("reset_handler");
  // The end address is inclusive: a function at 0x100 with 0x10 bytes runs to 0x10f. The handler's
  // addresses are written without 0x to show that both forms are read.
  const std::string a_from = fmt::format("0x{:x}", a_start), a_to = fmt::format("0x{:x}", a_start + a_size - 1);
  const std::string h_from = fmt::format("{:x}", h_start), h_to = fmt::format("{:x}", h_start + h_size - 1);
  // A second disassembler with a folder of its own and the original firmware produces the expected
  // text, independently of the run's copy.
  rimbault::Rimbault reference(r.cap.logger, r.s.path("refcache"));
  const auto& info = r.elfs.at("mem_app.elf");
  const corvalent::OpenedElf firmware = corvalent::OpenedElf::open(kFirmware);
  const std::string a_asm = reference.get_asm_instructions(firmware, info.elf_arch, info.elf_mode, a_start,
                                                           a_start + a_size - 1);
  const std::string h_asm = reference.get_asm_instructions(firmware, info.elf_arch, info.elf_mode, h_start,
                                                           h_start + h_size - 1);
  // Makes sure the reference is real text of several lines; two empty results would otherwise
  // compare as equal.
  ASSERT_NE(a_asm.find('\n'), std::string::npos);
  const std::string decoder = r.s.write(
      "dec.csv", kHeader + "\r\n" + row("0:mem_app.elf", "mem_a_entry@fw", a_from, a_to) +
                     // blanks around the ELF name: the assembly is still found
                     row("0: mem_app.elf ", "mem_a_entry@fw", " " + a_from, a_to) +
                     // three starts, two ends: the first range yields nothing, the second the handler
                     row("0:mem_app.elf", "reset_handler@fw", "0x10|" + h_from + "|0x20", "0x11|" + h_to) +
                     row("0:mem_app.elf", "->", "", "") + row("7:_", "entry", "", "", "1"));
  r.convert("run", decoder);
  auto full = read_csv(r.s.path("full/trace32_full_run.csv"));
  auto lite = read_csv(r.s.path("lite/trace32_lite_run.csv"));
  ASSERT_EQ(full.size(), 4u);  // the rows without assembly are left out of the full CSV
  ASSERT_EQ(lite.size(), 6u);
  EXPECT_EQ(full[0].size(), 23u);
  EXPECT_EQ(full[0].back(), "r.asm");
  EXPECT_EQ(lite[0].size(), 20u);
  EXPECT_EQ(lite[0][18], "r.link_idx");
  EXPECT_EQ(lite[0][19], "r.core_num");
  EXPECT_EQ(full[1][0], " _ ");  // r.prev "->" in the container "0:_"
  EXPECT_EQ(full[1][1], "mem_a_entry");
  EXPECT_EQ(full[1][4], "mem_a_entry@fw");
  EXPECT_EQ(full[1][22], a_asm);
  EXPECT_EQ(full[2][22], a_asm);
  EXPECT_EQ(full[2][19], " " + a_from);  // address columns are copied as read
  EXPECT_EQ(full[3][1], "reset_handler");
  EXPECT_EQ(full[3][22], h_asm);
  EXPECT_EQ(lite[5][1], " _ ");
  EXPECT_EQ(lite[5][19], "1");
  EXPECT_NE(test_files::read_file(r.s.path("full/trace32_full_run.csv")).find("\r\n"), std::string::npos);
  // The counted messages are written only now, one line per distinct text with its count
  // right-aligned to six places.
  r.counted.flush(run.logger());
  EXPECT_TRUE(r.cap.has("     1: elf: mem_app.elf. no asm. missing range"));
  EXPECT_TRUE(r.cap.has("     1: elf: _. no asm. missing range"));
  EXPECT_TRUE(r.cap.has("csv_full: " + r.s.path("full/trace32_full_run.csv")));

  // Kept empty rows; only the lite output asked: it is converted all the same.
  auto keep_empty = r.rerun([](RunOptions& o) { o.keep_empty = true; });
  r.convert("run", decoder, keep_empty.get());
  // The header and all five rows, including the two without assembly.
  EXPECT_EQ(read_csv(r.s.path("full/trace32_full_run.csv")).size(), 6u);
  auto lite_only = r.rerun([](RunOptions& o) { o.out_full.clear(); });
  r.convert("only", decoder, lite_only.get());
  auto only = read_csv(r.s.path("lite/trace32_lite_only.csv"));
  EXPECT_EQ(only, lite);
  lite_only->cleanup();
  keep_empty->cleanup();
  run.cleanup();
}

TEST(BrennaOutputs, BadDecoderCsvsFailTheRun) {
  struct Case {
    std::string text;
    std::string error;
    std::string logged;
  } cases[] = {
      {"\xEF\xBB\xBF" + kHeader + "\r\n", "Invalid csv header: ", "invalid csv header: \xEF\xBB\xBFr.prev_name, s1.name"},
      {"a,b\r\n", "Invalid csv header: ", "invalid csv header: a, b"},
      {kHeader + "\r\na,b\r\n", "Invalid csv", "Length of csv row is: 2. Should be 22. Row: ['a', 'b']. Terminating."},
      {kHeader + "\r\n" + row("mem_app.elf", "->", "", ""), "container without ':'", ""},
      {kHeader + "\r\n" + row("0:mem_app.elf", "nope", "", ""), "symbol not found: nope. elf: mem_app.elf", ""},
      {kHeader + "\r\n" + row("0:gone.elf", "->", "", ""), "elf not found: gone.elf", ""},
      {kHeader + "\r\n" + row("0:mem_app.elf", "->", "0x10||0x30", "0x11|0x20|0x31"), "invalid literal", ""},
  };
  // A fresh run per case, so the checks for missing outputs cannot be upset by files of an earlier
  // case.
  for (const auto& c : cases) {
    DecodeRun r;
    auto& run = r.start();
    load_symmaps(r.elfs);
    std::string outcome;
    const std::string decoder = r.s.write("dec.csv", c.text);
    try {
      r.convert("run", decoder);
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    EXPECT_TRUE(outcome.starts_with(c.error)) << outcome;
    // A value that cannot be used names the decoder CSV and its row.
    if (c.error.starts_with("symbol not found") || c.error.starts_with("elf not found") ||
        c.error.starts_with("invalid literal")) {
      // Rows are counted from the header as row 1, so the first record is row 2.
      EXPECT_TRUE(outcome.ends_with(". file: " + decoder + ". row: 2")) << outcome;
    }
    if (!c.logged.empty()) EXPECT_TRUE(r.cap.has(c.logged, logging::ERROR)) << c.logged;
    // Nothing is published under the final names.
    EXPECT_FALSE(fs::exists(r.s.path("full/trace32_full_run.csv")));
    EXPECT_FALSE(fs::exists(r.s.path("lite/trace32_lite_run.csv")));
    run.cleanup();
  }
  // A header-only decoder CSV gives header-only outputs.
  DecodeRun r;
  auto& run = r.start();
  // No records is not a failure: both tables are written with their header and the run only warns.
  r.convert("run", r.s.write("dec.csv", kHeader + "\r\n"));
  EXPECT_EQ(read_csv(r.s.path("full/trace32_full_run.csv")).size(), 1u);
  EXPECT_TRUE(r.cap.has("the trace run gave no records: the tables hold their header only", logging::WARNING));
  run.cleanup();
}

TEST(BrennaOutputs, ProgressEveryHundredThousandRecords) {
  DecodeRun r;
  r.o.analyser.show_progress = true;
  auto& run = r.start();
  std::string text = kHeader + "\r\n";
  // The container "_" has no assembly, so all the records reach the lite output and none of them
  // the full one.
  const std::string record = row("0:_", "->", "", "");
  for (int i = 0; i < 100000; ++i) text += record;
  r.convert("run", r.s.write("dec.csv", text));
  std::vector<std::string> progress;
  for (const auto& m : r.cap.handler->messages())
    if (m.starts_with("record: ") || m.starts_with("number of rows") || m.starts_with("counting")) progress.push_back(m);
  // The header is part of the count, so 100,000 records make 100,001 rows. Progress is reported at
  // the full hundred thousand and once more at the end.
  EXPECT_EQ(progress, (std::vector<std::string>{"counting number of rows", "number of rows: 100001",
                                                "record: 100,000 / 100,001", "record: 100,001 / 100,001"}));
  EXPECT_EQ(read_csv(r.s.path("lite/trace32_lite_run.csv")).size(), 100001u);
  EXPECT_EQ(read_csv(r.s.path("full/trace32_full_run.csv")).size(), 1u);
  r.counted.flush(run.logger());
  EXPECT_TRUE(r.cap.has("100000: elf: _. no asm. missing range"));
  run.cleanup();
}

TEST(BrennaResults, SymbolsFoldersAndTaskMapNames) {
  DecodeRun r;
  auto& run = r.start();
  auto& info = r.elfs.at("mem_app.elf");
  // These two files only need to exist with known contents; the analysis that would write them
  // does not run here.
  info.dot_path = r.s.write(r.tmp + "/symbols/mem_app.elf.dot", "d");
  info.seg_path = r.s.write(r.tmp + "/symbols/mem_app.elf.seg", "s");
  copy_files_in_target_dirs(run, r.elfs);
  // The full output's folder holds the ELF for the bundle validator.
  for (const char* f : {"mem_app.elf", "mem_app.elf.symmap.csv", "mem_app.elf.dot", "mem_app.elf.seg"})
    EXPECT_TRUE(fs::exists(r.s.root / "full" / "symbols" / f)) << f;
  for (const char* f : {"mem_app.elf", "mem_app.elf.symmap.csv", "mem_app.elf.dot"})
    EXPECT_TRUE(fs::exists(r.s.root / "lite" / "symbols" / f)) << f;
  // The segments go only to the full output's folder.
  EXPECT_FALSE(fs::exists(r.s.root / "lite" / "symbols" / "mem_app.elf.seg"));
  // A file already there is kept when it holds this run's bytes, and replaced otherwise.
  r.s.write("full/symbols/mem_app.elf.dot", "older");
  const auto kept = fs::last_write_time(r.s.root / "full" / "symbols" / "mem_app.elf.seg");
  // Cleared so that the count below covers the second copy alone.
  r.cap.handler->clear();
  copy_files_in_target_dirs(run, r.elfs);
  EXPECT_EQ(test_files::read_file(r.s.path("full/symbols/mem_app.elf.dot")), "d");
  EXPECT_EQ(fs::last_write_time(r.s.root / "full" / "symbols" / "mem_app.elf.seg"), kept);
  // Only the altered file in the full folder is replaced; its twin in the lite folder still holds
  // the run's bytes and is not reported.
  EXPECT_EQ(r.cap.count("replacing: "), 1u);
  EXPECT_TRUE(r.cap.has("replacing: " + r.s.path("full/symbols/mem_app.elf.dot"), logging::INFO));
  // The files of an ELF this run did not use (the firmware since renamed) go, unless the
  // output folder holds another trace's table that may be read with them.
  for (const char* f : {"full/symbols/fw_1.elf", "full/symbols/fw_1.elf.seg", "lite/symbols/fw_1.elf.sym"})
    r.s.write(f, "old");
  r.s.write("lite/trace32_lite_other.csv", "h\n");
  r.cap.handler->clear();
  // The third argument names the tables of this run. The lite folder also holds a table that is
  // not on the list, so its stale file stays, while the full folder has no such table and is
  // cleared of them.
  copy_files_in_target_dirs(run, r.elfs, {"trace32_full_run.csv", "trace32_lite_run.csv"});
  EXPECT_FALSE(fs::exists(r.s.root / "full" / "symbols" / "fw_1.elf"));
  EXPECT_FALSE(fs::exists(r.s.root / "full" / "symbols" / "fw_1.elf.seg"));
  EXPECT_TRUE(r.cap.has("removing: " + r.s.path("full/symbols/fw_1.elf") + ". this run did not write it",
                        logging::INFO));
  EXPECT_TRUE(fs::exists(r.s.root / "lite" / "symbols" / "fw_1.elf.sym"));
  EXPECT_TRUE(fs::exists(r.s.root / "lite" / "symbols" / "mem_app.elf"));
  fs::remove(r.s.root / "lite" / "trace32_lite_other.csv");
  // With the foreign table gone, the same call now removes the stale file but keeps the ELF this
  // run uses.
  copy_files_in_target_dirs(run, r.elfs, {"trace32_full_run.csv", "trace32_lite_run.csv"});
  EXPECT_FALSE(fs::exists(r.s.root / "lite" / "symbols" / "fw_1.elf.sym"));
  EXPECT_TRUE(fs::exists(r.s.root / "lite" / "symbols" / "mem_app.elf"));
  run.cleanup();

  Scratch s;
  // The name must begin with the prefix and have at least one hex digit after 0x, while anything
  // may follow the .txt. That leaves the first and the third.
  for (const char* f : {"task_maps_0x1A2b.txt", "task_maps_0x.txt", "task_maps_0x1A.txt.bak", "old_task_maps_0x1.txt"})
    s.write(std::string("maps/") + f, "x");
  // A folder with a fitting name, which must not be listed as a file.
  fs::create_directories(s.root / "maps" / "task_maps_0x2.txt");
  auto names = get_task_maps_filenames(s.path("maps"));
  // Sorted here because the test does not rely on the order in which the folder is read.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"task_maps_0x1A.txt.bak", "task_maps_0x1A2b.txt"}));
  EXPECT_TRUE(get_task_maps_filenames(s.path("none")).empty());
}

// A whole run: the firmware's stripped build with its linker map, analysed by the main
// analysis, a trace of a known run of its functions, decoded by the stand-in.
TEST(BrennaTraceRun, FirmwareTraceGivesFullAndLiteCsvs) {
  Scratch s;
  Capture cap;
  const std::string bins = s.elf_folder("bins", true);
  // Four records and a comment line. The three calls have assembly, so the full CSV gets 3 rows
  // plus its header, and the lite one gets all 4 plus its header.
  s.write("run.ad", "# reset, then the two entries\nCALL mem_app.elf reset_handler\nCALL mem_app.elf mem_a_entry\n"
                    "CALL mem_app.elf mem_b_entry\nMARK mem_app.elf ->\n");
  RunOptions o;
  o.config_path = s.write("cfg.yml", "kestrum: " + kKestrum + "\nbaremetal_trace: true\ntrasko:\n  elf_dirs: [" +
                                         bins + "]\n");
  o.trace_file = s.path("run.ad");
  o.temp_dir = s.path("tmp");
  o.out_full = s.path("full");
  o.out_lite = s.path("lite");
  o.include_elfs = {bins + "/mem_app.elf"};
  o.log = &cap.logger;
  ASSERT_EQ(process(o), 0) << fmt::format("{}", fmt::join(cap.handler->messages(logging::ERROR), "\n"));
  auto full = read_csv(s.path("full/trace32_full_run.csv"));
  auto lite = read_csv(s.path("lite/trace32_lite_run.csv"));
  ASSERT_EQ(full.size(), 4u);
  ASSERT_EQ(lite.size(), 5u);
  EXPECT_EQ(full[1][1], "reset_handler");
  EXPECT_EQ(full[2][1], "mem_a_entry");
  // The previous name is the function of the record before, already shortened.
  EXPECT_EQ(full[2][0], "reset_handler");
  EXPECT_EQ(full[3][1], "mem_b_entry");
  for (size_t i = 1; i < full.size(); ++i) EXPECT_NE(full[i][22].find('\n'), std::string::npos) << i;
  EXPECT_EQ(lite[4][1], "->");
  EXPECT_TRUE(fs::exists(s.root / "full" / "symbols" / "mem_app.elf"));

  // Every name the toolkit takes for the firmware's architecture gives the same tables.
  for (const std::string name : {"armcortexm", "cortexm", "arm"}) {
    RunOptions named = o;
    // Each name gets its own configuration, temporary and output folders, so no run can pick up
    // another's results.
    named.config_path = s.write("cfg_" + name + ".yml", "kestrum: " + kKestrum + "\narchitecture: " + name +
                                                          "\nbaremetal_trace: true\ntrasko:\n  elf_dirs: [" + bins + "]\n");
    named.temp_dir = s.path("tmp_" + name);
    named.out_full = s.path("full_" + name);
    named.out_lite = s.path("lite_" + name);
    ASSERT_EQ(process(named), 0) << name << ": " << fmt::format("{}", fmt::join(cap.handler->messages(logging::ERROR), "\n"));
    EXPECT_EQ(read_csv(s.path("full_" + name + "/trace32_full_run.csv")), full) << name;
    EXPECT_EQ(read_csv(s.path("lite_" + name + "/trace32_lite_run.csv")), lite) << name;
  }

  // A decoder failure: the Part's message, and a failed status.
  setenv("KESTRUM_STAND_IN_EXIT", "5", 1);
  cap.handler->clear();
  o.clean = true;
  EXPECT_NE(process(o), 0);
  // Set and removed by hand, and the check above is an EXPECT, so this line is reached even when
  // it fails. A variable left behind would make the decoder fail in later tests of the same
  // process.
  unsetenv("KESTRUM_STAND_IN_EXIT");
  EXPECT_TRUE(cap.has("kestrum failed. code: 5", logging::ERROR));
}

// A run into an output folder that an earlier run filled: after a rebuild of the ELF the
// "symbols" folder holds the new build's files, each replaced one named at INFO; an
// unchanged ELF leaves every file as it was.
TEST(BrennaTraceRun, ARerunAfterARebuildReplacesTheSymbolsFolder) {
  Scratch s;
  Capture cap;
  fs::create_directories(s.root / "bins");
  s.write("run.ad", "CALL fw.elf reset_handler\nCALL fw.elf mem_a_entry\nCALL fw.elf mem_b_entry\n");
  RunOptions o;
  o.config_path = s.write("cfg.yml", "kestrum: " + kKestrum + "\nbaremetal_trace: true\ntrasko:\n  elf_dirs: [" +
                                         s.path("bins") + "]\n");
  o.trace_file = s.path("run.ad");
  o.log = &cap.logger;
  // Clears the log first, so the messages checked afterwards belong to the latest run alone. The
  // ASSERT leaves only this lambda, not the test.
  auto run_into = [&](const std::string& out) {
    cap.handler->clear();
    RunOptions r = o;
    r.out_full = s.path(out);
    ASSERT_EQ(process(r), 0) << fmt::format("{}", fmt::join(cap.handler->messages(logging::ERROR), "\n"));
  };
  // Keeps the bytes and the write time of each file, so a rewrite with equal contents is noticed
  // as well.
  auto files_of = [&](const std::string& out) {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
    for (const auto& e : fs::directory_iterator(s.root / out / "symbols"))
      files[e.path().filename().string()] = {test_files::read_file(e.path().string()), fs::last_write_time(e.path())};
    return files;
  };
  fs::copy_file(kFirmware, s.root / "bins" / "fw.elf");
  run_into("out");
  const auto first = files_of("out");
  EXPECT_EQ(first.size(), 4u);  // the ELF, its symbol map, call graph and segments

  run_into("out");
  // Equal write times show that nothing was rewritten, not merely that the contents agree.
  EXPECT_EQ(files_of("out"), first);
  EXPECT_FALSE(cap.has("replacing: "));

  // The rebuild grows a helper: what a fresh folder gets is what the old folder now holds.
  fs::copy_file(std::string(FIXTURE_DIR) + "/mem_grow.elf", s.root / "bins" / "fw.elf",
                fs::copy_options::overwrite_existing);
  // The fresh folder runs before the old one, because each run clears the log and the replacing
  // messages checked below must be those of the old folder.
  run_into("fresh");
  const auto fresh = files_of("fresh");
  run_into("out");
  const auto again = files_of("out");
  ASSERT_EQ(again.size(), fresh.size());
  size_t replaced = 0;
  for (const auto& [name, file] : again) {
    EXPECT_EQ(file.first, fresh.at(name).first) << name;
    const bool changed = first.at(name).first != file.first;
    // The message must appear exactly when the bytes differ from the first run; an unchanged file
    // must be neither reported nor touched.
    EXPECT_EQ(cap.has("replacing: " + s.path("out/symbols/" + name), logging::INFO), changed) << name;
    if (!changed) EXPECT_EQ(file.second, first.at(name).second) << name;
    replaced += changed;
  }
  EXPECT_GE(replaced, 3u);  // the ELF, its symbol map and its segments at least
  // The total also rules out messages about files that were not replaced.
  EXPECT_EQ(cap.count("replacing: "), replaced);
}

}  // namespace
