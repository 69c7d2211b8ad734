// Symbol-name operations of the package module utility that need no ELF: splitting a
// demangled name into its namespace and short name.
#pragma once

#include <string>
#include <string_view>

namespace utility {

struct SimpleName {
  std::string namespace_;  // everything before the last top-level "::", or empty
  std::string short_name;  // the last top-level component, without a leading return type
};
// Splits a demangled name without parameter list into namespace and short name (the
// operation's first value is never used and is left out). Template argument lists,
// parentheses and brackets are not split, a leading return type is dropped; for Rust, a
// trailing "::h" plus 16 hexadecimal digits (the legacy hash) is dropped first.
SimpleName extract_symbol_simple_name(std::string_view demangled, bool is_rust);

}  // namespace utility
