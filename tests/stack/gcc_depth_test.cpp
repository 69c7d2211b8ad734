// Worst-case stack depth of GCC-built programs against the compiler's own figures: the
// depth of each entry, summed along GCC's direct call graph (-fcallgraph-info) from its
// -fstack-usage frames, must be what the report gives for every entry without a hazard;
// the recursive and the indirect caller must come out as hazards with their texts. The
// report from the ELF and the report from the listing and dot file the ELF gives must agree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "stack/entries.h"
#include "support/subprocess.h"

namespace hollenby {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
const std::string kFx = FIXTURE_DIR;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What GCC recorded of one translation unit: frames ("file:line:col:name<TAB>bytes<TAB>kind"
// lines of the .su) and direct call edges (VCG edges of the .ci, by function name).
struct GccTruth {
  std::map<std::string, int64_t> frame;
  std::map<std::string, std::string> kind;
  std::map<std::string, std::set<std::string>> callees;
  std::set<std::string> indirect_callers;

  static std::string short_name(const std::string& where) { return where.substr(where.rfind(':') + 1); }

  GccTruth(const std::string& base) {
    std::istringstream su(read_text(base + ".su"));
    for (std::string line; std::getline(su, line);) {
      auto tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
      if (tab2 == std::string::npos) continue;
      const std::string name = short_name(line.substr(0, tab1));
      frame[name] = std::stoll(line.substr(tab1 + 1, tab2 - tab1 - 1));
      kind[name] = line.substr(tab2 + 1);
    }
    const std::string ci = read_text(base + ".ci");
    static const std::regex edge(R"re(edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)")re");
    for (std::sregex_iterator it(ci.begin(), ci.end(), edge), end; it != end; ++it) {
      const std::string from = short_name((*it)[1]), to = short_name((*it)[2]);
      if (to == "__indirect_call") indirect_callers.insert(from);
      else callees[from].insert(to);
    }
  }

  // Frames summed along the deepest direct-call path; nullopt when the path can meet a
  // cycle, an indirect call, a dynamic frame or a function GCC did not compile here (the
  // Thumb-1 build calls libgcc's float routines).
  std::optional<int64_t> depth(const std::string& f, std::set<std::string>& on_path) const {
    if (on_path.count(f) || indirect_callers.count(f) || !kind.count(f) || kind.at(f) != "static") return std::nullopt;
    on_path.insert(f);
    int64_t best = 0;
    for (const auto& g : callees.count(f) ? callees.at(f) : std::set<std::string>{}) {
      auto d = depth(g, on_path);
      if (!d) return std::nullopt;
      best = std::max(best, *d);
    }
    on_path.erase(f);
    return frame.at(f) + best;
  }
};

class GccDepth : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hollenby_depth_" + std::to_string(::getpid()) + "_" + GetParam());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string arch() const { return std::string(GetParam()) == "a64" ? "aarch64" : "cortexm"; }
  std::string elf() const { return kFx + "/stack_" + GetParam() + ".elf"; }

  StackOptions every_function(const GccTruth& truth) const {
    StackOptions options;
    options.entry_functions.emplace();
    for (const auto& [name, bytes] : truth.frame) options.entry_functions->push_back(name);
    return options;
  }

  fs::path dir_;
};

TEST_P(GccDepth, EntriesWithoutHazardsHaveTheCompilersDepth) {
  const GccTruth truth(kFx + "/stack_" + GetParam());
  ASSERT_GE(truth.frame.size(), 10u);
  ASSERT_TRUE(truth.indirect_callers.count("indirect"));
  const json report = analyze_hollenby(elf(), arch(), every_function(truth));
  const json& sections = report["stack_analysis"];
  int compared = 0;
  for (const auto& [name, bytes] : truth.frame) {
    ASSERT_TRUE(sections.contains(name)) << name;
    const json& entry = sections[name];
    std::set<std::string> on_path;
    const auto expected = truth.depth(name, on_path);
    const bool hazard = entry["has_recursion"].get<bool>() || entry["has_indirect_calls"].get<bool>() ||
                        entry["has_unknown_callees"].get<bool>();
    if (expected && !hazard) {
      EXPECT_EQ(entry["worst_case_depth"].get<int64_t>(), *expected) << name << "\n" << entry.dump(1);
      ++compared;
    }
  }
  EXPECT_GE(compared, 8) << report.dump(1);

  const json& recurse = sections["recurse"];
  EXPECT_TRUE(recurse["has_recursion"].get<bool>());
  EXPECT_NE(std::find(recurse["warnings"].begin(), recurse["warnings"].end(),
                      json("recursive call: recurse (depth bounded to 1)")),
            recurse["warnings"].end())
      << recurse.dump(1);
  const json& indirect = sections["indirect"];
  EXPECT_TRUE(indirect["has_indirect_calls"].get<bool>());
  bool named = false;
  for (const auto& w : indirect["warnings"]) named |= w.get<std::string>().rfind("indirect call via ", 0) == 0;
  EXPECT_TRUE(named) << indirect.dump(1);
  // _start reaches both, so both hazards reach it.
  EXPECT_TRUE(sections["_start"]["has_recursion"].get<bool>());
  EXPECT_TRUE(sections["_start"]["has_indirect_calls"].get<bool>());
}

TEST_P(GccDepth, ReportFromTheElfAndFromItsFilesAgree) {
  const GccTruth truth(kFx + "/stack_" + GetParam());
  const std::string listing = (dir_ / "prog.asm").string(), dot = (dir_ / "prog.dot").string();
  // The main analysis run as the ELF entry runs it: with the CFG engine, whose frames the
  // ELF entry takes from values while the listing's reader measures the text.
  auto r = support::run_process({std::string(TOOLS_BIN_DIR) + "/corvalent", "-e", elf(), "--use-angr", "--dump-asm",
                                 listing, "--plot", dot, "--architecture", arch() == "cortexm" ? "armcortexm" : arch(),
                                 "-l", "error"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const bool roots : {false, true}) {
    StackOptions options = roots ? StackOptions{} : every_function(truth);
    options.whole_binary = roots;
    const json from_elf = analyze_hollenby(elf(), arch(), options);
    const json from_files = analyze_from_files(listing, arch(), dot, options, elf());
    EXPECT_EQ(from_elf.dump(1), from_files.dump(1));
    EXPECT_FALSE(from_elf["stack_analysis"].empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Gcc, GccDepth, ::testing::Values("cm4", "cm0", "a64"));

}  // namespace
}  // namespace hollenby
