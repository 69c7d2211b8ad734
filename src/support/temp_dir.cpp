/*
 * Makes uniquely named folders with mkdtemp and removes them with their contents when a TempDir
 * goes.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace support {

std::string make_temp_dir(const std::string& prefix) {
  return make_temp_dir_in(std::filesystem::temp_directory_path().string(), prefix);
}

std::string make_temp_dir_in(const std::string& parent, const std::string& prefix) {
  // mkdtemp replaces the six X in place, so pattern holds the real path afterwards.
  std::string pattern = (std::filesystem::path(parent) / (prefix + "XXXXXX")).string();
  if (!mkdtemp(pattern.data()))
    throw std::system_error(errno, std::generic_category(), "cannot create a temporary folder " + pattern);
  return pattern;
}

TempDir::~TempDir() {
  // With an error code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace support
