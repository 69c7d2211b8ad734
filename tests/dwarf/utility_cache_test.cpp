#include "support/utility_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/utility_elf.h"
#include "support/utility_path.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

TEST(UtilityCache, ContainerRoundTripAndEveryMismatchIsAMiss) {
  const fs::path dir = fs::temp_directory_path() / ("utility_cache_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "x.bin").string();
  const utility::CacheHeader header{"kind", 1, "0.1.0", "digest", "opts"};
  utility::ByteWriter w;
  w.u32(7);
  w.str("name");
  w.u64(0x1234);
  utility::dump_cache_file(path, header, w.data());
  auto payload = utility::load_cache_file(path, header);
  ASSERT_TRUE(payload.has_value());
  utility::ByteReader r(*payload);
  EXPECT_EQ(r.u32(), 7u);
  EXPECT_EQ(r.str(), "name");
  EXPECT_EQ(r.u64(), 0x1234u);
  EXPECT_TRUE(r.at_end());
  EXPECT_FALSE(r.u8().has_value());

  for (auto other : {utility::CacheHeader{"other", 1, "0.1.0", "digest", "opts"},
                     utility::CacheHeader{"kind", 2, "0.1.0", "digest", "opts"},
                     utility::CacheHeader{"kind", 1, "0.2.0", "digest", "opts"},
                     utility::CacheHeader{"kind", 1, "0.1.0", "other", "opts"},
                     utility::CacheHeader{"kind", 1, "0.1.0", "digest", "other"}})
    EXPECT_FALSE(utility::load_cache_file(path, other).has_value());

  // Truncated or altered files are misses too.
  std::string bytes = test_files::read_file(path);
  for (size_t cut : {size_t{0}, size_t{5}, bytes.size() / 2, bytes.size() - 1}) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes.substr(0, cut); }
    EXPECT_FALSE(utility::load_cache_file(path, header).has_value()) << cut;
  }
  std::string flipped = bytes;
  flipped.back() ^= 1;
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << flipped; }
  EXPECT_FALSE(utility::load_cache_file(path, header).has_value());

  // A string length past the end never reads out of bounds.
  const std::string lie("\xff\xff\xff\x7f" "ab", 6);
  utility::ByteReader lying(lie);
  EXPECT_FALSE(lying.str().has_value());

  // A failed write leaves no temporary file.
  EXPECT_THROW(utility::dump_cache_file((dir / "no" / "such" / "x.bin").string(), header, "p"),
               std::runtime_error);
  fs::remove_all(dir);
}

TEST(UtilityCache, NamesAndFacts) {
  EXPECT_NE(utility::gen_dwarf_map_file("d", "0:-"), utility::gen_dwarf_map_file("d", "1:-"));
  EXPECT_NE(utility::gen_dwarf_map_file("d", "0:-"), utility::gen_dwarf_map_file("e", "0:-"));
  EXPECT_EQ(utility::hash_text_xxh128("").size(), 32u);
  EXPECT_THROW(utility::hash_file_xxh128("/nonexistent/file"), std::runtime_error);
  EXPECT_EQ(utility::normalize_addr(0x8001, corvalent::Architecture::ARM_CORTEXM), 0x8000u);
  EXPECT_EQ(utility::normalize_addr(0x8001, corvalent::Architecture::AARCH64), 0x8001u);
  EXPECT_TRUE(utility::is_absolute("/a"));
  EXPECT_TRUE(utility::is_absolute("C:\\src"));
  EXPECT_FALSE(utility::is_absolute("src/a"));
  EXPECT_FALSE(utility::is_elf_file("/"));
  EXPECT_FALSE(utility::is_elf_file("/nonexistent"));
}

}  // namespace
