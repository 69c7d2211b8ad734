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
#include "support/subprocess.h"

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

TEST_F(Faults, ADownloadCutShortLeavesNoFile) {
  std::string body(100000, 'd');
  start({{200, "", false, {"Content-Length: 100000"}}, {200, body, false, {}, true}});
  setenv("AWS_MAX_ATTEMPTS", "2", 1);
  char tmpl[] = "/tmp/pellam-faults-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  try {
    download_file_s3(S3File{"out", "obj.bin"}, tmpl);
    ADD_FAILURE();
  } catch (const S3Error& e) {
    EXPECT_EQ(e.code(), "ConnectionError") << e.what();
  }
  EXPECT_EQ(server->requests().size(), 3u) << "one HEAD, then the GET and its retry";
  EXPECT_TRUE(fs::is_empty(tmpl));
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

TEST_F(Faults, ABucketInAnotherRegionIsFollowed) {
  start({{301, error_xml("PermanentRedirect", "use the right endpoint"), false, {"x-amz-bucket-region: eu-west-1"}},
         {200, "", false, {"ETag: \"abc\""}}});
  S3Client client(AwsConfig::from_environment(), no_wait());
  EXPECT_EQ(client.head_object("out", "k").etag, "\"abc\"");
  auto heads = server->heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_NE(heads[0].find("/us-east-1/s3/aws4_request"), std::string::npos);
  EXPECT_NE(heads[1].find("/eu-west-1/s3/aws4_request"), std::string::npos);
  EXPECT_TRUE(waits.empty());
}

TEST_F(Faults, RequestsAreSignedAndKeysSentAsWritten) {
  start({{200, ""}});
  setenv("AWS_SESSION_TOKEN", "session-token-1", 1);
  S3Client client(AwsConfig::from_environment(), no_wait());
  client.put_object("out", "a/../b c+d", "body");
  auto heads = server->heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(server->requests()[0], "PUT /out/a/../b%20c%2Bd");
  EXPECT_NE(heads[0].find("Authorization: AWS4-HMAC-SHA256 Credential=testing/"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("x-amz-security-token: session-token-1"), std::string::npos);
  EXPECT_NE(heads[0].find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token"),
            std::string::npos)
      << heads[0];
}

// moto does not check signatures; botocore's signer, where the machine has it, does.
TEST_F(Faults, SignaturesAgreeWithBotocore) {
  support::ProcessResult probe;
  try {
    probe = support::run_process({"python3", "-c", "import botocore"});
  } catch (const support::SpawnError&) {
    probe.exit_code = 127;
  }
  if (probe.exit_code != 0) GTEST_SKIP() << "python3 with botocore is not installed: signature check skipped";
  start({{200, kListTwoKeys}});
  setenv("AWS_SESSION_TOKEN", "session/token+1=", 1);
  S3Client client(AwsConfig::from_environment(), no_wait());
  client.list_objects_v2("out", "a b/+=~", "/", "tok+/=", 7);
  client.put_object("out", "dir/a b~c&d=e.bin", "hello");
  client.delete_objects("out", {"a", "b&c"});
  client.head_object("out", "x y/z");
  char tmpl[] = "/tmp/pellam-sig-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string heads_file = std::string(tmpl) + "/heads.txt";
  {
    std::ofstream out(heads_file, std::ios::binary);
    for (const auto& h : server->heads()) out << h << "\n=====\n";
  }
  auto r = support::run_process({"python3", std::string(STORAGE_TEST_SRC_DIR) + "/verify_sigv4.py", heads_file, "testing"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(server->heads().size(), 4u);
  fs::remove_all(tmpl);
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
