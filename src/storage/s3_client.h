// A small S3 client on libcurl: the requests the storage layer needs, signed with
// AWS Signature Version 4 by libcurl itself.
//
// One S3Client is made per storage operation from the environment (AwsConfig), so that
// nothing is shared between calls or threads. Every request is retried with backoff on
// connection errors and 5xx answers; a failure raises S3Error, which carries the service's
// error code ("NoSuchKey", "AccessDenied", or the HTTP status as text, "404", when the
// answer has no body, as for HEAD) and the "s3://bucket/key" it concerns. Secrets never
// appear in a message.
//
// Every request is logged at DEBUG (method, URI, status; never a header) on the logger
// "pellam", and every retry at WARNING (URI, attempt n of m, cause, wait). The waits are
// "full jitter" backoff: a random part of base * 2^(n - 1), each capped at 20 s, and a
// request stops being retried once its failed attempts and waits have taken about 25 s,
// so a store that restarts in a few seconds is ridden out and a dead endpoint fails
// within about a minute. AWS_MAX_ATTEMPTS caps the attempts; AWS_RETRY_MODE is ignored.
//
// Requests go path-style to a configured endpoint (AWS_ENDPOINT_URL_S3 / AWS_ENDPOINT_URL:
// test servers, S3-compatible stores) and virtual-hosted style to AWS itself; a bucket in
// another region is followed once, as the store names it. AWS_CA_BUNDLE and the usual proxy
// variables apply. Credentials come from the environment or the shared files only (no SSO,
// credential_process or instance metadata).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pellam {

class S3Error : public std::runtime_error {
 public:
  S3Error(std::string code, long http_status, std::string uri, std::string message);
  const std::string& code() const { return code_; }
  long http_status() const { return http_status_; }  // 0 when no answer came
  const std::string& uri() const { return uri_; }
  const std::string& service_message() const { return message_; }
  // What failed, without the URI: the code and the store's message, "Code (message)".
  std::string cause() const;

 private:
  std::string code_;
  long http_status_;
  std::string uri_;
  std::string message_;
};

// Where and as whom to talk to the store.
struct AwsConfig {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::string region = "us-east-1";
  std::string endpoint_url;  // empty: AWS itself
  int max_attempts = 0;      // AWS_MAX_ATTEMPTS; 0: the retry policy's own
  int retry_base_ms = 0;     // PELLAM_S3_RETRY_BASE_MS: the first backoff step; 0: the policy's
  int list_page_size = 0;    // PELLAM_S3_PAGE_SIZE: keys per listing page; 0: the store's (1000)
  // Reads AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_PROFILE,
  // AWS_SHARED_CREDENTIALS_FILE / ~/.aws/credentials, AWS_CONFIG_FILE / ~/.aws/config,
  // AWS_REGION, AWS_DEFAULT_REGION, AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL and
  // AWS_MAX_ATTEMPTS (and PELLAM_S3_PAGE_SIZE, PELLAM_S3_RETRY_BASE_MS), in the
  // order of precedence the AWS tools use.
  static AwsConfig from_environment();
};

// Retries of one request: at most `max_attempts` attempts in all; the wait before attempt
// n + 1 is jitter() * min(max_delay, base_delay * 2^(n - 1)), and retrying stops when the
// failed attempts after the first and the waits would pass `budget`. `sleep` and `jitter`
// (a number in [0, 1], random by default) are replaceable so that tests need not wait.
struct RetryPolicy {
  int max_attempts = 10;
  std::chrono::milliseconds base_delay{1000};
  std::chrono::milliseconds max_delay{20000};
  std::chrono::milliseconds budget{25000};
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<double()> jitter;
};

struct ObjectInfo {
  uint64_t content_length = 0;
  std::string etag;
};

struct ListPage {
  std::vector<std::string> common_prefixes;
  std::vector<std::string> keys;
  bool is_truncated = false;
  std::string next_continuation_token;
};

struct DeleteFailure {
  std::string key;
  std::string code;
  std::string message;
};

// Called with the number of bytes moved since the previous call.
using ProgressFn = std::function<void(uint64_t n_bytes)>;

// Multipart upload above `multipart_threshold`, in parts of `part_size` bytes (the
// store's minimum part size is 5 MiB), as the AWS tools' managed transfers do.
struct TransferConfig {
  uint64_t multipart_threshold = 8 * 1024 * 1024;
  uint64_t part_size = 8 * 1024 * 1024;
};

class S3Client {
 public:
  explicit S3Client(AwsConfig config = AwsConfig::from_environment(), RetryPolicy retry = {});
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  void create_bucket(const std::string& bucket);
  // A missing object raises code "404"; a missing bucket "NoSuchBucket".
  ObjectInfo head_object(const std::string& bucket, const std::string& key);
  // True when the bucket answers a HEAD, false for a 404; other errors raise.
  bool bucket_exists(const std::string& bucket);
  // Streams the object into `path`, written under a temporary name beside it and renamed
  // when complete, so a failure never leaves a partial file at `path`.
  void download_to_file(const std::string& bucket, const std::string& key, const std::string& path,
                        const ProgressFn& progress = {});
  std::string get_object(const std::string& bucket, const std::string& key);
  // The bytes [first, first + length) of the object (fewer at its end).
  std::string get_object_range(const std::string& bucket, const std::string& key, uint64_t first,
                               uint64_t length);
  void put_object(const std::string& bucket, const std::string& key, std::string_view body);
  // A single PUT up to the threshold, else a multipart upload that is aborted on failure:
  // the object appears only when the whole file has been stored.
  void upload_file(const std::string& path, const std::string& bucket, const std::string& key,
                   const ProgressFn& progress = {}, const TransferConfig& transfer = {});
  void copy_object(const std::string& src_bucket, const std::string& src_key,
                   const std::string& dst_bucket, const std::string& dst_key);
  void delete_object(const std::string& bucket, const std::string& key);
  // DeleteObjects, 1000 keys per request; the keys the store did not delete.
  std::vector<DeleteFailure> delete_objects(const std::string& bucket,
                                            const std::vector<std::string>& keys);
  ListPage list_objects_v2(const std::string& bucket, const std::string& prefix,
                           const std::string& delimiter = "",
                           const std::string& continuation_token = "", int max_keys = -1);

  // Multipart upload steps, for the streaming writer.
  std::string create_multipart_upload(const std::string& bucket, const std::string& key);
  std::string upload_part(const std::string& bucket, const std::string& key,
                          const std::string& upload_id, int part_number, std::string_view data);
  void complete_multipart_upload(const std::string& bucket, const std::string& key,
                                 const std::string& upload_id,
                                 const std::vector<std::string>& etags);
  void abort_multipart_upload(const std::string& bucket, const std::string& key,
                              const std::string& upload_id);
  // Aborts with a short retry budget of its own; when that fails too, logs a WARNING
  // naming the URI, the upload id, the cause and the command that removes the parts.
  // False then. Never raises.
  bool abort_upload_or_warn(const std::string& bucket, const std::string& key,
                            const std::string& upload_id) noexcept;
  // Keys with an unfinished multipart upload under `prefix`.
  std::vector<std::string> list_multipart_uploads(const std::string& bucket,
                                                  const std::string& prefix = "");

  const AwsConfig& config() const { return config_; }

  struct Response;

 private:
  struct Request;
  Response perform(Request& request);
  Response perform(Request& request, const RetryPolicy& policy);
  Response perform_once(Request& request);

  AwsConfig config_;
  RetryPolicy retry_;
  void* curl_ = nullptr;  // one easy handle per client: connections are reused
};

// "s3://bucket/key" (the key may be empty).
std::string s3_uri(const std::string& bucket, const std::string& key);

// Percent-encodes every byte but the unreserved ones (and "/" when `keep_slash`).
std::string uri_encode(std::string_view text, bool keep_slash);

}  // namespace pellam
