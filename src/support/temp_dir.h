// Private temporary folders in the system's temporary location.
#pragma once

#include <string>

namespace support {

// Creates a fresh folder "<prefix>XXXXXX" in the system's temporary location and returns
// its path; std::system_error when it cannot be made.
std::string make_temp_dir(const std::string& prefix);
// The same inside `parent` (which must exist): a folder nobody else has, so that whoever
// made it may remove it whole without touching anything else in `parent`.
std::string make_temp_dir_in(const std::string& parent, const std::string& prefix);

// A folder made by make_temp_dir, removed with everything in it when the owner goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) : path_(make_temp_dir(prefix)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace support
