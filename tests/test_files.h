// Reading what a test's subject wrote: a whole file, or a whole gzip file decompressed;
// and a scratch folder of the test's own.
#pragma once

#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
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

// A fresh folder in the system's temporary location ("<prefix>XXXXXX"), removed with
// everything in it when the scratch ends.
struct ScratchDir {
  std::filesystem::path root;
  // In the temporary folder, or in `parent` (another file system, for a test that needs one).
  explicit ScratchDir(const std::string& prefix,
                      const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make the scratch folder " + pattern);
    root = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path(const std::string& name) const { return (root / name).string(); }
  // Makes the folder `name` under the root, with its parents; returns its path. A test's
  // subject that writes beside its folder (a sibling ".gz", a "-tmp" twin) then still
  // writes inside the scratch.
  std::string make_dir(const std::string& name) const {
    std::filesystem::create_directories(root / name);
    return path(name);
  }
  // Writes `text` to `name` under the root, making its folders; returns its path.
  std::string write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories((root / name).parent_path());
    std::ofstream(root / name, std::ios::binary) << text;
    return path(name);
  }
};

}  // namespace test_files
