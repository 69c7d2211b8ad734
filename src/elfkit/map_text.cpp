/*
 * Supplies the text layer for map files: it decodes UTF-8 bytes into code points one line at a
 * time, and offers the whitespace, field, number and quoting helpers that work on such text.
 * Broken input does not stop decoding, since malformed bytes become replacement characters. Number
 * reading and quoting follow Python's rules, so accepted numbers and quoted texts look as they
 * would there. Text goes back to UTF-8 through encode_utf8, which py_repr uses for its result.
 */
#include "elfkit/map_text.h"

#include <fmt/format.h>

#include <limits>

namespace wexley::maptext {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Characters Python's str.isprintable() refuses: controls, format characters, separators
// other than the space, surrogates, private use, and unassigned edges we can name cheaply.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0xad) return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200f) || (c >= 0x2028 && c <= 0x202f)) return false;
  if ((c >= 0x205f && c <= 0x206f) || c == 0x3000 || c == 0xfeff) return false;
  if ((c >= 0xd800 && c <= 0xdfff) || (c >= 0xe000 && c <= 0xf8ff)) return false;
  if (c == 0xfffe || c == 0xffff || c > 0x10ffff || c >= 0xf0000) return false;
  return true;
}

}  // namespace

Text decode_utf8(std::string_view bytes) {
  Text out;
  decode_utf8_into(bytes, out);
  return out;
}

void decode_utf8_into(std::string_view bytes, Text& out) {
  // A byte yields at most one code point, so this room is enough for the whole input.
  out.reserve(out.size() + bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int extra = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    // 0xc0 and 0xc1 are left out: they could only start an overlong form of an ASCII character.
    if (b >= 0xc2 && b <= 0xdf) extra = 1, cp = b & 0x1f;
    else if (b >= 0xe0 && b <= 0xef) {
      extra = 2, cp = b & 0x0f;
      // The narrowed second byte refuses overlong forms after 0xe0 and 0xf0, surrogates after
      // 0xed, and values above 0x10ffff after 0xf4.
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      extra = 3, cp = b & 0x07;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      out.push_back(REPLACEMENT);
      ++i;
      continue;
    }
    // One replacement character for the longest valid prefix of a broken sequence.
    size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < extra; ++k, ++j) {
      unsigned char lo_k = k == 0 ? lo : 0x80, hi_k = k == 0 ? hi : 0xbf;
      if (j >= n || byte(j) < lo_k || byte(j) > hi_k) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (byte(j) & 0x3f);
    }
    out.push_back(ok ? cp : REPLACEMENT);
    // Goes on at the byte that broke the sequence, which is not lost: E2 82 41 gives one
    // replacement character and then "A".
    i = j;
  }
}

std::string encode_utf8(const Text& text) {
  std::string out;
  out.reserve(text.size());
  // The lead byte carries the top bits and each further byte six more: U+00E9 becomes C3 A9.
  for (char32_t c : text) {
    if (c < 0x80) out += static_cast<char>(c);
    else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

Lines::iterator::iterator(std::string_view bytes, size_t pos) : bytes_(bytes), pos_(pos) { load(); }

void Lines::iterator::load() {
  line_.clear();
  if (pos_ >= bytes_.size()) {
    // Every exhausted iterator ends in this same position, with an empty line.
    pos_ = next_ = bytes_.size();
    return;
  }
  // The line's buffer is reused from line to line: a map of a million lines makes no
  // million allocations.
  size_t end = bytes_.find_first_of("\r\n", pos_);
  // A last line without a line end is delivered without a line feed.
  if (end == std::string_view::npos) {
    decode_utf8_into(bytes_.substr(pos_), line_);
    next_ = bytes_.size();
    return;
  }
  decode_utf8_into(bytes_.substr(pos_, end - pos_), line_);
  // CR, LF and CRLF all become one line feed, so callers meet a single form.
  line_.push_back(U'\n');
  next_ = end + 1;
  // Takes CRLF as one line end: in "a\r\nb" the CR is at 1 and the next line starts at 3, with no
  // empty line between.
  if (bytes_[end] == '\r' && next_ < bytes_.size() && bytes_[next_] == '\n') ++next_;
}

Lines::iterator& Lines::iterator::operator++() {
  pos_ = next_;
  load();
  return *this;
}

Lines split_lines(std::string_view bytes) { return Lines(bytes); }

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
         c == 0x202f || c == 0x205f || c == 0x3000;
}

Text strip(const Text& text) {
  // Text made of whitespace alone brings b up to e and gives an empty result.
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::vector<Text> split(const Text& text) {
  std::vector<Text> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // Trailing whitespace leaves an empty stretch at the end, which must not become a field.
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

bool contains(const Text& text, std::u32string_view part) { return text.find(part) != Text::npos; }
bool starts_with(const Text& text, std::u32string_view part) { return text.starts_with(part); }

bool is_hex_digit(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}

// Accepts a sign, an optional 0x and single underscores between digits. Empty text, a stray
// character or a value outside int64_t gives nullopt.
std::optional<int64_t> parse_hex(const Text& raw) {
  Text t = strip(raw);
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == U'+' || t[i] == U'-')) negative = t[i++] == U'-';
  bool prefixed = i + 1 < t.size() && t[i] == U'0' && (t[i + 1] == U'x' || t[i + 1] == U'X');
  if (prefixed) i += 2;
  // After a prefix one underscore may come before the first digit.
  if (prefixed && i < t.size() && t[i] == U'_') ++i;
  if (i >= t.size()) return std::nullopt;
  // Wider than the result, so that value * 16 cannot overflow before the range check below stops
  // it.
  unsigned __int128 value = 0;
  bool want_digit = true;
  for (; i < t.size(); ++i) {
    char32_t c = t[i];
    if (c == U'_') {
      // Refuses a leading or doubled underscore; the test after the loop refuses one at the end,
      // as in "12_".
      if (want_digit) return std::nullopt;
      want_digit = true;
      continue;
    }
    if (!is_hex_digit(c)) return std::nullopt;
    // Setting bit 0x20 turns upper case into lower: F becomes f, and f - a + 10 = 15.
    int d = c <= U'9' ? c - U'0' : (c | 0x20) - U'a' + 10;
    value = value * 16 + static_cast<unsigned>(d);
    // Lets 2^63 itself pass, because it is valid with a minus sign; the check after the loop
    // refuses it without one.
    if (value > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    want_digit = false;
  }
  if (want_digit) return std::nullopt;
  if (!negative && value > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  // Negated in 128 bits, as 2^63 has no positive int64_t form: -8000000000000000 gives the lowest
  // int64_t.
  if (negative) return static_cast<int64_t>(-static_cast<__int128>(value));
  return static_cast<int64_t>(value);
}

std::string py_repr(const Text& text) {
  bool has_single = text.find(U'\'') != Text::npos, has_double = text.find(U'"') != Text::npos;
  // Double quotes are used only when the text holds a single quote and no double one; otherwise
  // single quotes inside are escaped.
  char32_t quote = has_single && !has_double ? U'"' : U'\'';
  Text out;
  out.push_back(quote);
  std::string escape;
  for (char32_t c : text) {
    if (c == quote || c == U'\\') {
      out.push_back(U'\\');
      out.push_back(c);
    } else if (c == U'\t') out += U"\\t";
    else if (c == U'\n') out += U"\\n";
    else if (c == U'\r') out += U"\\r";
    else if (!printable(c)) {
      if (c <= 0xff) escape = fmt::format("\\x{:02x}", static_cast<unsigned>(c));
      else if (c <= 0xffff) escape = fmt::format("\\u{:04x}", static_cast<unsigned>(c));
      else escape = fmt::format("\\U{:08x}", static_cast<unsigned>(c));
      out.append(escape.begin(), escape.end());
    } else out.push_back(c);
  }
  out.push_back(quote);
  return encode_utf8(out);
}

}  // namespace wexley::maptext
