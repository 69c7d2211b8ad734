#include "support/text.h"

namespace text {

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

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace text
