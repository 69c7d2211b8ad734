#include "support/dot.h"

namespace dot {

std::string quote(std::string_view id) {
  std::string out;
  out.reserve(id.size() + 2);
  out += '"';
  for (char c : id) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace dot
