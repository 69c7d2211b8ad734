// The two entries of the stack depth analysis, driven with a stand-in frame measurement
// (frames from a table) and, for the report from an ELF, a stand-in main analysis that
// writes a canned listing and dot file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "stack/entries.h"
#include "storage/cleanup.h"
#include "support/errors.h"

namespace hollenby {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ::testing::HasSubstr;

std::string fixture(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name; }

// Headers "<hex> <name>:" and instruction lines "<hex>: <text>"; frames from the table.
ListingMeasurer table_measurer(FrameSizes frames) {
  return [frames](std::string_view asm_text, corvalent::Architecture, const std::string&, const corvalent::StackFrames*) {
    MeasuredListing out;
    std::istringstream in{std::string(asm_text)};
    std::string line;
    while (std::getline(in, line)) {
      size_t lt = line.find('<');
      if (lt != std::string::npos && line.size() > 2 && line.substr(line.size() - 2) == ">:" &&
          line.find(':') == line.size() - 1) {
        std::string name = line.substr(lt + 1, line.size() - lt - 3);
        uint64_t address = std::stoull(line.substr(0, line.find_first_of(" \t")), nullptr, 16);
        out.header_addresses.try_emplace(address, name);
        auto it = frames.find(name);
        out.functions.push_back({name, {}, it == frames.end() ? 0 : it->second});
        continue;
      }
      size_t colon = line.find(':');
      if (colon != std::string::npos && !out.functions.empty()) {
        std::string text = line.substr(colon + 1);
        text.erase(0, text.find_first_not_of(" \t"));
        out.functions.back().instructions.push_back(text);
      }
    }
    return out;
  };
}

size_t entries_count(const json& report) { return report["stack_analysis"].size(); }

class EntryFiles : public ::testing::Test {
 protected:
  fs::path dir_ = fs::path(::testing::TempDir()) / ("stack_entries_" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
};

const char* kListing =
    "00008000 <main>:\n"
    "    8000:\tpush {r7, lr}\n"
    "    8002:\tbl 0x8100 <work>\n"
    "    8006:\tbl #0x8200\n"
    "    800a:\tbl #0x9999\n"
    "    800e:\tblx r3\n"
    "00008100 <work>:\r\n"
    "    8100:\tbl 0x8300 <puts@plt>\r"
    "00008200 <leaf>:\n"
    "    8200:\tbx lr\n";
const char* kPltListing =
    "00008000 <main>:\n"
    "    8000:\tbl 0x8300 <puts@plt>\n"
    "00008300 <puts@plt>:\n"
    "    8300:\tbx ip\n";
const char* kDot =
    "digraph {\n"
    "\"main\" -> \"leaf\";\n"
    "\"main\" -> \"isr_only\";\n"
    "\"work\" -> \"puts@plt\";\n"
    "\"puts@plt\" -> \"puts\";\n"
    "\"isr\" -> \"leaf\";\n"
    "}\n";

TEST_F(EntryFiles, ArchitectureErrorsComeFirst) {
  struct Case {
    std::optional<std::string> arch;
    const char* message;
  };
  for (const auto& c : std::vector<Case>{
           {"x86", "unsupported architecture: 'x86'  (supported: aarch64, cortexm, tricore)"},
           {std::nullopt, "unsupported architecture: None  (supported: aarch64, cortexm, tricore)"},
           {"", "unsupported architecture: ''  (supported: aarch64, cortexm, tricore)"},
           {"Cortexm", "unsupported architecture: 'Cortexm'  (supported: aarch64, cortexm, tricore)"},
           {"ARMCORTEXM", "unsupported architecture: 'ARMCORTEXM'  (supported: aarch64, cortexm, tricore)"},
           {"it's", "unsupported architecture: \"it's\"  (supported: aarch64, cortexm, tricore)"}}) {
    try {
      detail::analyze_from_files((dir_ / "missing.asm").string(), c.arch, std::nullopt, {}, "", table_measurer({}));
      FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  StackOptions zero;
  zero.stack_budget = 0;
  EXPECT_THROW(detail::analyze_from_files((dir_ / "missing.asm").string(), "cortexm", std::nullopt, zero, "",
                                          table_measurer({})),
               std::invalid_argument);
}

TEST_F(EntryFiles, ListingAndDotMakeOneReport) {
  std::string asm_path = write("fw.elf.asm", kListing);
  std::string dot_path = write("fw.elf.callgraph.dot", kDot);
  StackOptions options;
  options.stack_budget = 4096;
  json report = detail::analyze_from_files(asm_path, "armcortexm", dot_path, options, "",
                                           table_measurer({{"main", 16}, {"work", 8}, {"leaf", 0}}));
  EXPECT_EQ(report["architecture"], "cortexm");
  EXPECT_EQ(report["timing_architecture"], "armv7e-m");
  // entries: the roots main and isr (sorted); the listing's callees first, then the dot's
  const json& main = report["stack_analysis"]["main"];
  EXPECT_EQ(main["worst_case_path"], json({"main", "work", "puts"}));
  EXPECT_EQ(main["worst_case_depth"], 88);
  EXPECT_EQ(main["warnings"], json({"unknown callee: puts (assumed 64 bytes)",
                                    "unknown callee: isr_only (assumed 64 bytes)",
                                    "indirect call via r3 at instruction 4"}));
  EXPECT_TRUE(main["has_indirect_calls"]);
  // 88 bytes, but the call through r3 may go anywhere: no bound.
  EXPECT_EQ(main["verdict"], "UNBOUNDED");
  EXPECT_EQ(main["unbounded_by"], json({"indirect call via r3 at instruction 4"}));
  EXPECT_TRUE(report["stack_analysis"].contains("isr"));
  EXPECT_EQ(report["stack_analysis"]["isr"]["frame_size"], 64);  // known only from the dot file
  EXPECT_EQ(report["summary"]["total_functions_analyzed"], 2);

  // Without the dot file (absent, missing or a folder) only the listing's edges count.
  for (const std::optional<std::string>& dot :
       {std::optional<std::string>{}, std::optional<std::string>{(dir_ / "none.dot").string()},
        std::optional<std::string>{dir_.string()}}) {
    json alone = detail::analyze_from_files(asm_path, "cortexm", dot, {}, "",
                                            table_measurer({{"main", 16}, {"work", 8}, {"leaf", 0}}));
    EXPECT_EQ(alone["stack_analysis"]["main"]["worst_case_path"], json({"main", "work", "puts"}));
    EXPECT_FALSE(alone["stack_analysis"].contains("isr"));
  }
}

TEST_F(EntryFiles, PltStubTakesTheNameItsCallersUse) {
  std::string asm_path = write("plt.asm", kPltListing);
  std::string dot_path = write("plt.dot", "\"main\" -> \"puts@plt\";\n\"puts@plt\" -> \"puts\";\n");
  json report = detail::analyze_from_files(asm_path, "aarch64", dot_path, {}, "",
                                           table_measurer({{"main", 16}, {"puts@plt", 0}}));
  EXPECT_EQ(entries_count(report), 1u);
  const json& main = report["stack_analysis"]["main"];
  EXPECT_EQ(main["worst_case_path"], json({"main"}));
  EXPECT_EQ(main["warnings"], json::array());
  EXPECT_EQ(main["per_function_frames"].dump(), R"({"main":16})");
}

TEST_F(EntryFiles, UnreadableListings) {
  // A listing that is not there is bad input, as any input of the caller's.
  try {
    detail::analyze_from_files((dir_ / "missing.asm").string(), "aarch64", std::nullopt, {}, "", table_measurer({}));
    FAIL() << "no error";
  } catch (const corvalent::MissingInput& e) {
    EXPECT_EQ(e.error_code, corvalent::CorvalentError::BAD_INPUT_ERROR);
    EXPECT_THAT(e.what(), HasSubstr("missing.asm"));
  }
  std::string bad = write("bad.asm", "00001000 <caf\xE9>:\n");
  try {
    detail::analyze_from_files(bad, "aarch64", std::nullopt, {}, "", table_measurer({}));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("bad.asm"));
  }
}

TEST_F(EntryFiles, FolderIsNoListing) {
  fs::create_directories(dir_ / "listing.asm");
  try {
    detail::analyze_from_files((dir_ / "listing.asm").string(), "cortexm", std::nullopt, {}, "", table_measurer({}));
    FAIL() << "no error";
  } catch (const corvalent::CorvalentException& e) {
    EXPECT_EQ(e.error_code, corvalent::CorvalentError::BAD_INPUT_ERROR);
    EXPECT_THAT(e.what(), HasSubstr("listing.asm is a folder"));
  }
}

// A function that pops its frame and branches to another runs that one as a call would;
// from a listing alone the branch is the only trace of it.
TEST_F(EntryFiles, TailCallsFromAListingAlone) {
  std::string asm_path = write("tail.asm",
                               "00008000 <main>:\n"
                               "    8000:\tpush {r7, lr}\n"
                               "    8002:\tbl #0x8100\n"
                               "    8006:\tcmp r0, #0\n"
                               "    8008:\tbeq.n #0x8010\n"
                               "    800a:\tpop.w {r7, lr}\n"
                               "    800e:\tb.w #0x8200\n"
                               "    8010:\tb.n #0x8000\n"
                               "00008100 <small>:\n"
                               "    8100:\tbx lr\n"
                               "00008200 <forward>:\n"
                               "    8200:\tb.w 0x8300 <deep>\n"
                               "00008300 <deep>:\n"
                               "    8300:\tbx lr\n");
  StackOptions options;
  options.entry_functions = std::vector<std::string>{"main"};
  json report = detail::analyze_from_files(asm_path, "cortexm", std::nullopt, options, "",
                                           table_measurer({{"main", 8}, {"small", 4}, {"deep", 400}}));
  const json& main = report["stack_analysis"]["main"];
  EXPECT_EQ(main["worst_case_path"], json({"main", "forward", "deep"})) << report.dump(1);
  EXPECT_EQ(main["worst_case_depth"], 408);
}

const char* kTwinsListing =
    "00000100 <init>:\n"
    "     100:\tbl #0x200\n"
    "00000200 <init>:\n"
    "     200:\tbx lr\n"
    "00000600 <c.c_tick>:\n"
    "     600:\tblx r3\n"
    "00000700 <main>:\n"
    "     700:\tbl #0x100\n";

TEST_F(EntryFiles, SameNamedLocalsWithTheElf) {
  std::string asm_path = write("twins.asm", kTwinsListing);
  StackOptions options;
  options.entry_functions = std::vector<std::string>{"init", "main", "tick", "d.c_tick"};
  FrameSizes frames{{"a.c_init", 16}, {"b.c_init", 8}, {"c.c_tick", 4}, {"main", 32}};
  json report = detail::analyze_from_files(asm_path, "cortexm", std::nullopt, options, fixture("depth_twins.elf"),
                                           table_measurer(frames));
  const json& sa = report["stack_analysis"];
  EXPECT_EQ(sa["main"]["worst_case_path"], json({"main", "a.c_init", "b.c_init"}));
  EXPECT_EQ(sa["main"]["worst_case_depth"], 56);
  EXPECT_THAT(sa["init"]["warnings"][0].get<std::string>(), HasSubstr("init names 2 functions (a.c_init, b.c_init)"));
  EXPECT_EQ(sa["tick"]["worst_case_path"], json({"c.c_tick"}));
  EXPECT_EQ(sa["tick"]["warnings"], json({"in c.c_tick: indirect call via r3 at instruction 0"}));
  EXPECT_EQ(sa["d.c_tick"]["frame_size"], 4);
  EXPECT_EQ(report["summary"]["functions_with_warnings"], 3);

  // Without the ELF the twins stay one node and nothing is warned about; a file-local
  // function's plain name finds the one listing function keyed by it.
  options.entry_functions = std::vector<std::string>{"init", "main", "tick"};
  json plain = detail::analyze_from_files(asm_path, "cortexm", std::nullopt, options, "", table_measurer({{"init", 8}}));
  EXPECT_EQ(plain["stack_analysis"]["init"]["warnings"], json::array());
  EXPECT_EQ(plain["stack_analysis"]["tick"]["worst_case_path"], json({"c.c_tick"}));
  options.entry_functions = std::vector<std::string>{"init", "tock"};
  EXPECT_THROW(detail::analyze_from_files(asm_path, "cortexm", std::nullopt, options, "", table_measurer({})),
               corvalent::CorvalentException);
}

class EntryElf : public EntryFiles {
 protected:
  std::vector<corvalent::ProcessOptions> runs_;
  detail::ProcessRunner fake_process(bool write_dot = true) {
    return [this, write_dot](const corvalent::ProcessOptions& o) {
      runs_.push_back(o);
      *o.listing_text = kListing;
      if (write_dot) *o.call_graph_text = kDot;
    };
  }
};

TEST_F(EntryElf, RunsTheMainAnalysisInMemory) {
  const std::string elf = fixture("cm4_app.elf");
  // The caller's analysis options go through whole; the ELF, the outputs and the
  // architecture are the entry's: the listing and the call graph come back in memory, and
  // no file is written.
  const corvalent::AnalyserOptions analysis{.elf_file_path = "other.elf",
                                            .filter_functions = true,
                                            .provided_architecture = "tricore",
                                            .out_asm_file = "other.asm",
                                            .caller_demangles = true};
  json report = detail::analyze_hollenby(elf, "cortexm", {}, analysis, table_measurer({{"main", 16}}), fake_process());
  ASSERT_EQ(runs_.size(), 1u);
  const auto& run = runs_[0];
  EXPECT_EQ(run.analyser.elf_file_path, elf);
  EXPECT_EQ(run.analyser.out_asm_file, "");
  EXPECT_EQ(run.out_plot_file, "");
  EXPECT_NE(run.listing_text, nullptr);
  EXPECT_NE(run.call_graph_text, nullptr);
  EXPECT_EQ(run.analyser.provided_architecture, "armcortexm");
  EXPECT_FALSE(run.analyser.show_progress);
  EXPECT_TRUE(run.analyser.caller_demangles && run.analyser.filter_functions);
  ASSERT_NE(run.log, nullptr);
  EXPECT_EQ(run.log->name(), "hollenby");
  EXPECT_EQ(report["architecture"], "cortexm");
  EXPECT_TRUE(report["stack_analysis"].contains("isr"));

  // The architecture comes from the ELF when none is named.
  runs_.clear();
  json detected = detail::analyze_hollenby(fixture("a64_static.elf"), "", {}, {}, table_measurer({}),
                                           fake_process(false));
  EXPECT_EQ(runs_.at(0).analyser.provided_architecture, "");
  EXPECT_EQ(detected["architecture"], "aarch64");
  EXPECT_FALSE(detected["stack_analysis"].contains("isr"));
}

TEST_F(EntryElf, FailuresPassThrough) {
  // a requested architecture is checked before anything runs
  EXPECT_THROW(detail::analyze_hollenby(fixture("cm4_app.elf"), "x86", {}, {}, table_measurer({}), fake_process()),
               std::invalid_argument);
  EXPECT_TRUE(runs_.empty());
  // a detected one after the main analysis
  try {
    detail::analyze_hollenby(fixture("x86_64.elf"), std::nullopt, {}, {}, table_measurer({}), fake_process());
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "unsupported architecture: 'EM_X86_64'  (supported: aarch64, cortexm, tricore)");
  }
  EXPECT_EQ(runs_.size(), 1u);
  // the main analysis' own failure passes through
  auto stripped = [](const corvalent::ProcessOptions&) {
    throw corvalent::CorvalentException(corvalent::CorvalentError::ELF_STRIPPED, "stripped elf");
  };
  try {
    detail::analyze_hollenby(fixture("cm4_app.elf"), "cortexm", {}, {}, table_measurer({}), stripped);
    ADD_FAILURE() << "a stripped ELF gave a report";
  } catch (const corvalent::CorvalentException& e) {
    // The report has no option for it: the message says what does.
    EXPECT_EQ(e.error_code, corvalent::CorvalentError::ELF_STRIPPED);
    EXPECT_THAT(std::string(e.what()), ::testing::HasSubstr("or restore them first with varnock"));
  }
}

// An interrupted run exits with 130 or 143 and leaves nothing in TMPDIR.
TEST_F(EntryElf, AnInterruptedRunLeavesNoFolder) {
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  for (int sig : {SIGINT, SIGTERM}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("TMPDIR", tmp.c_str(), 1);
      pellam::install_interrupt_cleanup();
      auto interrupted = [sig](const corvalent::ProcessOptions& o) {
        *o.listing_text = kListing;
        ::kill(::getpid(), sig);
        for (;;) ::pause();
      };
      detail::analyze_hollenby(fixture("cm4_app.elf"), "cortexm", {}, {}, table_measurer({}), interrupted);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signalled: " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    EXPECT_TRUE(fs::is_empty(tmp)) << sig;
  }
}

}  // namespace
}  // namespace hollenby

namespace hollenby {
namespace {

// The entries with the real frame-size analysis and main analysis.
class RealEntries : public EntryFiles {};

TEST_F(RealEntries, FromAListing) {
  std::string asm_path = write("a64.asm",
                               "0000000000001000 <main>:\n"
                               "    1000:\tstp x29, x30, [sp, #-16]!\n"
                               "    1004:\tbl 0x1100 <leaf>\n"
                               "    1008:\tldp x29, x30, [sp], #16\n"
                               "    100c:\tret\n"
                               "0000000000001100 <leaf>:\n"
                               "    1100:\tsub sp, sp, #0x20\n"
                               "    1104:\tadd sp, sp, #0x20\n"
                               "    1108:\tret\n");
  json report = analyze_from_files(asm_path, "aarch64");
  const json& main = report["stack_analysis"]["main"];
  EXPECT_EQ(main["worst_case_path"], json({"main", "leaf"})) << report.dump(1);
  EXPECT_EQ(main["frame_size"], 16);
  EXPECT_EQ(main["worst_case_depth"], 48);
}

// The firmware in miniature, through the main analysis: what the engine resolves counts,
// what it cannot keeps the verdict from being PASS, and every name of a function finds it.
TEST_F(RealEntries, VerdictsOfAFirmware) {
  StackOptions options;
  options.stack_budget = 16384;
  options.entry_functions = std::vector<std::string>{"main", "run_selftests", "printf", "iprintf", "_start"};
  json report = analyze_hollenby(fixture("stack_gate.elf"), "cortexm", options);
  const json& sa = report["stack_analysis"];
  EXPECT_EQ(sa["printf"]["worst_case_depth"], sa["iprintf"]["worst_case_depth"]);
  EXPECT_EQ(sa["printf"]["verdict"], "PASS");
  // _start reaches the hook set at run time: no bound, whatever the table gives.
  EXPECT_EQ(sa["_start"]["verdict"], "UNBOUNDED") << sa["_start"].dump(1);
  EXPECT_THAT(sa["_start"]["unbounded_by"].dump(), HasSubstr("in run_idle_hook: indirect call via r3"));
  // The self-test table: either its targets count (the deep test among them) or the entry
  // is unbounded; never a PASS that leaves them out.
  const json& tests = sa["run_selftests"];
  if (tests["verdict"] == "PASS") {
    EXPECT_GE(tests["worst_case_depth"].get<int64_t>(), 4000);
  } else {
    EXPECT_EQ(tests["verdict"], "UNBOUNDED");
  }
  EXPECT_FALSE(all_verdicts_pass(report));

  options.entry_functions = std::vector<std::string>{"main", "prinft"};
  try {
    analyze_hollenby(fixture("stack_gate.elf"), "cortexm", options);
    FAIL() << "no error";
  } catch (const corvalent::CorvalentException& e) {
    EXPECT_EQ(e.error_code, corvalent::CorvalentError::BAD_INPUT_ERROR);
    EXPECT_THAT(e.what(), HasSubstr("'prinft'"));
  }
}

TEST_F(RealEntries, FromAnElfLeavesNoFolder) {
  // A temp folder of this test's own: other tests running beside it create and remove
  // folders of the same prefix in the shared one.
  fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  const char* old_tmpdir = std::getenv("TMPDIR");
  std::optional<std::string> saved = old_tmpdir ? std::optional<std::string>(old_tmpdir) : std::nullopt;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto folders = [] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
      if (e.path().filename().string().rfind("hollenby_", 0) == 0) out.insert(e.path().string());
    }
    return out;
  };
  auto before = folders();
  json report = analyze_hollenby(fixture("cm4_app.elf"), "armcortexm");
  EXPECT_EQ(report["architecture"], "cortexm");
  EXPECT_FALSE(report["stack_analysis"].empty());
  EXPECT_EQ(folders(), before);
  EXPECT_EQ(fs::temp_directory_path(), tmp);
  if (saved) ::setenv("TMPDIR", saved->c_str(), 1); else ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace hollenby
