// Existence, listing, removal and folder creation in S3, against moto_server.
#include <gtest/gtest.h>

#include "s3_test_env.h"
#include "storage/pellam.h"
#include "storage/stream.h"
#include "support/log.h"
#include "test_files.h"

using namespace pellam;
using s3test::MotoTest;

namespace {

// Puts a few keys in the test's bucket, acts on them through Path, and compares the answers or the
// keys left behind. After deletions and folder creation it reads the bucket with the client
// itself, following continuation tokens until a page is not truncated, so Path is not checked by
// its own listing. Tests about paging set the page size in the environment before the calls under
// test, and the fixture's next setup clears it again. The last test drives many calls through one
// lambda that checks an error's code and URI.
std::vector<std::string> all_keys(const std::string& bucket) {
  S3Client client;
  std::vector<std::string> keys;
  std::string token;
  do {
    auto page = client.list_objects_v2(bucket, "", "", token);
    keys.insert(keys.end(), page.keys.begin(), page.keys.end());
    token = page.is_truncated ? page.next_continuation_token : "";
  } while (!token.empty());
  return keys;
}

TEST_F(MotoTest, ExistenceOfObjectsAndFolders) {
  put("a/b/x.bin");
  EXPECT_TRUE(Path::exists(uri("a/b/x.bin")));
  EXPECT_TRUE(Path::exists(uri("a/b/")));
  // Without the slash this names an object, and no object has that key, although a/b/x.bin lies
  // below it.
  EXPECT_FALSE(Path::exists(uri("a/b")));
  EXPECT_FALSE(Path::exists(uri("a/c/")));
  EXPECT_FALSE(Path::exists(S3File{bucket, "a/b/y.bin"}));
  // The root and the first level count as existing without a look.
  EXPECT_TRUE(Path::exists("s3://" + bucket));
  EXPECT_TRUE(Path::exists(uri()));
  // Nothing is stored under top/. Compare a/c/ above, one level deeper, which is looked up and
  // found absent.
  EXPECT_TRUE(Path::exists(uri("top/")));

  EXPECT_EQ(Path::is_file(uri("a/b/x.bin")), true);
  EXPECT_EQ(Path::is_file(uri("a/b/")), false);
  EXPECT_EQ(Path::is_dir(uri("a/b/")), true);
  EXPECT_EQ(Path::is_dir(uri("a/b/x.bin")), false);
  EXPECT_EQ(Path::is_dir(S3File{bucket, "a/b"}), false);
  EXPECT_EQ(Path::is_dir(S3File{bucket, "a/b/"}), true);

  // A marker object alone makes its folder exist.
  Path::makedirs(uri("m/n"));
  Path::makedirs(uri("m/o/"));
  // The folder was given as m/n, yet its marker is an empty object whose key ends in a slash.
  EXPECT_EQ(get("m/n/"), "");
  EXPECT_TRUE(Path::exists(uri("m/n/")));
  EXPECT_TRUE(Path::exists(uri("m/o/")));
}

TEST_F(MotoTest, FolderOnALaterListingPageIsFound) {
  setenv("PELLAM_S3_PAGE_SIZE", "2", 1);
  for (const char* k : {"p/a/1", "p/b/1", "p/c/1", "p/d/1", "p/e/1"}) put(k);
  // At two entries a page, a listing of p/ needs three pages and p/e comes on the last, so reading
  // the first page alone would miss it.
  EXPECT_TRUE(Path::exists(uri("p/e/")));
  EXPECT_FALSE(Path::exists(uri("p/f/")));
}

TEST_F(MotoTest, ListsOneLevelFoldersFirstPerPage) {
  put("a/x.bin");
  put("b.bin");
  put("c/", "");
  std::vector<ListEntry> want = {
      {"a", uri("a/"), true}, {"c", uri("c/"), true}, {"b.bin", uri("b.bin"), false}};
  EXPECT_EQ(Path::list_files(uri()), want);
  // The last argument drops the folders a and c from the result.
  EXPECT_EQ(Path::list_files(uri(), false, true), (std::vector<ListEntry>{{"b.bin", uri("b.bin"), false}}));
  EXPECT_TRUE(Path::list_files(uri("a")).empty()) << "an object key is not a folder";
  // The folder's own marker is not an entry of it.
  put("a/", "");
  EXPECT_EQ(Path::list_files(uri("a/")), (std::vector<ListEntry>{{"x.bin", uri("a/x.bin"), false}}));
  // Keys come back exactly, whatever characters they hold.
  const std::string odd = "odd dir+/b c+d%20e&<f>.bin";
  // A wrong decoding step would change this key: a plus could turn into a space, and the literal
  // %20 would make "d%20e" into "d e".
  put(odd);
  EXPECT_EQ(Path::list_files(uri("odd dir+/")), (std::vector<ListEntry>{{"b c+d%20e&<f>.bin", uri(odd), false}}));
  EXPECT_TRUE(Path::exists(uri(odd)));
}

TEST_F(MotoTest, ListingLongerThanOnePage) {
  setenv("PELLAM_S3_PAGE_SIZE", "3", 1);
  std::vector<ListEntry> want;
  for (int i = 0; i < 8; ++i) {
    std::string k = "d/f" + std::to_string(i) + ".bin";
    put(k);
    // Single digits keep the order of the loop equal to the byte order of the keys; f10 would sort
    // before f2.
    want.push_back({"f" + std::to_string(i) + ".bin", uri(k), false});
  }
  EXPECT_EQ(Path::list_files(uri("d/")), want);
  EXPECT_TRUE(Path::contains_ext(uri("d/"), ".bin"));
  put("d/deep/er/t.ad");
  EXPECT_TRUE(Path::contains_ext(uri("d/")));
  // The match minds case: d/ holds t.ad, which does not count as .AD.
  EXPECT_FALSE(Path::contains_ext(uri("d/"), ".AD"));
  // The URI of an object is not a folder to search, even when the object has a fitting extension.
  EXPECT_FALSE(Path::contains_ext(uri("d/deep/er/t.ad")));
}

TEST_F(MotoTest, RmtreeTakesTheFolderOnlyAndEveryPage) {
  setenv("PELLAM_S3_PAGE_SIZE", "2", 1);
  // Five keys lie under run1/, three pages at two a page. The last two merely begin with run1 and
  // would be lost if the name were used as a bare prefix.
  for (const char* k : {"run1/a.bin", "run1/b.bin", "run1/sub/c.bin", "run1/sub/d.bin", "run1/e.bin",
                        "run10/keep.bin", "run1.txt"})
    put(k);
  Path::rmtree(S3File{bucket, "run1"});
  EXPECT_EQ(all_keys(bucket), (std::vector<std::string>{"run1.txt", "run10/keep.bin"}));
  Path::rmtree(uri("nothing/"));  // nothing to delete: no request, no failure
}

TEST_F(MotoTest, RmAndMakedirs) {
  put("a.bin");
  Path::rm(uri("a.bin"));
  // Removing a key that does not exist is no error.
  Path::rm(uri("none.bin"));
  EXPECT_TRUE(all_keys(bucket).empty());
  Path::makedirs(S3File{bucket, "x/y"});
  // One marker is made, for the deepest folder; x/ gets none of its own.
  EXPECT_EQ(all_keys(bucket), (std::vector<std::string>{"x/y/"}));
}

TEST_F(MotoTest, MissingBucketAndBadUrisRaiseNamingTheUri) {
  const std::string missing = bucket + "-missing";
  // The operation has to throw S3Error; an exception of an unrelated type passes through and fails
  // the test. The URI must be both in the error's field and in its text.
  auto expect_error = [](const std::function<void()>& op, const std::string& code, const std::string& uri) {
    try {
      op();
      ADD_FAILURE() << "no error for " << uri;
    } catch (const S3Error& e) {
      EXPECT_EQ(e.code(), code) << e.what();
      EXPECT_EQ(e.uri(), uri);
      EXPECT_NE(std::string(e.what()).find(uri), std::string::npos) << e.what();
    }
  };
  expect_error([&] { Path::exists("s3://" + missing + "/a/x.bin"); }, "NoSuchBucket", "s3://" + missing + "/a/x.bin");
  expect_error([&] { Path::exists("s3://" + missing + "/a/b/"); }, "NoSuchBucket", "s3://" + missing + "/a/b/");
  expect_error([&] { Path::list_files("s3://" + missing + "/"); }, "NoSuchBucket", "s3://" + missing + "/");
  expect_error([&] { Path::exists("s3:///x.bin"); }, "InvalidBucketName", "s3:///x.bin");
  expect_error([&] { Path::exists("s3://bad bucket/x.bin"); }, "InvalidBucketName", "s3://bad bucket/x.bin");
  // The error names the marker's key, so its URI ends in a slash that the call did not have.
  expect_error([&] { Path::makedirs("s3://" + missing + "/d"); }, "NoSuchBucket", "s3://" + missing + "/d/");
  const test_files::ScratchDir scratch("pellam-s3-");
  expect_error([&] { download_file_s3(S3File{missing, "k.bin"}, scratch.root.string()); }, "NoSuchBucket", "s3://" + missing + "/k.bin");
  expect_error([&] { read_text("s3://" + missing + "/k.json"); }, "NoSuchBucket", "s3://" + missing + "/k.json");
  expect_error([&] { read_text(uri("none.json")); }, "404", uri("none.json"));
  try {
    write_text("s3://" + missing + "/k.json", "{}");
    ADD_FAILURE();
  } catch (const PublishError& e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to write: s3://" + missing + "/k.json: NoSuchBucket (The specified bucket does not exist)");
  }
  // With a missing source, the error names the source and not the target.
  expect_error([&] { copy_file(uri("none.bin"), uri("b.bin")); }, "NoSuchKey", uri("none.bin"));

  // A failed S3 removal goes to the caller's logger; without one it is raised.
  auto& logger = logging::get_logger("pellam.test.rmtree");
  auto capture = std::make_shared<logging::CaptureHandler>();
  logger.add_handler(capture);
  Path::rmtree("s3://" + missing + "/run1", &logger);
  ASSERT_EQ(capture->messages(logging::ERROR).size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the reason open.
  EXPECT_EQ(capture->messages()[0].rfind("Couldn't delete: s3://" + missing + "/run1. Reason: ", 0), 0u)
      << capture->messages()[0];
  EXPECT_THROW(Path::rmtree("s3://" + missing + "/run1"), S3Error);
  logger.remove_handler(capture);
}

}  // namespace
