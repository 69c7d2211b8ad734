// Failures the store can answer with: denied access, server errors and dropped
// connections (retried), per-key removal errors and an upload failing half way. A canned
// loopback server scripts the answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "s3_test_env.h"
#include "storage/pellam.h"
#include "storage/stream.h"
#include "support/log.h"
#include "support/subprocess.h"
#include "test_files.h"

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
    store_logger.set_level(logging::DEBUG);
    store_logger.add_handler(store_log);
  }
  void TearDown() override {
    logger.remove_handler(capture);
    store_logger.remove_handler(store_log);
    store_logger.set_level(logging::NOTSET);
  }
  // Retries that record their waits instead of sleeping, each wait the longest the
  // backoff allows.
  RetryPolicy no_wait() {
    RetryPolicy p;
    p.sleep = [this](std::chrono::milliseconds d) { waits.push_back(d.count()); };
    p.jitter = [] { return 1.0; };
    return p;
  }
  logging::Logger& logger = logging::get_logger("pellam.test.faults");
  std::shared_ptr<logging::CaptureHandler> capture = std::make_shared<logging::CaptureHandler>();
  // What the storage layer itself logs.
  logging::Logger& store_logger = logging::get_logger("pellam");
  std::shared_ptr<logging::CaptureHandler> store_log = std::make_shared<logging::CaptureHandler>();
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
  const test_files::ScratchDir scratch("pellam-faults-");
  const std::string folder = scratch.root.string();
  EXPECT_THROW(download_file_s3(S3File{"out", "a.bin"}, folder), S3Error);
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(Faults, ServerErrorsAndDroppedConnectionsAreRetried) {
  start({{500, error_xml("InternalError", "try again")}, {503, error_xml("SlowDown", "slow")}, {0, "", true},
         {200, kListTwoKeys}});
  S3Client client(AwsConfig::from_environment(), no_wait());
  auto page = client.list_objects_v2("out", "run1/");
  EXPECT_EQ(page.keys, (std::vector<std::string>{"run1/a.bin", "run1/b.bin"}));
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000}));
  EXPECT_EQ(server->requests().size(), 4u);
  // Each retry says so at WARNING, each request at DEBUG; no header, no secret.
  auto warnings = store_log->messages(logging::WARNING);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "s3://out/run1/: GET failed on attempt 1 of 10: InternalError (try again); retrying in 1.0 s");
  EXPECT_EQ(warnings[1], "s3://out/run1/: GET failed on attempt 2 of 10: SlowDown (slow); retrying in 2.0 s");
  EXPECT_TRUE(warnings[2].starts_with("s3://out/run1/: GET failed on attempt 3 of 10: ConnectionError (")) << warnings[2];
  EXPECT_TRUE(warnings[2].ends_with("); retrying in 4.0 s")) << warnings[2];
  auto all = store_log->messages();
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0], "GET s3://out/run1/ 500");
  EXPECT_EQ(all[6], "GET s3://out/run1/ 200");
  for (const auto& m : all) EXPECT_EQ(m.find("testing"), std::string::npos) << m;
}

TEST_F(Faults, WaitsAreJitteredCappedAndBudgeted) {
  start({{503, error_xml("SlowDown", "slow")}});
  // Full jitter: a random part of each step, never past the step.
  RetryPolicy p = no_wait();
  p.jitter = {};
  S3Client random_waits(AwsConfig::from_environment(), p);
  EXPECT_THROW(random_waits.head_object("out", "k"), S3Error);
  ASSERT_FALSE(waits.empty());
  for (size_t i = 0; i < waits.size(); ++i) EXPECT_LE(waits[i], std::min(20000L, 1000L << i)) << i;
  // At the longest waits, 1 + 2 + 4 + 8 s, then 10 s of the 16 s step fill the 25 s budget.
  waits.clear();
  p = no_wait();
  p.max_attempts = 100;
  S3Client budgeted(AwsConfig::from_environment(), p);
  EXPECT_THROW(budgeted.head_object("out", "k"), S3Error);
  // (The failed attempts themselves take a few milliseconds of the budget.)
  auto settle = [](std::vector<long> w) {
    if (!w.empty()) w.back() = (w.back() + 500) / 1000 * 1000;
    return w;
  };
  EXPECT_EQ(settle(waits), (std::vector<long>{1000, 2000, 4000, 8000, 10000}));
  // Each step is capped at 20 s.
  waits.clear();
  p.budget = std::chrono::milliseconds(100000);
  S3Client capped(AwsConfig::from_environment(), p);
  EXPECT_THROW(capped.head_object("out", "k"), S3Error);
  EXPECT_EQ(settle(waits), (std::vector<long>{1000, 2000, 4000, 8000, 16000, 20000, 20000, 20000, 9000}));
  // The base step comes from the environment where a test or a user shortens it.
  waits.clear();
  setenv("PELLAM_S3_RETRY_BASE_MS", "3", 1);
  setenv("AWS_MAX_ATTEMPTS", "4", 1);
  S3Client short_waits(AwsConfig::from_environment(), no_wait());
  EXPECT_THROW(short_waits.head_object("out", "k"), S3Error);
  EXPECT_EQ(waits, (std::vector<long>{3, 6, 12}));
  unsetenv("PELLAM_S3_RETRY_BASE_MS");
  // A malformed AWS_MAX_ATTEMPTS is named and ignored.
  for (const char* bad : {"abc", "0", "-2", "3x"}) {
    setenv("AWS_MAX_ATTEMPTS", bad, 1);
    EXPECT_EQ(AwsConfig::from_environment().max_attempts, 0) << bad;
    EXPECT_EQ(AwsConfig::from_environment().max_attempts, 0) << bad;
    size_t n = 0;
    for (const auto& m : store_log->messages(logging::WARNING))
      n += m == std::string("ignoring AWS_MAX_ATTEMPTS=") + bad + ": not a whole number from 1 to 1000";
    EXPECT_EQ(n, 1u) << bad << ": named once";
  }
  unsetenv("AWS_MAX_ATTEMPTS");
}

TEST_F(Faults, AnErrorInsideA200AnswerIsRetriedByItsCode) {
  const std::string done =
      "<?xml version=\"1.0\"?><CompleteMultipartUploadResult><Bucket>out</Bucket><Key>k</Key>"
      "</CompleteMultipartUploadResult>";
  start({{200, error_xml("InternalError", "hiccup")}, {200, done}});
  S3Client client(AwsConfig::from_environment(), no_wait());
  client.complete_multipart_upload("out", "k", "UP1", {"\"e1\""});
  EXPECT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(waits.size(), 1u);

  const std::string copied = "<?xml version=\"1.0\"?><CopyObjectResult><ETag>\"e\"</ETag></CopyObjectResult>";
  server = nullptr;
  start({{200, error_xml("SlowDown", "slow")}, {200, copied}});
  S3Client copier(AwsConfig::from_environment(), no_wait());
  copier.copy_object("out", "a", "out", "b");
  EXPECT_EQ(server->requests().size(), 2u);

  // An error that will not change is raised at once, naming the target.
  server = nullptr;
  start({{200, error_xml("InvalidPart", "gone")}});
  S3Client failing(AwsConfig::from_environment(), no_wait());
  try {
    failing.complete_multipart_upload("out", "k", "UP1", {"\"e1\""});
    ADD_FAILURE();
  } catch (const S3Error& e) {
    EXPECT_EQ(std::string(e.what()), "s3://out/k: InvalidPart (gone)");
  }
  EXPECT_EQ(server->requests().size(), 1u);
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
  EXPECT_EQ(server->requests().size(), 6u) << "five waits fill the retry budget";
  // No retry for an answer that will not change.
  server = nullptr;
  start({{404, error_xml("NoSuchKey", "The specified key does not exist.")}});
  S3Client again(AwsConfig::from_environment(), no_wait());
  EXPECT_THROW(again.get_object("out", "k"), S3Error);
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(Faults, AnUploadFailingHalfWayIsAborted) {
  const test_files::ScratchDir scratch("pellam-faults-");
  const std::string folder = scratch.root.string();
  std::string file = folder + "/big.bin";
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
}

// An abort that fails too is retried on its own short budget, then named in a WARNING with
// the command that removes the parts.
TEST_F(Faults, AFailedAbortIsRetriedThenNamedWithItsCleanup) {
  const std::string initiated =
      "<?xml version=\"1.0\"?><InitiateMultipartUploadResult><Bucket>out</Bucket><Key>a b.bin</Key>"
      "<UploadId>UP123</UploadId></InitiateMultipartUploadResult>";
  const test_files::ScratchDir scratch("pellam-faults-");
  const std::string folder = scratch.root.string();
  std::string file = folder + "/big.bin";
  std::ofstream(file, std::ios::binary) << std::string(11 * 1024 * 1024, 'z');
  start({{200, initiated},
         {200, "", false, {"ETag: \"e1\""}},
         {403, error_xml("ExpiredToken", "The provided token has expired.")},
         {503, error_xml("ServiceUnavailable", "down")}});
  S3Client client(AwsConfig::from_environment(), no_wait());
  TransferConfig five_mib{5 * 1024 * 1024, 5 * 1024 * 1024};
  try {
    client.upload_file(file, "out", "a b.bin", {}, five_mib);
    ADD_FAILURE();
  } catch (const S3Error& e) {
    EXPECT_EQ(e.code(), "ExpiredToken") << "the upload's own failure is what is raised";
  }
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 7u);
  for (size_t i = 3; i < 7; ++i) EXPECT_EQ(reqs[i], "DELETE /out/a%20b.bin?uploadId=UP123");
  // About five seconds for the abort (less the few milliseconds its failed attempts took).
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_EQ(waits[0], 1000);
  EXPECT_EQ(waits[1], 2000);
  EXPECT_GT(waits[2], 1900);
  EXPECT_LE(waits[2], 2000);
  auto warnings = store_log->messages(logging::WARNING);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.back(),
            "could not abort the multipart upload of s3://out/a b.bin (upload id UP123): ServiceUnavailable "
            "(down); its parts stay on the store until removed: aws s3api abort-multipart-upload --bucket 'out' "
            "--key 'a b.bin' --upload-id 'UP123'");

  // The stream layer's abort (a writer failing half way) does the same.
  server = nullptr;
  start({{200, initiated}, {200, "", false, {"ETag: \"e1\""}}, {0, "", true}});
  short_retries();
  store_log->clear();
  {
    StreamOptions five;
    five.part_size = 5 * 1024 * 1024;
    OutputStream out("s3://out/a b.bin", five);
    std::string chunk(6 * 1024 * 1024, 'y');
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  warnings = store_log->messages(logging::WARNING);
  ASSERT_FALSE(warnings.empty());
  EXPECT_TRUE(warnings.back().starts_with("could not abort the multipart upload of s3://out/a b.bin (upload id "
                                          "UP123): ConnectionError"))
      << warnings.back();
  EXPECT_EQ(server->requests().back(), "DELETE /out/a%20b.bin?uploadId=UP123");
}

// A streamed output grows its parts as they accumulate, so it never runs out of the
// store's 10,000 parts.
TEST_F(Faults, StreamedPartsGrowAsTheyAccumulate) {
  start({{200,
          "<?xml version=\"1.0\"?><InitiateMultipartUploadResult><Bucket>out</Bucket><Key>t.csv</Key>"
          "<UploadId>UP9</UploadId></InitiateMultipartUploadResult>"},
         {200, "", false, {"ETag: \"e\""}}});
  StreamOptions options;
  options.part_size = 5 * 1024 * 1024;
  options.parts_per_doubling = 2;
  OutputStream out("s3://out/t.csv", options);
  std::string mib(1024 * 1024, 'r');
  for (int i = 0; i < 31; ++i) out.write(mib.data(), static_cast<std::streamsize>(mib.size()));
  out.close();
  std::vector<std::string> sizes;
  for (const auto& head : server->heads()) {
    if (!head.starts_with("PUT ")) continue;
    size_t at = head.find("Content-Length: ");
    sizes.push_back(head.substr(at + 16, head.find("\r\n", at) - at - 16));
  }
  const std::string five = std::to_string(5 << 20), ten = std::to_string(10 << 20);
  EXPECT_EQ(sizes, (std::vector<std::string>{five, five, ten, ten, std::to_string(1 << 20)}));
  EXPECT_TRUE(server->requests().back().starts_with("POST /out/t.csv?uploadId=UP9")) << server->requests().back();
}

TEST_F(Faults, ADownloadCutShortLeavesNoFile) {
  std::string body(100000, 'd');
  start({{200, "", false, {"Content-Length: 100000"}}, {200, body, false, {}, true}});
  setenv("AWS_MAX_ATTEMPTS", "2", 1);
  short_retries();
  const test_files::ScratchDir scratch("pellam-faults-");
  const std::string folder = scratch.root.string();
  try {
    download_file_s3(S3File{"out", "obj.bin"}, folder);
    ADD_FAILURE();
  } catch (const S3Error& e) {
    EXPECT_EQ(e.code(), "ConnectionError") << e.what();
  }
  EXPECT_EQ(server->requests().size(), 3u) << "one HEAD, then the GET and its retry";
  EXPECT_TRUE(fs::is_empty(folder));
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
  // Debian's python3, whose botocore scripts/install-deps.sh installs, before another on PATH.
  const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  support::ProcessResult probe;
  try {
    probe = support::run_process({python, "-c", "import botocore"});
  } catch (const support::SpawnError&) {
    probe.exit_code = 127;
  }
  if (probe.exit_code != 0)
    GTEST_FAIL() << python << " with botocore is not installed (scripts/install-deps.sh installs python3-botocore)";
  start({{200, kListTwoKeys}});
  setenv("AWS_SESSION_TOKEN", "session/token+1=", 1);
  S3Client client(AwsConfig::from_environment(), no_wait());
  client.list_objects_v2("out", "a b/+=~", "/", "tok+/=", 7);
  client.put_object("out", "dir/a b~c&d=e.bin", "hello");
  client.delete_objects("out", {"a", "b&c"});
  client.head_object("out", "x y/z");
  const test_files::ScratchDir scratch("pellam-sig-");
  const std::string folder = scratch.root.string();
  std::string heads_file = folder + "/heads.txt";
  {
    std::ofstream out(heads_file, std::ios::binary);
    for (const auto& h : server->heads()) out << h << "\n=====\n";
  }
  auto r = support::run_process({python, std::string(STORAGE_TEST_SRC_DIR) + "/verify_sigv4.py", heads_file, "testing"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(server->heads().size(), 4u);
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
  EXPECT_EQ(waits.size(), 5u);
  // An endpoint's "user:password@" never reaches a message.
  setenv("AWS_ENDPOINT_URL", ("http://user:pa55word@127.0.0.1:" + std::to_string(port)).c_str(), 1);
  S3Client with_password(AwsConfig::from_environment(), no_wait());
  try {
    with_password.head_object("out", "k.bin");
    ADD_FAILURE();
  } catch (const S3Error& e) {
    EXPECT_EQ(std::string(e.what()).find("pa55word"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("(http://127.0.0.1:"), std::string::npos) << e.what();
  }
  for (const auto& m : store_log->messages()) EXPECT_EQ(m.find("pa55word"), std::string::npos) << m;
}

}  // namespace
