// The CFG cache: a model read back equals the one written; every mismatch, truncation or
// damage is a miss, and so is a forged entry (another ELF's payload under this header) or
// one of another build; a model cut short by the deadline is never written.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <filesystem>
#include <fstream>

#include "cache_container.h"
#include "cfg/cache.h"
#include "support/utility_cache.h"
#include "test_files.h"

namespace corvalent::cfg {
namespace {

namespace fs = std::filesystem;

class CfgCache : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cfg_cache_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "model.cfg").string();
    image_ = Image::load(FIXTURE_DIR "/cfg_cm4.elf", Architecture::ARM_CORTEXM);
    lifter_ = std::make_unique<Lifter>(*image_);
    cfg_ = recover(*image_, *lifter_);
    digest_ = utility::hash_file_xxh128(FIXTURE_DIR "/cfg_cm4.elf");
    opts_.arch = Architecture::ARM_CORTEXM;
    opts_.timeout_seconds = 30;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string path_, digest_;
  std::unique_ptr<Image> image_;
  std::unique_ptr<Lifter> lifter_;
  std::unique_ptr<Cfg> cfg_;
  CacheOptions opts_;
};

TEST_F(CfgCache, ReadsBackTheModelItWrote) {
  cfg_->data = {{0x8000, 0x8040}, {0x9000, 0x9010}};  // what is no code stays no code on a second run
  ASSERT_TRUE(save_cfg(*cfg_, path_, digest_, opts_));
  auto back = load_cfg(path_, digest_, opts_);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->regions, cfg_->regions);
  EXPECT_EQ(back->data, cfg_->data);
  EXPECT_EQ(back->indirect_jumps, cfg_->indirect_jumps);
  EXPECT_FALSE(cfg_->complete_jumps.empty());
  EXPECT_EQ(back->complete_jumps, cfg_->complete_jumps);
  EXPECT_EQ(back->unresolved_jumps, cfg_->unresolved_jumps);
  ASSERT_EQ(back->functions.size(), cfg_->functions.size());
  for (const auto& [a, f] : cfg_->functions.items()) {
    const Function* g = back->functions.get(a);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->name(), f->name());
    EXPECT_EQ(g->returning(), f->returning());
    EXPECT_EQ(g->is_alignment(), f->is_alignment());
    EXPECT_EQ(g->symbol().has_value(), f->symbol().has_value());
    EXPECT_EQ(g->transition_graph().nodes(), f->transition_graph().nodes());
    EXPECT_EQ(g->transition_graph().edges(), f->transition_graph().edges());
    EXPECT_EQ(g->call_sites(), f->call_sites());
    std::vector<std::pair<uint64_t, uint64_t>> x(f->local_blocks().begin(), f->local_blocks().end());
    std::vector<std::pair<uint64_t, uint64_t>> y(g->local_blocks().begin(), g->local_blocks().end());
    EXPECT_EQ(x, y);  // insertion order too
  }
  ASSERT_EQ(back->model.nodes().size(), cfg_->model.nodes().size());
  for (const auto& [a, n] : cfg_->model.nodes()) {
    const CfgNode* m = back->model.get_any_node(a);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->size, n.size);
    EXPECT_EQ(m->function_address, n.function_address);
    EXPECT_EQ(m->succ, n.succ);
  }
}

TEST_F(CfgCache, EveryMismatchIsAMiss) {
  ASSERT_TRUE(save_cfg(*cfg_, path_, digest_, opts_));
  EXPECT_EQ(load_cfg(path_, std::string(32, '0'), opts_), nullptr);
  std::vector<CacheOptions> others(6, opts_);
  others[0].timeout_seconds = 0;
  others[1].resolve_indirect_jumps = false;
  others[2].arch = Architecture::AARCH64;
  others[3].debug_elf_digest = "abc";
  others[4].regions = {{0x8000, 0x8100}};
  others[5].use_gen_symbols = true;
  for (const auto& o : others) EXPECT_EQ(load_cfg(path_, digest_, o), nullptr) << options_fingerprint(o);
  EXPECT_EQ(load_cfg((dir_ / "absent").string(), digest_, opts_), nullptr);
}

TEST_F(CfgCache, DamagedFilesAreMisses) {
  ASSERT_TRUE(save_cfg(*cfg_, path_, digest_, opts_));
  std::string bytes = test_files::read_file(path_);
  auto write = [&](const std::string& b) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << b;
  };
  for (size_t cut : {size_t{0}, size_t{7}, bytes.size() / 2, bytes.size() - 1}) {
    write(bytes.substr(0, cut));
    EXPECT_EQ(load_cfg(path_, digest_, opts_), nullptr) << cut;
  }
  for (size_t at : {bytes.size() / 3, bytes.size() - 5}) {
    std::string b = bytes;
    b[at] = static_cast<char>(b[at] ^ 0x5a);
    write(b);
    EXPECT_EQ(load_cfg(path_, digest_, opts_), nullptr) << at;
  }
  write("random bytes that are no cache file at all");
  EXPECT_EQ(load_cfg(path_, digest_, opts_), nullptr);
}

// Another ELF's model under this ELF's header, with the checksum of that payload put back as
// a forger would: the checksum covers the header too, so the splice does not check.
TEST_F(CfgCache, AnotherElfsPayloadUnderThisElfsHeaderIsAMiss) {
  ASSERT_TRUE(save_cfg(*cfg_, path_, digest_, opts_));
  const std::string other_elf = FIXTURE_DIR "/cfg_cm4_gcc.elf";
  auto other_image = Image::load(other_elf, Architecture::ARM_CORTEXM);
  Lifter other_lifter(*other_image);
  auto other = recover(*other_image, other_lifter);
  const std::string other_path = (dir_ / "other.cfg").string();
  const std::string other_digest = utility::hash_file_xxh128(other_elf);
  ASSERT_TRUE(save_cfg(*other, other_path, other_digest, opts_));

  const test_files::CacheFileParts mine = test_files::read_cache_file(path_);
  const test_files::CacheFileParts theirs = test_files::read_cache_file(other_path);
  ASSERT_NE(mine.payload, theirs.payload);
  utility::ByteWriter size_and_sum;
  size_and_sum.u64(theirs.payload.size());
  size_and_sum.u64(XXH3_64bits(theirs.payload.data(), theirs.payload.size()));
  { std::ofstream(path_, std::ios::binary | std::ios::trunc) << mine.head + size_and_sum.data() + theirs.payload; }
  EXPECT_EQ(load_cfg(path_, digest_, opts_), nullptr);
  // The payload itself is sound: under its own header it is the other ELF's model.
  EXPECT_NE(load_cfg(other_path, other_digest, opts_), nullptr);
}

// An entry of the same format and version text that another build wrote is rebuilt, not
// taken: the header names the build itself.
TEST_F(CfgCache, AnEntryOfAnotherBuildIsAMiss) {
  ASSERT_TRUE(save_cfg(*cfg_, path_, digest_, opts_));
  const std::string this_build = test_files::read_cache_file(path_).header.build;
  test_files::rewrite_cache_file_as_build(path_, this_build);
  EXPECT_NE(load_cfg(path_, digest_, opts_), nullptr);  // the rewrite alone changes nothing
  const std::string other_builds = std::string(utility::program_version()) + "/" + std::string(ENGINE_VERSION);
  test_files::rewrite_cache_file_as_build(path_, other_builds);
  EXPECT_EQ(load_cfg(path_, digest_, opts_), nullptr);
}

TEST_F(CfgCache, AModelCutByTheDeadlineIsNeverWritten) {
  cfg_->cut_by_deadline = true;
  EXPECT_FALSE(save_cfg(*cfg_, path_, digest_, opts_));
  EXPECT_FALSE(fs::exists(path_));
}

}  // namespace
}  // namespace corvalent::cfg
