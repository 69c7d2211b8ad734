// Failures the store can answer with: denied access, server errors and dropped
// connections (retried), per-key removal errors and an upload failing half way. A canned
// loopback server scripts the answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "s3_test_env.h"
#include "storage/pellam.h"
#include "support/log.h"

namespace fs = std::filesystem;
using namespace pellam;
using s3test::error_xml;
using s3test::Reply;

namespace {

const std::string kListTwoKeys =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>out</Name><Prefix>run1/</Prefix>"
    "<IsTruncated>false</IsTruncated><Contents><Key>run1/a.bin</Key></Contents>"
    "<Contents><Key>run1/b.bin</Key></Contents></ListBucketResult>";

class Faults : public s3test::CannedTest {
 protected:
  void SetUp() override {
    logger.set_level(logging::DEBUG);
    logger.add_handler(capture);
  }
  void TearDown() override { logger.remove_handler(capture); }
  RetryPolicy no_wait() {
    RetryPolicy p;
    p.sleep = [this](std::chrono::milliseconds d) { waits.push_back(d.count()); };
    return p;
  }
  logging::Logger& logger = logging::get_logger("pellam.test.faults");
  std::shared_ptr<logging::CaptureHandler> capture = std::make_shared<logging::CaptureHandler>();
  std::vector<long> waits;
};

TEST_F(Faults, DeniedAccessRaisesInsteadOfAnsweringFalse) {
  start({{403, ""}});
  try {
    Path::exists("s3://out/a/x.bin");
    ADD_FAILURE();
  } catch (const S3Error& e) {
    EXPECT_EQ(e.http_status(), 403);
    EXPECT_EQ(e.code(), "403");
    EXPECT_EQ(e.uri(), "s3://out/a/x.bin");
  }
  server = nullptr;
  start({{403, error_xml("AccessDenied", "Access Denied")}});
  try {
    Path::is_dir("s3://out/a/b/");
    ADD_FAILURE();
  } catch (const S3Error& e) {
    EXPECT_EQ(e.code(), "AccessDenied");
    EXPECT_EQ(e.uri(), "s3://out/a/b/");
    EXPECT_EQ(std::string(e.what()), "s3://out/a/b/: AccessDenied (Access Denied)");
  }
  EXPECT_THROW(Path::list_files("s3://out/a/"), S3Error);
  char tmpl[] = "/tmp/pellam-faults-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  EXPECT_THROW(download_file_s3(S3File{"out", "a.bin"}, tmpl), S3Error);
  EXPECT_TRUE(fs::is_empty(tmpl));
  fs::remove_all(tmpl);
}

TEST_F(Faults, ServerErrorsAndDroppedConnectionsAreRetried) {
  start({{500, error_xml("InternalError", "try again")}, {503, error_xml("SlowDown", "slow")}, {0, "", true},
         {200, kListTwoKeys}});
  S3Client client(AwsConfig::from_environment(), no_wait());
  auto page = client.list_objects_v2("out", "run1/");
  EXPECT_EQ(page.keys, (std::vector<std::string>{"run1/a.bin", "run1/b.bin"}));
  EXPECT_EQ(waits, (std::vector<long>{200, 400, 800}));
  EXPECT_EQ(server->requests().size(), 4u);
}

TEST_F(Faults, PersistentServerErrorsEndInTheServiceError) {
  start({{500, error_xml("InternalError", "We encountered an internal error")}});
  setenv("AWS_SECRET_ACCESS_KEY", "SECRETVALUE123", 1);
  S3Client client(AwsConfig::from_environment(), no_wait());
  try {
    client.head_object("out", "k");
    ADD_FAILURE();
  } catch (const S3Error& e) {
    EXPECT_EQ(e.code(), "500");
    EXPECT_EQ(std::string(e.what()).find("SECRETVALUE123"), std::string::npos);
  }
  EXPECT_EQ(server->requests().size(), 5u);
  // No retry for an answer that will not change.
  server = nullptr;
  start({{404, error_xml("NoSuchKey", "The specified key does not exist.")}});
  S3Client again(AwsConfig::from_environment(), no_wait());
  EXPECT_THROW(again.get_object("out", "k"), S3Error);
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(Faults, AnUploadFailingHalfWayIsAborted) {
  char tmpl[] = "/tmp/pellam-faults-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string file = std::string(tmpl) + "/big.bin";
  std::ofstream(file, std::ios::binary) << std::string(11 * 1024 * 1024, 'z');
  start({{200,
          "<?xml version=\"1.0\"?><InitiateMultipartUploadResult><Bucket>out</Bucket><Key>big.bin</Key>"
          "<UploadId>UP123</UploadId></InitiateMultipartUploadResult>"},
         {200, "", false, {"ETag: \"e1\""}},
         {403, error_xml("AccessDenied", "Access Denied")},
         {204, ""}});
  S3Client client(AwsConfig::from_environment(), no_wait());
  TransferConfig five_mib{5 * 1024 * 1024, 5 * 1024 * 1024};
  EXPECT_THROW(client.upload_file(file, "out", "big.bin", {}, five_mib), S3Error);
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0], "POST /out/big.bin?uploads=");
  EXPECT_EQ(reqs[1], "PUT /out/big.bin?partNumber=1&uploadId=UP123");
  EXPECT_EQ(reqs[3], "DELETE /out/big.bin?uploadId=UP123");
  fs::remove_all(tmpl);
}

TEST_F(Faults, KeysTheStoreDidNotDeleteAreReported) {
  std::string result =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeleteResult><Error><Key>run1/b.bin</Key>"
      "<Code>AccessDenied</Code><Message>Access Denied</Message></Error></DeleteResult>";
  start({{200, kListTwoKeys}, {200, result}});
  try {
    Path::rmtree("s3://out/run1");
    ADD_FAILURE() << "a partial removal must not pass for a success";
  } catch (const S3Error& e) {
    EXPECT_EQ(e.code(), "AccessDenied");
    EXPECT_NE(std::string(e.what()).find("1 of 2 objects not deleted: s3://out/run1/b.bin (AccessDenied)"),
              std::string::npos)
        << e.what();
  }
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].find("prefix=run1%2F"), std::string::npos) << reqs[0];
  EXPECT_EQ(reqs[1], "POST /out?delete=");

  server = nullptr;
  start({{200, kListTwoKeys}, {200, result}});
  Path::rmtree(S3File{"out", "run1"}, &logger);
  auto msgs = capture->messages(logging::ERROR);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].rfind("Couldn't delete: S3File(bucket='out', key='run1'). Reason: ", 0), 0u) << msgs[0];
}

TEST_F(Faults, ARefusedRemovalIsLoggedOnce) {
  start({{403, error_xml("AccessDenied", "Access Denied")}});
  Path::rm("s3://out/a.bin", &logger);
  Path::rm(S3File{"out", "a.bin"}, &logger);
  Path::rm("s3://out/a.bin");  // no logger: nothing to report through
  EXPECT_EQ(capture->messages(logging::ERROR),
            (std::vector<std::string>{
                "Couldn't delete: s3://out/a.bin. Reason: s3://out/a.bin: AccessDenied (Access Denied)",
                "Couldn't delete: S3File(bucket='out', key='a.bin'). Reason: s3://out/a.bin: AccessDenied (Access "
                "Denied)"}));
}

TEST_F(Faults, NoServerIsAConnectionErrorNamingTheUri) {
  start({{200, ""}});
  int port = server->port();
  server = nullptr;  // nothing listens there any more
  s3test::point_at(port);
  S3Client client(AwsConfig::from_environment(), no_wait());
  try {
    client.head_object("out", "k.bin");
    ADD_FAILURE();
  } catch (const S3Error& e) {
    EXPECT_EQ(e.code(), "ConnectionError");
    EXPECT_EQ(e.uri(), "s3://out/k.bin");
  }
  EXPECT_EQ(waits.size(), 4u);
}

}  // namespace
