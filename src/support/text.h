// Small text facts shared by every reader and writer: what a blank is, stripping, ASCII
// lower case, joining. Two notions of a blank exist because the inputs come from two
// worlds: Python's str (whose ASCII blanks also include the separators \x1c..\x1f) and
// bytes / the C library (" \t\n\r\v\f" only). Each reader keeps the one its format was
// written against, so the names say which. Hexadecimal addresses are `pyformat::hex`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace text {

// str.isspace() over ASCII: " \t\n\r\v\f" and the separators \x1c..\x1f.
bool is_space(char c);
// bytes.isspace() and std::isspace in the C locale: " \t\n\r\v\f".
bool is_byte_space(char c);

// str.strip() / str.rstrip() over ASCII (blanks as `is_space`). The views point into `s`.
std::string_view strip(std::string_view s);
std::string_view rstrip(std::string_view s);

// bytes.strip() / bytes.rstrip() (blanks as `is_byte_space`). The views point into `s`.
std::string_view strip_bytes(std::string_view s);
std::string_view rstrip_bytes(std::string_view s);

// ASCII lower case; other bytes (UTF-8 included) are kept as they are.
std::string lower(std::string_view s);

// sep.join(parts).
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// A name (a symbol table's: data from whoever built the ELF) on one line of a text that is
// read back: `\` as `\\`, a line feed as `\n`, a carriage return as `\r`; every other
// character as it is, so that the names of a real program are written unchanged.
std::string escape_line_breaks(std::string_view name);
// The name `escape_line_breaks` wrote; a `\` before any other character stays.
std::string unescape_line_breaks(std::string_view text);

}  // namespace text
