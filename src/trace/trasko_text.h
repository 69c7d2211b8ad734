// Helpers shared by the converter's readers and writers: text handling, and the one way a
// conversion ends on malformed input.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.h"

namespace trasko {

// Logs `message` at error level and ends the conversion with an ExitRequest that names
// `filename`.
[[noreturn]] void exit_run(logging::Logger& log, const std::string& filename, const std::string& message);

}  // namespace trasko

namespace trasko::text {

// Every `sep` separates; no quoting.
std::vector<std::string_view> split(std::string_view s, char sep);
// The lines of a local file or object, without their line ends, counted from 1.
void for_each_line(const std::string& uri,
                   const std::function<void(const std::string& line, size_t number)>& fn);

}  // namespace trasko::text
