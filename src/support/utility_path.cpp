/*
 * Tests a path's leading characters for three absolute forms, whatever the host system.
 */
#include "support/utility_path.h"

#include <cctype>

namespace utility {

bool is_absolute(std::string_view path) {
  if (path.empty()) return false;
  if (path[0] == '/') return true;
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return true;
  // A drive without a slash doesn't count: "C:x" gives false.
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
         path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

}  // namespace utility
