// Small file helpers of the trace processor: whole-file reads, and writes and copies that
// land under their final name only when complete.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace brenna::files {

inline std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A temporary name beside `path`, unique to this process and thread.
inline std::string part_name(const std::string& path) {
  return path + fmt::format(".part-{}-{:x}", static_cast<long>(getpid()),
                            std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

inline void write_atomically(const std::string& path, const std::string& text) {
  const std::string tmp = part_name(path);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      throw std::runtime_error("cannot write " + tmp);
    }
  }
  std::filesystem::rename(tmp, path);
}

// Copies a local file so that `dst` never holds a partial copy.
inline void copy_atomically(const std::string& src, const std::string& dst) {
  const std::string tmp = part_name(dst);
  try {
    std::filesystem::copy_file(src, tmp, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(tmp, dst);
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    throw;
  }
}

}  // namespace brenna::files
