// Cache files of the package module `utility`: where caches live, how a cache file is
// named, and the one versioned binary container every cache of the toolkit writes.
//
// A cache file is a header (magic, kind, format version, the identity of the build that
// wrote it, the xxh128 digest of the input, and a fingerprint of the options that shaped
// the content) and a payload, with one checksum over both: a payload moved under another
// file's header does not check. A reader gets the payload only when every header field
// matches what it expects and the checksum holds; anything else is a miss, never an
// error, so a stale or foreign file costs a rebuild and nothing more. The payload is plain
// data read through `ByteReader`, whose every read is bounds-checked: nothing in a cache
// file can do more than fail to parse.
//
// Cache folders may hold what someone else put there. An entry is opened without
// following a link and without waiting on a pipe, must be a regular file of the user's
// own that nobody else may write, and is read no further than the size it had when opened: a link to
// a device or to a huge file, a pipe, or a header that lies about its size is a miss.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace logging {
class Logger;
}

namespace utility {

// xxh128 of the file's bytes as 32 lower-case hexadecimal digits; throws
// std::runtime_error naming the file when it cannot be read.
std::string hash_file_xxh128(const std::string& path);
// xxh128 of a text, 32 lower-case hexadecimal digits.
std::string hash_text_xxh128(std::string_view text);

// The cache root for an ELF: $CORVALENT_CACHE_DIR when set and not empty, else
// $XDG_CACHE_HOME/corvalent, else ~/.cache/corvalent. The same root for every ELF; the
// input digest in each file name keeps ELF files apart.
std::string get_cache_dir(const std::string& elf_path);

// File name of a DWARF subprogram-map cache: differs whenever the digest or the key
// suffix differs (the suffix enters as its own digest, so any text is safe in it).
std::string gen_dwarf_map_file(const std::string& digest, const std::string& suffix);

// File name of the main analysis's stored CFG: fixed by the ELF's digest, whether the run
// names functions with generated symbols (a stripped ELF analysed with the CFG engine) and
// the scope (its text enters as a digest). The function filter is no part of it: it picks
// functions after the CFG is recovered, so filtered and unfiltered runs share one CFG. The
// analysis stores its CFG under this name and every caller that looks for that CFG asks
// for it here.
std::string gen_cfg_file(const std::string& elf_hash, bool use_gen_symbols, const std::string& scope_text = "");

// Base name (no folder, no suffix) of an ELF's analysis-file cache entries: equal for equal
// ELF content, architecture, function filter and build (build_identity), different otherwise.
std::string gen_slicer_file(const std::string& elf_path, const std::string& architecture,
                            bool filter_functions);
// The same, from the digest of the ELF's content (hash_file_xxh128) that the caller holds.
std::string gen_slicer_file_from_hash(const std::string& elf_hash, const std::string& architecture,
                                      bool filter_functions);

// Version text of the toolkit, as shown to users.
std::string_view program_version();

// Identity of this build, written into every cache header and mixed into the names of the
// analysis-file cache: "build:" and the digest set when the build was made
// (support/build_identity.h). Every program of one build shares it; two builds of the same
// version never take each other's caches.
const std::string& build_identity();

// A cache entry opened for reading: never through a symbolic link, never a pipe or a
// device, only a regular file of the effective user's own that nobody else may write (an
// entry someone else could have made or changed is a miss, wherever it lies: its checksum
// or digest proves nothing against whoever wrote both). Every read stops at the size the file
// had when opened, so what was checked is what is read.
class CacheEntry {
 public:
  // The opened entry, or nothing with the reason in `why` ("" when there is no such file).
  static std::optional<CacheEntry> open(const std::string& path, std::string* why = nullptr);
  CacheEntry(CacheEntry&& other) noexcept;
  CacheEntry& operator=(CacheEntry&& other) noexcept;
  CacheEntry(const CacheEntry&) = delete;
  CacheEntry& operator=(const CacheEntry&) = delete;
  ~CacheEntry();

  uint64_t size() const { return size_; }
  // Up to `n` bytes from `offset`, fewer only where the opened size ends; nothing when the
  // file is shorter than it was or cannot be read.
  std::optional<std::string> read(uint64_t offset, size_t n) const;
  // xxh128 of the entry's bytes, as hash_file_xxh128 writes it; nothing on a short read.
  std::optional<std::string> digest() const;
  // Writes the entry's bytes to the local file `target` (replaced) and returns the xxh128
  // of what it wrote; nothing, and no file at `target`, when the entry reads short. Throws
  // std::runtime_error naming `target` when it cannot be written.
  std::optional<std::string> copy_to(const std::string& target) const;

 private:
  CacheEntry(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  uint64_t size_ = 0;
};

struct CacheHeader {
  std::string kind;                // what the payload is, e.g. "dwarf-subprogram-map"
  uint32_t format_version = 0;     // layout version of the payload
  std::string build;               // build that wrote it (build_identity(), perhaps with more)
  std::string input_digest;        // xxh128 of the input the cache describes
  std::string option_fingerprint;  // options that shaped the content
};

// Writes header and payload to a unique temporary file beside `path` and renames it over
// `path`. Throws std::runtime_error on failure, after removing the temporary file.
void dump_cache_file(const std::string& path, const CacheHeader& header,
                     std::string_view payload);

// The payload of the cache file at `path` when it is the user's own (CacheEntry::open), is
// complete and its header equals `expected`; nothing otherwise. A damaged, foreign or
// planted file is logged at debug on `logger` when one is given. Every header text is
// bounded and the payload is read only once the header's size agrees with the file's.
std::optional<std::string> load_cache_file(const std::string& path, const CacheHeader& expected,
                                           logging::Logger* logger = nullptr);

// Little-endian plain-data encoding of cache payloads.
class ByteWriter {
 public:
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v);
  void u64(uint64_t v);
  void str(std::string_view s);  // u32 length, then the bytes
  const std::string& data() const { return out_; }

 private:
  std::string out_;
};

class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}
  std::optional<uint8_t> u8();
  std::optional<uint32_t> u32();
  std::optional<uint64_t> u64();
  std::optional<std::string> str();
  bool at_end() const { return pos_ == data_.size(); }
  size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace utility
