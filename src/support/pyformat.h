// Text forms that outputs share with Python: float repr, %-style number formats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pyformat {

// repr(float): the shortest text that reads back to the same double, ".0" added to an
// integral value, exponent form outside [1e-4, 1e16) ("1e+16", "1.5e-05"), "inf", "nan".
std::string float_repr(double value);

// round(value, ndigits) as Python does it (round-half-even on the exact binary value).
double py_round(double value, int ndigits);

// "0x" + lower-case hexadecimal, as Python's hex().
std::string hex(uint64_t value);

// repr(str) of a text: single quotes, or double quotes when the text holds a single quote
// and no double quote; backslashes and the chosen quote escaped; \n, \r, \t and \xNN for
// the other control characters. Bytes from 0x80 up are kept as they are. A `quote` given
// is used whatever the text holds (the storage records always quote with '\'').
std::string str_repr(std::string_view text, char quote = 0);

// str.splitlines(): the lines of a text, split at every line break Python knows ("\n",
// "\r", "\r\n", \v, \f, \x1c to \x1e, and in UTF-8 U+0085, U+2028, U+2029), breaks left out;
// no empty last line after a final break. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// str.split(sep) for a one-character separator: every piece, empty ones included (an
// empty text gives one empty piece). The views point into `text`.
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace pyformat
