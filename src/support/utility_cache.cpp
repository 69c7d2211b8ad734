/*
 * Stores and reloads cache payloads in checksummed files, and makes the names and digests those
 * files go by. dump_cache_file encodes header and payload, writes them to a temporary file and
 * renames it into place. load_cache_file goes the other way: CacheEntry::open checks the file and
 * holds its descriptor, then ByteReader parses the header. The field order in encode and
 * load_cache_file must stay the same, since the container carries no field tags.
 */
#include "support/utility_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/build_identity.h"
#include "support/log.h"
#include "support/posixpath.h"

namespace utility {

namespace {

// The second container: its checksum covers the header as well as the payload.
constexpr char kMagic[8] = {'C', 'V', 'L', 'C', 'A', 'C', '0', '2'};
// No header text of ours comes near this; a longer one is not a cache file of ours.
constexpr size_t kMaxField = 4096;
// Magic, four bounded texts, format version, payload size and checksum.
constexpr size_t kMaxHeader = sizeof kMagic + 4 * (4 + kMaxField) + 4 + 8 + 8;

// High half first, each half padded with zeros to 16 digits, so the text has 32 characters; the
// 33rd byte of the buffer holds the terminator.
std::string hex128(XXH128_hash_t h) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(h.high64),
                static_cast<unsigned long long>(h.low64));
  return buf;
}

// The checksum of a file: every header byte before it, then the payload.
uint64_t checksum(std::string_view head, std::string_view payload) {
  XXH3_state_t* state = XXH3_createState();
  if (state == nullptr) throw std::bad_alloc();
  XXH3_64bits_reset(state);
  XXH3_64bits_update(state, head.data(), head.size());
  XXH3_64bits_update(state, payload.data(), payload.size());
  const uint64_t sum = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  return sum;
}

// Lays out magic, kind, format version, build, input digest, option fingerprint, payload size,
// checksum and payload. The limit on each text keeps the header within the kMaxHeader bytes that
// load_cache_file reads.
std::string encode(const CacheHeader& h, std::string_view payload) {
  for (const std::string* text : {&h.kind, &h.build, &h.input_digest, &h.option_fingerprint})
    if (text->size() > kMaxField)
      throw std::invalid_argument("cache header text longer than " + std::to_string(kMaxField) + " bytes");
  ByteWriter w;
  w.str(h.kind);
  w.u32(h.format_version);
  w.str(h.build);
  w.str(h.input_digest);
  w.str(h.option_fingerprint);
  w.u64(payload.size());
  std::string out(kMagic, sizeof kMagic);
  out += w.data();
  ByteWriter sum;
  sum.u64(checksum(out, payload));
  out += sum.data();
  out.append(payload.data(), payload.size());
  return out;
}

}  // namespace

const std::string& build_identity() {
  static const std::string identity = std::string("build:") + build_digest();
  return identity;
}

std::optional<CacheEntry> CacheEntry::open(const std::string& path, std::string* why) {
  auto refuse = [&](std::string reason) -> std::optional<CacheEntry> {
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
  };
  // No link is followed and no pipe is waited on: the checks below see the entry itself.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return refuse("");
    if (errno == ELOOP) return refuse("a symbolic link");
    return refuse(std::strerror(errno));
  }
  // Takes ownership of the descriptor at once, so each refusal below closes it through the
  // destructor.
  CacheEntry entry(fd, 0);
  struct stat st {};
  // Asked of the descriptor and not of the path, so the answer concerns the very file that was
  // opened, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (st.st_uid != ::geteuid()) return refuse("owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse("writable by group or others");
  entry.size_ = static_cast<uint64_t>(st.st_size);
  return entry;
}

// The source is left with -1, which the destructor takes as nothing to close; otherwise the
// descriptor would be closed twice.
CacheEntry::CacheEntry(CacheEntry&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

CacheEntry& CacheEntry::operator=(CacheEntry&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

CacheEntry::~CacheEntry() {
  if (fd_ >= 0) ::close(fd_);
}

// Uses pread, which leaves the descriptor's file position alone, so reads at different offsets
// don't depend on each other. An offset at or past the end gives an empty string, not a failure.
std::optional<std::string> CacheEntry::read(uint64_t offset, size_t n) const {
  if (offset >= size_) return std::string();
  // Subtracting from size_ avoids the overflow that offset + n could have. With size_ 100, offset
  // 90 and n 20, n becomes 10.
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;  // an error, or the file shrank since it was opened
    done += static_cast<size_t>(r);
  }
  return out;
}

namespace {

// Feeds the entry's bytes, chunk by chunk up to its opened size, to `take`; false on a
// short read.
template <typename Take>
bool each_chunk(const CacheEntry& entry, Take take) {
  constexpr size_t chunk = size_t{1} << 20;
  // With a 1 MiB chunk, an entry of 2.5 MiB arrives as 1, 1 and 0.5 MiB. For an empty entry take
  // is not called and the result is true.
  for (uint64_t at = 0; at < entry.size(); at += chunk) {
    auto part = entry.read(at, chunk);
    if (!part || part->empty()) return false;
    take(*part);
  }
  return true;
}

}  // namespace

std::optional<std::string> CacheEntry::digest() const {
  XXH3_state_t* state = XXH3_createState();
  if (state == nullptr) throw std::bad_alloc();
  XXH3_128bits_reset(state);
  const bool whole =
      each_chunk(*this, [&](const std::string& part) { XXH3_128bits_update(state, part.data(), part.size()); });
  const XXH128_hash_t h = XXH3_128bits_digest(state);
  XXH3_freeState(state);
  if (!whole) return std::nullopt;
  return hex128(h);
}

// Hashes and writes the same chunks in a single pass, so the digest describes the bytes that were
// copied even if the entry's file changes later.
std::optional<std::string> CacheEntry::copy_to(const std::string& target) const {
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot create " + target + ": " + std::strerror(errno));
  XXH3_state_t* state = XXH3_createState();
  if (state == nullptr) {
    ::close(out);
    ::unlink(target.c_str());
    throw std::bad_alloc();
  }
  XXH3_128bits_reset(state);
  int err = 0;
  const bool whole = each_chunk(*this, [&](const std::string& part) {
    XXH3_128bits_update(state, part.data(), part.size());
    // write may take only part of a chunk, hence the loop. Once err is set, later chunks are still
    // read but no longer written.
    for (size_t done = 0; err == 0 && done < part.size();) {
      const ssize_t w = ::write(out, part.data() + done, part.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = errno;
      else done += static_cast<size_t>(w);
    }
  });
  const XXH128_hash_t h = XXH3_128bits_digest(state);
  XXH3_freeState(state);
  // Some file systems report a failed write only at close. An earlier error is kept, being the
  // first cause.
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0 || !whole) ::unlink(target.c_str());
  if (err != 0) throw std::runtime_error("cannot write " + target + ": " + std::strerror(err));
  if (!whole) return std::nullopt;
  return hex128(h);
}

std::string hash_file_xxh128(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  XXH3_state_t* state = XXH3_createState();
  XXH3_128bits_reset(state);
  std::string buf(1 << 20, '\0');
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) XXH3_128bits_update(state, buf.data(), n);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart and must
  // be asked before fclose ends the stream.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  const XXH128_hash_t h = XXH3_128bits_digest(state);
  XXH3_freeState(state);
  if (failed) throw std::runtime_error("cannot read " + path);
  return hex128(h);
}

std::string hash_text_xxh128(std::string_view text) {
  return hex128(XXH3_128bits(text.data(), text.size()));
}

std::string get_cache_dir(const std::string& /*elf_path*/) {
  if (const char* own = std::getenv("CORVALENT_CACHE_DIR"); own != nullptr && *own != '\0')
    return own;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0')
    return posixpath::join(xdg, "corvalent");
  return posixpath::join(posixpath::expanduser("~/.cache"), "corvalent");
}

std::string gen_dwarf_map_file(const std::string& digest, const std::string& suffix) {
  return digest + "-" + hash_text_xxh128(suffix) + ".dwmap";
}

std::string_view program_version() { return "0.1.0"; }

// For a hash ab12 with generated symbols and no scope the name is ab12_gen.cfg. A scope adds an
// underscore and 16 hexadecimal digits, the first 64 bits of its digest.
std::string gen_cfg_file(const std::string& elf_hash, bool use_gen_symbols, const std::string& scope_text) {
  std::string name = elf_hash + "_" + (use_gen_symbols ? "gen" : "nogen");
  if (!scope_text.empty()) name += "_" + hash_text_xxh128(scope_text).substr(0, 16);
  return name + ".cfg";
}

std::string gen_slicer_file(const std::string& elf_path, const std::string& architecture,
                            bool filter_functions) {
  return gen_slicer_file_from_hash(hash_file_xxh128(elf_path), architecture, filter_functions);
}

std::string gen_slicer_file_from_hash(const std::string& elf_hash, const std::string& architecture,
                                      bool filter_functions) {
  // The options enter as one digest, so any architecture text is safe in a file name.
  const std::string options = build_identity() + "\n" + architecture + "\n" +
                              (filter_functions ? "filtered" : "all");
  return elf_hash + "_" + hash_text_xxh128(options).substr(0, 16);
}

void dump_cache_file(const std::string& path, const CacheHeader& header, std::string_view payload) {
  // Unique per process, thread and call: concurrent writers never share a temporary file.
  static std::atomic<unsigned> counter{0};
  // Placed in the folder of path because rename can't move a file across file systems.
  const std::string tmp = path + "." + std::to_string(::getpid()) + "." +
                          std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) +
                          "." + std::to_string(counter++) + ".tmp";
  const std::string bytes = encode(header, payload);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + tmp + ": " + std::strerror(errno));
  // Whatever the umask, nobody else may write the entry: a reader would refuse it.
  struct stat st {};
  // The mask 07755 clears the two write bits: 0664 becomes 0644.
  if (::fstat(fd, &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    ::fchmod(fd, st.st_mode & 07755);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      const std::string err = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::runtime_error("cannot write " + tmp + ": " + err);
    }
    done += static_cast<size_t>(w);
  }
  // The rename happens only once close has succeeded, so whoever opens path finds the former entry
  // or the complete new one. If either call fails, the former entry stays in place.
  if (::close(fd) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write " + path + ": " + err);
  }
}

std::optional<std::string> load_cache_file(const std::string& path, const CacheHeader& expected,
                                           logging::Logger* logger) {
  auto miss = [&](std::string_view why) -> std::optional<std::string> {
    if (logger != nullptr) LOG_DEBUG(*logger, "cache file {}: {}", path, why);
    return std::nullopt;
  };
  std::string refused;
  std::optional<CacheEntry> entry = CacheEntry::open(path, &refused);
  if (!entry) {
    if (refused.empty()) return std::nullopt;  // no such file: nothing to say
    return miss(refused);
  }
  // The header first, no more of it than a header of ours can be.
  const std::optional<std::string> head = entry->read(0, kMaxHeader);
  if (!head) return miss("cannot be read");
  if (head->size() < sizeof kMagic || std::memcmp(head->data(), kMagic, sizeof kMagic) != 0)
    return miss("not a cache file");
  // The reads follow encode's order. A failed read gives nothing and parsing goes on, so the
  // results are tested together before any of them is used.
  ByteReader r(std::string_view(*head).substr(sizeof kMagic));
  auto kind = r.str();
  auto format = r.u32();
  auto build = r.str();
  auto digest = r.str();
  auto fingerprint = r.str();
  auto size = r.u64();
  // Must be taken before the checksum is read. Texts of 4, 38, 32 and 16 bytes make 90; with 16
  // for their lengths, 8 for the magic, 4 for the version and 8 for the size, the sum is 126.
  const size_t summed = head->size() - r.remaining();  // every header byte before the checksum
  auto sum = r.u64();
  if (!kind || !format || !build || !digest || !fingerprint || !size || !sum)
    return miss("truncated header");
  if (*kind != expected.kind || *format != expected.format_version || *build != expected.build ||
      *digest != expected.input_digest || *fingerprint != expected.option_fingerprint)
    return miss("header does not match");
  const uint64_t header_size = summed + 8;
  // The subtraction can't wrap, as the header was parsed from bytes within the entry. With a
  // header of 134 bytes and a file of 1134, only a size of 1000 passes, so a false size never sets
  // the allocation below.
  if (*size != entry->size() - header_size) return miss("payload size does not match the file's");
  std::optional<std::string> payload = entry->read(header_size, static_cast<size_t>(*size));
  if (!payload || payload->size() != *size) return miss("payload cannot be read");
  if (checksum(std::string_view(*head).substr(0, summed), *payload) != *sum) return miss("checksum mismatch");
  return payload;
}

// Lowest byte first, whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
void ByteWriter::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void ByteWriter::u64(uint64_t v) {
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void ByteWriter::str(std::string_view s) {
  u32(static_cast<uint32_t>(s.size()));
  out_.append(s.data(), s.size());
}

// Like u32 and u64, moves pos_ only when enough bytes remain.
std::optional<uint8_t> ByteReader::u8() {
  if (remaining() < 1) return std::nullopt;
  return static_cast<uint8_t>(data_[pos_++]);
}

std::optional<uint32_t> ByteReader::u32() {
  if (remaining() < 4) return std::nullopt;
  uint32_t v = 0;
  // The cast to uint8_t comes first because char may be signed: a byte 0xff could otherwise widen
  // to 0xffffffff and spoil the higher bytes.
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(data_[pos_ + i])} << (8 * i);
  pos_ += 4;
  return v;
}

std::optional<uint64_t> ByteReader::u64() {
  if (remaining() < 8) return std::nullopt;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<uint8_t>(data_[pos_ + i])} << (8 * i);
  pos_ += 8;
  return v;
}

// A length beyond the bytes left, say 500 with 20 left, gives nothing. The four length bytes are
// consumed by then, so the field can't be read again with this reader.
std::optional<std::string> ByteReader::str() {
  auto n = u32();
  if (!n || remaining() < *n) return std::nullopt;
  std::string s(data_.substr(pos_, *n));
  pos_ += *n;
  return s;
}

}  // namespace utility
