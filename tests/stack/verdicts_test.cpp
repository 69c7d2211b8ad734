// The stack verdicts on programs built from source: what keeps a worst case from being a
// bound (a call through a pointer made as a tail call, a dynamic frame), a known worst case
// over the threshold, calls through pointers the CFG engine proved, static functions of one
// name from units of one file name, frames measured over a function's paths, and an entry
// named as the symbol table names a file-local function.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "driver/process.h"
#include "stack/elf_facts.h"
#include "stack/entries.h"
#include "support/errors.h"
#include "test_files.h"

namespace hollenby {
namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using Names = std::vector<std::string>;

std::string fixture(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name; }

json report_of(const std::string& elf, const Names& entries, int64_t budget = 1 << 20) {
  StackOptions options;
  options.stack_budget = budget;
  options.entry_functions = entries;
  return analyze_hollenby(fixture(elf), std::nullopt, options);
}

// GCC's static frame of each function of an object's .su ("file:line:col:name<TAB>bytes<TAB>kind").
std::map<std::string, std::pair<int64_t, std::string>> su_frames(const std::string& su) {
  std::map<std::string, std::pair<int64_t, std::string>> out;
  std::istringstream in(test_files::read_file(fixture(su)));
  for (std::string line; std::getline(in, line);) {
    const size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) continue;
    const std::string where = line.substr(0, tab1);
    out[where.substr(where.rfind(':') + 1)] = {std::stoll(line.substr(tab1 + 1, tab2 - tab1 - 1)),
                                               line.substr(tab2 + 1)};
  }
  return out;
}

// The address in a "dynamic stack allocation at 0x..." text.
uint64_t allocation_address(const std::string& text) {
  return std::stoull(text.substr(text.rfind("0x") + 2), nullptr, 16);
}

// A function that ends by jumping to a pointer (Cortex-M bx r3, AArch64 br x16) runs its
// target as a call would: the entry that reaches it has no bound.
TEST(StackVerdicts, CallsThroughPointersMadeAsTailCallsHaveNoBound) {
  for (const std::string elf : {"stack_handover_cm4.elf", "stack_handover_a64.elf"}) {
    json report = report_of(elf, {"main", "shallow_handler"}, 4096);
    const json& main = report["stack_analysis"]["main"];
    EXPECT_EQ(main["verdict"], "UNBOUNDED") << elf << main.dump(1);
    ASSERT_EQ(main["unbounded_by"].size(), 1u) << elf;
    EXPECT_THAT(main["unbounded_by"][0].get<std::string>(), HasSubstr("in dispatch: indirect call via ")) << elf;
    EXPECT_TRUE(main["has_indirect_calls"]);
    EXPECT_EQ(report["stack_analysis"]["shallow_handler"]["verdict"], "PASS") << elf;
    EXPECT_FALSE(all_verdicts_pass(report));
  }
  // The other Thumb forms hand over as well; returns through a register do not.
  json forms = report_of("stack_handover_forms.elf", {"via_mov_pc", "via_ldr_pc", "pops_return", "moves_return"});
  const json& sa = forms["stack_analysis"];
  EXPECT_EQ(sa["via_mov_pc"]["unbounded_by"], json({"indirect call via r2 at instruction 2"}));
  EXPECT_EQ(sa["via_ldr_pc"]["unbounded_by"], json({"indirect call via [r0, #4] at instruction 2"}));
  EXPECT_EQ(sa["pops_return"]["verdict"], "PASS") << sa["pops_return"].dump(1);
  EXPECT_EQ(sa["moves_return"]["verdict"], "PASS");
  // A table of function addresses made by adr and a linker's constant veneer hand over to
  // the functions they name; the same table form over the function's own code is a switch.
  json tables = report_of("stack_handover_forms.elf", {"via_table", "via_cases", "via_veneer"}, 8192);
  const json& ta = tables["stack_analysis"];
  for (const std::string function : {"via_table", "via_veneer"}) {
    EXPECT_EQ(ta[function]["worst_case_path"], json({function, "big"})) << ta[function].dump(1);
    EXPECT_EQ(ta[function]["worst_case_depth"], 3008);
  }
  EXPECT_EQ(ta["via_cases"]["worst_case_path"], json({"via_cases"}));
  EXPECT_EQ(ta["via_cases"]["verdict"], "PASS");
}

// A symbol name is data from whoever built the ELF: a line break, a quote or a backslash in
// one must not move code to another function, invent a callee or change a verdict. The
// fixture's `big` (3,000 B of frame, reached from via_table) renamed in its string table.
TEST(StackVerdicts, NamesWithLineBreaksQuotesAndBackslashesKeepTheirVerdicts) {
  const std::string bytes = test_files::read_file(fixture("stack_handover_forms.elf"));
  const size_t at = bytes.find(std::string("\0big\0", 5));
  ASSERT_NE(at, std::string::npos);
  for (const std::string name : {std::string("b\ng"), std::string("b\"g"), std::string("b\\g"), std::string("b\rg")}) {
    SCOPED_TRACE(name);
    const test_files::ScratchDir dir("stack_names_");
    std::string renamed = bytes;
    renamed.replace(at + 1, 3, name);
    const std::string elf = dir.write("renamed.elf", renamed);
    StackOptions options;
    options.stack_budget = 4096;
    options.entry_functions = Names{"via_table"};
    const json report = analyze_hollenby(elf, std::nullopt, options);
    const json& entry = report["stack_analysis"]["via_table"];
    EXPECT_EQ(entry["worst_case_path"], json({"via_table", name})) << entry.dump(1);
    EXPECT_EQ(entry["worst_case_depth"], 3008);
    EXPECT_EQ(entry["verdict"], "FAIL");
  }
}

// A variable-length array or alloca lowers the stack by a size the program computes: the
// entry has no bound, and the report names the instruction. The frames are GCC's static part.
TEST(StackVerdicts, DynamicFramesHaveNoBound) {
  for (const std::string target : {"cm4", "a64"}) {
    const std::string elf = "stack_dynamic_" + target + ".elf";
    const auto gcc = su_frames("stack_dynamic_" + target + ".su");
    const auto addresses = load_func_name_to_addr(fixture(elf));
    json report = report_of(elf, {"main", "with_vla", "with_alloca", "fixed"}, 4096);
    const json& sa = report["stack_analysis"];
    for (const std::string function : {"with_vla", "with_alloca"}) {
      const json& entry = sa[function];
      EXPECT_EQ(gcc.at(function).second, "dynamic");
      EXPECT_EQ(entry["frame_size"], gcc.at(function).first) << elf << " " << function;
      EXPECT_EQ(entry["verdict"], "UNBOUNDED") << elf << " " << function;
      ASSERT_EQ(entry["unbounded_by"].size(), 1u) << elf << " " << function;
      const std::string text = entry["unbounded_by"][0];
      EXPECT_TRUE(text.starts_with("dynamic stack allocation at 0x")) << text;
      // the instruction lies inside the function
      const uint64_t at = allocation_address(text), start = addresses.at(function);
      EXPECT_GT(at, start) << text;
      EXPECT_LT(at, start + 64) << text;
      EXPECT_FALSE(entry["has_indirect_calls"]);
    }
    EXPECT_EQ(sa["fixed"]["verdict"], "PASS") << elf;
    EXPECT_EQ(sa["fixed"]["frame_size"], gcc.at("fixed").first) << elf;
    EXPECT_THAT(sa["main"]["unbounded_by"].dump(), HasSubstr("in with_vla: dynamic stack allocation at 0x")) << elf;
  }
}

// The same dynamic frames where the stack pointer is set from a register that holds the
// lowered value (GCC for Armv6-M, clang for Cortex-M4 and AArch64), while the frame
// pointer's own restore is none: each function with one is UNBOUNDED, naming that one
// instruction; the fixed frame passes.
TEST(StackVerdicts, StackPointerSetFromAComputedValueHasNoBound) {
  for (const std::string elf : {"stack_dynamic_gcc_cm0.elf", "stack_dynamic_clang_cm4.elf", "stack_dynamic_clang_a64.elf"}) {
    SCOPED_TRACE(elf);
    const auto addresses = load_func_name_to_addr(fixture(elf));
    json report = report_of(elf, {"with_vla", "with_alloca", "fixed"}, 4096);
    const json& sa = report["stack_analysis"];
    for (const std::string function : {"with_vla", "with_alloca"}) {
      const json& entry = sa[function];
      EXPECT_EQ(entry["verdict"], "UNBOUNDED") << function << entry.dump(1);
      ASSERT_EQ(entry["unbounded_by"].size(), 1u) << function << entry.dump(1);
      const std::string text = entry["unbounded_by"][0];
      EXPECT_TRUE(text.starts_with("dynamic stack allocation at 0x")) << text;
      const uint64_t at = allocation_address(text), start = addresses.at(function);
      EXPECT_GT(at, start) << text;
      EXPECT_LT(at, start + 64) << text;
    }
    EXPECT_EQ(sa["fixed"]["verdict"], "PASS") << sa["fixed"].dump(1);
  }
}

// A secure entry that calls the non-secure side: GCC calls libgcc's
// __gnu_cmse_nonsecure_call, whose symbol has no type. The call is a call all the same, to
// code with its own frame (registers and the floating-point context saved), and its
// `blxns` calls code the image does not hold: the entry has no bound, and says why.
TEST(StackVerdicts, ACallOfAnUntypedSymbolIsACall) {
  json report = report_of("cfg_thumb_cmse.elf", {"secure_notify"}, 4096);
  const json& entry = report["stack_analysis"]["secure_notify"];
  EXPECT_EQ(entry["worst_case_path"],
            json({"secure_notify", "__acle_se_secure_notify", "__gnu_cmse_nonsecure_call"})) << entry.dump(1);
  EXPECT_EQ(entry["per_function_frames"]["__gnu_cmse_nonsecure_call"], 32 + 136);
  EXPECT_TRUE(entry["has_unknown_callees"]);
  EXPECT_EQ(entry["verdict"], "UNBOUNDED");
  EXPECT_EQ(entry["unbounded_by"],
            json({"in __gnu_cmse_nonsecure_call: call of non-secure code via r4 at instruction 12"}));
}

// A worst case already over the threshold is a FAIL even when the entry also reaches what
// has no bound: more stack can only make it worse.
TEST(StackVerdicts, FailBeatsUnbounded) {
  json measured = report_of("stack_gate.elf", {"_start"});
  const int64_t depth = measured["stack_analysis"]["_start"]["worst_case_depth"];
  ASSERT_GT(depth, 64);
  json over = report_of("stack_gate.elf", {"_start"}, depth);  // threshold: half of it
  const json& entry = over["stack_analysis"]["_start"];
  EXPECT_EQ(entry["verdict"], "FAIL") << entry.dump(1);
  EXPECT_THAT(entry["unbounded_by"].dump(), HasSubstr("in run_idle_hook: indirect call via r3"));
  EXPECT_EQ(over["summary"]["failed"], 1);
  EXPECT_EQ(over["summary"]["unbounded"], 0);
  json within = report_of("stack_gate.elf", {"_start"}, 4 * depth);
  EXPECT_EQ(within["stack_analysis"]["_start"]["verdict"], "UNBOUNDED");
}

// Calls through pointers whose targets the CFG engine proved (a read-only table under a
// bounded index, a read-only pointer) take those targets; a hook the program sets keeps
// the entry unbounded.
TEST(StackVerdicts, CallsTheEngineProvedTakeTheirTargets) {
  // AArch64 with absolute words, the same as a position-independent executable (the words
  // in .data.rel.ro, filled by relocations), and Cortex-M.
  for (const std::string elf : {"stack_resolved_a64.elf", "stack_resolved_pie_a64.elf", "stack_resolved_cm4.elf"}) {
    SCOPED_TRACE(elf);
    json report = report_of(elf, {"by_table", "by_constant", "by_hook", "main"}, 16384);
    const json& sa = report["stack_analysis"];
    for (const std::string function : {"by_table", "by_constant"}) {
      EXPECT_EQ(sa[function]["verdict"], "PASS") << sa[function].dump(1);
      EXPECT_EQ(sa[function]["worst_case_path"], json({function, "op_large"})) << function;
      EXPECT_FALSE(sa[function]["has_indirect_calls"]) << function;
    }
    EXPECT_EQ(sa["by_hook"]["verdict"], "UNBOUNDED");
    EXPECT_EQ(sa["main"]["verdict"], "UNBOUNDED");
    EXPECT_EQ(sa["main"]["unbounded_by"].size(), 1u) << sa["main"].dump(1);
  }
}

// Two units of one file name each keep a static helper: two functions, two nodes, each with
// its own frame and callers, in the listing, the dot file and the report.
TEST(StackVerdicts, StaticTwinsOfOneFileNameStayApart) {
  test_files::ScratchDir dir("stack_twins_");
  corvalent::ProcessOptions run;
  run.analyser.elf_file_path = fixture("stack_twins.elf");
  run.analyser.out_asm_file = (dir.root / "twins.asm").string();
  run.out_plot_file = (dir.root / "twins.dot").string();
  corvalent::process(run);
  const std::string listing = test_files::read_file(run.analyser.out_asm_file);
  const std::string dot = test_files::read_file(run.out_plot_file);
  const auto addresses = load_func_name_to_addr(fixture("stack_twins.elf"));
  const LocalFunctions locals = stb_local_functions(fixture("stack_twins.elf"));
  ASSERT_EQ(locals.size(), 2u);
  EXPECT_EQ(locals[0].prefixed_name, "util.c_helper");
  EXPECT_EQ(locals[1].prefixed_name, "util.c_helper#2");
  for (const auto& local : locals) {
    char header[64];
    std::snprintf(header, sizeof header, "%08llx <%s>:", static_cast<unsigned long long>(local.pc_address),
                  local.prefixed_name.c_str());
    EXPECT_THAT(listing, HasSubstr(header));
  }
  EXPECT_THAT(dot, HasSubstr("\"util_a\" -> \"util.c_helper\""));
  EXPECT_THAT(dot, HasSubstr("\"util_b\" -> \"util.c_helper#2\""));

  json report = report_of("stack_twins.elf", {"util_a", "util_b", "util.c_helper", "util.c_helper#2"});
  const json& sa = report["stack_analysis"];
  // a's helper has the deep frame, b's a small one
  EXPECT_GT(sa["util.c_helper"]["frame_size"].get<int64_t>(), 1000);
  EXPECT_LT(sa["util.c_helper#2"]["frame_size"].get<int64_t>(), 100);
  EXPECT_EQ(sa["util_a"]["worst_case_path"], json({"util_a", "util.c_helper"}));
  // util_b reaches a's helper only through util_a, never through its own helper
  EXPECT_EQ(sa["util_b"]["worst_case_path"], json({"util_b", "util_a", "util.c_helper"}));
  EXPECT_TRUE(sa["util_b"]["per_function_frames"].contains("util_a"));
  EXPECT_FALSE(sa["util.c_helper#2"]["worst_case_path"].dump().find("util_a") != std::string::npos);
}

// The frame is the deepest point over the function's paths from its own entry.
TEST(StackVerdicts, FramesOverEachFunctionsPaths) {
  json report = report_of("stack_frame_paths.elf", {"one_path_push", "outer_entry", "inner_entry",
                                                     "branch_in_outer", "fall_outer", "paths_entry"});
  const json& sa = report["stack_analysis"];
  EXPECT_EQ(sa["one_path_push"]["frame_size"], 4);  // push {r4} on one path only
  EXPECT_EQ(sa["outer_entry"]["frame_size"], 12);   // its own push, not the inner entry's too
  EXPECT_EQ(sa["inner_entry"]["frame_size"], 12);
  // Entries whose size spans the next function: the code they reach there is theirs.
  EXPECT_EQ(sa["branch_in_outer"]["frame_size"], 4);  // the push after the branch
  // One that runs on into the next function's start goes on in it as by a tail call.
  EXPECT_EQ(sa["fall_outer"]["worst_case_path"], json({"fall_outer", "fall_inner"}));
  EXPECT_EQ(sa["fall_outer"]["worst_case_depth"], 16);  // the next function's push
  EXPECT_EQ(sa["paths_entry"]["worst_case_depth"], 8 + 16) << sa["paths_entry"].dump(1);
}

// A listing alone heads a file-local function by its key; its plain name finds it when it
// names one function, and is refused naming them when it names several.
TEST(StackVerdicts, PlainNamesOfFileLocalFunctionsInAListing) {
  test_files::ScratchDir dir("stack_local_names_");
  const std::string path = (dir.root / "fw.asm").string();
  std::ofstream(path) << "00008000 <main>:\n"
                         "    8000:\tbl #0x8010\n"
                         "    8004:\tbl #0x8020\n"
                         "00008010 <cmd.c_cmd_chain>:\n"
                         "    8010:\tsub sp, #16\n"
                         "    8012:\tadd sp, #16\n"
                         "    8014:\tbx lr\n"
                         "00008020 <util.c_init>:\n"
                         "    8020:\tbx lr\n"
                         "00008030 <util.c_init#2>:\n"
                         "    8030:\tbx lr\n";
  StackOptions options;
  options.entry_functions = Names{"cmd_chain"};
  json report = analyze_from_files(path, "cortexm", std::nullopt, options);
  EXPECT_EQ(report["stack_analysis"]["cmd_chain"]["frame_size"], 16);
  EXPECT_EQ(report["stack_analysis"]["cmd_chain"]["worst_case_path"], json({"cmd.c_cmd_chain"}));
  options.entry_functions = Names{"init"};
  try {
    analyze_from_files(path, "cortexm", std::nullopt, options);
    FAIL() << "no error";
  } catch (const corvalent::CorvalentException& e) {
    EXPECT_EQ(e.error_code, corvalent::CorvalentError::BAD_INPUT_ERROR);
    EXPECT_THAT(e.what(), HasSubstr("util.c_init, util.c_init#2"));
  }
}

// A listing whose functions all branch into the middle of one large function: each of
// them goes on in its code. The copies they take of it are bounded by the listing's size;
// those past the bound call it instead, its whole frame counted above theirs. Either way
// no entry is reported below the push it reaches.
TEST(StackVerdicts, FunctionsEnteringAnotherStayBoundedAndSound) {
  test_files::ScratchDir dir("stack_entering_");
  const std::string path = (dir.root / "fw.asm").string();
  constexpr int kBody = 20000, kEntrants = 20;
  const uint64_t big = 0x10000, middle = big + 2 * (kBody / 2);
  {
    std::ofstream out(path);
    out << fmt::format("{:08x} <big>:\n", big);
    for (int i = 0; i < kBody; ++i) out << fmt::format("{:8x}:\t{}\n", big + 2 * i, i == kBody - 3 ? "sub sp, #64" : "nop");
    out << fmt::format("{:8x}:\tadd sp, #64\n{:8x}:\tbx lr\n", big + 2 * kBody, big + 2 * kBody + 2);
    for (int k = 0; k < kEntrants; ++k) {
      const uint64_t at = 0x1000 + 0x10 * k;
      out << fmt::format("{:08x} <entrant_{}>:\n{:8x}:\tb.w #{:#x}\n", at, k, at, middle);
    }
  }
  StackOptions options;
  options.entry_functions.emplace();
  for (int k = 0; k < kEntrants; ++k) options.entry_functions->push_back(fmt::format("entrant_{}", k));
  json report = analyze_from_files(path, "cortexm", std::nullopt, options);
  int copied = 0, called = 0;
  for (int k = 0; k < kEntrants; ++k) {
    const json& entry = report["stack_analysis"][fmt::format("entrant_{}", k)];
    EXPECT_GE(entry["worst_case_depth"], 64) << entry.dump(1);
    copied += entry["frame_size"] == 64;
    called += entry["worst_case_path"].size() == 2 && entry["worst_case_path"][1] == "big";
  }
  EXPECT_GT(copied, 0);
  EXPECT_GT(called, 0);
  EXPECT_EQ(copied + called, kEntrants);
}

}  // namespace
}  // namespace hollenby
