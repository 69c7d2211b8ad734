// Path tests of the package module `utility`.
#pragma once

#include <string_view>

namespace utility {

// True for a POSIX absolute path (leading "/") and for a Windows drive or UNC path
// ("C:/x", "C:\x", "\\host\share"), which DWARF written on Windows hosts carries.
bool is_absolute(std::string_view path);

}  // namespace utility
