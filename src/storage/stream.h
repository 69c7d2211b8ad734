// The stream layer: reading and writing a whole file, local or in S3, as a std::ostream or
// std::istream.
//
// An OutputStream publishes its output only when close() succeeds: a local file is written
// under a temporary name beside the target and renamed; an S3 object is sent as a single PUT
// when small, or as a multipart upload whose parts are uploaded while writing and which is
// completed only at close(). A stream destroyed without close() (an exception unwinding a
// writer) discards its output and aborts the multipart upload, so a failure never leaves a
// partial file or object under the final name. A name ending in ".gz" is gzip-compressed
// while streaming (and decompressed when read).
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace pellam {

struct StreamOptions {
  // None: compress when the name ends in ".gz".
  std::optional<bool> gzip;
  // Size of each uploaded part of an S3 output (the store's minimum is 5 MiB).
  uint64_t part_size = 8 * 1024 * 1024;
  // Refuse a local name that is not a regular file (a pipe would block, a device never
  // end) instead of opening it.
  bool regular_file_only = false;
};

class OutputStream : public std::ostream {
 public:
  // Opening creates nothing yet; a local target's directory must exist.
  explicit OutputStream(const std::string& uri, StreamOptions options = {});
  ~OutputStream() override;
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  // Flushes and publishes the output; raises when that fails, and the output is then
  // discarded. Calling it again does nothing.
  void close();
  // Discards the output (also what the destructor does when close() was not called).
  void discard() noexcept;
  const std::string& uri() const { return uri_; }

  class Sink;

 private:
  class Buffer;
  std::string uri_;
  std::unique_ptr<Buffer> buffer_;
  bool closed_ = false;
};

class InputStream : public std::istream {
 public:
  // A missing file or object fails here, naming it.
  explicit InputStream(const std::string& uri, StreamOptions options = {});
  ~InputStream() override;

  class Source;

 private:
  class Buffer;
  std::unique_ptr<Buffer> buffer_;
};

// The whole text of a local file or an S3 object (decompressed for a ".gz" name).
std::string read_text(const std::string& uri);

// The largest text read from a file that comes from outside (dependency information and
// the like), counted after decompression.
inline constexpr uint64_t MAX_OUTSIDE_TEXT_BYTES = 64 * 1024 * 1024;

// As read_text, for outside input: only a regular local file or an S3 object, and at most
// `max_bytes` of text after decompression; anything else throws, naming the file.
std::string read_text(const std::string& uri, uint64_t max_bytes);

// Writes a whole text through an OutputStream (published only when complete).
void write_text(const std::string& uri, std::string_view text);

}  // namespace pellam
