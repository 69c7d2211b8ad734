// Indirect jumps whose targets the analysis does not all know are named where a user reads:
// a warning each (past ten, one warning with their count and each at INFO), a note under
// the jump in the listing, and in the stack report an entry that reaches one has no bound.
// Returns through a register that holds the return address and switches under a bound are
// no such jumps. Both roads, on Thumb and AArch64 programs written to hold each form.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "core/constants.h"
#include "driver/process.h"
#include "stack/entries.h"
#include "support/subprocess.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace corvalent {
namespace {

std::string fixture(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name; }

// The address of the instruction with mnemonic `mnemonic` in function `function`, as
// llvm-objdump-16 lists it (the last such one).
uint64_t address_of(const std::string& elf, const std::string& function, const std::string& mnemonic) {
  auto r = support::run_process({"llvm-objdump-16", "-d", "--no-show-raw-insn", elf});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::regex label(R"(^[0-9a-f]+ <([^>]+)>:$)");
  const std::regex insn(R"(^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$)");
  std::istringstream in(r.out);
  std::string current;
  uint64_t found = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, label)) current = m[1];
    else if (current == function && std::regex_match(line, m, insn) && m[2] == mnemonic)
      found = std::stoull(m[1], nullptr, 16);
  }
  EXPECT_NE(found, 0u) << function << " has no " << mnemonic;
  return found;
}

struct Case {
  std::string elf;
  bool engine;  // the CFG engine's road (else the disassembly's)
  // The jumps to be named: function and the jump's mnemonic.
  std::vector<std::pair<std::string, std::string>> unresolved;
  size_t more_hand_overs;  // further "hand_over_N" functions, each with its `br`
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << c.elf << (c.engine ? " (engine)" : " (disassembly)");
}

class UnresolvedJumps : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("corvalent_unresolved_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    log.set_level(logging::INFO);
    log.set_propagate(false);
    log.clear_handlers();
    log.add_handler(capture);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
  logging::Logger& log = logging::get_logger("test.unresolved");
  std::shared_ptr<logging::CaptureHandler> capture = std::make_shared<logging::CaptureHandler>();
};

TEST_P(UnresolvedJumps, AreNamedInTheLogAndNotedInTheListing) {
  const Case& c = GetParam();
  const std::string elf = fixture(c.elf);
  std::map<uint64_t, std::string> expected;  // site -> the line naming it, from "at"
  for (const auto& [function, mnemonic] : c.unresolved) {
    const uint64_t site = address_of(elf, function, mnemonic);
    expected[site] = fmt::format("unresolved indirect jump at {:#x} in {}: ", site, function);
  }
  for (size_t n = 0; n < c.more_hand_overs; ++n) {
    const std::string function = "hand_over_" + std::to_string(n);
    const uint64_t site = address_of(elf, function, "br");
    expected[site] = fmt::format("unresolved indirect jump at {:#x} in {}: br x2", site, function);
  }
  ProcessOptions o;
  o.analyser.elf_file_path = elf;
  o.analyser.use_angr = c.engine;
  o.analyser.out_asm_file = (dir / "out.asm").string();
  o.log = &log;
  process(o);

  // Named once each: at WARNING while they are ten or fewer, else at INFO under one warning.
  const bool many = expected.size() > 10;
  std::map<uint64_t, std::string> named;
  std::vector<std::string> warnings;
  for (const auto& rec : capture->records()) {
    if (rec.level >= logging::WARNING) warnings.push_back(rec.message);
    if (!rec.message.starts_with("unresolved indirect jump at ")) continue;
    EXPECT_EQ(rec.level, many ? logging::INFO : logging::WARNING) << rec.message;
    const uint64_t site = std::stoull(rec.message.substr(std::string("unresolved indirect jump at ").size()), nullptr, 16);
    EXPECT_TRUE(named.emplace(site, rec.message).second) << "named twice: " << rec.message;
  }
  ASSERT_EQ(named.size(), expected.size());
  for (const auto& [site, start] : expected) EXPECT_TRUE(named[site].starts_with(start)) << named[site];
  if (many) {
    EXPECT_EQ(warnings, std::vector<std::string>{fmt::format(
                            "{} indirect jumps whose targets are not all known; each is named at INFO", expected.size())});
  }

  // In the listing, the note lies right under each of those jumps and nowhere else.
  std::istringstream listing(test_files::read_file((dir / "out.asm").string()));
  std::string previous;
  size_t notes = 0;
  for (std::string line; std::getline(listing, line); previous = line) {
    if (!is_unresolved_jump_note(line)) continue;
    ++notes;
    EXPECT_EQ(line, "           ; unresolved indirect jump: no target known");
    const uint64_t site = std::stoull(previous.substr(0, previous.find(':')), nullptr, 16);
    EXPECT_TRUE(expected.count(site)) << "note under " << previous;
  }
  EXPECT_EQ(notes, expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Roads, UnresolvedJumps,
    ::testing::Values(Case{"engine_unresolved_cm.elf", false, {{"hand_over", "bx"}, {"computed", "add"}}, 0},
                      Case{"engine_unresolved_cm.elf", true, {{"hand_over", "bx"}, {"computed", "add"}}, 0},
                      Case{"engine_unresolved_a64.elf", true, {{"dispatch", "br"}}, 12}));

// An entry that reaches a jump the analysis could not follow has no bound, also where the
// jump's text looks like a switch's; returns through a register and bounded switches keep
// theirs.
TEST(UnresolvedJumpsInTheStackReport, LeaveTheEntriesThatReachThemUnbounded) {
  struct StackCase {
    std::string elf, unbounded, mnemonic;
    std::vector<std::string> bounded;
  };
  const std::vector<StackCase> cases = {
      {"engine_unresolved_cm.elf", "computed", "add", {"pops_return", "bounded"}},
      {"engine_unresolved_a64.elf", "dispatch", "br", {"returns_through_copy", "bounded"}},
  };
  for (const auto& c : cases) {
    hollenby::StackOptions options;
    options.stack_budget = 4096;
    options.entry_functions = c.bounded;
    options.entry_functions->push_back(c.unbounded);
    const auto report = hollenby::analyze_hollenby(fixture(c.elf), std::nullopt, options)["stack_analysis"];
    const auto& section = report[c.unbounded];
    EXPECT_EQ(section["verdict"], "UNBOUNDED") << c.elf;
    EXPECT_EQ(section["unbounded_by"],
              nlohmann::ordered_json::array(
                  {fmt::format("unresolved indirect jump at {:#x}", address_of(fixture(c.elf), c.unbounded, c.mnemonic))}))
        << c.elf;
    for (const auto& entry : c.bounded) EXPECT_EQ(report[entry]["verdict"], "PASS") << c.elf << " " << entry;
  }
}

}  // namespace
}  // namespace corvalent
