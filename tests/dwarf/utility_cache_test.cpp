#include "support/utility_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/elf_file.h"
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

// Runs `body` in a child process held to 256 MiB more address space than it starts with
// and to 10 seconds: its exit status (2 when it threw, a failed allocation say), or -1 when
// it did not end by itself.
int bounded_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (rlim_t{256} << 20);
    const rlimit memory{limit, limit};
    ::setrlimit(RLIMIT_AS, &memory);
    ::alarm(10);
    // Nothing may leave the child: the test's own code above it is the parent's.
    int status = 2;
    try {
      status = body();
    } catch (...) {
    }
    ::_exit(status);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What someone else may leave under a cache file's name: each is a miss, found out at once
// and without reading what lies behind it.
TEST(UtilityCache, PlantedEntriesAreQuickMisses) {
  test_files::ScratchDir dir("utility_cache_planted_");
  const std::string path = dir.path("entry.bin");
  const utility::CacheHeader header{"kind", 1, utility::build_identity(), "digest", "opts"};
  const std::string big = dir.path("big.bin");
  auto sparse = [](const std::string& file, uint64_t size) {
    std::ofstream(file, std::ios::binary | std::ios::app).close();
    std::filesystem::resize_file(file, size);
  };
  sparse(big, uint64_t{4} << 30);
  auto sound = [&] { utility::dump_cache_file(path, header, "payload"); };
  struct Plant {
    const char* what;
    std::function<bool()> plant;  // false: cannot be planted here
    bool taken;
  };
  const Plant plants[] = {
      {"the entry as written", [&] { sound(); return true; }, true},
      {"a link to a large sparse file", [&] { std::filesystem::create_symlink(big, path); return true; }, false},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path); return true; }, false},
      {"a pipe", [&] { return ::mkfifo(path.c_str(), 0600) == 0; }, false},
      {"a large file whose header names a small payload",
       [&] { sound(); sparse(path, uint64_t{4} << 30); return true; }, false},
      {"writable by others", [&] { sound(); return ::chmod(path.c_str(), 0606) == 0; }, false},
      {"writable by its group", [&] { sound(); return ::chmod(path.c_str(), 0664) == 0; }, false},
      // Only root can give a file away; elsewhere the row has nothing to show.
      {"owned by another user", [&] { sound(); return ::geteuid() == 0 && ::chown(path.c_str(), 65534, 65534) == 0; },
       false},
  };
  for (const Plant& p : plants) {
    std::filesystem::remove(path);
    if (!p.plant()) continue;
    const auto start = std::chrono::steady_clock::now();
    const int status = bounded_child([&] { return utility::load_cache_file(path, header).has_value() ? 1 : 0; });
    EXPECT_EQ(status, p.taken ? 1 : 0) << p.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << p.what;
  }
}

// The identity in every cache header is this program's GNU build-id note, read once.
// One identity for every program of a build (a cache one program writes, another reads),
// set when the build was made.
TEST(UtilityCache, BuildIdentityIsTheBuildsDigest) {
  const std::string& identity = utility::build_identity();
  ASSERT_EQ(identity.size(), 6u + 64u) << identity;
  EXPECT_EQ(identity.substr(0, 6), "build:");
  EXPECT_EQ(identity.find_first_not_of("0123456789abcdef", 6), std::string::npos) << identity;
  EXPECT_EQ(&utility::build_identity(), &utility::build_identity());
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
