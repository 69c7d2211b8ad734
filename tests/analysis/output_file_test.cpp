// Outputs appear under their name only when complete; compressed ones only as NAME.gz.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "analysis/output_file.h"
#include "support/errors.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace corvalent {
namespace {

TEST(OutputFile, AppearsOnlyWhenCommitted) {
  fs::path dir = fs::temp_directory_path() / ("corvalent_out_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string path = (dir / "t.csv").string();
  {
    auto out = open_output(path);
    out->write("a,b\r\n");
    EXPECT_FALSE(fs::exists(path));
  }  // dropped without commit: a failed writer leaves nothing behind
  EXPECT_TRUE(fs::is_empty(dir));

  auto out = open_output(path);
  OutputBuffer buffer(*out);
  buffer.append_row({"x,y", "say \"hi\"", "two\nlines", "plain"});
  buffer.append_row({""});
  buffer.flush();
  out->commit();
  std::string text = test_files::read_file(path);
  EXPECT_EQ(text, "\"x,y\",\"say \"\"hi\"\"\",\"two\nlines\",plain\r\n\"\"\r\n");

  auto gz = open_output(path, /*gzip=*/true);
  EXPECT_EQ(gz->final_path(), path + ".gz");
  gz->write("compressed\r\n");
  gz->commit();
  EXPECT_EQ(test_files::gunzip(path + ".gz"), "compressed\r\n");

  try {
    open_output((dir / "missing" / "t.csv").string());
    FAIL();
  } catch (const CorvalentException& e) {
    EXPECT_EQ(e.error_code, CorvalentError::IO_ERROR_ON_OUTPUT_FILE);
    EXPECT_EQ(e.message, "failed to open: " + (dir / "missing" / "t.csv").string() +
                             " for writing: cannot create a file beside it: No such file or directory");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvalent
