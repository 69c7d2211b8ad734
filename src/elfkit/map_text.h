// Text rules of linker map files, as the map parsers read them.
//
// A map is decoded from UTF-8 into code points; a byte sequence that is not UTF-8 (a
// Latin-1 path or "©" in a map written on Windows) becomes U+FFFD, so any file decodes.
// Line ends are normalised ("\r\n" and a lone "\r" become "\n") and every line keeps its
// end, the last one none when the file has none. Whitespace is Unicode whitespace, as
// Python's str.isspace() has it; fields split at runs of it.
//
// Maps of large programs run to tens of megabytes, and a code point takes four bytes: the
// lines are decoded one at a time as a parser visits them, never the whole file at once.
// Line ends are ASCII bytes that no UTF-8 sequence holds, so splitting the bytes first and
// decoding each line gives the same code points as decoding the whole text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexley::maptext {

using Text = std::u32string;

// The lines of a map's bytes (which must outlive it), visited front to back; each is
// decoded when the iterator reaches it.
class Lines {
 public:
  class iterator {
   public:
    using value_type = Text;
    using difference_type = std::ptrdiff_t;
    using reference = const Text&;
    using pointer = const Text*;
    using iterator_category = std::forward_iterator_tag;

    iterator() = default;
    const Text& operator*() const { return line_; }
    const Text* operator->() const { return &line_; }
    iterator& operator++();
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return pos_ == other.pos_; }

   private:
    friend class Lines;
    iterator(std::string_view bytes, size_t pos);
    void load();
    std::string_view bytes_;
    size_t pos_ = 0;   // where the current line starts; bytes_.size() at the end
    size_t next_ = 0;  // where the next one starts
    Text line_;
  };

  explicit Lines(std::string_view bytes) : bytes_(bytes) {}
  iterator begin() const { return iterator(bytes_, 0); }
  iterator end() const { return iterator(bytes_, bytes_.size()); }

 private:
  std::string_view bytes_;
};

Text decode_utf8(std::string_view bytes);
// The same, appended to `out`.
void decode_utf8_into(std::string_view bytes, Text& out);
std::string encode_utf8(const Text& text);
Lines split_lines(std::string_view bytes);

bool is_space(char32_t c);
Text strip(const Text& text);
std::vector<Text> split(const Text& text);

bool contains(const Text& text, std::u32string_view part);
bool starts_with(const Text& text, std::u32string_view part);
bool is_hex_digit(char32_t c);

// Python's int(text, 16): optional sign, optional 0x/0X, digits with single underscores
// between them (also right after the prefix), surrounding whitespace. A value outside
// 64 signed bits counts as a failed conversion.
std::optional<int64_t> parse_hex(const Text& text);

// Python's repr() of a text: single quotes unless the text holds a single quote and no
// double quote, backslash escapes for the quote, backslash, \t \n \r and non-printable
// characters (\xNN, \uNNNN, \UNNNNNNNN).
std::string py_repr(const Text& text);

}  // namespace wexley::maptext
