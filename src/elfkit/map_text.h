// Text rules of linker map files, as the map parsers read them.
//
// A map is decoded from UTF-8 into code points; a byte sequence that is not UTF-8 (a
// Latin-1 path or "©" in a map written on Windows) becomes U+FFFD, so any file decodes.
// Line ends are normalised ("\r\n" and a lone "\r" become "\n") and every line keeps its
// end, the last one none when the file has none. Whitespace is Unicode whitespace, as
// Python's str.isspace() has it; fields split at runs of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexley::maptext {

using Text = std::u32string;
using Lines = std::vector<Text>;

Text decode_utf8(std::string_view bytes);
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
