// Test equipment for the S3 tests: the moto_server that the ctest fixture started, a fresh
// bucket per test, and a canned loopback server that answers with scripted replies (denied
// access, server errors, dropped connections) that moto cannot produce on demand.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/s3_client.h"

namespace s3test {

// The moto port: PELLAM_TEST_S3_PORT, else the port file the fixture wrote.
inline std::optional<int> moto_port() {
  if (const char* p = std::getenv("PELLAM_TEST_S3_PORT")) return std::atoi(p);
  std::ifstream in(std::string(MOTO_STATE_DIR) + "/port");
  int port = 0;
  if (in >> port && port > 0) return port;
  return std::nullopt;
}

// Credentials and endpoint for a loopback server only; nothing from the host's AWS files.
inline void point_at(int port) {
  for (const char* v : {"AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_ENDPOINT_URL_S3", "AWS_MAX_ATTEMPTS",
                        "PELLAM_S3_PAGE_SIZE", "AWS_REGION", "PELLAM_S3_RETRY_BASE_MS"})
    unsetenv(v);
  setenv("AWS_ACCESS_KEY_ID", "testing", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "testing", 1);
  setenv("AWS_DEFAULT_REGION", "us-east-1", 1);
  setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials", 1);
  setenv("AWS_CONFIG_FILE", "/nonexistent/config", 1);
  setenv("AWS_ENDPOINT_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
}

inline std::string unique_bucket(const std::string& stem) {
  std::random_device rd;
  std::string name = "t-";
  for (char c : stem) name += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '-';
  name = name.substr(0, 40) + "-" + std::to_string(rd() % 1000000);
  return name;
}

// Each test gets its own bucket on the shared server; tests run in parallel.
class MotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = moto_port();
    if (!port)
      GTEST_FAIL() << "moto_server is not installed (or did not start): scripts/install-deps.sh installs "
                      "python3-moto and python3-flask-cors";
    point_at(*port);
    bucket = unique_bucket(::testing::UnitTest::GetInstance()->current_test_info()->name());
    pellam::S3Client().create_bucket(bucket);
  }
  void put(const std::string& key, const std::string& body = "x") { pellam::S3Client().put_object(bucket, key, body); }
  std::string get(const std::string& key) { return pellam::S3Client().get_object(bucket, key); }
  std::string uri(const std::string& key = "") const { return "s3://" + bucket + "/" + key; }

  std::string bucket;
};

// One scripted reply: status and body, or a dropped connection.
struct Reply {
  Reply(int status = 200, std::string body = "", bool drop = false, std::vector<std::string> headers = {},
        bool cut = false)
      : status(status), body(std::move(body)), drop(drop), headers(std::move(headers)), cut(cut) {}
  int status;
  std::string body;
  bool drop;
  std::vector<std::string> headers;
  bool cut;  // announce the whole body, send half of it and hang up
};

// Answers each request with the next reply of its script (the last one repeats) and keeps
// the request lines ("PUT /bucket/key?uploadId=..").
class CannedServer {
 public:
  explicit CannedServer(std::vector<Reply> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // The whole request heads, header lines included.
  std::vector<std::string> heads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string data;
      char buf[65536];
      size_t header_end = std::string::npos;
      while (header_end == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        header_end = data.find("\r\n\r\n");
      }
      if (header_end == std::string::npos) {
        ::close(c);
        continue;
      }
      std::string head = data.substr(0, header_end);
      size_t body_len = 0;
      std::string lower = head;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (size_t p = lower.find("content-length:"); p != std::string::npos) body_len = std::stoul(head.substr(p + 15));
      bool expect = lower.find("expect: 100-continue") != std::string::npos;
      Reply reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(head.substr(0, head.find(" HTTP/")));
        heads_.push_back(head);
        reply = script_[std::min(next_++, script_.size() - 1)];
      }
      if (reply.drop) {
        ::close(c);
        continue;
      }
      if (expect && reply.status < 300) {
        const char* cont = "HTTP/1.1 100 Continue\r\n\r\n";
        ::send(c, cont, std::strlen(cont), MSG_NOSIGNAL);
      }
      if (reply.status < 300 || !expect) {
        size_t have = data.size() - header_end - 4;
        while (have < body_len) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          have += static_cast<size_t>(n);
        }
      }
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Canned\r\nConnection: close\r\n";
      for (const auto& h : reply.headers) out += h + "\r\n";
      bool head_request = head.rfind("HEAD ", 0) == 0;
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
      if (!head_request) out += reply.cut ? reply.body.substr(0, reply.body.size() / 2) : reply.body;
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }

  std::vector<Reply> script_;
  size_t next_ = 0;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::string> heads_;
};

inline std::string error_xml(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" + message +
         "</Message></Error>";
}

// Points the layer at a canned server.
class CannedTest : public ::testing::Test {
 protected:
  void start(std::vector<Reply> script) {
    server = std::make_unique<CannedServer>(std::move(script));
    point_at(server->port());
  }
  // Retries of the clients the layer makes itself wait a millisecond or so.
  static void short_retries() { setenv("PELLAM_S3_RETRY_BASE_MS", "1", 1); }
  std::unique_ptr<CannedServer> server;
};

}  // namespace s3test
