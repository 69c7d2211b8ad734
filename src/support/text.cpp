/*
 * Trims, lower-cases, escapes and joins byte strings. The strip functions share two templates that
 * take the blank test as an argument and return views, so the caller's buffer must outlive the
 * result; the other functions build new strings. Unescaping an escaped name gives back the same
 * name.
 */
#include "support/text.h"

namespace text {

// The range \t to \r is 9 to 13, which also holds \n, \v and \f.
bool is_byte_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_space(char c) { return is_byte_space(c) || (c >= '\x1c' && c <= '\x1f'); }

namespace {

template <bool (*Blank)(char)>
std::string_view strip_left(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  return s;
}

template <bool (*Blank)(char)>
std::string_view strip_right(std::string_view s) {
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view strip(std::string_view s) { return strip_left<is_space>(strip_right<is_space>(s)); }
std::string_view rstrip(std::string_view s) { return strip_right<is_space>(s); }
std::string_view strip_bytes(std::string_view s) {
  return strip_left<is_byte_space>(strip_right<is_byte_space>(s));
}
std::string_view rstrip_bytes(std::string_view s) { return strip_right<is_byte_space>(s); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string escape_line_breaks(std::string_view name) {
  // The backslash is in this set too: left single, a name holding a backslash and an n would read
  // back as a line feed.
  if (name.find_first_of("\\\n\r") == std::string_view::npos) return std::string(name);
  std::string out;
  out.reserve(name.size() + 8);
  for (char c : name) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string unescape_line_breaks(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has no partner and is copied as it is.
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == '\\' || next == 'n' || next == 'r') {
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : '\\';
        // Skips the partner so that it can't open another escape: two backslashes and an n give
        // one backslash and an n.
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace text
