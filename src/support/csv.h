// CSV with the rules of Python's csv module (excel dialect): "," between fields, rows
// ending in "\r\n", fields quoted with '"' only when they hold the delimiter, a quote or a
// line break (QUOTE_MINIMAL), quotes doubled inside quoted fields. A row made of one empty
// field is written as "" so that it reads back as a row.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace csv {

enum class Quoting { MINIMAL, ALL, NONNUMERIC, NONE };

// A cell: text, an integer, a float (written as Python's repr), a flag ("True"/"False")
// or nothing (an empty field).
using Cell = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool>;

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Dialect {
  char delimiter = ',';
  char quotechar = '"';
  std::string lineterminator = "\r\n";
  Quoting quoting = Quoting::MINIMAL;
  std::optional<char> escapechar;
};

// Appends one field with the default dialect's minimal quoting: quoted only when it holds
// ",", '"', "\r" or "\n", inner quotes doubled. The fast path of every writer of tables.
void append_minimal_field(std::string& out, std::string_view field);
// The two halves of it, for writers that compose one field from several pieces: whether a
// text needs the quotes, and the text with its inner quotes doubled (without the quotes).
bool needs_quotes(std::string_view text);
void append_doubling_quotes(std::string& out, std::string_view text);

// Formats one row, line terminator included. QUOTE_NONE raises Error "need to escape, but
// no escapechar set" for a field with a special character and no escape character.
std::string format_row(const std::vector<Cell>& row, const Dialect& dialect = {});

class Writer {
 public:
  explicit Writer(std::ostream& out, Dialect dialect = {}) : out_(out), dialect_(std::move(dialect)) {}
  void writerow(const std::vector<Cell>& row);
  void writerows(const std::vector<std::vector<Cell>>& rows);

 private:
  std::ostream& out_;
  Dialect dialect_;
};

// Reads rows: quoted fields may hold delimiters, doubled quotes and line breaks; "\r\n",
// "\n" and "\r" end rows. An empty line gives an empty row (as Python's reader does).
class Reader {
 public:
  explicit Reader(std::istream& in, Dialect dialect = {}) : in_(in), dialect_(std::move(dialect)) {}
  // The next row, or none at the end of the input. Throws Error on an unterminated quote.
  std::optional<std::vector<std::string>> next();
  std::vector<std::vector<std::string>> all();
  size_t line_num() const { return line_num_; }

 private:
  std::istream& in_;
  Dialect dialect_;
  size_t line_num_ = 0;
};

// Splits a whole text into rows.
std::vector<std::vector<std::string>> parse(std::string_view text, const Dialect& dialect = {});

}  // namespace csv
