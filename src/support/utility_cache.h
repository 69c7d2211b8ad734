// Cache files of the package module `utility`: where caches live, how a cache file is
// named, and the one versioned binary container every cache of the toolkit writes.
//
// A cache file is a header (magic, kind, format version, program version, the xxh128
// digest of the input, and a fingerprint of the options that shaped the content) and a
// payload with its own checksum. A reader gets the payload only when every header field
// matches what it expects and the checksum holds; anything else is a miss, never an
// error, so a stale or foreign file costs a rebuild and nothing more. The payload is plain
// data read through `ByteReader`, whose every read is bounds-checked: nothing in a cache
// file can do more than fail to parse.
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
// ELF content, architecture, function filter and toolkit version, different otherwise.
std::string gen_slicer_file(const std::string& elf_path, const std::string& architecture,
                            bool filter_functions);
// The same, from the digest of the ELF's content (hash_file_xxh128) that the caller holds.
std::string gen_slicer_file_from_hash(const std::string& elf_hash, const std::string& architecture,
                                      bool filter_functions);

// Version text of the toolkit written into every cache header.
std::string_view program_version();

struct CacheHeader {
  std::string kind;                // what the payload is, e.g. "dwarf-subprogram-map"
  uint32_t format_version = 0;     // layout version of the payload
  std::string program_version;     // toolkit version that wrote it
  std::string input_digest;        // xxh128 of the input the cache describes
  std::string option_fingerprint;  // options that shaped the content
};

// Writes header and payload to a unique temporary file beside `path` and renames it over
// `path`. Throws std::runtime_error on failure, after removing the temporary file.
void dump_cache_file(const std::string& path, const CacheHeader& header,
                     std::string_view payload);

// The payload of the cache file at `path` when it exists, is complete and its header
// equals `expected`; nothing otherwise. A damaged or foreign file is logged at debug on
// `logger` when one is given.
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
