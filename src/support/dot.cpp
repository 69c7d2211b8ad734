/*
 * Writes and reads quoted dot IDs; unquote reverses quote, given the text without its outer
 * quotes.
 */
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

std::string unquote(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    // The zero stands in after the last character, so a trailing backslash is kept as it is.
    const char next = i + 1 < body.size() ? body[i + 1] : '\0';
    if (body[i] == '\\' && (next == '\\' || next == '"' || next == 'n' || next == 'r')) {
      out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
      // Skipping the second character keeps an escaped backslash followed by n from being read as
      // a line break.
      ++i;
      continue;
    }
    out += body[i];
  }
  return out;
}

}  // namespace dot
