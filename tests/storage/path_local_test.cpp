// The storage layer on names alone and on the local file system; no server needed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "storage/pellam.h"
#include "storage/stream.h"
#include "support/log.h"
#include "support/subprocess.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace pellam;

namespace {

// Gives a file's raw bytes, so a `.gz` file comes back still compressed, as the checks on the gzip
// header and on whole members need. To get the inflated text the tests call `read_text`.
const auto& slurp = test_files::read_file;

// Makes fixture files through a plain `ofstream`, not through the storage layer, so a test's
// starting state does not depend on the code it checks. An existing file is truncated first.
void spit(const std::string& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// gtest builds a new fixture object for each `TEST_F`, so a test sees just the files it made
// itself and may compare the whole listing of `dir`.
class TempDir : public ::testing::Test {
 protected:
  // The names directly in `dir`, sorted because a directory iterator gives no fixed order.
  // Comparing this list exactly is how the tests notice a temporary file left behind: an extra
  // name fails them.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Must stay declared before `dir`: members are initialised in the order of their declaration,
  // and `dir` is read from `scratch.root`.
  const test_files::ScratchDir scratch{"pellam-local-"};
  const std::string dir = scratch.root.string();
};

// Turns "no record" into the text "None", so that one table of strings can hold both that result
// and the records.
std::string show(const std::optional<File>& f) { return f ? repr(*f) : "None"; }

TEST(ToFile, ConvertsTextsToRecords) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "None"},
      {"   ", "LocalFile(path='')"},
      {" S3://Store1/Run1/A.bin", "S3File(bucket='Store1', key='Run1/A.bin')"},
      {"s3://store1", "S3File(bucket='store1', key='')"},
      {"s3://store1/", "S3File(bucket='store1', key='')"},
      {"s3://", "S3File(bucket='', key='')"},
      {"s3:///run1", "S3File(bucket='', key='run1')"},
      {"s3://store1/run1/", "S3File(bucket='store1', key='run1/')"},
      // A key keeps its bytes, trailing blanks included.
      {" s3://store1/run1/a.bin ", "S3File(bucket='store1', key='run1/a.bin ')"},
      {"s3://store1/a b+c%d?e#f\t", "S3File(bucket='store1', key='a b+c%d?e#f\\t')"},
      {"s3://store1/a%20b\\c.bin", "S3File(bucket='store1', key='a%20b\\\\c.bin')"},
      {"file://data/a%20b.bin", "LocalFile(path='data/a b.bin')"},
      {"file://", "LocalFile(path='')"},
      {"file://C:\\data\\x.bin", "LocalFile(path='C:/data/x.bin')"},
      {"file://a%5Cb", "LocalFile(path='a/b')"},
      {"file://bad%FFbyte%zz", "LocalFile(path='bad\xEF\xBF\xBD" "byte%zz')"},
      {"C:\\data\\x.bin", "LocalFile(path='C:/data/x.bin')"},
      {"data/a%20b.bin", "LocalFile(path='data/a%20b.bin')"},
      // Only "file://" is the scheme: the path after it keeps its leading "/".
      {"file:///data/a.elf", "LocalFile(path='/data/a.elf')"},
      {"FILE:///abs/x", "LocalFile(path='/abs/x')"},
  };
  // The input is printed with a mismatch, since the rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(show(to_file(c.in)), c.want) << c.in;
}

TEST(ToUri, RendersRecordsAndRoundTripsAbsolutePaths) {
  EXPECT_EQ(to_uri(LocalFile{"data/a b.bin"}), "file://data/a%20b.bin");
  EXPECT_EQ(to_uri(LocalFile{""}), "file://");
  EXPECT_EQ(to_uri(S3File{"store1", ""}), "s3://store1/");
  EXPECT_EQ(to_uri(S3File{"store1", "run1/"}), "s3://store1/run1/");
  EXPECT_EQ(to_uri("S3://X"), "S3://X");
  EXPECT_EQ(to_uri("/data/a.bin"), "/data/a.bin");
  // An absolute output directory survives to_uri then to_file unchanged.
  LocalFile out{"/srv/out dir/ü"};
  // The third slash is the path's own leading one, which is what lets `to_file` give back an
  // absolute path. The blank becomes %20 and "ü" its two UTF-8 bytes, %C3%BC.
  EXPECT_EQ(to_uri(out), "file:///srv/out%20dir/%C3%BC");
  EXPECT_EQ(to_file(to_uri(out)), File{out});
}

TEST(Records, CompareByKindAndFields) {
  EXPECT_EQ(File{LocalFile{"a"}}, File{LocalFile{"a"}});
  // The same text in the first field does not make two records equal when their kinds differ. The
  // extra parentheses are for the preprocessor, which would otherwise split the macro's arguments
  // at the comma inside the braces.
  EXPECT_NE(File{LocalFile{"a"}}, (File{S3File{"a", ""}}));
  EXPECT_EQ(repr(S3File{"out", "a.bin"}), "S3File(bucket='out', key='a.bin')");
  EXPECT_EQ(repr(LocalFile{"it's"}), "LocalFile(path='it\\'s')");
}

TEST(PathText, SepAndIsS3) {
  EXPECT_EQ(Path::sep(LocalFile{"/x"}), "/");
  EXPECT_EQ(Path::sep(" S3://store1/a"), "/");
  EXPECT_FALSE(Path::is_s3(""));
  // Both slashes are needed: with one, the name counts as a local path.
  EXPECT_FALSE(Path::is_s3("s3:/store1"));
  EXPECT_FALSE(Path::is_s3("file:///x"));
  EXPECT_TRUE(Path::is_s3("  S3://store1  "));
}

TEST(PathText, Dirname) {
  struct Case {
    // The argument type takes a text or either record, so one table covers the three ways to name
    // a file.
    FileArg in;
    std::string want;
  } cases[] = {
      {"s3://store1/run1/a.bin", "s3://store1/run1/"},
      {"s3://store1/a.bin", "s3://store1/"},
      {"s3://store1", "s3://store1/"},
      {"s3://store1/run1/", "s3://store1/run1"},
      {"s3://store1/run1///", "s3://store1/run1"},
      {"s3://store1/a/./b/c", "s3://store1/a/b/"},
      {S3File{"store1", "x/y"}, "s3://store1/x/"},
      {LocalFile{"/data/a.elf"}, "/data"},
      {LocalFile{"a.elf"}, ""},
      {LocalFile{"/data/run1/"}, "/data/run1"},
      {"file://data/a%20b.elf", "data"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Path::dirname(c.in), c.want) << repr(c.in);
}

TEST(PathText, Join) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Path::join("s3://store1/run1/", V{"x", "y.bin"}), "s3://store1/run1/x/y.bin");
  EXPECT_EQ(Path::join(S3File{"store1", ""}, V{"x"}), "s3://store1/x");
  // With no parts to add, the result still ends in "/", ready to have a name put after it.
  EXPECT_EQ(Path::join("s3://store1/run1"), "s3://store1/run1/");
  // A leading "/" has no special meaning in a key: the part is appended as it is and the double
  // slash stays. Compare the local case below, where an absolute part replaces what came before
  // it.
  EXPECT_EQ(Path::join("s3://store1/run1", V{"/x"}), "s3://store1/run1//x");
  // An object URI among the parts has no sensible joined name, whether the base is local or a
  // bucket, so the result is empty and not a text.
  EXPECT_EQ(Path::join("/data", V{"s3://store1/x"}), std::nullopt);
  EXPECT_EQ(Path::join("s3://store1", V{"x", "s3://store1/y"}), std::nullopt);
  EXPECT_EQ(Path::join(LocalFile{"/data"}, V{"x", "/abs"}), "/abs");
  // An empty last part leaves a closing "/", the way to name a folder.
  EXPECT_EQ(Path::join("/data", V{"x", ""}), "/data/x/");
  EXPECT_EQ(Path::join("file:///data", V{"x"}), "file:///data/x");
}

TEST(PathText, ExpanduserAbspathIsabs) {
  // Fixes the folder that "~" stands for, so the expected path below does not depend on who runs
  // the test.
  setenv("HOME", "/home/tester", 1);
  // A "~" in a key is an ordinary character, so object URIs pass through both calls unchanged.
  EXPECT_EQ(Path::expanduser("s3://store1/~x"), "s3://store1/~x");
  EXPECT_EQ(Path::abspath("s3://store1/~x"), "s3://store1/~x");
  EXPECT_EQ(Path::expanduser(S3File{"store1", "k"}), "s3://store1/k");
  EXPECT_EQ(Path::abspath(S3File{"store1", "k"}), "s3://store1/k");
  EXPECT_EQ(Path::expanduser(""), "");
  EXPECT_EQ(Path::abspath(""), "");
  EXPECT_EQ(Path::expanduser("file://~/x"), "/home/tester/x");
  // The ".." is resolved on the text: folder "a" need not exist, and "a/../b" becomes "b" under
  // the working directory.
  EXPECT_EQ(Path::abspath("a/../b"), fs::current_path().string() + "/b");
  EXPECT_EQ(Path::isabs("s3://store1"), true);
  EXPECT_EQ(Path::isabs(S3File{"b", ""}), true);
  EXPECT_EQ(Path::isabs("/data"), true);
  EXPECT_EQ(Path::isabs("data/x"), false);
  // An empty name is neither absolute nor relative, so there is no answer, as distinct from
  // `false`.
  EXPECT_EQ(Path::isabs(""), std::nullopt);
}

TEST_F(TempDir, ExistenceAndKindOfLocalPaths) {
  spit(dir + "/f.txt", "x");
  EXPECT_TRUE(Path::exists(LocalFile{dir}));
  EXPECT_EQ(Path::is_dir(LocalFile{dir}), true);
  EXPECT_EQ(Path::is_file(LocalFile{dir}), false);
  EXPECT_EQ(Path::is_file(dir + "/f.txt"), true);
  EXPECT_EQ(Path::is_file("file://" + dir + "/f.txt"), true);
  // The length 3 is needed for the name with a zero byte in it, as a string made from the bare
  // literal would end after "a". Names that cannot be found, odd ones included, answer `false` and
  // do not throw.
  for (const std::string& missing : {dir + "/none", std::string("a\0b", 3), std::string("a\nb")}) {
    EXPECT_FALSE(Path::exists(missing));
    EXPECT_EQ(Path::is_file(missing), false);
    EXPECT_EQ(Path::is_dir(missing), false);
  }
  EXPECT_FALSE(Path::exists(""));
  // No name at all gives no answer here, while a name that is merely missing gives `false`.
  // `exists` has no such third state.
  EXPECT_EQ(Path::is_file(""), std::nullopt);
  EXPECT_EQ(Path::is_dir(""), std::nullopt);
  ::symlink((dir + "/gone").c_str(), (dir + "/dangling").c_str());
  // Existence is judged through the link, so a link to nothing does not exist although its own
  // node does.
  EXPECT_FALSE(Path::exists(dir + "/dangling"));
}

TEST_F(TempDir, RemovalAndDirectoryCreation) {
  // An empty name makes these three calls do nothing. A throw here would fail the test.
  Path::rm("");
  Path::rmtree("");
  Path::makedirs("");
  EXPECT_THROW(Path::rm(dir + "/none"), fs::filesystem_error);
  fs::create_directory(dir + "/d");
  // `rm` is for files and refuses even an empty folder, which `std::filesystem::remove` would have
  // deleted.
  EXPECT_THROW(Path::rm(dir + "/d"), fs::filesystem_error);
  spit(dir + "/f", "x");
  Path::rm(LocalFile{dir + "/f"});
  EXPECT_FALSE(fs::exists(dir + "/f"));

  Path::makedirs(dir + "/a/b/c");
  EXPECT_TRUE(fs::is_directory(dir + "/a/b/c"));
  // Making a folder that is already there is accepted by default; passing `false` turns it into an
  // error.
  Path::makedirs(dir + "/a/b/c");
  EXPECT_THROW(Path::makedirs(dir + "/a/b/c", false), fs::filesystem_error);
  spit(dir + "/a/file", "x");
  // The default tolerates an existing folder, not an existing file under that name.
  EXPECT_THROW(Path::makedirs(dir + "/a/file"), fs::filesystem_error);

  // `rmtree` is stricter than `std::filesystem::remove_all`, which returns zero for a missing path
  // and deletes a plain file without complaint.
  EXPECT_THROW(Path::rmtree(dir + "/none"), fs::filesystem_error);
  EXPECT_THROW(Path::rmtree(dir + "/a/file"), fs::filesystem_error);
  Path::rmtree(dir + "/a");
  EXPECT_FALSE(fs::exists(dir + "/a"));
}

TEST_F(TempDir, ListsOneLevelWithAbsoluteLocations) {
  fs::create_directory(dir + "/sub");
  spit(dir + "/x.elf", "x");
  ::symlink("nowhere", (dir + "/broken").c_str());
  auto entries = Path::list_files(dir);
  // The listing has no promised order, so it is sorted by name before the comparison.
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
  // A folder's location ends in "/" and a file's does not. The link to nowhere is neither, and is
  // left out.
  std::vector<ListEntry> want = {{"sub", dir + "/sub/", true}, {"x.elf", dir + "/x.elf", false}};
  EXPECT_EQ(entries, want);
  // The first flag asks for folders and the second for files; with both off nothing is listed.
  EXPECT_EQ(Path::list_files(dir, false, true), (std::vector<ListEntry>{{"x.elf", dir + "/x.elf", false}}));
  EXPECT_EQ(Path::list_files(dir, true, false), (std::vector<ListEntry>{{"sub", dir + "/sub/", true}}));
  EXPECT_TRUE(Path::list_files(dir, false, false).empty());
  EXPECT_TRUE(Path::list_files("").empty());
  // A file or a missing folder lists as empty and does not throw, so an empty result does not
  // prove that the folder exists.
  EXPECT_TRUE(Path::list_files(dir + "/x.elf").empty());
  EXPECT_TRUE(Path::list_files(dir + "/missing").empty());

  // A relative folder gives locations under the working directory.
  auto cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back straight after the call.
  // "sub/.." leads back to `dir`, and the expected location holds no trace of the "..".
  fs::current_path(dir);
  auto rel = Path::list_files("sub/..", true, false);
  fs::current_path(cwd);
  EXPECT_EQ(rel, (std::vector<ListEntry>{{"sub", dir + "/sub/", true}}));
}

TEST_F(TempDir, ContainsExtSkipsHiddenNames) {
  // The inner `catch` checks the message and throws again, because `EXPECT_THROW` needs the
  // exception to get out of the statement to check its type.
  EXPECT_THROW(
      try { Path::contains_ext(dir, "ad"); } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Incorrect extension provided: ad");
        throw;
      },
      std::invalid_argument);
  EXPECT_THROW(Path::contains_ext(dir, ""), std::invalid_argument);
  // Three ways of being hidden: a file below a hidden folder, a name that is nothing but the
  // extension, and a hidden file with the extension. None may count as a match.
  fs::create_directories(dir + "/.cache/deep");
  spit(dir + "/.cache/deep/x.ad", "");
  spit(dir + "/.ad", "");
  spit(dir + "/.x.ad", "");
  EXPECT_FALSE(Path::contains_ext(dir));
  fs::create_directories(dir + "/a/b/c");
  spit(dir + "/a/b/c/t.ad", "");
  EXPECT_TRUE(Path::contains_ext(dir));
  // The search looks inside a folder, so a file given as the root does not match, though its own
  // name has the extension.
  EXPECT_FALSE(Path::contains_ext(dir + "/a/b/c/t.ad"));
  EXPECT_FALSE(Path::contains_ext(dir, ".bin"));
  spit(dir + "/top.bin", "");
  EXPECT_TRUE(Path::contains_ext(dir, ".bin"));
}

TEST_F(TempDir, LocalCopyReplacesContentAndNeverLeavesAPartialFile) {
  spit(dir + "/src", "new content");
  ::chmod((dir + "/src").c_str(), 0700);
  spit(dir + "/dst", "old");
  copy_file(dir + "/src", "file://" + dir + "/dst");
  EXPECT_EQ(slurp(dir + "/dst"), "new content");
  struct stat st {};
  ::stat((dir + "/dst").c_str(), &st);
  // 0100 is the owner's execute bit: the source was given it by mode 0700, and the target must not
  // gain it.
  EXPECT_EQ(st.st_mode & 0100, 0u) << "only the content is copied, not the permissions";

  EXPECT_THROW(copy_file(dir + "/src", dir + "/no/such/dir/x"), fs::filesystem_error);
  EXPECT_THROW(copy_file(dir + "/missing", dir + "/y"), fs::filesystem_error);
  EXPECT_THROW(copy_file("", dir + "/y"), std::invalid_argument);
  // The three failed copies left neither "y" nor a temporary name: just the two files made above
  // are here.
  EXPECT_EQ(names(), (std::vector<std::string>{"dst", "src"}));
}

TEST_F(TempDir, CopyLogsItsEndsAsGiven) {
  auto& logger = logging::get_logger("pellam.test.copy");
  logger.set_level(logging::DEBUG);
  auto capture = std::make_shared<logging::CaptureHandler>();
  logger.add_handler(capture);
  spit(dir + "/a", "x");
  // The two ends have different types on purpose: the log shows a text as it was given and a
  // record as its `repr`.
  copy_file(dir + "/a", LocalFile{dir + "/b"}, &logger);
  EXPECT_EQ(capture->messages(),
            (std::vector<std::string>{"Copy. From: " + dir + "/a. To: LocalFile(path='" + dir + "/b')"}));
  // The logger is a reference the test does not own, so the handler is taken off again and later
  // messages do not reach this capture.
  logger.remove_handler(capture);
}

TEST_F(TempDir, LocalStreamPublishesOnlyOnClose) {
  std::string target = dir + "/out.csv";
  {
    OutputStream out(target);
    out << "a,b\r\n";
    // A flush may push the bytes out, but they must not appear under the final name: publishing is
    // the work of `close`.
    out.flush();
    EXPECT_FALSE(fs::exists(target)) << "nothing under the final name before close";
    out.close();
  }
  EXPECT_EQ(slurp(target), "a,b\r\n");
  EXPECT_EQ(read_text(target), "a,b\r\n");

  try {
    // The exception destroys the stream before `close` is reached, which counts as giving the
    // output up. The listing below shows that neither "failed.csv" nor its temporary file remains.
    OutputStream out(dir + "/failed.csv");
    out << "partial";
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"out.csv"}));

  try {
    // The constructor itself must throw, so a bad folder is reported before a writer has done any
    // work. Reaching the next line is the failure.
    OutputStream out(dir + "/no/dir/x.csv");
    ADD_FAILURE();
  } catch (const PublishError& e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to open: " + dir + "/no/dir/x.csv for writing: cannot create a file beside it: No such file or "
              "directory");
  }
  EXPECT_THROW(read_text(dir + "/none.json"), fs::filesystem_error);
}

// A link is followed (its target gets the output, the link stays), a pipe or a device is
// written in place (renaming a file over it would replace the node itself).
// An output name as long as a name may be (255 bytes) is written: the temporary name beside
// it is cut to fit.
TEST_F(TempDir, OutputsOfTheLongestNamesArePublished) {
  for (const size_t length : {size_t{242}, size_t{255}}) {
    // Four bytes go to ".csv", so a length of 255 takes 251 letters and the last part of the path
    // is exactly 255 bytes long.
    const std::string name = dir + "/" + std::string(length - 4, 'n') + ".csv";
    OutputStream out(name);
    out << "long";
    out.close();
    EXPECT_EQ(slurp(name), "long") << length;
  }
}

// Goes through the kinds of node in turn: links to a file (direct, through a second link, and to a
// target not yet made), a link to itself, a pipe, and a link to a device.
TEST_F(TempDir, LinksPipesAndDevicesKeepTheirKind) {
  fs::create_directory(dir + "/real");
  spit(dir + "/real/target.csv", "old");
  fs::create_symlink("real/target.csv", dir + "/link.csv");
  fs::create_symlink("link.csv", dir + "/link2.csv");
  fs::create_symlink("real/new.csv", dir + "/dangling.csv");
  for (const char* name : {"/link.csv", "/link2.csv", "/dangling.csv"}) {
    OutputStream out(dir + name);
    // The text written is the link's own name. "/link.csv" and "/link2.csv" end at the same
    // target, so differing texts keep the first round's content from passing for the second's.
    out << name;
    out.close();
    EXPECT_TRUE(fs::is_symlink(dir + name)) << name;
    EXPECT_EQ(slurp(dir + name), name);
  }
  // Writing through a dangling link creates the file it points at, in that file's folder, and not
  // a file in place of the link.
  EXPECT_EQ(slurp(dir + "/real/new.csv"), "/dangling.csv");
  EXPECT_EQ(names(), (std::vector<std::string>{"dangling.csv", "link.csv", "link2.csv", "real"}));

  // A link to itself has no final target, so opening it must fail and not follow it for ever.
  fs::create_symlink("loop.csv", dir + "/loop.csv");
  EXPECT_THROW(OutputStream(dir + "/loop.csv"), PublishError);

  std::string fifo = dir + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening a pipe blocks until the other end is open too, so the reader needs a thread of its
  // own, started before the stream opens the pipe for writing.
  std::thread reader([&] { received = slurp(fifo); });
  {
    OutputStream out(fifo);
    out << "through the pipe";
    out.close();
  }
  // The reader returns at end of file, which comes when the writing end is closed; joining before
  // `close` would wait for ever.
  reader.join();
  EXPECT_EQ(received, "through the pipe");
  struct stat st {};
  // `lstat` looks at the node under the name, so this shows that the pipe is still there and no
  // regular file was renamed over it.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  fs::create_symlink("/dev/null", dir + "/null");
  OutputStream out(dir + "/null");
  out << "discarded";
  out.close();
  EXPECT_TRUE(fs::is_symlink(dir + "/null"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  // Compressed, a pipe or a device takes the stream under its own name: no `.gz` name is
  // made beside it; a file gets one.
  EXPECT_EQ(compressed_name(fifo), fifo);
  EXPECT_EQ(compressed_name("/dev/null"), "/dev/null");
  EXPECT_EQ(compressed_name(dir + "/null"), dir + "/null");
  EXPECT_EQ(compressed_name(dir + "/table.csv"), dir + "/table.csv.gz");
}

// A name the program made inside an output folder is not the user's choice of node: a
// link, a pipe or a device link planted there is replaced by the finished file, and what it
// pointed at is left as it was (nothing blocks, nothing is sent elsewhere).
TEST_F(TempDir, MadeNamesReplaceWhateverIsPlantedThere) {
  spit(dir + "/victim", "precious");
  fs::create_symlink("victim", dir + "/to_file.csv");
  fs::create_symlink("/dev/null", dir + "/to_null.csv");
  ASSERT_EQ(::mkfifo((dir + "/pipe.csv").c_str(), 0600), 0);
  fs::create_symlink("nowhere/new.csv", dir + "/dangling.csv");
  for (const char* name : {"/to_file.csv", "/to_null.csv", "/pipe.csv", "/dangling.csv"}) {
    write_text(dir + name, name, {.replace_existing = true});  // a pipe would block here for ever
    struct stat st {};
    // `lstat` is needed here: `stat` would follow a link left in place and report on its target,
    // hiding that the name had not been replaced.
    ASSERT_EQ(::lstat((dir + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(slurp(dir + name), name);
  }
  EXPECT_EQ(slurp(dir + "/victim"), "precious");
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  // The dangling link was not followed either, or its target's folder would have been made.
  EXPECT_FALSE(fs::exists(dir + "/nowhere"));
  // A folder under the name is not replaced.
  fs::create_directory(dir + "/folder.csv");
  // A rename cannot put a file over a folder, and `replace_existing` does not go as far as to
  // delete one.
  EXPECT_THROW(write_text(dir + "/folder.csv", "x", {.replace_existing = true}), PublishError);
  EXPECT_EQ(names(), (std::vector<std::string>{"dangling.csv", "folder.csv", "pipe.csv", "to_file.csv", "to_null.csv",
                                               "victim"}));
}

// A move keeps its promise across file systems too: the copy is made beside the target and
// renamed into place, so a copy that fails leaves neither a partial target nor any
// temporary file, and the source stays whole. An existing target is refused.
TEST_F(TempDir, MoveAcrossFileSystemsNeverLeavesAPartialTarget) {
  struct stat a {}, b {};
  ASSERT_EQ(::stat(dir.c_str(), &a), 0);
  // The device numbers must differ: within one file system a rename does the work and the copying
  // this test is about would not run.
  if (::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no /dev/shm on another file system than the temporary folder";
  const test_files::ScratchDir other_fs_scratch("pellam-move-", "/dev/shm");
  const std::string other = other_fs_scratch.root.string();

  // A folder moves whole, its links as links, and the source goes.
  fs::create_directories(dir + "/run/symbols");
  spit(dir + "/run/symbols/app.elf", std::string(100000, 'e'));
  fs::create_symlink("app.elf", dir + "/run/symbols/link.elf");
  move_local(dir + "/run", other + "/run");
  EXPECT_EQ(slurp(other + "/run/symbols/app.elf"), std::string(100000, 'e'));
  EXPECT_TRUE(fs::is_symlink(other + "/run/symbols/link.elf"));
  EXPECT_FALSE(fs::exists(dir + "/run"));

  // A copy that fails half way (a pipe cannot be copied; a full disk fails the same way).
  fs::create_directories(dir + "/half/a");
  spit(dir + "/half/a/first.csv", "copied before the failure");
  // The pipe sits in the folder next to an ordinary file, so the move fails on a tree that also
  // holds something it can copy.
  ASSERT_EQ(::mkfifo((dir + "/half/a/pipe").c_str(), 0600), 0);
  EXPECT_ANY_THROW(move_local(dir + "/half", other + "/half"));
  EXPECT_FALSE(fs::exists(other + "/half"));
  EXPECT_EQ(slurp(dir + "/half/a/first.csv"), "copied before the failure");
  // `names` lists `dir`, so the other file system is listed by hand. "run", from the successful
  // move, is the one name allowed: a temporary copy of "half" would show up here.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(other)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"run"}));

  // A single file, and a target that exists already.
  spit(dir + "/table.csv", "a,b\r\n");
  spit(other + "/taken.csv", "mine");
  // The target's content is checked after the refusal, to show it was left alone and not replaced
  // before the error.
  EXPECT_ANY_THROW(move_local(dir + "/table.csv", other + "/taken.csv"));
  EXPECT_EQ(slurp(other + "/taken.csv"), "mine");
  move_local(dir + "/table.csv", other + "/table.csv");
  EXPECT_EQ(slurp(other + "/table.csv"), "a,b\r\n");
  EXPECT_FALSE(fs::exists(dir + "/table.csv"));
}

TEST_F(TempDir, MoveOnOneFileSystemIsARenameThatReplacesNothing) {
  fs::create_directory(dir + "/out");
  spit(dir + "/out/t.csv", "t");
  fs::create_directory(dir + "/empty");
  EXPECT_ANY_THROW(move_local(dir + "/out", dir + "/empty"));  // rename(2) alone would replace it
  // Moves the same folder again, which works because the refused move left the source whole under
  // its old name.
  move_local(dir + "/out", dir + "/moved");
  EXPECT_EQ(slurp(dir + "/moved/t.csv"), "t");
  EXPECT_EQ(names(), (std::vector<std::string>{"empty", "moved"}));
}

TEST_F(TempDir, GzipStreamsRoundTrip) {
  std::string text;
  // Fifty thousand similar rows, enough for the size check below to tell compressed output from
  // plain text.
  for (int i = 0; i < 50000; ++i) text += std::to_string(i) + ",row\n";
  std::string target = dir + "/t.csv.gz";
  OutputStream out(target);
  out << text;
  out.close();
  std::string raw = slurp(target);
  ASSERT_GE(raw.size(), 2u);
  // 0x1f 0x8b are the two bytes a gzip file starts with, so the ".gz" name alone was enough to
  // turn compression on.
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0x8b);
  EXPECT_LT(raw.size(), text.size() / 3);
  EXPECT_EQ(read_text(target), text);
  // A file of no bytes has not even a gzip header, yet it reads as an empty text and not as a
  // broken file.
  spit(dir + "/empty.gz", "");
  EXPECT_EQ(read_text(dir + "/empty.gz"), "");
  write_text(dir + "/w.txt.gz", "whole text");
  EXPECT_EQ(read_text(dir + "/w.txt.gz"), "whole text");
  // Half of the compressed bytes: the header is sound but the stream stops early, and that must be
  // an error and not a shortened text.
  spit(dir + "/broken.gz", raw.substr(0, raw.size() / 2));
  EXPECT_THROW(read_text(dir + "/broken.gz"), std::runtime_error);
}

// The text of each gzip member of `raw`, in order; zlib's inflate stops at the end of a
// member, so each is inflated from a reset. Fails on anything but whole members.
std::vector<std::string> gzip_members(const std::string& raw) {
  std::vector<std::string> members;
  z_stream z{};
  // 15 is the largest window, and the 16 added to it makes zlib expect a gzip header and trailer
  // in place of its own format.
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  // The cast satisfies zlib's non-const input pointer; `inflate` only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  std::string out;
  std::array<char, 1 << 16> buf;
  while (z.avail_in > 0) {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    // `avail_out` is what is left of the buffer, so the difference is what this call produced. A
    // member larger than the buffer is gathered over several rounds.
    out.append(buf.data(), buf.size() - z.avail_out);
    if (rc == Z_STREAM_END) {
      members.push_back(std::move(out));
      // A moved-from string holds an unspecified value, so it is cleared before the next member's
      // text is added.
      out.clear();
      // Resets the decoder's state but leaves `next_in` and `avail_in` alone, so the next round
      // starts on the first byte after this member.
      inflateReset(&z);
    } else if (rc != Z_OK) {
      inflateEnd(&z);
      throw std::runtime_error("not whole gzip members");
    }
  }
  inflateEnd(&z);
  // Text still in `out` means the input ended inside a member; no members at all means the input
  // was empty.
  if (!out.empty() || members.empty()) throw std::runtime_error("a gzip member cut short");
  return members;
}

// Table rows that compress about as the analysis' tables do, `size` bytes of them.
std::string table_text(size_t size) {
  std::string text;
  // A fixed start makes the rows the same on every call, and so the texts of different sizes are
  // prefixes of one another. It must not be zero, since the shifts and exclusive-ors below would
  // then yield zero for ever.
  uint64_t x = 88172645463325252ull;
  while (text.size() < size) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    text += "fn_" + std::to_string(x % 5000) + ",0x" + std::to_string(0x400000 + x % 100000) + ",block," +
            std::to_string(x % 64) + "\n";
  }
  // The loop overshoots by up to a row, so the text is cut to the exact size, possibly within a
  // row. The tests at block boundaries depend on that exactness.
  text.resize(size);
  return text;
}

// A compressed output is one gzip member per GZIP_BLOCK_BYTES of text, cut at the same
// places however the text is handed over and however many threads compress it, so the
// bytes are the same every time; zlib, gzip and Python read the members as the one text.
TEST_F(TempDir, CompressedOutputsAreTheSameMembersWhateverTheThreadsAndWrites) {
  constexpr size_t B = GZIP_BLOCK_BYTES;
  // Three full blocks and 12345 bytes more, so four members are expected, the last of them short.
  const std::string text = table_text(3 * B + 12345);
  enum class Writes { whole, odd_pieces, bytes_then_whole };
  struct Case {
    unsigned threads;
    Writes writes;
  } cases[] = {{1, Writes::whole}, {2, Writes::odd_pieces}, {5, Writes::bytes_then_whole}, {0, Writes::odd_pieces}};
  // The bytes of the first case, one thread and one write, are the reference that the other cases
  // must match.
  std::string first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threads);
    const std::string target = dir + "/t" + std::to_string(c.threads) + ".csv.gz";
    OutputStream out(target, {.gzip_threads = c.threads});
    if (c.writes == Writes::whole) {
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
    } else if (c.writes == Writes::odd_pieces) {
      // Hands the text over in runs of 4093 bytes, with the last run shortened to what remains.
      for (size_t at = 0; at < text.size(); at += 4093)
        out.write(text.data() + at, static_cast<std::streamsize>(std::min<size_t>(4093, text.size() - at)));
    } else {
      // A thousand single characters first, so that the large write after them begins 1000 bytes
      // into a block and has to be split at the same places as before.
      for (size_t at = 0; at < 1000; ++at) out.put(text[at]);
      out.write(text.data() + 1000, static_cast<std::streamsize>(text.size() - 1000));
    }
    out.close();
    const std::string raw = slurp(target);
    if (first.empty()) {
      first = raw;
      const auto members = gzip_members(raw);
      ASSERT_EQ(members.size(), 4u);
      // Member `i` must hold exactly the bytes from `i * B` to `(i + 1) * B`: this checks where
      // the cuts fall, not just how many there are.
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(members[i], text.substr(i * B, B)) << i;
      EXPECT_EQ(members[3], text.substr(3 * B));
      EXPECT_LT(raw.size(), text.size() / 3);
    } else {
      // Compared inside `EXPECT_TRUE` so that a mismatch prints this short message and not the
      // compressed bytes of both outputs.
      EXPECT_TRUE(raw == first) << "the compressed bytes differ";
    }
  }
  // The output of the one-thread case. The others hold the same bytes, so reading one of them back
  // is enough.
  const std::string target = dir + "/t1.csv.gz";
  EXPECT_EQ(read_text(target), text);
  EXPECT_EQ(test_files::gunzip(target), text);
  auto gzip = support::run_process({"gzip", "-dc", target});
  EXPECT_EQ(gzip.exit_code, 0) << gzip.err;
  EXPECT_TRUE(gzip.out == text) << "gzip -dc read " << gzip.out.size() << " bytes";
  const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  auto py = support::run_process(
      {python, "-c", "import gzip, sys; sys.stdout.buffer.write(gzip.open(sys.argv[1]).read())", target});
  EXPECT_EQ(py.exit_code, 0) << py.err;
  EXPECT_TRUE(py.out == text) << "Python's gzip read " << py.out.size() << " bytes";
}

// Block boundaries: an output of whole blocks ends with no empty member; an empty output
// is one empty member, still a gzip file.
TEST_F(TempDir, CompressedOutputsEndAtTheirLastBlock) {
  constexpr size_t B = GZIP_BLOCK_BYTES;
  struct Case {
    // The count of members is the size divided by `B` and rounded up, except that size 0 gives
    // one: `B` bytes make one member, `B + 1` make two, and `2 * B` still make two.
    size_t size;
    size_t members;
  } cases[] = {{0, 1}, {1, 1}, {B - 1, 1}, {B, 1}, {B + 1, 2}, {2 * B, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string text = table_text(c.size);
    write_text(dir + "/t.gz", text, {.gzip_threads = 2});
    const auto members = gzip_members(slurp(dir + "/t.gz"));
    EXPECT_EQ(members.size(), c.members);
    EXPECT_EQ(read_text(dir + "/t.gz"), text);
  }
}

// A device that takes no bytes fails a compressed output as it fails a plain one, whether
// the output is smaller than a block (written at close) or spans several (written while
// the blocks are still being compressed); an output dropped unfinished with blocks in flight
// leaves nothing.
TEST_F(TempDir, CompressedOutputsReportFailuresAndDropWhatIsInFlight) {
  for (size_t size : {size_t{100}, 5 * GZIP_BLOCK_BYTES}) {
    SCOPED_TRACE(size);
    const std::string text = table_text(size);
    std::string error;
    try {
      // The name has no ".gz" ending, so compression is asked for outright. On Linux, writing to
      // this device fails with "No space left on device".
      OutputStream out("/dev/full", {.gzip = true, .gzip_threads = 2});
      // Both the write and the close are inside the `try`, because the error may come out of
      // either; the message must be the same.
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      out.close();
    } catch (const PublishError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "failed to write: /dev/full: cannot write: No space left on device");
  }
  {
    const std::string text = table_text(5 * GZIP_BLOCK_BYTES);
    // The stream goes out of scope without `close`, after five blocks were given to a single
    // compressing thread. Its destructor has to finish or drop that work and remove the temporary
    // file.
    OutputStream out(dir + "/dropped.csv.gz", {.gzip_threads = 1});
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  EXPECT_TRUE(names().empty());
}

// Profile files in a folder of their own, and none of the settings they compete with
// (before and after each test).
class AwsConfigTest : public TempDir {
 protected:
  // gtest calls this after the folder exists and before the test body, so variables set by the
  // caller's shell cannot leak into the expectations.
  void SetUp() override {
    TempDir::SetUp();
    clear_settings();
  }
  void TearDown() override {
    clear_settings();
    TempDir::TearDown();
  }
  // The variables that name the two profile files are not cleared here; the tests set them before
  // their first read of the configuration.
  static void clear_settings() {
    for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION",
                          "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "AWS_PROFILE",
                          "AWS_DEFAULT_PROFILE"})
      unsetenv(v);
  }
};

TEST_F(AwsConfigTest, EnvironmentBeatsProfileFilesAndRegionDefaults) {
  spit(dir + "/credentials",
       "[default]\naws_access_key_id = DEF\naws_secret_access_key = defsecret\n"
       "[work]\naws_access_key_id = WORK\naws_secret_access_key = worksecret\naws_session_token = tok\n");
  // The same profile is "[work]" in the credentials file and "[profile work]" in the config file,
  // and the settings of both must be brought together.
  spit(dir + "/config", "[profile work]\nregion = eu-west-1\ns3 =\n  addressing_style = path\n");
  setenv("AWS_SHARED_CREDENTIALS_FILE", (dir + "/credentials").c_str(), 1);
  setenv("AWS_CONFIG_FILE", (dir + "/config").c_str(), 1);

  AwsConfig c = AwsConfig::from_environment();
  EXPECT_EQ(c.access_key_id, "DEF");
  // The default profile has no section in the config file, so the region falls back to
  // "us-east-1".
  EXPECT_EQ(c.region, "us-east-1");
  setenv("AWS_PROFILE", "work", 1);
  c = AwsConfig::from_environment();
  EXPECT_EQ(c.access_key_id, "WORK");
  EXPECT_EQ(c.session_token, "tok");
  EXPECT_EQ(c.region, "eu-west-1");
  setenv("AWS_ACCESS_KEY_ID", "ENV", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "envsecret", 1);
  setenv("AWS_DEFAULT_REGION", "ap-south-1", 1);
  setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9/", 1);
  c = AwsConfig::from_environment();
  EXPECT_EQ(c.access_key_id, "ENV");
  // The "work" profile is still selected and has a token, but the keys now come from the
  // environment. A token belongs to its keys, so the profile's must not be mixed in.
  EXPECT_EQ(c.session_token, "");
  EXPECT_EQ(c.region, "ap-south-1");
  // The closing "/" of the variable's value is dropped.
  EXPECT_EQ(c.endpoint_url, "http://127.0.0.1:9");
  // The variable for S3 alone goes before the general one, which is still set to port 9.
  setenv("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:8", 1);
  EXPECT_EQ(AwsConfig::from_environment().endpoint_url, "http://127.0.0.1:8");
}

// Configuration as the AWS tools read it: keys whole from one place, broken settings
// refused instead of signing as someone else or writing to the public store.
TEST_F(AwsConfigTest, ProfilesAreTakenWholeAndBrokenOnesRefused) {
  spit(dir + "/credentials",
       "[default]\naws_access_key_id = DEF\naws_secret_access_key = defsecret\n"
       "[half]\naws_access_key_id = HALF\n"
       "[mixed]\naws_session_token = stale\n");
  spit(dir + "/config",
       "[profile default]\nregion = eu-north-1\n"
       "[profile half]\naws_secret_access_key = fromconfig\n"
       "[profile mixed]\naws_access_key_id = CFG\naws_secret_access_key = cfgsecret\n"
       "[profile svc]\nservices = local\nendpoint_url = http://127.0.0.1:6\n"
       "[services local]\ns3 =\n  endpoint_url = http://127.0.0.1:7\n"
       "[profile lost]\nservices = nowhere\n");
  // `getenv` may return null, and a string cannot be made from that. The value is put back at the
  // end of the test.
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  // "~" in the file variables is the home folder, as the AWS tools read it.
  setenv("HOME", dir.c_str(), 1);
  setenv("AWS_SHARED_CREDENTIALS_FILE", "~/credentials", 1);
  setenv("AWS_CONFIG_FILE", "~/config", 1);
  // Passes when reading the configuration throws an `S3Error` with exactly this message; a
  // configuration that is accepted is a failure.
  auto refused = [](const std::string& want) {
    try {
      AwsConfig::from_environment();
      ADD_FAILURE() << "accepted; wanted: " << want;
    } catch (const S3Error& e) {
      EXPECT_EQ(std::string(e.what()), want);
    }
  };

  AwsConfig c = AwsConfig::from_environment();
  EXPECT_EQ(c.access_key_id, "DEF");
  EXPECT_EQ(c.region, "eu-north-1") << "[profile default] is the default profile";

  // Half a pair in the environment is an error even though the default profile has a complete one:
  // falling through would sign with keys other than those the user began to set.
  setenv("AWS_ACCESS_KEY_ID", "ENVONLY", 1);
  refused("PartialCredentialsError (Partial credentials found in env, missing: AWS_SECRET_ACCESS_KEY)");
  unsetenv("AWS_ACCESS_KEY_ID");

  setenv("AWS_PROFILE", "half", 1);
  // The missing secret is in the config file under the same profile, yet it is not fetched from
  // there: the pair has to come whole from one file.
  refused("PartialCredentialsError (Partial credentials found in shared-credentials-file, missing: "
          "aws_secret_access_key)");
  // The credentials file has just a token for this profile and no key, so both keys come from the
  // config file and the token is left behind with its file.
  setenv("AWS_PROFILE", "mixed", 1);
  c = AwsConfig::from_environment();
  EXPECT_EQ(c.access_key_id, "CFG");
  EXPECT_EQ(c.session_token, "") << "no token from another file";
  setenv("AWS_PROFILE", "nope", 1);
  refused("ProfileNotFound (The config profile (nope) could not be found)");

  // The two profiles that follow hold no keys, so a full pair in the environment keeps these
  // checks to the services they name.
  setenv("AWS_ACCESS_KEY_ID", "ENV", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "envsecret", 1);
  setenv("AWS_PROFILE", "svc", 1);
  // The endpoint in the services section (port 7) wins over the profile's own general one (port
  // 6).
  EXPECT_EQ(AwsConfig::from_environment().endpoint_url, "http://127.0.0.1:7");
  setenv("AWS_PROFILE", "lost", 1);
  refused("InvalidConfiguration (the profile lost uses services nowhere, which " + dir + "/config does not define)");

  setenv("HOME", home.c_str(), 1);
}

// Names that look like object storage but are not, and object URIs that name no bucket,
// are reported as such.
TEST_F(TempDir, MistakenObjectStorageNamesAreExplained) {
  // One slash short in the first name, and no slash after the colon in the second. Both are
  // therefore local paths in folders that do not exist, and the error adds a hint about the likely
  // mistake.
  for (const std::string& name : {std::string("s3:/b/k.csv"), std::string("S3:b/k.csv")}) {
    try {
      OutputStream out(name);
      ADD_FAILURE() << name;
    } catch (const PublishError& e) {
      EXPECT_NE(std::string(e.what()).find("(\"" + name + "\" is not an object-storage URI: those begin with "
                                           "\"s3://\")"),
                std::string::npos)
          << e.what();
    }
    try {
      read_text(name);
      ADD_FAILURE() << name;
    } catch (const fs::filesystem_error& e) {
      // Reading gives the same hint as writing, but in a `filesystem_error`, the type that
      // `read_text` throws for local files.
      EXPECT_NE(std::string(e.what()).find("is not an object-storage URI"), std::string::npos) << e.what();
    }
  }
  try {
    OutputStream out("s3://");
    ADD_FAILURE();
  } catch (const PublishError& e) {
    EXPECT_EQ(std::string(e.what()), "failed to open: s3:// for writing: InvalidBucketName (the URI names no bucket)");
  }
  try {
    // The client refuses an empty bucket itself, with the same code, so a caller that does not go
    // through a stream is covered too.
    S3Client().head_object("", "");
    ADD_FAILURE();
  } catch (const S3Error& e) {
    EXPECT_EQ(e.code(), "InvalidBucketName");
  }
}

}  // namespace
