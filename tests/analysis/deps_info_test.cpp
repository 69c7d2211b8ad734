#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "analysis/process.h"
#include "support/errors.h"

namespace corvalent {
namespace {

std::string write_file(const std::string& name, const std::string& text) {
  std::string path = ::testing::TempDir() + "/deps_" + name;
  std::ofstream(path) << text;
  return path;
}

TEST(DepsInfo, ReadsAnObjectOrNullAndRefusesEverythingElse) {
  auto deps = load_deps_info(write_file("ok.json", R"({"app.elf": {"puts": "libc.so.6", "foo": "libfoo.so"}})"));
  ASSERT_EQ(deps.size(), 1u);
  EXPECT_EQ(deps.at("app.elf").at("puts"), "libc.so.6");
  EXPECT_TRUE(load_deps_info(write_file("empty.json", "{}")).empty());
  EXPECT_TRUE(load_deps_info(write_file("null.json", "null")).empty());
  EXPECT_TRUE(load_deps_info("").empty());
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"array.json", "[]"}, {"broken.json", "{\"a\": "}}) {
    try {
      load_deps_info(write_file(name, text));
      ADD_FAILURE() << name;
    } catch (const CorvalentException& e) {
      EXPECT_EQ(e.error_code, CorvalentError::BAD_INPUT_ERROR);
      EXPECT_NE(e.message.find(name), std::string::npos) << e.message;
    }
  }
  EXPECT_THROW(load_deps_info(::testing::TempDir() + "/deps_missing.json"), CorvalentException);
}

}  // namespace
}  // namespace corvalent
