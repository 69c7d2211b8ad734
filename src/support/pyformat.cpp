/*
 * Builds and cuts text by Python's rules: numbers, quoted strings, lines and separated pieces. No
 * function keeps state between calls. The two splitters return views into the caller's text, while
 * float_repr, hex and str_repr return strings of their own.
 */
#include "support/pyformat.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace pyformat {

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits and decimal exponent, then Python's layout rule.
  char buf[64];
  // to_chars writes no terminating zero, so the string is cut at res.ptr. The form has one digit
  // before the point and a signed exponent: 150 gives "1.5e+02", from which digits becomes "15"
  // and exp10 becomes 2.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  int exp10 = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (size_t i = 0; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  std::string out;
  if (exp10 < -4 || exp10 >= 16) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += eb;
  } else if (exp10 < 0) {
    // 0.00012 has the digits "12" and exp10 -4, so three zeros go between the point and the
    // digits.
    out = "0." + std::string(static_cast<size_t>(-exp10 - 1), '0') + digits;
  } else {
    // For 150, int_len is 3, so "15" is padded to "150" and gets ".0"; for 12.5 the digits "125"
    // are cut after two.
    size_t int_len = static_cast<size_t>(exp10) + 1;
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return neg ? "-" + out : out;
}

double py_round(double value, int ndigits) {
  if (!std::isfinite(value)) return value;
  // Python formats the exact value with ndigits and reads it back; "%.*f" rounds the
  // exact binary value half-even, which is what Python's correctly rounded round() does.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", ndigits, value);
  return std::strtod(buf, nullptr);
}

std::string hex(uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
  return buf;
}

std::string str_repr(std::string_view text, char quote) {
  if (!quote) {
    const bool use_double = text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos;
    quote = use_double ? '"' : '\'';
  }
  std::string out(1, quote);
  // The bytes are read as unsigned, since a negative char would pass the test for values below
  // 0x20 and be escaped.
  for (unsigned char c : text) {
    if (c == '\\' || c == quote) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char digits[] = "0123456789abcdef";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c > 0x1e && c < 0x80) {  // printable ASCII: never a break
      ++i;
      continue;
    }
    size_t brk = 0;  // length of the line break at i
    // "\r\n" counts as one break of two bytes; taken separately, the "\n" would add an empty line.
    if (c == '\r') brk = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    else if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) brk = 1;
    else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) brk = 2;
    else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9))
      brk = 3;
    if (brk) {
      lines.push_back(text.substr(start, i - start));
      i += brk;
      start = i;
    } else {
      ++i;
    }
  }
  // Text that ends in a break leaves start at its very end, so no empty line is added here.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    // After a trailing separator start equals the text's size, which substr allows, so "a," gives
    // "a" and an empty piece.
    pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

}  // namespace pyformat
