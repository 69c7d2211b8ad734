/*
 * Says in words why an existing path is the wrong kind of input, judged by its file type.
 */
#include "support/input_check.h"

#include <sys/stat.h>

namespace support {

std::optional<std::string> input_kind_problem(const std::string& path, InputKind kind) {
  struct stat st {};
  // c_str() would end at an inner zero byte and name another path. A failed stat also returns
  // none, so none does not prove that the file exists.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) {
    if (kind == InputKind::file_or_folder) return std::nullopt;
    return "a folder, not a file";
  }
  return "not a regular file";
}

}  // namespace support
