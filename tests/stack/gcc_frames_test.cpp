// The frame sizes of GCC-built Cortex-M and AArch64 programs against GCC's own
// -fstack-usage figures:
// the program is listed by `corvalent --dump-asm`, and every function whose frame GCC calls
// static must come out at exactly GCC's figure (a dynamic one at no more than its static
// part). The Thumb-1 build takes its 4 KB frame from a literal pool, so it also checks the
// pool, from the linked image and from the relocatable object alike.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "stack/byte_memory.h"
#include "stack/frame_size.h"
#include "support/subprocess.h"

namespace hollenby {
namespace {

using corvalent::Architecture;

namespace fs = std::filesystem;
const std::string kFx = FIXTURE_DIR;

struct StackUsage {
  int64_t bytes;
  std::string kind;  // "static", "dynamic", "dynamic,bounded"
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// GCC's .su lines: "file:line:col:name<TAB>bytes<TAB>kind".
std::map<std::string, StackUsage> read_su(const fs::path& path) {
  std::map<std::string, StackUsage> usage;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) {
    auto tab1 = line.find('\t');
    auto tab2 = line.find('\t', tab1 + 1);
    if (tab1 == std::string::npos || tab2 == std::string::npos) continue;
    std::string where = line.substr(0, tab1);
    usage[where.substr(where.rfind(':') + 1)] = {std::stoll(line.substr(tab1 + 1, tab2 - tab1 - 1)),
                                                 line.substr(tab2 + 1)};
  }
  return usage;
}

class ListedProgram {
 protected:
  void make_dir() {
    dir_ = fs::temp_directory_path() / ("hollenby_gcc_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(dir_);
  }

  std::string listing_of(const std::string& elf) {
    const fs::path out = dir_ / "out.asm";
    auto r = support::run_process(
        {std::string(TOOLS_BIN_DIR) + "/corvalent", "-e", elf, "--dump-asm", out.string(), "-l", "error"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return read_text(out);
  }

  // Frame sizes of every listed function, with the pool from `pool_elf` ("" for none).
  std::map<std::string, int64_t> frames(const std::string& listing, const std::string& pool_elf,
                                        Architecture arch = Architecture::ARM_CORTEXM) {
    FunctionAsm functions = parse_functions_with_addrs(listing);
    auto pool = build_pool(functions, listing, pool_elf, logging::get_logger("hollenby"));
    std::map<std::string, int64_t> sizes;
    for (const auto& [name, lines] : functions) {
      std::vector<std::string> insns;
      std::vector<uint64_t> addrs;
      for (const auto& line : lines) insns.push_back(line.text), addrs.push_back(line.addr);
      sizes[name] = compute_frame_size(insns, arch, &addrs, pool.get());
    }
    return sizes;
  }

  void expect_gcc_figures(const std::map<std::string, int64_t>& sizes, const std::map<std::string, StackUsage>& su) {
    ASSERT_GE(su.size(), 10u);
    for (const auto& [name, usage] : su) {
      auto it = sizes.find(name);
      ASSERT_NE(it, sizes.end()) << name << " is not in the listing";
      if (usage.kind == "static") EXPECT_EQ(it->second, usage.bytes) << name;
      else EXPECT_LE(it->second, usage.bytes) << name << " (" << usage.kind << ")";
    }
  }

  fs::path dir_;
};

class GccFrames : public ListedProgram, public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { make_dir(); }
  void TearDown() override { fs::remove_all(dir_); }
};

class GccFramesThumb1 : public ListedProgram, public ::testing::Test {
 protected:
  void SetUp() override { make_dir(); }
  void TearDown() override { fs::remove_all(dir_); }
};

Architecture arch_of(const std::string& variant) { return variant == "a64" ? Architecture::AARCH64 : Architecture::ARM_CORTEXM; }

TEST_P(GccFrames, LinkedImageMatchesStackUsage) {
  const std::string variant = GetParam();
  const std::string elf = kFx + "/stack_" + variant + ".elf";
  const auto su = read_su(kFx + "/stack_" + variant + ".su");
  const std::string listing = listing_of(elf);
  expect_gcc_figures(frames(listing, elf, arch_of(variant)), su);
}

TEST_P(GccFrames, RelocatableObjectMatchesStackUsage) {
  const std::string variant = GetParam();
  const std::string object = kFx + "/stack_" + variant + ".o";
  const auto su = read_su(kFx + "/stack_" + variant + ".su");
  const std::string listing = listing_of(object);
  expect_gcc_figures(frames(listing, object, arch_of(variant)), su);
}

INSTANTIATE_TEST_SUITE_P(Gcc, GccFrames, ::testing::Values("cm4", "cm0", "a64"));

TEST_F(GccFramesThumb1, LargeFramesNeedTheirPoolWords) {
  // large_frame's pool word (0xfffff060) is listed whole as data; page_frame's (0xfffff000)
  // holds a zero byte, which the listing's data lines leave out. Without the section image
  // that word is a hole and the frame drops to the pushed registers: a lower bound still.
  const auto su = read_su(kFx + "/stack_cm0.su");
  for (const std::string& file : {kFx + "/stack_cm0.elf", kFx + "/stack_cm0.o"}) {
    const std::string listing = listing_of(file);
    FunctionAsm functions = parse_functions_with_addrs(listing);
    for (const char* name : {"large_frame", "page_frame"}) {
      bool register_form = false;
      for (const auto& line : functions.at(name)) register_form |= is_cm_register_sp_adjust(line.text);
      ASSERT_TRUE(register_form) << name << ": the Thumb-1 build no longer loads its frame size from a pool";
    }
    EXPECT_EQ(frames(listing, file).at("page_frame"), su.at("page_frame").bytes) << file;
    auto listing_only = frames(listing, "");
    EXPECT_EQ(listing_only.at("large_frame"), su.at("large_frame").bytes) << file;
    EXPECT_EQ(listing_only.at("page_frame"), 8) << file;
  }
}

}  // namespace
}  // namespace hollenby
