/*
 * Checks the file and naming helpers against real files in scratch directories. Compression is
 * followed from the input to the unpacked .gz, with and without removal of the original, and then
 * through failures, where both the exception and the captured log messages are examined. The
 * remaining helpers are pure functions checked by value: a symbol prefix built from a path, and
 * the test for alignment filler.
 */
#include "core/corvalent_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/errors.h"
#include "test_files.h"

namespace corvalent {
namespace {

namespace fs = std::filesystem;

using test_files::gunzip;

TEST(CorvalentUtils, ValidateFilePath) {
  const test_files::ScratchDir scratch("utils_validate_");
  std::string d = scratch.make_dir("validate");
  std::string file = d + "/f.txt";
  std::ofstream(file) << "x";
  fs::create_symlink(file, d + "/link");
  // Creating a link to a missing target succeeds, so the rejection below comes from following the
  // link.
  fs::create_symlink(d + "/missing", d + "/dangling");
  EXPECT_TRUE(CorvalentUtils::validate_file_path(file));
  EXPECT_TRUE(CorvalentUtils::validate_file_path(d + "/link"));
  EXPECT_FALSE(CorvalentUtils::validate_file_path(d + "/dangling"));
  EXPECT_FALSE(CorvalentUtils::validate_file_path(d));
  EXPECT_FALSE(CorvalentUtils::validate_file_path(""));
  EXPECT_FALSE(CorvalentUtils::validate_file_path());
}

TEST(CorvalentUtils, CompressCsvFileKeepsOrRemovesTheOriginal) {
  auto& log = logging::get_logger("corvalent.test.compress");
  const test_files::ScratchDir scratch("utils_compress_");
  std::string d = scratch.make_dir("compress");
  std::string csv = d + "/out.csv";
  std::string content;
  // The rows add up to 208,890 bytes, far more than a buffer of a few kilobytes. The \r\n endings
  // show that the bytes pass through unchanged.
  for (int i = 0; i < 20000; ++i) content += "row," + std::to_string(i) + "\r\n";
  std::ofstream(csv, std::ios::binary) << content;
  // An existing .gz must be replaced: leftover bytes would spoil the unpacked content.
  std::ofstream(csv + ".gz") << "stale";
  CorvalentUtils::compress_csv_file(csv, false, log);
  EXPECT_TRUE(fs::exists(csv));
  EXPECT_EQ(gunzip(csv + ".gz"), content);
  CorvalentUtils::compress_csv_file(csv, true, log);
  EXPECT_FALSE(fs::exists(csv));
  EXPECT_EQ(gunzip(csv + ".gz"), content);

  std::string empty = d + "/empty.csv";
  std::ofstream(empty).close();
  CorvalentUtils::compress_csv_file(empty, true, log);
  EXPECT_TRUE(fs::exists(empty + ".gz"));
  EXPECT_EQ(gunzip(empty + ".gz"), "");
}

TEST(CorvalentUtils, CompressFailuresAreInternalErrorsAndLoseNothing) {
  auto& log = logging::get_logger("corvalent.test.compress2");
  auto capture = std::make_shared<logging::CaptureHandler>();
  log.add_handler(capture);
  const test_files::ScratchDir scratch("utils_compress_fail_");
  std::string d = scratch.make_dir("compress_fail");
  try {
    // The path exists but is a directory, which has its own message, distinct from the one for a
    // missing file.
    CorvalentUtils::compress_csv_file(d, true, log);
    ADD_FAILURE();
  } catch (const CorvalentException& e) {
    EXPECT_EQ(e.error_code, CorvalentError::INTERNAL_ERROR);
    EXPECT_TRUE(e.message.starts_with("compressing csv file failed: ")) << e.message;
  }
  EXPECT_TRUE(capture->contains("Not a file " + d + " could not be compressed."));
  EXPECT_FALSE(capture->contains("Non existing csv file"));
  EXPECT_FALSE(fs::exists(d + ".gz"));

  // Drops the earlier messages so that the next check sees only those of the call below.
  capture->clear();
  EXPECT_THROW(CorvalentUtils::compress_csv_file(d + "/missing.csv", true, log), CorvalentException);
  EXPECT_TRUE(capture->contains("Non existing csv file"));

  // The output cannot be written: the original stays and no partial .gz is left.
  if (::geteuid() != 0) {
    // Root is left out because it ignores permission bits. The file is made before write
    // permission goes, and the permission is restored afterwards so that the directory can be
    // emptied.
    std::string ro = d + "/ro";
    fs::create_directories(ro);
    std::ofstream(ro + "/x.csv") << "a,b\r\n";
    ::chmod(ro.c_str(), 0555);
    EXPECT_THROW(CorvalentUtils::compress_csv_file(ro + "/x.csv", true, log), CorvalentException);
    EXPECT_TRUE(fs::exists(ro + "/x.csv"));
    ::chmod(ro.c_str(), 0755);
  }
  log.remove_handler(capture);
}

TEST(CorvalentUtils, ElfPrefixAndAlignment) {
  // The prefix takes the part after the last slash and turns - and . into underscores. A path
  // ending in a slash leaves an empty name, so gen__ and __ meet as gen____; existing double
  // underscores are not merged.
  EXPECT_EQ(CorvalentUtils::get_elf_prefix("/opt/fw/app-main.rev.elf"), "gen__app_main_rev_elf__");
  EXPECT_EQ(CorvalentUtils::get_elf_prefix("a.b-c"), "gen__a_b_c__");
  EXPECT_EQ(CorvalentUtils::get_elf_prefix("/opt/fw/"), "gen____");
  EXPECT_EQ(CorvalentUtils::get_elf_prefix("x__y"), "gen__x__y__");

  using V = std::vector<std::string>;
  struct Case { bool flagged; V mnemonics; bool alignment; };
  const Case cases[] = {
      {true, {"push"}, true},        {false, {}, false},
      {false, {"ret"}, true},        {false, {"hlt"}, true},
      {false, {"nop"}, true},        {false, {"bx"}, false},
      {false, {"nop", "nop", "nop"}, true}, {false, {"nop", "ret"}, false},
      {false, {"ret", "nop"}, false},
  };
  // A set flag decides alone, even for push. Otherwise a single ret, hlt or nop counts, and a
  // longer list counts when it is all nop; nop mixed with ret does not, in either order, nor does
  // an empty list.
  for (const auto& c : cases) EXPECT_EQ(CorvalentUtils::is_angr_func_alignment(c.flagged, c.mnemonics), c.alignment);
}

}  // namespace
}  // namespace corvalent
