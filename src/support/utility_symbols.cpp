#include "support/utility_symbols.h"

#include <cctype>

namespace utility {

namespace {

// Index of the last top-level "::" (outside <>, (), []), or npos.
size_t last_top_level_scope(std::string_view s) {
  int depth = 0;
  size_t last = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<' || c == '(' || c == '[') {
      // "operator<" / "operator<<" / "operator<=" are names, not brackets.
      if (c == '<' && i >= 8 && s.substr(i - 8, 8) == "operator") {
        while (i + 1 < s.size() && (s[i + 1] == '<' || s[i + 1] == '=')) ++i;
        continue;
      }
      ++depth;
    } else if (c == '>' || c == ')' || c == ']') {
      if (c == '>' && i >= 8 && s.substr(i - 8, 8) == "operator") continue;
      if (c == '>' && i >= 9 && s.substr(i - 9, 9) == "operator-") continue;
      if (depth > 0) --depth;
    } else if (c == ':' && depth == 0 && i + 1 < s.size() && s[i + 1] == ':') {
      last = i;
      ++i;
    }
  }
  return last;
}

// The first component may carry a return type ("void foo<int>"): drop everything up to
// its last top-level blank, unless that blank belongs to an operator name ("operator new").
std::string_view drop_return_type(std::string_view s) {
  int depth = 0;
  size_t cut = std::string_view::npos;  // the last top-level blank that ends a return type
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<' || c == '(' || c == '[') {
      if (c == '<' && i >= 8 && s.substr(i - 8, 8) == "operator") continue;
      ++depth;
    } else if (c == '>' || c == ')' || c == ']') {
      if (depth > 0) --depth;
    } else if (c == ' ' && depth == 0) {
      bool after_operator = i >= 8 && s.substr(i - 8, 8) == "operator" &&
                            (i == 8 || !(std::isalnum(static_cast<unsigned char>(s[i - 9])) ||
                                         s[i - 9] == '_'));
      if (!after_operator) cut = i;
    }
  }
  return cut == std::string_view::npos ? s : s.substr(cut + 1);
}

}  // namespace

SimpleName extract_symbol_simple_name(std::string_view demangled, bool is_rust) {
  SimpleName r;
  std::string_view s = demangled;
  if (is_rust && s.size() > 19) {
    std::string_view tail = s.substr(s.size() - 19);
    bool hashed = tail.substr(0, 3) == "::h";
    for (size_t i = 3; hashed && i < tail.size(); ++i) {
      char c = tail[i];
      hashed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }
    if (hashed) s = s.substr(0, s.size() - 19);
  }
  size_t scope = last_top_level_scope(s);
  if (scope == std::string_view::npos) {
    r.short_name = std::string(drop_return_type(s));
    return r;
  }
  std::string_view ns = drop_return_type(s.substr(0, scope));
  r.namespace_ = std::string(ns);
  r.short_name = std::string(s.substr(scope + 2));
  return r;
}

}  // namespace utility
