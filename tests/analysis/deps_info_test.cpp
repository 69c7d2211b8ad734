#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "analysis/process.h"
#include "support/errors.h"
#include "test_files.h"

namespace corvalent {
namespace {

TEST(DepsInfo, ReadsAnObjectOrNullAndRefusesEverythingElse) {
  const test_files::ScratchDir scratch("deps_");
  auto deps = load_deps_info(scratch.write("ok.json", R"({"app.elf": {"puts": "libc.so.6", "foo": "libfoo.so"}})"));
  ASSERT_EQ(deps.size(), 1u);
  EXPECT_EQ(deps.at("app.elf").at("puts"), "libc.so.6");
  EXPECT_TRUE(load_deps_info(scratch.write("empty.json", "{}")).empty());
  EXPECT_TRUE(load_deps_info(scratch.write("null.json", "null")).empty());
  EXPECT_TRUE(load_deps_info("").empty());
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"array.json", "[]"}, {"broken.json", "{\"a\": "}}) {
    try {
      load_deps_info(scratch.write(name, text));
      ADD_FAILURE() << name;
    } catch (const CorvalentException& e) {
      EXPECT_EQ(e.error_code, CorvalentError::BAD_INPUT_ERROR);
      EXPECT_NE(e.message.find(name), std::string::npos) << e.message;
    }
  }
  EXPECT_THROW(load_deps_info(scratch.path("missing.json")), CorvalentException);
}

// Outside text that would block, never end or inflate without limit is refused as bad
// input, promptly and naming the file.
TEST(DepsInfo, RefusesPipesDevicesAndGzipBombs) {
  const test_files::ScratchDir scratch("deps_");
  const std::string fifo = scratch.path("pipe.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // 100 MB of zeros compress to about 100 kB; inflated whole, they would pass the cap.
  const std::string bomb = scratch.path("bomb.json.gz");
  {
    gzFile gz = gzopen(bomb.c_str(), "wb9");
    ASSERT_NE(gz, nullptr);
    const std::string spaces(1 << 20, ' ');
    ASSERT_GT(gzwrite(gz, "{", 1), 0);
    for (int i = 0; i < 100; ++i) ASSERT_GT(gzwrite(gz, spaces.data(), static_cast<unsigned>(spaces.size())), 0);
    ASSERT_GT(gzwrite(gz, "}", 1), 0);
    gzclose(gz);
  }
  for (const auto& [path, cause] : std::vector<std::pair<std::string, std::string>>{
           {fifo, "not a regular file"}, {"/dev/zero", "not a regular file"}, {bomb, "larger than"}}) {
    // Refused before reading ("not a regular file") or at the cap ("larger than"), as the
    // causes show; a reader that blocked on the pipe or read on would meet the test timeout.
    try {
      load_deps_info(path);
      ADD_FAILURE() << path;
    } catch (const CorvalentException& e) {
      EXPECT_EQ(e.error_code, CorvalentError::BAD_INPUT_ERROR);
      EXPECT_NE(e.message.find(path), std::string::npos) << e.message;
      EXPECT_NE(e.message.find(cause), std::string::npos) << e.message;
    }
  }
}

}  // namespace
}  // namespace corvalent
