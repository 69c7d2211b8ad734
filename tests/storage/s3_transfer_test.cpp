// Downloads, uploads, copies, the stream layer and prefix sync in S3, against moto_server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "s3_test_env.h"
#include "storage/cleanup.h"
#include "storage/pellam.h"
#include "storage/stream.h"
#include "support/log.h"
#include "support/subprocess.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace pellam;

namespace {

// Moves bytes between a scratch directory and the test's bucket by download, upload, copy, stream
// and sync, then compares what arrived. Local results are read with slurp and remote ones with
// get, while the list of open multipart uploads shows whether a transfer left anything behind.
// Large bodies come from pattern and are sized against the part size, so that parts go up before a
// stream is closed. An output stream publishes its object on close; the failure, signal and
// cleanup tests stop before that and expect no object, open upload or temporary file.
const auto& slurp = test_files::read_file;

// Gives the same bytes for the same length on every run, so a body can be rebuilt for comparison.
// The bytes vary, so swapped or repeated parts would show, which a single fill character would
// hide.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    // The top byte is used because the low bits of such a generator repeat after few steps. The
    // unsigned arithmetic simply wraps at 32 bits.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class Transfer : public s3test::MotoTest {
 protected:
  void SetUp() override {
    MotoTest::SetUp();
    if (IsSkipped()) return;
    logger.set_level(logging::DEBUG);
    logger.add_handler(capture);
  }
  // The logger is a reference to an object the fixture does not own, while capture is new for each
  // test, so the handler has to come off again.
  void TearDown() override {
    logger.remove_handler(capture);
  }
  // Directory iteration has no fixed order, so the names are sorted before tests compare them.
  std::vector<std::string> local_names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  const test_files::ScratchDir scratch{"pellam-s3-"};
  // Built from scratch, so it must stay declared after it: members are initialised in order of
  // declaration.
  const std::string dir = scratch.root.string();
  logging::Logger& logger = logging::get_logger("pellam.test.transfer");
  std::shared_ptr<logging::CaptureHandler> capture = std::make_shared<logging::CaptureHandler>();
};

TEST_F(Transfer, DownloadPlacesTheObjectAndLogsProgress) {
  put("dir/sub/file.bin", "content");
  LocalFile got = download_file_s3(S3File{bucket, "dir/sub/file.bin"}, dir, "", &logger);
  EXPECT_EQ(got.path, dir + "/file.bin");
  EXPECT_EQ(slurp(got.path), "content");
  auto msgs = capture->messages();
  // The start message and the final percentage are certain; the number of progress messages
  // between them is left open.
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs.front(), "downloading from s3. bucket: " + bucket + ". key: dir/sub/file.bin");
  EXPECT_EQ(msgs.back(), "perc: 100.00%");

  // A relative directory is made absolute; an absolute basename ignores the directory.
  auto cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back as soon as the relative
  // download is done.
  fs::current_path(dir);
  fs::create_directory("rel");
  LocalFile rel = download_file_s3(S3File{bucket, "dir/sub/file.bin"}, "rel/../rel");
  fs::current_path(cwd);
  EXPECT_EQ(rel.path, dir + "/rel/file.bin");
  // The directory does not exist, so the download can succeed only if the absolute basename
  // replaces it.
  LocalFile abs = download_file_s3(S3File{bucket, "dir/sub/file.bin"}, "/nonexistent", dir + "/other.bin");
  EXPECT_EQ(slurp(abs.path), "content");
  put("dir/sub/.", "dot");
  // A last key part of "." is no file name, so the part before it, sub, is used.
  EXPECT_EQ(download_file_s3(S3File{bucket, "dir/sub/."}, dir).path, dir + "/sub");
}

TEST_F(Transfer, FailedDownloadsLeaveNothingLocal) {
  put("x.bin", "content");
  // A missing target directory is not created, and this local failure is raised as S3Error too.
  EXPECT_THROW(download_file_s3(S3File{bucket, "x.bin"}, dir + "/missing-dir"), S3Error);
  try {
    download_file_s3(S3File{bucket, "none.bin"}, dir);
    ADD_FAILURE();
  } catch (const S3Error& e) {
    EXPECT_EQ(e.http_status(), 404);
    EXPECT_EQ(e.uri(), uri("none.bin"));
  }
  EXPECT_THROW(download_file_s3(S3File{bucket, ""}, dir), S3Error);
  EXPECT_FALSE(fs::exists(dir + "/missing-dir"));
  // The scratch directory starts empty, so a partial or temporary file from any of the three
  // failures would show here.
  EXPECT_TRUE(local_names().empty());
}

TEST_F(Transfer, CopyInAllFourDirections) {
  std::ofstream(dir + "/local.txt") << "hello";
  copy_file(dir + "/local.txt", uri("up/a.txt"), &logger);
  EXPECT_EQ(get("up/a.txt"), "hello");
  EXPECT_TRUE(capture->contains("uploading to s3. bucket: " + bucket + ". key: up/a.txt"));

  copy_file(uri("up/a.txt"), S3File{bucket, "copied/b.txt"});
  EXPECT_EQ(get("copied/b.txt"), "hello");

  copy_file(uri("copied/b.txt"), dir + "/down.txt");
  EXPECT_EQ(slurp(dir + "/down.txt"), "hello");
  copy_file(uri("copied/b.txt"), "file://" + dir + "/");  // into the folder, under the key's name
  EXPECT_EQ(slurp(dir + "/b.txt"), "hello");

  copy_file(LocalFile{dir + "/down.txt"}, dir + "/again.txt");
  EXPECT_EQ(slurp(dir + "/again.txt"), "hello");

  EXPECT_THROW(copy_file(uri("missing.txt"), uri("x.txt")), S3Error);
  // A missing local source raises the filesystem's own exception, unlike the missing S3 source
  // above.
  EXPECT_THROW(upload_file_s3(LocalFile{dir + "/missing"}, S3File{bucket, "m"}), fs::filesystem_error);
}

TEST_F(Transfer, LargeUploadGoesInPartsAndArrivesWhole) {
  // Above the 8 MiB threshold: a multipart upload of two parts.
  std::string data = pattern(9 * 1024 * 1024 + 17);
  // The extra 17 bytes keep the length off a whole number of MiB, so the end of the file falls at
  // an uneven offset.
  std::ofstream(dir + "/big.bin", std::ios::binary) << data;
  upload_file_s3(LocalFile{dir + "/big.bin"}, S3File{bucket, "big.bin"}, &logger);
  EXPECT_EQ(S3Client().head_object(bucket, "big.bin").content_length, data.size());
  EXPECT_EQ(capture->messages().back(), "perc: 100.00%");
  EXPECT_NE(S3Client().head_object(bucket, "big.bin").etag.find("-2"), std::string::npos)
      << "the ETag of a two-part upload ends in -2";
  copy_file(uri("big.bin"), dir + "/back.bin");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
  EXPECT_TRUE(slurp(dir + "/back.bin") == data);
  EXPECT_TRUE(S3Client().list_multipart_uploads(bucket).empty());
}

TEST_F(Transfer, StreamWritesSmallAndLargeObjectsOnlyOnClose) {
  {
    OutputStream out(uri("out/small.csv"));
    out << "a,b\r\n1,2\r\n";
    out.flush();
    // A flush does not publish: readers see no object until close.
    EXPECT_FALSE(Path::exists(uri("out/small.csv")));
    out.close();
  }
  EXPECT_EQ(get("out/small.csv"), "a,b\r\n1,2\r\n");
  EXPECT_EQ(read_text(uri("out/small.csv")), "a,b\r\n1,2\r\n");

  std::string big = pattern(11 * 1024 * 1024);
  StreamOptions five_mib;
  // S3 takes no smaller part except as the last. The 11 MiB below therefore make parts of 5, 5 and
  // 1 MiB.
  five_mib.part_size = 5 * 1024 * 1024;
  {
    OutputStream out(uri("out/big.bin"), five_mib);
    out.write(big.data(), static_cast<std::streamsize>(big.size()));
    EXPECT_EQ(S3Client().list_multipart_uploads(bucket).size(), 1u) << "parts go up while writing";
    EXPECT_FALSE(Path::exists(uri("out/big.bin")));
    out.close();
  }
  EXPECT_TRUE(get("out/big.bin") == big);
  // Read back in ranges smaller than the object.
  InputStream in(uri("out/big.bin"), five_mib);
  // The buffer iterator skips no whitespace, so binary data comes back byte for byte.
  std::string back(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(back == big);

  std::string text;
  for (int i = 0; i < 20000; ++i) text += "row " + std::to_string(i) + "\n";
  OutputStream gz(uri("out/t.csv.gz"));
  gz << text;
  gz.close();
  // The client returns the stored bytes still compressed, so their size proves that the .gz name
  // switched compression on; read_text below unpacks them.
  EXPECT_LT(get("out/t.csv.gz").size(), text.size() / 3);
  EXPECT_EQ(read_text(uri("out/t.csv.gz")), text);
}

TEST_F(Transfer, AFailureInTheMiddleOfAStreamLeavesNoObject) {
  StreamOptions five_mib;
  five_mib.part_size = 5 * 1024 * 1024;
  std::string chunk = pattern(1024 * 1024);
  try {
    OutputStream out(uri("out/broken.bin"), five_mib);
    // Seven chunks of 1 MiB pass the 5 MiB part size, so an upload is open when the exception
    // destroys the stream without a close.
    for (int i = 0; i < 7; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    throw std::runtime_error("the writer failed half way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(Path::exists(uri("out/broken.bin")));
  EXPECT_TRUE(S3Client().list_multipart_uploads(bucket).empty()) << "the multipart upload was aborted";
  EXPECT_THROW(read_text(uri("out/broken.bin")), S3Error);
  // A key ending in a slash names a folder, and the stream refuses it on construction.
  EXPECT_THROW(OutputStream(uri("out/")), PublishError);
}

// A run stopped by SIGINT or SIGTERM in the middle of an upload aborts it and removes its
// temporary files before it exits with 130 or 143.
TEST_F(Transfer, AnInterruptedRunLeavesNoUploadAndNoTemporaryFile) {
  for (int sig : {SIGTERM, SIGINT}) {
    std::string key = "out/interrupted-" + std::to_string(sig) + ".bin";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Installed after the fork, so the test process keeps its own signal handling.
      install_interrupt_cleanup();
      StreamOptions five_mib;
      five_mib.part_size = 5 * 1024 * 1024;
      OutputStream remote(uri(key), five_mib);
      std::string chunk = pattern(6 * 1024 * 1024);
      remote.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));  // one part is on the store
      OutputStream local(dir + "/local.csv");
      local << "half a table";
      local.flush();
      ::kill(::getpid(), sig);
      // The child must never run on into the rest of the test; it waits here until the cleanup
      // ends the process.
      for (;;) ::pause();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child has to exit by itself. Death by the signal would leave no exit status to compare
    // with 128 plus the signal number.
    ASSERT_TRUE(WIFEXITED(status)) << "signalled: " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    EXPECT_TRUE(S3Client().list_multipart_uploads(bucket).empty()) << sig;
    EXPECT_FALSE(Path::exists(uri(key)));
    EXPECT_EQ(local_names(), std::vector<std::string>{}) << sig;
  }
}

// What the handling does, in this process: uploads and temporary files still open are
// undone, and those finished are not touched.
TEST_F(Transfer, TheCleanupUndoesOnlyWhatIsStillOpen) {
  StreamOptions five_mib;
  five_mib.part_size = 5 * 1024 * 1024;
  std::string chunk = pattern(6 * 1024 * 1024);
  OutputStream done(uri("out/done.bin"), five_mib);
  done.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  done.close();
  OutputStream open(uri("out/open.bin"), five_mib);
  open.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  OutputStream local(dir + "/t.csv");
  local << "x";
  // These two checks prove that there is something to undo: the temporary file of local and the
  // upload of open. The upload of done is already complete and not listed.
  ASSERT_EQ(local_names().size(), 1u);
  ASSERT_EQ(S3Client().list_multipart_uploads(bucket).size(), 1u);
  clean_up_open_work();
  EXPECT_TRUE(S3Client().list_multipart_uploads(bucket).empty());
  EXPECT_TRUE(local_names().empty());
  EXPECT_EQ(get("out/done.bin"), chunk);
  // The cleanup has taken away what both streams were writing to, so they are given up instead of
  // closed.
  open.discard();
  local.discard();
}

TEST_F(Transfer, SyncRunsTheAwsClientAgainstTheServer) {
  if (support::which("aws").empty()) GTEST_FAIL() << "the aws client is not installed (scripts/install-deps.sh installs awscli)";
  put("pfx/a.txt", "A");
  put("pfx/sub/b.txt", "B");
  put("other/c.txt", "C");
  auto cwd = fs::current_path();
  fs::current_path(dir);
  // The URI has outer spaces and a capital scheme, and the target begins with a dash, which must
  // not be read as an option.
  EXPECT_EQ(sync_s3_to_local(" S3://" + bucket + "/pfx ", "-target", 2, &logger), true);
  EXPECT_EQ(slurp(dir + "/-target/a.txt"), "A");
  EXPECT_EQ(slurp(dir + "/-target/sub/b.txt"), "B");
  EXPECT_FALSE(fs::exists(dir + "/-target/c.txt"));
  std::vector<int> waits;
  EXPECT_EQ(sync_s3_to_local("s3://" + bucket + "-missing/pfx", "t2", 1, &logger,
                             [&](std::chrono::seconds s) { waits.push_back(static_cast<int>(s.count())); }),
            false);
  // A single attempt has no later one to wait for.
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(capture->contains("Sync failed on attempt 1: "));
  EXPECT_TRUE(capture->contains("NoSuchBucket"));
  fs::current_path(cwd);
}

}  // namespace
