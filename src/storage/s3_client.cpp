/*
 * Talks to an S3-compatible object store over libcurl: public methods describe an operation in a
 * Request, and perform() sends it, retries it and turns a failed answer into an S3Error.
 * perform_once() makes a single attempt; its callbacks stream the body from memory or a file and
 * send the answer to memory or a file. Multipart uploads go create, parts, complete, with an abort
 * when a step throws. All requests of a client share one curl handle and one config_ whose region
 * perform() may change, so a client must not be used by two threads at once.
 */
#include "storage/s3_client.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <pugixml.hpp>
#include <random>
#include <thread>
#include <tuple>
#include <utility>

#include "storage/cleanup.h"
#include "storage/curl_api.h"
#include "support/log.h"

namespace pellam {

namespace {

// With code "SlowDown" and message "try later" this gives "SlowDown (try later)"; an empty message
// leaves the bare code, without empty brackets.
std::string code_and_message(const std::string& code, const std::string& message) {
  return code + (message.empty() ? "" : " (" + message + ")");
}

}  // namespace

S3Error::S3Error(std::string code, long http_status, std::string uri, std::string message)
    : std::runtime_error((uri.empty() ? "" : uri + ": ") + code_and_message(code, message)),
      code_(std::move(code)),
      http_status_(http_status),
      uri_(std::move(uri)),
      message_(std::move(message)) {}

// The same text as what() but without the URI, for log lines that already name it.
std::string S3Error::cause() const { return code_and_message(code_, message_); }

std::string s3_uri(const std::string& bucket, const std::string& key) {
  return "s3://" + bucket + "/" + key;
}

// Percent-encodes bytes, not characters, with the uppercase hex digits that request signing
// expects. "a b/c" becomes "a%20b/c" with keep_slash, as object paths need, and "a%20b%2Fc"
// without it, as query values need.
std::string uri_encode(std::string_view text, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: a byte such as 0xC3 would be negative as a signed char, and c >> 4
  // would then index outside the digit table.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

// Undoes the url encoding of a listing: "a%2Bb+c" gives "a+b c". A '%' that is not followed by two
// hex digits is kept as it stands, so "100%" passes through and std::stoi never sees text it would
// throw on.
std::string url_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Two lowercase digits for one digest byte, so SHA-256 gives 64 characters. Empty data is valid
// input and gives the digest of the empty string, which requests without a body send.
std::string digest_hex(const EVP_MD* md, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[buf[i] >> 4];
    out += hex[buf[i] & 15];
  }
  return out;
}

// Encodes the raw 16 digest bytes, not their hex form, as the Content-MD5 header requires. That
// makes 24 characters plus the terminating NUL EVP_EncodeBlock writes, well within the 64-byte
// buffer.
std::string md5_base64(std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), buf, &len, EVP_md5(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, buf, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

// Line breaks are escaped along with the markup characters because an XML parser normalizes raw
// ones: a key holding "\r" would reach the store as a key holding "\n", and a different object
// would be named.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\r': out += "&#13;"; break;
      case '\n': out += "&#10;"; break;
      default: out += c;
    }
  }
  return out;
}

// A bucket name the store could accept; anything else is a malformed URI that must not
// turn into a request for some other path.
bool valid_bucket(const std::string& b) {
  if (b.empty() || b.size() > 255) return false;
  return std::all_of(b.begin(), b.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
  });
}

// Stricter than valid_bucket: the name becomes one label of a host name, so it must be 3 to 63
// characters long. Dots are refused too, since a wildcard TLS certificate covers a single label;
// such buckets are addressed by path instead.
bool dns_compatible(const std::string& b) {
  if (b.size() < 3 || b.size() > 63) return false;
  return std::all_of(b.begin(), b.end(), [](unsigned char c) {
    return std::islower(c) || std::isdigit(c) || c == '-';
  });
}

// The body of an S3 error answer, or empty fields when it is not one.
std::pair<std::string, std::string> parse_error(const std::string& body) {
  if (body.empty()) return {};
  pugi::xml_document doc;
  // A body that is not XML is no failure here: the empty code makes perform() fall back to the
  // HTTP status.
  if (!doc.load_buffer(body.data(), body.size())) return {};
  pugi::xml_node e = doc.child("Error");
  if (!e) return {};
  return {e.child_value("Code"), e.child_value("Message")};
}

// Drops a registration of the interrupt cleanup when the work is over, however it ended.
struct Untrack {
  uint64_t id;
  ~Untrack() { untrack(id); }
};

// A request for a bucket the store could not accept never leaves: `uri` names it.
void require_bucket(const std::string& bucket, const std::string& uri) {
  if (!valid_bucket(bucket))
    throw S3Error("InvalidBucketName", 0, uri, bucket.empty() ? "the URI names no bucket" : "not a valid bucket name");
}

// Object requests need a key: a PUT without one would create a bucket.
void require_key(const std::string& bucket, const std::string& key) {
  const std::string uri = s3_uri(bucket, key);
  // The bucket first: "s3://" names no bucket before it names no object.
  require_bucket(bucket, uri);
  if (key.empty()) throw S3Error("InvalidObjectKey", 0, uri, "the URI names a bucket, not an object");
}

}  // namespace

// One operation as the public methods describe it. The body and a file descriptor are borrowed, so
// the caller must keep both alive until perform() returns. perform_once() resets the transfer
// state at the start of an attempt, except for `reported`.
struct S3Client::Request {
  std::string method = "GET";
  std::string bucket;
  std::string key;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::string> headers;
  // Body: from memory, or a slice of an open file (re-read from its offset on a retry).
  std::string_view body;
  // A descriptor of 0 or more takes precedence over `body`; -1 means the body is in memory,
  // possibly empty.
  int body_fd = -1;
  uint64_t body_offset = 0;
  uint64_t body_length = 0;
  // Answer body: into memory, or into a file descriptor when the status is 2xx.
  int sink_fd = -1;
  // Called with the number of new bytes since the last call, not with a running total.
  ProgressFn progress;
  // Makes perform() return a 416 answer instead of throwing, for range reads that may start past
  // the end of the object.
  bool accept_416 = false;
  // Some answers say 200 and still carry an <Error> body (CompleteMultipartUpload,
  // CopyObject): the store failed after it had started answering.
  bool error_in_ok = false;
  std::string name;  // the URI errors name, when not s3://bucket/key

  // Transfer state of one attempt.
  uint64_t sent = 0;
  uint64_t received = 0;
  // Not reset on a retry, so bytes are not counted twice: if the first attempt moved 700 of 1000
  // bytes, the second reports nothing until it has passed 700.
  uint64_t reported = 0;  // progress already reported, over all attempts
  std::string answer;
  bool sink_failed = false;
  // Saved at the failing write, because libcurl runs more code before perform_once() can build the
  // error, and that may change errno.
  int sink_errno = 0;
  // The curl handle, kept here so that the write callback can ask for the HTTP status.
  void* handle = nullptr;
};

struct S3Client::Response {
  long status = 0;
  std::string body;
  std::string etag;
  std::string bucket_region;  // x-amz-bucket-region, when the store names it
  // 0 when the answer gives no length, so an unknown length and an empty object look the same.
  uint64_t content_length = 0;
};


// Settings in the config win over the retry policy when they are positive; zero or less leaves the
// policy's value. The attempt limit ends up at 1 or more, and a policy without sleep or jitter
// functions gets working ones, while a test can pass its own.
S3Client::S3Client(AwsConfig config, RetryPolicy retry) : config_(std::move(config)), retry_(std::move(retry)) {
  if (config_.max_attempts > 0) retry_.max_attempts = config_.max_attempts;
  if (retry_.max_attempts < 1) retry_.max_attempts = 1;
  if (config_.retry_base_ms > 0) retry_.base_delay = std::chrono::milliseconds(config_.retry_base_ms);
  if (!retry_.sleep) retry_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!retry_.jitter) {
    // Parallel jobs that failed together must not retry in lock-step.
    retry_.jitter = [] {
      // A generator for each thread needs no lock and is seeded once, on first use in that thread.
      thread_local std::mt19937_64 gen{std::random_device{}()};
      return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
    };
  }
  // Without libcurl the client still answers what needs no request; a request says why.
  if (const CurlApi* api = curl_api()) curl_ = api->easy_init();
}

S3Client::~S3Client() {
  if (curl_) curl_api()->easy_cleanup(static_cast<CURL*>(curl_));
}

namespace {

// Takes the value after the header name and trims it: " \"abc\"\r\n" gives "\"abc\"", with the
// quotes of an ETag kept. For a line with no value, just "\r\n", b is 0 and e is npos, so the
// length wraps round to 0 and the result is empty.
std::string header_value(std::string_view line, size_t name_len) {
  std::string v(line.substr(name_len));
  size_t b = v.find_first_not_of(" \t");
  size_t e = v.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : v.substr(b, e - b + 1);
}

// Stands in for the store's message when the answer has no error body, as with HEAD. An unlisted
// status gives an empty text, and the error then shows the number alone.
const char* reason(long status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// An endpoint as it may appear in a message: without the "user:password@" of its URL.
std::string redact_endpoint(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

logging::Logger& storage_log() { return logging::get_logger("pellam"); }

// Adds to the status test in perform(): some of these codes come with a 4xx status, or inside a
// 200 answer when error_in_ok is set, and are still worth another try.
bool retryable_code(const std::string& code) {
  return code == "SlowDown" || code == "RequestTimeout" || code == "InternalError" ||
         code == "ServiceUnavailable" || code == "Throttling" || code == "RequestTimeTooSkewed";
}

// libcurl passes one header line at a time, without a terminating NUL, so the length is checked
// before the name is compared. Header names are case-insensitive. Returning anything but the full
// size would make libcurl abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* resp = static_cast<S3Client::Response*>(user);
  std::string_view line(data, size * n);
  if (line.size() > 5 && strncasecmp(line.data(), "etag:", 5) == 0) resp->etag = header_value(line, 5);
  if (line.size() > 20 && strncasecmp(line.data(), "x-amz-bucket-region:", 20) == 0)
    resp->bucket_region = header_value(line, 20);
  return size * n;
}

// The URL of a request: path-style addressing for a configured endpoint (test servers,
// S3-compatible stores), virtual-hosted style for AWS when the bucket name allows it.
std::string request_url(const AwsConfig& config, const std::string& bucket, const std::string& key,
                        std::vector<std::pair<std::string, std::string>> query) {
  std::string url;
  std::string path = "/" + uri_encode(key, true);
  if (!config.endpoint_url.empty()) {
    url = config.endpoint_url + "/" + bucket + (key.empty() ? "" : path);
  } else if (dns_compatible(bucket)) {
    url = "https://" + bucket + ".s3." + config.region + ".amazonaws.com" + path;
  } else {
    url = "https://s3." + config.region + ".amazonaws.com/" + bucket + (key.empty() ? "" : path);
  }
  // libcurl signs the query as it stands, so it goes out sorted and encoded already.
  std::sort(query.begin(), query.end());
  std::string qs;
  for (const auto& [k, v] : query) {
    if (!qs.empty()) qs += '&';
    // A parameter with an empty value keeps its '=', so {"uploads", ""} goes out as "uploads=",
    // the form a signed query has.
    qs += uri_encode(k, false) + "=" + uri_encode(v, false);
  }
  if (!qs.empty()) url += "?" + qs;
  return url;
}

}  // namespace

// Makes one attempt and returns whatever HTTP answer comes, errors included; judging the status is
// left to perform(). It throws when there is no usable answer or a local step fails, with HTTP
// status 0 in those cases.
S3Client::Response S3Client::perform_once(Request& r) {
  const std::string uri = r.name.empty() ? s3_uri(r.bucket, r.key) : r.name;
  std::string why;
  const CurlApi* api = curl_api(&why);
  if (!api) throw S3Error("LibraryError", 0, uri, "cannot load libcurl: " + why);
  if (!curl_) throw S3Error("LibraryError", 0, uri, "libcurl gave no handle (curl_easy_init)");
  CURL* h = static_cast<CURL*>(curl_);
  // Clears the options of the previous request but keeps open connections for reuse. Everything a
  // request needs must therefore be set again below.
  api->easy_reset(h);
  r.sent = 0;
  r.received = 0;
  r.answer.clear();
  r.sink_failed = false;
  r.handle = h;
  if (r.sink_fd >= 0) {
    // An earlier attempt may have written part of the object; without the truncate and the rewind,
    // a retry would append to it.
    if (::ftruncate(r.sink_fd, 0) != 0 || ::lseek(r.sink_fd, 0, SEEK_SET) != 0)
      throw S3Error("LocalWriteError", 0, uri, std::strerror(errno));
  }

  const std::string url = request_url(config_, r.bucket, r.key, r.query);

  api->easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which is unsafe in a program with several
  // threads.
  api->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Keys are names, not paths: "a/../b" must reach the store as written.
  api->easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // A dead endpoint must fail within about a minute, retries included.
  api->easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  if (const char* ca = std::getenv("AWS_CA_BUNDLE"); ca && *ca) api->easy_setopt(h, CURLOPT_CAINFO, ca);
  // A transfer that stalls for half a minute is a connection error (and retried).
  api->easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  api->easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
  // Built anew for each attempt, so that after perform() has switched region the next request is
  // signed for the new one.
  std::string sigv4 = "aws:amz:" + config_.region + ":s3";
  api->easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
  api->easy_setopt(h, CURLOPT_USERNAME, config_.access_key_id.c_str());
  api->easy_setopt(h, CURLOPT_PASSWORD, config_.secret_access_key.c_str());

  curl_slist* headers = nullptr;
  std::vector<std::string> hs = r.headers;
  if (r.body_fd >= 0) {
    // Hashing a file would mean reading it once more before sending. This value tells the store
    // that the signature does not cover the body; bodies in memory are small enough to hash and
    // are covered.
    hs.push_back("x-amz-content-sha256: UNSIGNED-PAYLOAD");
  } else {
    hs.push_back("x-amz-content-sha256: " + digest_hex(EVP_sha256(), r.body));
  }
  if (!config_.session_token.empty()) hs.push_back("x-amz-security-token: " + config_.session_token);
  for (const auto& s : hs) headers = api->slist_append(headers, s.c_str());
  // libcurl does not copy the list, so it must stay alive until easy_perform returns and is freed
  // right after.
  api->easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  uint64_t body_size = r.body_fd >= 0 ? r.body_length : r.body.size();
  // easy_setopt takes variable arguments, so the unary plus turns the lambda into a plain function
  // pointer. Such a lambda cannot capture anything; its state comes through `user`.
  auto read_cb = +[](char* buf, size_t size, size_t n, void* user) -> size_t {
    auto* rq = static_cast<Request*>(user);
    uint64_t total = rq->body_fd >= 0 ? rq->body_length : rq->body.size();
    // Never hands out more than the announced length: with 100 bytes left and a 64 KiB buffer it
    // gives 100, then 0, which tells libcurl the body is finished.
    size_t want = static_cast<size_t>(std::min<uint64_t>(size * n, total - rq->sent));
    if (want == 0) return 0;
    if (rq->body_fd >= 0) {
      // Reads at an absolute offset and leaves the file position alone, so a retry starts over
      // just by setting `sent` to 0, and the parts of an upload can share one descriptor.
      ssize_t got = ::pread(rq->body_fd, buf, want, static_cast<off_t>(rq->body_offset + rq->sent));
      // A read error, or a file that has become shorter since its size was taken, aborts the
      // transfer instead of ending the body early.
      if (got <= 0) return CURL_READFUNC_ABORT;
      want = static_cast<size_t>(got);
    } else {
      std::memcpy(buf, rq->body.data() + rq->sent, want);
    }
    rq->sent += want;
    if (rq->progress && rq->sent > rq->reported) {
      rq->progress(rq->sent - rq->reported);
      rq->reported = rq->sent;
    }
    return want;
  };
  auto write_cb = +[](char* data, size_t size, size_t n, void* user) -> size_t {
    auto* rq = static_cast<Request*>(user);
    size_t len = size * n;
    long status = 0;
    // The status is known by now, since headers arrive before the body. It decides where the bytes
    // go: the XML of an error answer must reach parse_error() and not the downloaded file.
    curl_api()->easy_getinfo(static_cast<CURL*>(rq->handle), CURLINFO_RESPONSE_CODE, &status);
    if (rq->sink_fd >= 0 && status >= 200 && status < 300) {
      size_t done = 0;
      while (done < len) {
        // write() may take fewer bytes than asked, so the loop goes on from where it stopped, and
        // an interrupted call is simply repeated.
        ssize_t w = ::write(rq->sink_fd, data + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          rq->sink_failed = true;
          rq->sink_errno = w < 0 ? errno : ENOSPC;
          // Returning fewer bytes than given makes libcurl stop with an error of its own;
          // sink_failed records the real cause.
          return 0;
        }
        done += static_cast<size_t>(w);
      }
      rq->received += len;
      if (rq->progress && rq->received > rq->reported) {
        rq->progress(rq->received - rq->reported);
        rq->reported = rq->received;
      }
    } else {
      rq->answer.append(data, len);
    }
    return len;
  };

  if (r.method == "HEAD") {
    // Tells libcurl not to wait for the body that Content-Length announces but a HEAD answer never
    // carries.
    api->easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (r.method == "PUT") {
    api->easy_setopt(h, CURLOPT_UPLOAD, 1L);
    api->easy_setopt(h, CURLOPT_READFUNCTION, read_cb);
    api->easy_setopt(h, CURLOPT_READDATA, &r);
    // With the size known, libcurl sends a Content-Length instead of a chunked body.
    api->easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_size));
  } else if (r.method == "POST") {
    api->easy_setopt(h, CURLOPT_POST, 1L);
    api->easy_setopt(h, CURLOPT_READFUNCTION, read_cb);
    api->easy_setopt(h, CURLOPT_READDATA, &r);
    // No POSTFIELDS is set, so libcurl takes the body from the read callback. A size of 0 is fine
    // and is what create_multipart_upload sends.
    api->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_size));
  } else if (r.method != "GET") {
    api->easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  api->easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
  api->easy_setopt(h, CURLOPT_WRITEDATA, &r);
  Response resp;
  api->easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  api->easy_setopt(h, CURLOPT_HEADERDATA, &resp);
  char errbuf[CURL_ERROR_SIZE] = {0};
  api->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = api->easy_perform(h);
  api->slist_free_all(headers);
  api->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_off_t cl = -1;
  api->easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  resp.content_length = cl > 0 ? static_cast<uint64_t>(cl) : 0;
  resp.body = std::move(r.answer);
  // Checked before rc, because a full disk also makes rc an error; reported as a connection
  // failure it would be retried.
  if (r.sink_failed) throw S3Error("LocalWriteError", 0, uri, std::strerror(r.sink_errno));
  if (rc != CURLE_OK) {
    std::string what = errbuf[0] ? errbuf : api->easy_strerror(rc);
    // Status 0 marks a connection-level failure for the retry loop.
    if (!config_.endpoint_url.empty()) what += " (" + redact_endpoint(config_.endpoint_url) + ")";
    throw S3Error("ConnectionError", 0, uri, what);
  }
  return resp;
}

S3Client::Response S3Client::perform(Request& r) { return perform(r, retry_); }

// Runs attempts until one succeeds, fails for good, or the attempt limit or time budget is used
// up. On success it returns a 2xx answer, or a 416 when the request accepts it; otherwise it
// throws the last failure. The bucket and the credentials are checked first, before anything is
// sent.
S3Client::Response S3Client::perform(Request& r, const RetryPolicy& policy) {
  using std::chrono::milliseconds;
  using clock = std::chrono::steady_clock;
  const std::string uri = r.name.empty() ? s3_uri(r.bucket, r.key) : r.name;
  require_bucket(r.bucket, uri);
  if (config_.access_key_id.empty() || config_.secret_access_key.empty())
    throw S3Error("NoCredentialsError", 0, uri, "Unable to locate credentials");
  logging::Logger& log = storage_log();
  const int max_attempts = std::max(1, policy.max_attempts);
  milliseconds spent{0};  // failed attempts after the first, and the waits
  bool redirected = false;
  for (int attempt = 1;; ++attempt) {
    bool retryable = false;
    // Holds the failure beyond the try block, so that HTTP errors and connection errors go through
    // the same retry decision below.
    std::optional<S3Error> failure;
    const auto started = clock::now();
    try {
      Response resp = perform_once(r);
      LOG_DEBUG(log, "{} {} {}", r.method, uri, resp.status);
      bool ok = (resp.status >= 200 && resp.status < 300) || (resp.status == 416 && r.accept_416);
      std::string code, message;
      // A 2xx body is searched for an error just when error_in_ok is set; otherwise a stored
      // object whose content happens to be an <Error> document would count as a failure.
      if (!ok || r.error_in_ok) std::tie(code, message) = parse_error(resp.body);
      if (ok && code.empty()) return resp;
      // A bucket in another region than the configured one: the store names the right
      // region, and the request is signed again for it (once).
      if ((resp.status == 301 || resp.status == 400 || resp.status == 307) && !resp.bucket_region.empty() &&
          resp.bucket_region != config_.region && !redirected) {
        // The new region stays in config_, so later requests of this client go there directly.
        config_.region = resp.bucket_region;
        redirected = true;
        // Cancels the loop's increment, so the redirect costs no attempt and no waiting.
        // `redirected` keeps two regions that point at each other from looping forever.
        --attempt;
        continue;
      }
      // HEAD answers and bodies that are not S3 errors give no code, so the status serves as one:
      // a missing object under HEAD has code "404" and message "Not Found".
      if (code.empty()) {
        code = std::to_string(resp.status);
        message = reason(resp.status);
      }
      failure.emplace(code, resp.status, uri, message);
      retryable = resp.status >= 500 || resp.status == 429 || retryable_code(code);
    } catch (const S3Error& e) {
      LOG_DEBUG(log, "{} {} failed: {}", r.method, uri, e.cause());
      failure.emplace(e);
      // Local write errors and a missing libcurl also have status 0, but another attempt would not
      // help them, hence the test on the code.
      retryable = e.http_status() == 0 && e.code() == "ConnectionError";
    }
    // The first attempt is left out, so a long transfer that breaks near its end does not use up
    // the retry budget by itself.
    if (attempt > 1) spent += std::chrono::duration_cast<milliseconds>(clock::now() - started);
    if (!retryable || attempt >= max_attempts) throw *failure;
    // Doubles the delay after each failure: a base of 200 ms gives 200, 400, 800, up to max_delay.
    // The shift is capped at 20 so that a large attempt count cannot overflow it.
    milliseconds step = std::min(policy.max_delay, milliseconds(policy.base_delay.count() << std::min(attempt - 1, 20)));
    // The factor scales the delay down: with 0.25, a step of 800 ms becomes a wait of 200 ms. The
    // clamp keeps a custom jitter function from giving a negative or longer wait.
    double j = std::clamp(policy.jitter ? policy.jitter() : 1.0, 0.0, 1.0);
    milliseconds wait(static_cast<long long>(static_cast<double>(step.count()) * j));
    if (spent >= policy.budget) throw *failure;
    // The last wait is cut to what the budget has left: 4.5 s spent of 5 s allows at most 0.5 s.
    // One more attempt still follows it, and if that fails the budget test above ends the loop.
    wait = std::min(wait, policy.budget - spent);
    LOG_WARNING(log, "{}: {} failed on attempt {} of {}: {}; retrying in {:.1f} s", uri, r.method, attempt,
                max_attempts, failure->cause(), static_cast<double>(wait.count()) / 1000.0);
    spent += wait;
    policy.sleep(wait);
  }
}

// Size and ETag come from the headers alone. On a 404 a second request finds out whether the
// object or its bucket is missing, so that a mistyped bucket is not reported as a missing object.
ObjectInfo S3Client::head_object(const std::string& bucket, const std::string& key) {
  require_key(bucket, key);
  Request r;
  r.method = "HEAD";
  r.bucket = bucket;
  r.key = key;
  try {
    Response resp = perform(r);
    return ObjectInfo{resp.content_length, resp.etag};
  } catch (const S3Error& e) {
    if (e.http_status() != 404) throw;
    // A HEAD has no body to say what is missing, and a missing bucket answers 404 too.
    bool bucket_found = true;
    try {
      bucket_found = bucket_exists(bucket);
    } catch (const S3Error&) {
      // The object's own answer stands when the bucket may not be asked about.
    }
    if (!bucket_found) throw S3Error("NoSuchBucket", 404, e.uri(), "The specified bucket does not exist");
    // The inner try block is finished, so this rethrows the original 404 of the object and not an
    // error from the bucket check.
    throw;
  }
}

void S3Client::create_bucket(const std::string& bucket) {
  Request r;
  r.method = "PUT";
  r.bucket = bucket;
  // us-east-1 is the store's default and is not accepted as a location constraint, so there the
  // request goes out without a body.
  if (config_.region != "us-east-1") {
    std::string body = "<CreateBucketConfiguration><LocationConstraint>" + config_.region +
                       "</LocationConstraint></CreateBucketConfiguration>";
    // The request just refers to this string, so perform() has to run inside this block, while the
    // string still exists.
    r.body = body;
    perform(r);
    return;
  }
  perform(r);
}

// False means a clear 404. Other failures, such as 403 for a bucket owned by someone else, are
// thrown because they do not show that the bucket is absent.
bool S3Client::bucket_exists(const std::string& bucket) {
  Request r;
  r.method = "HEAD";
  r.bucket = bucket;
  try {
    perform(r);
    return true;
  } catch (const S3Error& e) {
    if (e.http_status() == 404) return false;
    throw;
  }
}

// Writes to a temporary file and renames it at the end, so `path` holds either its old content or
// the complete object, never a part of it. On failure the temporary file is removed and an
// existing target stays as it was.
void S3Client::download_to_file(const std::string& bucket, const std::string& key,
                                const std::string& path, const ProgressFn& progress) {
  require_key(bucket, key);
  const std::string uri = s3_uri(bucket, key);
  // A fresh name beside the target, so the rename that publishes it stays on one file system.
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.part", static_cast<unsigned>(rd()));
    tmp = path + suffix;
    // O_EXCL refuses a name that already exists, so parallel downloads to the same path cannot
    // share a file. A clash leads to a new random suffix, up to 100 times; any other error ends
    // the loop at once.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw S3Error("LocalWriteError", 0, uri, "cannot create " + tmp + ": " + std::strerror(errno));
  // Declared outside the try block, so the registration lasts until the handler below has removed
  // the file; an interrupt in between still finds it registered.
  Untrack untrack_tmp{track_temp_file(tmp)};
  try {
    Request r;
    r.bucket = bucket;
    r.key = key;
    r.sink_fd = fd;
    r.progress = progress;
    perform(r);
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file. EINVAL means the target does not support syncing and is no write error.
    if (::fsync(fd) != 0 && errno != EINVAL)
      throw S3Error("LocalWriteError", 0, uri, "cannot write " + tmp + ": " + std::strerror(errno));
    if (::close(fd) != 0) {
      // The descriptor must not be closed again after a failed close, since its number may already
      // belong to another file; -1 tells the handler to skip it.
      fd = -1;
      throw S3Error("LocalWriteError", 0, uri, "cannot write " + tmp + ": " + std::strerror(errno));
    }
    fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0)
      throw S3Error("LocalWriteError", 0, uri, "cannot rename to " + path + ": " + std::strerror(errno));
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
}

std::string S3Client::get_object(const std::string& bucket, const std::string& key) {
  require_key(bucket, key);
  Request r;
  r.bucket = bucket;
  r.key = key;
  return perform(r).body;
}

// Returns at most `length` bytes, fewer near the end of the object and none when `first` lies past
// it.
std::string S3Client::get_object_range(const std::string& bucket, const std::string& key,
                                       uint64_t first, uint64_t length) {
  require_key(bucket, key);
  // Must come before the range is built: a length of 0 would give an end below the start, or wrap
  // round when `first` is 0.
  if (length == 0) return "";
  Request r;
  r.bucket = bucket;
  r.key = key;
  r.accept_416 = true;  // a range past the end: nothing more to read
  // Both ends of an HTTP range are inclusive: first 10 and length 5 give "bytes=10-14".
  r.headers.push_back("Range: bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1));
  Response resp = perform(r);
  if (resp.status == 416) return "";
  if (resp.status == 200) {  // the store ignored the range: take our slice of the whole
    if (first >= resp.body.size()) return "";
    return resp.body.substr(static_cast<size_t>(first), static_cast<size_t>(length));
  }
  return resp.body;
}

// The body is not copied and is read again on a retry, so the caller's data must stay unchanged
// until this returns.
void S3Client::put_object(const std::string& bucket, const std::string& key, std::string_view body) {
  require_key(bucket, key);
  Request r;
  r.method = "PUT";
  r.bucket = bucket;
  r.key = key;
  r.body = body;
  r.headers.push_back("Content-Type: application/octet-stream");
  perform(r);
}

// Sends a file of up to multipart_threshold bytes as one PUT and a larger one in parts, one after
// another, with retries for each part on its own. An empty file takes the single PUT.
void S3Client::upload_file(const std::string& path, const std::string& bucket, const std::string& key,
                           const ProgressFn& progress, const TransferConfig& transfer) {
  require_key(bucket, key);
  const std::string uri = s3_uri(bucket, key);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw S3Error("LocalReadError", 0, uri, "cannot open " + path + ": " + std::strerror(errno));
  struct FdGuard {
    int fd;
    ~FdGuard() { ::close(fd); }
  } guard{fd};
  struct stat st {};
  // The size is announced to the store before the body is sent, so pipes and devices, which have
  // no fixed size, are refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw S3Error("LocalReadError", 0, uri, path + " is not a regular file");
  uint64_t size = static_cast<uint64_t>(st.st_size);

  if (size <= transfer.multipart_threshold) {
    Request r;
    r.method = "PUT";
    r.bucket = bucket;
    r.key = key;
    r.body_fd = fd;
    r.body_length = size;
    r.progress = progress;
    r.headers.push_back("Content-Type: application/octet-stream");
    perform(r);
    return;
  }
  // The store takes at most 10000 parts: a very large file gets larger parts.
  uint64_t part_size = std::max<uint64_t>({transfer.part_size, 5 * 1024 * 1024, (size + 9999) / 10000});
  std::string upload_id = create_multipart_upload(bucket, key);
  // Lets the interrupt cleanup find the upload from here on. It is released after the handler
  // below has run, so the abort itself is still covered.
  Untrack untrack_upload{track_upload(config_, bucket, key, upload_id)};
  try {
    std::vector<std::string> etags;
    for (uint64_t offset = 0; offset < size; offset += part_size) {
      Request r;
      r.method = "PUT";
      r.bucket = bucket;
      r.key = key;
      r.body_fd = fd;
      r.body_offset = offset;
      // The last part takes the remainder: 12 MiB in parts of 5 MiB gives 5, 5 and 2.
      r.body_length = std::min(part_size, size - offset);
      r.progress = progress;
      // Part numbers start at 1, and etags.size() counts the parts already finished, so number and
      // position in `etags` stay in step for the completion.
      r.query = {{"partNumber", std::to_string(etags.size() + 1)}, {"uploadId", upload_id}};
      r.headers.push_back("Content-Type: application/octet-stream");
      etags.push_back(perform(r).etag);
    }
    complete_multipart_upload(bucket, key, upload_id, etags);
  } catch (...) {
    // Never leave the parts behind: they cost storage and no object will ever use them.
    abort_upload_or_warn(bucket, key, upload_id);
    throw;
  }
}

// The store copies the data itself; nothing passes through this client. The request goes to the
// destination, and the source is named in a header.
void S3Client::copy_object(const std::string& src_bucket, const std::string& src_key,
                           const std::string& dst_bucket, const std::string& dst_key) {
  require_key(src_bucket, src_key);
  require_key(dst_bucket, dst_key);
  Request r;
  r.method = "PUT";
  r.bucket = dst_bucket;
  r.key = dst_key;
  // The header value is a path, so the key is encoded but its slashes are kept.
  r.headers.push_back("x-amz-copy-source: /" + src_bucket + "/" + uri_encode(src_key, true));
  r.error_in_ok = true;
  try {
    perform(r);
  } catch (const S3Error& e) {
    // A missing source is the source's error: name it.
    if (e.code() == "NoSuchKey" || e.code() == "NoSuchBucket")
      throw S3Error(e.code(), e.http_status(), s3_uri(src_bucket, src_key), e.service_message());
    throw;
  }
}

void S3Client::delete_object(const std::string& bucket, const std::string& key) {
  require_key(bucket, key);
  Request r;
  r.method = "DELETE";
  r.bucket = bucket;
  r.key = key;
  perform(r);
}

// Returns the keys the store refused to delete; an empty result means no refusal was reported. A
// request that fails as a whole throws, and the batches before it stay deleted. No keys means no
// request at all.
std::vector<DeleteFailure> S3Client::delete_objects(const std::string& bucket,
                                                    const std::vector<std::string>& keys) {
  std::vector<DeleteFailure> failures;
  // One request takes at most 1000 keys.
  for (size_t first = 0; first < keys.size(); first += 1000) {
    size_t last = std::min(keys.size(), first + 1000);
    // Quiet mode makes the store list failures and leave out the keys it deleted.
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete><Quiet>true</Quiet>";
    for (size_t i = first; i < last; ++i) body += "<Object><Key>" + xml_escape(keys[i]) + "</Key></Object>";
    body += "</Delete>";
    Request r;
    r.method = "POST";
    r.bucket = bucket;
    r.query = {{"delete", ""}};
    r.body = body;
    r.headers.push_back("Content-Type: application/xml");
    // The store requires a checksum for this operation. It must be taken from the finished body,
    // after the last key has been added.
    r.headers.push_back("Content-MD5: " + md5_base64(body));
    Response resp = perform(r);
    if (resp.body.find('<') == std::string::npos) continue;  // a quiet answer with nothing to say
    pugi::xml_document doc;
    if (!doc.load_buffer(resp.body.data(), resp.body.size()))
      throw S3Error("MalformedResponse", resp.status, s3_uri(bucket, ""), "unreadable DeleteObjects answer");
    if (pugi::xml_node e = doc.child("Error"))
      throw S3Error(e.child_value("Code"), resp.status, s3_uri(bucket, ""), e.child_value("Message"));
    for (pugi::xml_node e : doc.child("DeleteResult").children("Error"))
      failures.push_back({e.child_value("Key"), e.child_value("Code"), e.child_value("Message")});
  }
  return failures;
}

// Fetches one page. The caller passes next_continuation_token back while is_truncated is set; an
// empty token starts from the beginning, and an empty delimiter lists all keys below the prefix
// without grouping them.
ListPage S3Client::list_objects_v2(const std::string& bucket, const std::string& prefix,
                                   const std::string& delimiter, const std::string& continuation_token,
                                   int max_keys) {
  Request r;
  r.bucket = bucket;
  r.name = s3_uri(bucket, prefix);
  // Keys may hold control characters that XML cannot carry, so the store is asked to url-encode
  // them.
  r.query = {{"list-type", "2"}, {"prefix", prefix}, {"encoding-type", "url"}};
  if (!delimiter.empty()) r.query.emplace_back("delimiter", delimiter);
  if (!continuation_token.empty()) r.query.emplace_back("continuation-token", continuation_token);
  // A negative max_keys takes the configured page size. If the value is 0 after that, the
  // parameter is left out and the store chooses.
  if (max_keys < 0) max_keys = config_.list_page_size;
  if (max_keys > 0) r.query.emplace_back("max-keys", std::to_string(max_keys));
  Response resp = perform(r);
  pugi::xml_document doc;
  pugi::xml_node root;
  if (doc.load_buffer(resp.body.data(), resp.body.size())) root = doc.child("ListBucketResult");
  if (!root)
    throw S3Error("MalformedResponse", resp.status, s3_uri(bucket, prefix), "unreadable listing");
  // Decodes when the answer confirms the encoding. A store that ignored the request sends plain
  // keys, and decoding those would turn a '+' in a name into a space.
  bool encoded = std::string_view(root.child_value("EncodingType")) == "url";
  auto text = [&](const char* s) { return encoded ? url_decode(s) : std::string(s); };
  ListPage page;
  for (pugi::xml_node c : root.children("CommonPrefixes")) page.common_prefixes.push_back(text(c.child_value("Prefix")));
  for (pugi::xml_node c : root.children("Contents")) page.keys.push_back(text(c.child_value("Key")));
  page.is_truncated = std::string_view(root.child_value("IsTruncated")) == "true";
  page.next_continuation_token = root.child_value("NextContinuationToken");
  // Without a token the caller would start again at the first page and never finish, so this is an
  // error and not the end of the listing.
  if (page.is_truncated && page.next_continuation_token.empty())
    throw S3Error("MalformedResponse", resp.status, s3_uri(bucket, prefix), "truncated listing without a continuation token");
  return page;
}

// Returns the upload id that ties the parts, the completion and the abort together. From here on
// the store keeps the parts until the upload is completed or aborted.
std::string S3Client::create_multipart_upload(const std::string& bucket, const std::string& key) {
  require_key(bucket, key);
  Request r;
  r.method = "POST";
  r.bucket = bucket;
  r.key = key;
  r.query = {{"uploads", ""}};
  r.headers.push_back("Content-Type: application/octet-stream");
  Response resp = perform(r);
  pugi::xml_document doc;
  doc.load_buffer(resp.body.data(), resp.body.size());
  // A missing element reads as empty text in pugixml, so an unreadable answer, a different root
  // and a missing id all end in the check below.
  std::string id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  if (id.empty()) throw S3Error("MalformedResponse", resp.status, s3_uri(bucket, key), "no UploadId in the answer");
  return id;
}

// Returns the part's ETag, which the completion needs. complete_multipart_upload numbers ETags by
// position, so the one for part 1 must be first in its list, with no gaps after it.
std::string S3Client::upload_part(const std::string& bucket, const std::string& key,
                                  const std::string& upload_id, int part_number, std::string_view data) {
  Request r;
  r.method = "PUT";
  r.bucket = bucket;
  r.key = key;
  r.body = data;
  r.query = {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}};
  r.headers.push_back("Content-Type: application/octet-stream");
  return perform(r).etag;
}

// Joins the parts into the object in the order of `etags`, numbering them from 1. The object does
// not exist before this succeeds.
void S3Client::complete_multipart_upload(const std::string& bucket, const std::string& key,
                                         const std::string& upload_id, const std::vector<std::string>& etags) {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CompleteMultipartUpload>";
  for (size_t i = 0; i < etags.size(); ++i)
    body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + xml_escape(etags[i]) +
            "</ETag></Part>";
  body += "</CompleteMultipartUpload>";
  Request r;
  r.method = "POST";
  r.bucket = bucket;
  r.key = key;
  r.body = body;
  r.query = {{"uploadId", upload_id}};
  r.headers.push_back("Content-Type: application/xml");
  // A 200 answer that carries an error such as InternalError is then retried or thrown like any
  // other failure.
  r.error_in_ok = true;
  perform(r);
}

// Throws when the abort fails, including when the upload no longer exists; abort_upload_or_warn
// handles both without throwing.
void S3Client::abort_multipart_upload(const std::string& bucket, const std::string& key,
                                      const std::string& upload_id) {
  Request r;
  r.method = "DELETE";
  r.bucket = bucket;
  r.key = key;
  r.query = {{"uploadId", upload_id}};
  perform(r);
}

namespace {

// Wraps text in single quotes for a shell command. A quote inside closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// Must not throw: upload_file calls it while handling an exception that it then rethrows, and that
// first error is the one the user needs. Returns true when the upload is gone, and false, usually
// after a warning with the command to remove it by hand, when it may remain.
bool S3Client::abort_upload_or_warn(const std::string& bucket, const std::string& key,
                                    const std::string& upload_id) noexcept {
  try {
    // Its own short budget: the upload has failed already, and the run is ending.
    RetryPolicy quick = retry_;
    // Taking the smaller value means this can shorten the configured policy but never extend it.
    quick.max_attempts = std::min(retry_.max_attempts, 4);
    quick.budget = std::min(retry_.budget, std::chrono::milliseconds(5000));
    Request r;
    r.method = "DELETE";
    r.bucket = bucket;
    r.key = key;
    r.query = {{"uploadId", upload_id}};
    try {
      perform(r, quick);
      return true;
    } catch (const S3Error& e) {
      // Already gone: nothing is left to remove.
      if (e.code() == "NoSuchUpload") return true;
      LOG_WARNING(storage_log(),
                  "could not abort the multipart upload of {} (upload id {}): {}; its parts stay on the store "
                  "until removed: aws s3api abort-multipart-upload --bucket {} --key {} --upload-id {}",
                  s3_uri(bucket, key), upload_id, e.cause(), shell_quote(bucket), shell_quote(key),
                  shell_quote(upload_id));
    }
  } catch (...) {
  }
  return false;
}

// Lists keys with unfinished uploads. A key appears once for each upload, so the same key may come
// up several times.
std::vector<std::string> S3Client::list_multipart_uploads(const std::string& bucket, const std::string& prefix) {
  Request r;
  r.bucket = bucket;
  r.query = {{"uploads", ""}, {"prefix", prefix}};
  Response resp = perform(r);
  pugi::xml_document doc;
  doc.load_buffer(resp.body.data(), resp.body.size());
  std::vector<std::string> keys;
  for (pugi::xml_node u : doc.child("ListMultipartUploadsResult").children("Upload"))
    keys.push_back(u.child_value("Key"));
  return keys;
}

}  // namespace pellam
