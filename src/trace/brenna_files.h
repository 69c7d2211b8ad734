// Small file helpers of the trace processor: whole-file reads and local copies of
// object-storage files.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

#include "storage/pellam.h"
#include "support/log.h"
#include "support/posixpath.h"
#include "support/temp_dir.h"

namespace brenna::files {

inline std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A local path for a file that may lie in object storage: object-storage files are
// downloaded into a fresh folder that is removed with this object.
class LocalCopy {
 public:
  explicit LocalCopy(const std::string& path, logging::Logger* log = nullptr) {
    if (!pellam::Path::is_s3(path)) {
      path_ = path;
      return;
    }
    folder_ = support::make_temp_dir("brenna_fetch_");
    try {
      auto file = pellam::to_file(path);
      const auto& object = std::get<pellam::S3File>(*file);
      // The copy keeps the object's name unless that name could not be a file name.
      std::string name = posixpath::basename(object.key);
      if (name.empty() || name == "." || name == "..") name = "object";
      path_ = pellam::download_file_s3(object, folder_, name, log).path;
    } catch (...) {
      std::error_code ec;
      std::filesystem::remove_all(folder_, ec);
      throw;
    }
  }
  ~LocalCopy() {
    if (!folder_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(folder_, ec);
    }
  }
  LocalCopy(const LocalCopy&) = delete;
  LocalCopy& operator=(const LocalCopy&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string folder_;
};

}  // namespace brenna::files
