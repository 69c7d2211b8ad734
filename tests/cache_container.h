// Cache files taken apart the way a forger would: the header's fields, where the payload
// size sits, and the payload; and the same file written again with another build's name.
#pragma once

#include <stdexcept>
#include <string>

#include "support/utility_cache.h"
#include "test_files.h"

namespace test_files {

struct CacheFileParts {
  utility::CacheHeader header;
  std::string head;     // every byte before the payload size (magic and header texts)
  std::string payload;
};

inline CacheFileParts read_cache_file(const std::string& path) {
  const std::string bytes = read_file(path);
  if (bytes.size() < 8) throw std::runtime_error("not a cache file: " + path);
  utility::ByteReader r(std::string_view(bytes).substr(8));
  auto kind = r.str();
  auto format = r.u32();
  auto build = r.str();
  auto digest = r.str();
  auto fingerprint = r.str();
  const size_t head_size = bytes.size() - r.remaining();
  auto size = r.u64();
  auto sum = r.u64();
  if (!kind || !format || !build || !digest || !fingerprint || !size || !sum || *size != r.remaining())
    throw std::runtime_error("not a cache file: " + path);
  return {{*kind, *format, *build, *digest, *fingerprint}, bytes.substr(0, head_size), bytes.substr(bytes.size() - *size)};
}

// Writes the entry at `path` again, as a build named `build` would have written it.
inline void rewrite_cache_file_as_build(const std::string& path, const std::string& build) {
  CacheFileParts parts = read_cache_file(path);
  parts.header.build = build;
  utility::dump_cache_file(path, parts.header, parts.payload);
}

}  // namespace test_files
