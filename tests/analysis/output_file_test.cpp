// Outputs appear under their name only when complete; compressed ones only as NAME.gz.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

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

// An output that keeps the pieces it is given, and fails its `fail_at`-th write.
class PiecesOutput : public OutputFile {
 public:
  explicit PiecesOutput(size_t fail_at = 0) : fail_at_(fail_at) {}
  void write(std::string_view text) override {
    if (++writes_ == fail_at_) throw std::runtime_error("disk full");
    pieces.emplace_back(text);
  }
  void commit() override {}
  const std::string& final_path() const override { return name_; }
  std::string whole() const {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }
  std::vector<std::string> pieces;

 private:
  size_t fail_at_;
  size_t writes_ = 0;
  std::string name_ = "pieces";
};

TEST(OutputBuffer, LargeTextReachesTheOutputWholeAndInOrder) {
  // Far more pieces than may wait for the writer, through every way of appending.
  PiecesOutput out;
  std::string expected;
  {
    OutputBuffer buffer(out, /*flush_at=*/64);
    for (int i = 0; i < 5000; ++i) {
      const std::string n = std::to_string(i);
      switch (i % 3) {
        case 0:
          buffer.append_row({n, "a,b"});
          expected += n + ",\"a,b\"\r\n";
          break;
        case 1:
          buffer.text() += n;
          buffer.end_row();
          expected += n + "\r\n";
          break;
        default:
          buffer.append(n + ";");
          expected += n + ";";
      }
      if (i == 2500) {
        buffer.flush();  // everything so far is out when flush returns
        EXPECT_EQ(out.whole(), expected);
      }
    }
    buffer.flush();
  }
  EXPECT_EQ(out.whole(), expected);
  EXPECT_GT(out.pieces.size(), OutputBuffer::MAX_IN_FLIGHT * 10);
  for (size_t i = 0; i + 1 < out.pieces.size(); ++i) ASSERT_GE(out.pieces[i].size(), 64u) << i;
}

// "row,0\r\n" .. "row,<n - 1>\r\n".
std::string numbered_rows(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "row," + std::to_string(i) + "\r\n";
  return s;
}

TEST(OutputBuffer, FailedWriteIsRaisedAndStopsTheOutput) {
  for (size_t fail_at : {1, 2, 7}) {
    PiecesOutput out(fail_at);
    bool raised = false;
    try {
      OutputBuffer buffer(out, /*flush_at=*/16);
      for (int i = 0; i < 1000; ++i) buffer.append_row({"row", std::to_string(i)});
      buffer.flush();
    } catch (const std::runtime_error& e) {
      raised = true;
      EXPECT_STREQ(e.what(), "disk full");
    }
    EXPECT_TRUE(raised) << fail_at;
    // The pieces before the failure arrived in order; none after it.
    EXPECT_EQ(out.pieces.size(), fail_at - 1);
    EXPECT_EQ(out.whole(), numbered_rows(1000).substr(0, out.whole().size()));
  }
  // A writer that fails on its own leaves pieces in flight: they are waited for, not lost
  // half-written, and no failure escapes the destructor.
  PiecesOutput out;
  try {
    OutputBuffer buffer(out, /*flush_at=*/16);
    for (int i = 0; i < 100; ++i) buffer.append_row({"row", std::to_string(i)});
    throw std::logic_error("row failed");
  } catch (const std::logic_error&) {
  }
  EXPECT_EQ(out.whole(), numbered_rows(100).substr(0, out.whole().size()));
}

}  // namespace
}  // namespace corvalent
