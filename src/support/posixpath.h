// Path text operations with the rules of Python's posixpath module (trailing separators,
// "//" roots and empty components behave as there, which std::filesystem does not copy).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace posixpath {

std::string basename(std::string_view p);
std::string dirname(std::string_view p);
std::pair<std::string, std::string> split(std::string_view p);
std::pair<std::string, std::string> splitext(std::string_view p);
std::string join(std::string_view a, std::string_view b);
std::string join(const std::vector<std::string>& parts);
std::string normpath(std::string_view p);
bool isabs(std::string_view p);
std::string abspath(std::string_view p);
std::string expanduser(std::string_view p);

}  // namespace posixpath
