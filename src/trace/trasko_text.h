// Text helpers shared by the converter's readers and writers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace trasko::text {

// Without leading and trailing whitespace (space, tab, line ends, form feed, vertical tab).
std::string_view trim(std::string_view s);
// Every `sep` separates; no quoting.
std::vector<std::string_view> split(std::string_view s, char sep);
// The lines of a local file or object, without their line ends, counted from 1.
void for_each_line(const std::string& uri,
                   const std::function<void(const std::string& line, size_t number)>& fn);
// 128-bit values as printf's %0<width>X and %<width>d would write them (wider in full; a
// negative value keeps its "-" inside the width, zero padding after it).
std::string format_hex(__int128 value, size_t width);
std::string format_dec(__int128 value, size_t width);

}  // namespace trasko::text
