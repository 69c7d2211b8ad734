#include "support/utility_cache.h"

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/log.h"
#include "support/posixpath.h"

namespace utility {

namespace {

constexpr char kMagic[8] = {'C', 'V', 'L', 'C', 'A', 'C', 'H', 'E'};

std::string hex128(XXH128_hash_t h) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(h.high64),
                static_cast<unsigned long long>(h.low64));
  return buf;
}

std::string encode(const CacheHeader& h, std::string_view payload) {
  ByteWriter w;
  std::string out(kMagic, sizeof kMagic);
  w.str(h.kind);
  w.u32(h.format_version);
  w.str(h.program_version);
  w.str(h.input_digest);
  w.str(h.option_fingerprint);
  w.u64(payload.size());
  w.u64(XXH3_64bits(payload.data(), payload.size()));
  out += w.data();
  out.append(payload.data(), payload.size());
  return out;
}

}  // namespace

std::string hash_file_xxh128(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  XXH3_state_t* state = XXH3_createState();
  XXH3_128bits_reset(state);
  std::string buf(1 << 20, '\0');
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) XXH3_128bits_update(state, buf.data(), n);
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
  const std::string options = std::string(program_version()) + "\n" + architecture + "\n" +
                              (filter_functions ? "filtered" : "all");
  return elf_hash + "_" + hash_text_xxh128(options).substr(0, 16);
}

void dump_cache_file(const std::string& path, const CacheHeader& header, std::string_view payload) {
  // Unique per process, thread and call: concurrent writers never share a temporary file.
  static std::atomic<unsigned> counter{0};
  const std::string tmp = path + "." + std::to_string(::getpid()) + "." +
                          std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) +
                          "." + std::to_string(counter++) + ".tmp";
  const std::string bytes = encode(header, payload);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + tmp + ": " + std::strerror(errno));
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
  if (::close(fd) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write " + path + ": " + err);
  }
}

std::optional<std::string> load_cache_file(const std::string& path, const CacheHeader& expected,
                                           logging::Logger* logger) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto miss = [&](const char* why) -> std::optional<std::string> {
    if (logger != nullptr) LOG_DEBUG(*logger, "cache file {}: {}", path, why);
    return std::nullopt;
  };
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return miss("not a cache file");
  ByteReader r(std::string_view(bytes).substr(sizeof kMagic));
  auto kind = r.str();
  auto format = r.u32();
  auto version = r.str();
  auto digest = r.str();
  auto fingerprint = r.str();
  auto size = r.u64();
  auto checksum = r.u64();
  if (!kind || !format || !version || !digest || !fingerprint || !size || !checksum)
    return miss("truncated header");
  if (*kind != expected.kind || *format != expected.format_version ||
      *version != expected.program_version || *digest != expected.input_digest ||
      *fingerprint != expected.option_fingerprint)
    return miss("header does not match");
  if (*size != r.remaining()) return miss("payload size does not match");
  std::string payload = bytes.substr(bytes.size() - *size);
  if (XXH3_64bits(payload.data(), payload.size()) != *checksum) return miss("checksum mismatch");
  return payload;
}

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

std::optional<uint8_t> ByteReader::u8() {
  if (remaining() < 1) return std::nullopt;
  return static_cast<uint8_t>(data_[pos_++]);
}

std::optional<uint32_t> ByteReader::u32() {
  if (remaining() < 4) return std::nullopt;
  uint32_t v = 0;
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

std::optional<std::string> ByteReader::str() {
  auto n = u32();
  if (!n || remaining() < *n) return std::nullopt;
  std::string s(data_.substr(pos_, *n));
  pos_ += *n;
  return s;
}

}  // namespace utility
