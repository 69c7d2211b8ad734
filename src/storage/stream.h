// The stream layer: reading and writing a whole file, local or in S3, as a std::ostream or
// std::istream.
//
// An OutputStream publishes its output only when close() succeeds: a local file is written
// under a temporary name beside the target and renamed; an S3 object is sent as a single PUT
// when small, or as a multipart upload whose parts are uploaded while writing and which is
// completed only at close(). A stream destroyed without close() (an exception unwinding a
// writer) discards its output and aborts the multipart upload, so a failure never leaves a
// partial file or object under the final name. A name ending in ".gz" is gzip-compressed
// while streaming (and decompressed when read): the output is cut into blocks of
// GZIP_BLOCK_BYTES of text, each compressed on a few threads as a gzip member of its own and
// written in order, so the compressed bytes are the same whatever the number of threads.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pellam {

// A failure to publish an output: it could not be opened, written or completed, locally
// or on object storage. The one error an OutputStream raises for that, with one message
// naming the output as given and the cause:
//   "failed to open: OUTPUT for writing: CAUSE" or "failed to write: OUTPUT: CAUSE".
class PublishError : public std::runtime_error {
 public:
  PublishError(std::string uri, bool at_open, std::string cause);
  const std::string& uri() const { return uri_; }
  const std::string& cause() const { return cause_; }

 private:
  std::string uri_;
  std::string cause_;
};

struct StreamOptions {
  // None: compress when the name ends in ".gz".
  std::optional<bool> gzip;
  // The threads that compress an output's blocks; 0: one per available processor, at most
  // MAX_GZIP_THREADS. The compressed bytes do not depend on it.
  unsigned gzip_threads = 0;
  // Size of the first uploaded parts of an S3 output (the store's minimum is 5 MiB). The
  // store takes at most 10,000 parts, so the size doubles after every `parts_per_doubling`
  // parts: an output of unknown length never runs out of parts.
  uint64_t part_size = 8 * 1024 * 1024;
  int parts_per_doubling = 1000;
  // Refuse a local name that is not a regular file (a pipe would block, a device never
  // end) instead of opening it.
  bool regular_file_only = false;
  // The permission bits of a new local file (as the umask leaves them when unset); a
  // program that rewrites an executable keeps it runnable.
  std::optional<unsigned> mode;
  // A local name the user gave is taken as it stands: a link there is followed and a pipe
  // or a device is written in place (`--blocks /dev/stdout`). A name the program made up
  // inside an output folder (DIR/<input>.csv) is not the user's choice of node: whatever
  // already has that name (a link, a pipe or a device planted there) is replaced by the
  // finished file, never followed or written into.
  bool replace_existing = false;
};

// The text compressed into each gzip member of a compressed output (the last one may hold
// less), and the most threads an output compresses on by default.
inline constexpr size_t GZIP_BLOCK_BYTES = 1 << 20;
inline constexpr unsigned MAX_GZIP_THREADS = 8;

class OutputStream : public std::ostream {
 public:
  // Opening creates nothing yet; a local target's directory must exist. Every failure
  // to open, write or publish the output raises PublishError.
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

// The name of an output's gzip-compressed form: `uri` + ".gz". Raises PublishError, naming
// `uri` as given, when it names no file or object (no bucket, a bucket alone, a name ending
// in "/"): ".gz" would then make up a name such as "s3://b/dir/.gz" or a bucket "b.gz".
std::string compressed_name(const std::string& uri);

// The whole text of a local file or an S3 object (decompressed for a ".gz" name).
std::string read_text(const std::string& uri);

// The largest text read from a file that comes from outside (dependency information and
// the like), counted after decompression.
inline constexpr uint64_t MAX_OUTSIDE_TEXT_BYTES = 64 * 1024 * 1024;

// As read_text, for outside input: only a regular local file or an S3 object, and at most
// `max_bytes` of text after decompression; anything else throws, naming the file.
std::string read_text(const std::string& uri, uint64_t max_bytes);

// Writes a whole text through an OutputStream (published only when complete).
void write_text(const std::string& uri, std::string_view text, StreamOptions options = {});

}  // namespace pellam
