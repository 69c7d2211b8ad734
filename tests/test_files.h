// Reading what a test's subject wrote: a whole file, or a whole gzip file decompressed.
#pragma once

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <string>

namespace test_files {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  std::string out;
  if (!gz) return out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

}  // namespace test_files
