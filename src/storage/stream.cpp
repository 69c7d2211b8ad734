#include "storage/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <random>
#include <stdexcept>
#include <vector>

#include "storage/cleanup.h"
#include "storage/pellam.h"
#include "storage/s3_client.h"
#include "support/text.h"
#include "support/thread_pool.h"

namespace pellam {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what, const std::string& path, int err) {
  throw fs::filesystem_error(what, fs::path(path), std::error_code(err, std::generic_category()));
}

bool gz_name(const std::string& uri) {
  std::string name = uri;
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.pop_back();
  return name.size() >= 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
}

// What failed, for a PublishError: the store's code and message when the store's error
// names the output itself, else the whole text.
std::string describe(const std::exception& e, const std::string& uri) {
  if (auto* s3 = dynamic_cast<const S3Error*>(&e)) {
    auto f = to_file(uri);
    auto* target = f ? std::get_if<S3File>(&*f) : nullptr;
    if (target && s3->uri() == s3_uri(target->bucket, target->key))
      return s3->cause();
  }
  return e.what();
}

// Runs one step of publishing `uri`, raising any failure as a PublishError.
template <class Fn>
void publishing(const std::string& uri, bool at_open, Fn&& fn) {
  try {
    fn();
  } catch (const PublishError&) {
    throw;
  } catch (const std::exception& e) {
    throw PublishError(uri, at_open, describe(e, uri));
  }
}

// "s3:/b/k" and "s3:b/k" are local paths; a failure on one says what was likely meant.
std::string uri_hint(const std::string& path) {
  const std::string low = text::lower(path);
  size_t b = low.find_first_not_of(" \t\r\n");
  if (b == std::string::npos || low.compare(b, 3, "s3:") != 0) return "";
  return " (\"" + path.substr(b) + "\" is not an object-storage URI: those begin with \"s3://\")";
}

[[noreturn]] void throw_sink_error(const std::string& what, int err, const std::string& path) {
  throw std::runtime_error(what + ": " + std::strerror(err) + uri_hint(path));
}

File resolve(const std::string& uri) {
  auto f = to_file(uri);
  if (!f) throw std::invalid_argument("empty path given to the stream layer");
  return *f;
}

}  // namespace

PublishError::PublishError(std::string uri, bool at_open, std::string cause)
    : std::runtime_error(at_open ? "failed to open: " + uri + " for writing: " + cause
                                 : "failed to write: " + uri + ": " + cause),
      uri_(std::move(uri)),
      cause_(std::move(cause)) {}

// ---------------------------------------------------------------------------- output

class OutputStream::Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const char* data, size_t n) = 0;
  virtual void commit() = 0;
  virtual void abort() noexcept = 0;
};

namespace {

// Where the bytes of a local output the user named go. A symbolic link is followed to its
// final target, so the target receives the output and the link stays a link. A named pipe,
// a character device or any other node that is neither a regular file nor a folder is
// written in place: renaming a file over it would replace the node (a pipe's reader would
// wait for ever, `/dev/stdout` would become a file). Everything else gets a temporary file
// beside it, renamed over it once complete. (A name the program made is never looked
// through: see StreamOptions::replace_existing.)
struct LocalTarget {
  std::string path;  // the final target, after following links
  bool in_place = false;
};

LocalTarget local_target(const std::string& given) {
  std::string path = given;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {path, false};  // a new file
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> buf(PATH_MAX + 1);
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
      if (n < 0) throw_sink_error("cannot read the link", errno, given);
      std::string link(buf.data(), static_cast<size_t>(n));
      if (link.empty()) throw_sink_error("cannot read the link", ENOENT, given);
      if (link.front() != '/') {
        auto slash = path.rfind('/');
        if (slash != std::string::npos) link = path.substr(0, slash + 1) + link;
      }
      path = link;
      continue;
    }
    return {path, !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)};
  }
  throw_sink_error("cannot follow the link", ELOOP, given);
}

class LocalSink : public OutputStream::Sink {
 public:
  LocalSink(std::string path, std::optional<unsigned> mode, bool replace_existing) : path_(std::move(path)) {
    LocalTarget target = replace_existing ? LocalTarget{path_, false} : local_target(path_);
    if (target.in_place) {
      fd_ = ::open(target.path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) throw_sink_error("cannot open", errno, path_);
      return;
    }
    // The temporary name beside the target: its name and a suffix, the name cut so that the
    // whole stays within NAME_MAX (an output name of 242 to 255 bytes is a valid name).
    const size_t slash = target.path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.path.substr(0, slash + 1);
    std::string base = target.path.substr(folder.size());
    constexpr size_t kSuffix = 14;  // ".%08x.part"
    if (base.size() + kSuffix > NAME_MAX) base.resize(NAME_MAX - kSuffix);
    std::random_device rd;
    for (int i = 0; i < 100 && fd_ < 0; ++i) {
      char suffix[32];
      std::snprintf(suffix, sizeof suffix, ".%08x.part", static_cast<unsigned>(rd()));
      tmp_ = folder + base + suffix;
      fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
      tmp_.clear();
      throw_sink_error("cannot create a file beside it", errno, path_);
    }
    final_ = target.path;
    tracked_ = track_temp_file(tmp_);
    if (mode && ::fchmod(fd_, static_cast<mode_t>(*mode)) != 0) {
      const int err = errno;
      abort();
      throw_sink_error("cannot set the mode of a file beside it", err, path_);
    }
  }
  ~LocalSink() override { abort(); }

  void write(const char* data, size_t n) override {
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw_sink_error("cannot write", errno, path_);
      data += w;
      n -= static_cast<size_t>(w);
    }
  }
  void commit() override {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw_sink_error("cannot write", errno, path_);
    if (tmp_.empty()) return;  // written in place
    if (::rename(tmp_.c_str(), final_.c_str()) != 0) throw_sink_error("cannot rename into place", errno, path_);
    tmp_.clear();
    untrack(tracked_);
  }
  void abort() noexcept override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    tmp_.clear();
    untrack(tracked_);
  }

 private:
  std::string path_;   // as given, for messages
  std::string final_;  // where the temporary file is renamed to
  std::string tmp_;
  int fd_ = -1;
  uint64_t tracked_ = 0;
};

class S3Sink : public OutputStream::Sink {
 public:
  S3Sink(S3File target, uint64_t part_size, int parts_per_doubling)
      : target_(std::move(target)),
        part_size_(std::max<uint64_t>(part_size, 5 * 1024 * 1024)),
        parts_per_doubling_(std::max(parts_per_doubling, 1)) {
    if (target_.bucket.empty()) throw S3Error("InvalidBucketName", 0, to_uri(target_), "the URI names no bucket");
    if (target_.key.empty() || target_.key.back() == '/')
      throw S3Error("InvalidObjectKey", 0, to_uri(target_), "the URI names a folder, not an object");
  }
  ~S3Sink() override { abort(); }

  void write(const char* data, size_t n) override {
    buffer_.append(data, n);
    while (buffer_.size() >= next_part_size()) {
      if (upload_id_.empty()) {
        upload_id_ = client_.create_multipart_upload(target_.bucket, target_.key);
        tracked_ = track_upload(client_.config(), target_.bucket, target_.key, upload_id_);
      }
      size_t size = static_cast<size_t>(next_part_size());
      etags_.push_back(client_.upload_part(target_.bucket, target_.key, upload_id_,
                                           static_cast<int>(etags_.size() + 1), std::string_view(buffer_.data(), size)));
      buffer_.erase(0, size);
    }
  }
  void commit() override {
    if (upload_id_.empty()) {
      client_.put_object(target_.bucket, target_.key, buffer_);
    } else {
      if (!buffer_.empty())
        etags_.push_back(client_.upload_part(target_.bucket, target_.key, upload_id_,
                                             static_cast<int>(etags_.size() + 1), buffer_));
      client_.complete_multipart_upload(target_.bucket, target_.key, upload_id_, etags_);
      upload_id_.clear();
      untrack(tracked_);
    }
    buffer_.clear();
  }
  void abort() noexcept override {
    if (upload_id_.empty()) return;
    // The upload was never completed, so no object appears; its parts are removed, or
    // named in a warning when the store cannot be reached.
    client_.abort_upload_or_warn(target_.bucket, target_.key, upload_id_);
    upload_id_.clear();
    untrack(tracked_);
  }

 private:
  // Parts may differ in size (all but the last at least 5 MiB); at most 5 GiB each.
  uint64_t next_part_size() const {
    size_t doublings = etags_.size() / static_cast<size_t>(parts_per_doubling_);
    return std::min<uint64_t>(part_size_ << std::min<size_t>(doublings, 10), uint64_t{5} << 30);
  }

  S3File target_;
  uint64_t part_size_;
  int parts_per_doubling_;
  S3Client client_;
  std::string buffer_;
  std::string upload_id_;
  uint64_t tracked_ = 0;
  std::vector<std::string> etags_;
};

// One gzip member holding `text`, at the level of every compressed output.
std::string gzip_member(std::string_view text, const std::string& name) {
  // libdeflate's level 8 keeps the tables within a few percent of zlib's level 9 (smaller
  // for some) at twice its speed; level 7 lost more than a tenth on large segments tables.
  constexpr int kLevel = 8;
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> c(libdeflate_alloc_compressor(kLevel),
                                                                              libdeflate_free_compressor);
  if (!c) throw std::runtime_error("cannot start gzip compression for " + name);
  std::string out(libdeflate_gzip_compress_bound(c.get(), text.size()), '\0');
  size_t n = libdeflate_gzip_compress(c.get(), text.data(), text.size(), out.data(), out.size());
  if (n == 0) throw std::runtime_error("gzip compression failed for " + name);
  out.resize(n);
  return out;
}

// Compresses the output in blocks of GZIP_BLOCK_BYTES of text, each a gzip member of its
// own (a reader of gzip reads the members one after the other as one text). Full blocks are
// compressed on a pool of threads started with the first of them, at most two per thread in
// flight; the caller's thread writes the members to the inner sink in order as they are done.
// An output of less than a block is compressed on the caller's thread at commit.
class GzipSink : public OutputStream::Sink {
 public:
  GzipSink(std::unique_ptr<OutputStream::Sink> inner, std::string name, unsigned threads)
      : inner_(std::move(inner)),
        name_(std::move(name)),
        threads_(threads ? threads : std::min(support::available_cpu_count(), MAX_GZIP_THREADS)) {}
  ~GzipSink() override { stop(); }

  void write(const char* data, size_t n) override {
    while (n > 0) {
      if (block_.capacity() < GZIP_BLOCK_BYTES) block_.reserve(GZIP_BLOCK_BYTES);
      size_t take = std::min(n, GZIP_BLOCK_BYTES - block_.size());
      block_.append(data, take);
      data += take;
      n -= take;
      if (block_.size() == GZIP_BLOCK_BYTES) submit();
    }
  }
  void commit() override {
    // An empty output is still one (empty) member: a valid gzip file.
    if (!block_.empty() || blocks_ == 0) {
      if (pool_) submit();
      else put(gzip_member(block_, name_));
      block_.clear();
    }
    while (!pending_.empty()) put_first();
    inner_->commit();
  }
  void abort() noexcept override {
    stop();
    inner_->abort();
  }

 private:
  void submit() {
    if (!pool_) pool_ = std::make_unique<support::ThreadPool>(threads_);
    if (pending_.size() >= 2 * threads_) put_first();
    ++blocks_;
    pending_.push_back(pool_->submit([this, text = std::move(block_)] {
      return stopping_ ? std::string() : gzip_member(text, name_);
    }));
    block_ = std::string();
    // Members already done go out now: a multipart upload sends its parts while the
    // analysis goes on.
    while (!pending_.empty() && pending_.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready)
      put_first();
  }
  void put_first() {
    std::future<std::string> first = std::move(pending_.front());
    pending_.pop_front();
    put(first.get());
  }
  void put(const std::string& member) { inner_->write(member.data(), member.size()); }
  // Blocks still queued are skipped; the pool's threads are joined.
  void stop() noexcept {
    stopping_ = true;
    pool_.reset();
    pending_.clear();
  }

  std::unique_ptr<OutputStream::Sink> inner_;
  std::string name_;
  unsigned threads_;
  std::string block_;
  std::deque<std::future<std::string>> pending_;
  uint64_t blocks_ = 0;  // handed to the pool
  std::atomic<bool> stopping_ = false;
  std::unique_ptr<support::ThreadPool> pool_;
};

}  // namespace

class OutputStream::Buffer : public std::streambuf {
 public:
  Buffer(std::unique_ptr<Sink> sink, const std::string& uri) : sink_(std::move(sink)), uri_(uri) { reset(); }

  void flush_all() {
    size_t n = static_cast<size_t>(pptr() - pbase());
    if (n) write_sink(pbase(), n);
    reset();
  }
  Sink& sink() { return *sink_; }

 protected:
  int_type overflow(int_type c) override {
    flush_all();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  // A piece as large as the buffer goes to the sink at once, not copied through the
  // buffer a buffer-full at a time (the table writers hand over a megabyte per write).
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (static_cast<size_t>(n) < data_.size()) return std::streambuf::xsputn(s, n);
    flush_all();
    write_sink(s, static_cast<size_t>(n));
    return n;
  }
  // Flushing the ostream hands the bytes to the sink; it does not publish them.
  int sync() override {
    flush_all();
    return 0;
  }

 private:
  void reset() { setp(data_.data(), data_.data() + data_.size()); }
  void write_sink(const char* data, size_t n) {
    publishing(uri_, false, [&] { sink_->write(data, n); });
  }
  std::unique_ptr<Sink> sink_;
  const std::string& uri_;
  std::array<char, 1 << 16> data_;
};

OutputStream::OutputStream(const std::string& uri, StreamOptions options) : std::ostream(nullptr), uri_(uri) {
  std::unique_ptr<Sink> sink;
  publishing(uri_, true, [&] {
    File f = resolve(uri);
    if (auto* s = std::get_if<S3File>(&f)) sink = std::make_unique<S3Sink>(*s, options.part_size, options.parts_per_doubling);
    else sink = std::make_unique<LocalSink>(std::get<LocalFile>(f).path, options.mode, options.replace_existing);
    if (options.gzip.value_or(gz_name(uri)))
      sink = std::make_unique<GzipSink>(std::move(sink), uri, options.gzip_threads);
  });
  buffer_ = std::make_unique<Buffer>(std::move(sink), uri_);
  rdbuf(buffer_.get());
  // A failed write raises the sink's own error instead of quietly setting a flag.
  exceptions(std::ios::badbit);
}

OutputStream::~OutputStream() { discard(); }

void OutputStream::close() {
  if (closed_) return;
  closed_ = true;
  try {
    buffer_->flush_all();
    publishing(uri_, false, [&] { buffer_->sink().commit(); });
  } catch (...) {
    buffer_->sink().abort();
    throw;
  }
}

void OutputStream::discard() noexcept {
  if (closed_) return;
  closed_ = true;
  buffer_->sink().abort();
}

std::string compressed_name(const std::string& uri) {
  auto f = to_file(uri);
  std::string why;
  if (!f) {
    why = "the name is empty";
  } else if (auto* s = std::get_if<S3File>(&*f)) {
    if (s->bucket.empty()) why = "the URI names no bucket";
    else if (s->key.empty()) why = "the URI names a bucket, not an object";
    else if (s->key.back() == '/') why = "the URI names a folder, not an object";
  } else {
    const std::string& path = std::get<LocalFile>(*f).path;
    std::string base = path.substr(path.find_last_of('/') + 1);
    if (path.empty() || base.empty() || base == "." || base == "..") why = "the path names a directory, not a file";
    // A device or a pipe takes the compressed stream under its own name: a name beside it
    // (`/dev/full.gz`) would be a new file where no output was asked for.
    struct stat st {};
    if (why.empty() && ::stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) return uri;
  }
  if (!why.empty()) throw PublishError(uri, true, why + "; no compressed name can be made from it");
  return uri + ".gz";
}

// ---------------------------------------------------------------------------- input

class InputStream::Source {
 public:
  virtual ~Source() = default;
  // Up to n bytes; 0 at the end.
  virtual size_t read(char* data, size_t n) = 0;
};

namespace {

class LocalSource : public InputStream::Source {
 public:
  LocalSource(std::string path, bool regular_file_only) : path_(std::move(path)) {
    // Opening a pipe blocks until a writer comes; without waiting, the check below
    // refuses it.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | (regular_file_only ? O_NONBLOCK : 0));
    if (fd_ < 0) throw_errno("cannot open" + uri_hint(path_), path_, errno);
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd_);
      throw_errno("cannot read", path_, EISDIR);
    }
    if (regular_file_only) {
      if (!S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw std::runtime_error(path_ + ": not a regular file");
      }
      ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }
  }
  ~LocalSource() override { ::close(fd_); }
  size_t read(char* data, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, data, n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw_errno("cannot read", path_, errno);
      return static_cast<size_t>(r);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Reads the object in ranges, so a large object streams without being held whole.
class S3Source : public InputStream::Source {
 public:
  S3Source(S3File f, uint64_t chunk) : f_(std::move(f)), chunk_(chunk) {
    size_ = client_.head_object(f_.bucket, f_.key).content_length;
  }
  size_t read(char* data, size_t n) override {
    if (pos_ >= buffer_.size()) {
      if (offset_ >= size_) return 0;
      buffer_ = client_.get_object_range(f_.bucket, f_.key, offset_, chunk_);
      pos_ = 0;
      if (buffer_.empty()) {
        offset_ = size_;
        return 0;
      }
      offset_ += buffer_.size();
    }
    size_t take = std::min(n, buffer_.size() - pos_);
    std::memcpy(data, buffer_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  S3File f_;
  uint64_t chunk_;
  S3Client client_;
  uint64_t size_ = 0;
  uint64_t offset_ = 0;
  std::string buffer_;
  size_t pos_ = 0;
};

class GzipSource : public InputStream::Source {
 public:
  GzipSource(std::unique_ptr<InputStream::Source> inner, std::string name)
      : inner_(std::move(inner)), name_(std::move(name)) {
    if (inflateInit2(&z_, 15 + 32) != Z_OK) throw std::runtime_error("cannot start gzip decompression for " + name_);
  }
  ~GzipSource() override { inflateEnd(&z_); }
  size_t read(char* data, size_t n) override {
    if (n == 0) return 0;
    z_.next_out = reinterpret_cast<Bytef*>(data);
    z_.avail_out = static_cast<uInt>(n);
    while (z_.avail_out == n) {
      if (z_.avail_in == 0) {
        size_t got = inner_->read(in_.data(), in_.size());
        if (got == 0) {
          // An empty file reads as empty, as gzip readers do; a member cut short does not.
          if (!ended_ && seen_input_) throw std::runtime_error(name_ + ": truncated gzip stream");
          break;
        }
        seen_input_ = true;
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(got);
      }
      if (ended_) {  // another gzip member follows
        inflateReset(&z_);
        ended_ = false;
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) ended_ = true;
      else if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error(name_ + ": not a valid gzip stream");
    }
    return n - z_.avail_out;
  }

 private:
  std::unique_ptr<InputStream::Source> inner_;
  std::string name_;
  z_stream z_{};
  std::array<char, 1 << 16> in_;
  bool ended_ = false;
  bool seen_input_ = false;
};

}  // namespace

class InputStream::Buffer : public std::streambuf {
 public:
  explicit Buffer(std::unique_ptr<Source> source) : source_(std::move(source)) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    size_t n = source_->read(data_.data(), data_.size());
    if (n == 0) return traits_type::eof();
    setg(data_.data(), data_.data(), data_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::unique_ptr<Source> source_;
  std::array<char, 1 << 16> data_;
};

InputStream::InputStream(const std::string& uri, StreamOptions options) : std::istream(nullptr) {
  File f = resolve(uri);
  std::unique_ptr<Source> source;
  if (auto* s = std::get_if<S3File>(&f)) source = std::make_unique<S3Source>(*s, options.part_size);
  else source = std::make_unique<LocalSource>(std::get<LocalFile>(f).path, options.regular_file_only);
  if (options.gzip.value_or(gz_name(uri))) source = std::make_unique<GzipSource>(std::move(source), uri);
  buffer_ = std::make_unique<Buffer>(std::move(source));
  rdbuf(buffer_.get());
  exceptions(std::ios::badbit);
}

InputStream::~InputStream() = default;

void write_text(const std::string& uri, std::string_view text, StreamOptions options) {
  OutputStream out(uri, options);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
}

namespace {

// The whole text of `in`, opened on `uri`; more than `max_bytes` of it is an error.
std::string read_all(InputStream& in, const std::string& uri, uint64_t max_bytes) {
  std::string text;
  std::array<char, 1 << 16> buf;
  while (in.read(buf.data(), buf.size()) || in.gcount() > 0) {
    text.append(buf.data(), static_cast<size_t>(in.gcount()));
    if (text.size() > max_bytes)
      throw std::runtime_error(uri + ": text larger than " + std::to_string(max_bytes) + " bytes");
  }
  return text;
}

}  // namespace

std::string read_text(const std::string& uri) {
  InputStream in(uri);
  return read_all(in, uri, UINT64_MAX);
}

std::string read_text(const std::string& uri, uint64_t max_bytes) {
  InputStream in(uri, StreamOptions{.regular_file_only = true});
  return read_all(in, uri, max_bytes);
}

}  // namespace pellam
