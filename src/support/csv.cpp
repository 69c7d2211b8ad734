/*
 * Turns rows of cells into CSV text and CSV text back into rows of strings. On the way out each
 * cell becomes text and then takes either the short path for the default dialect or the quoting
 * rules of its Dialect. On the way in, Reader::next consumes the stream's buffer character by
 * character and returns one row per call, keeping the line count between calls; all and parse
 * repeat it until no row is left. Cell types are not restored: a number comes back as its text.
 */
#include "support/csv.h"

#include <sstream>

#include "support/pyformat.h"

namespace csv {

namespace {

// Flags count as numbers here, while an empty cell does not, so NONNUMERIC leaves True bare but
// writes nothing as a quoted empty field.
bool is_numeric(const Cell& c) {
  return std::holds_alternative<int64_t>(c) || std::holds_alternative<uint64_t>(c) ||
         std::holds_alternative<double>(c) || std::holds_alternative<bool>(c);
}

std::string text_of(const Cell& c) {
  struct V {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return pyformat::float_repr(v); }
    std::string operator()(bool v) const { return v ? "True" : "False"; }
  };
  return std::visit(V{}, c);
}

}  // namespace

bool needs_quotes(std::string_view text) {
  // A plain loop: find_first_of with a set of four looks each character up with memchr.
  for (char c : text) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

// For a"b the first pass copies a" and adds a second quote, then the tail b follows, giving a""b.
void append_doubling_quotes(std::string& out, std::string_view text) {
  // Copy the runs between inner quotes whole; a field of a table row is often long.
  for (size_t q; (q = text.find('"')) != std::string_view::npos; text.remove_prefix(q + 1)) {
    out.append(text.data(), q + 1);
    out += '"';
  }
  out.append(text);
}

void append_minimal_field(std::string& out, std::string_view f) {
  if (!needs_quotes(f)) {
    out.append(f);
    return;
  }
  out += '"';
  append_doubling_quotes(out, f);
  out += '"';
}

std::string format_row(const std::vector<Cell>& row, const Dialect& d) {
  std::string out;
  auto special = [&](char ch) {
    return ch == d.delimiter || ch == d.quotechar || ch == '\r' || ch == '\n' ||
           (d.escapechar && ch == *d.escapechar) || d.lineterminator.find(ch) != std::string::npos;
  };
  // With exactly these settings `special` and needs_quotes pick out the same four characters, so
  // the short path gives the same text as the switch below.
  const bool plain_dialect = d.delimiter == ',' && d.quotechar == '"' && !d.escapechar &&
                             d.lineterminator == "\r\n" && d.quoting == Quoting::MINIMAL;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) out += d.delimiter;
    std::string field = text_of(row[i]);
    // A lone empty field must go on to the MINIMAL case, which quotes it; written bare, the row
    // would read back with no fields.
    if (plain_dialect && !(field.empty() && row.size() == 1)) {
      append_minimal_field(out, field);
      continue;
    }
    bool quote = false;
    switch (d.quoting) {
      case Quoting::ALL: quote = true; break;
      case Quoting::NONNUMERIC: quote = !is_numeric(row[i]); break;
      case Quoting::MINIMAL:
        for (char ch : field) quote = quote || special(ch);
        if (field.empty() && row.size() == 1) quote = true;
        break;
      // Nothing is quoted here, so each special character takes the escape character in front:
      // with a backslash as escapechar, a,b becomes a\,b. The escape character is itself special
      // and gets doubled.
      case Quoting::NONE: {
        std::string escaped;
        for (char ch : field) {
          if (special(ch)) {
            if (!d.escapechar) throw Error("need to escape, but no escapechar set");
            escaped += *d.escapechar;
          }
          escaped += ch;
        }
        if (field.empty() && row.size() == 1) throw Error("single empty field record must be quoted");
        out += escaped;
        continue;
      }
    }
    if (quote) {
      out += d.quotechar;
      for (char ch : field) {
        if (ch == d.quotechar) out += d.quotechar;
        out += ch;
      }
      out += d.quotechar;
    } else {
      out += field;
    }
  }
  out += d.lineterminator;
  return out;
}

// The row is formatted whole before it reaches the stream, so a row that throws Error writes none
// of its text.
void Writer::writerow(const std::vector<Cell>& row) { out_ << format_row(row, dialect_); }

void Writer::writerows(const std::vector<std::vector<Cell>>& rows) {
  for (const auto& r : rows) writerow(r);
}

std::optional<std::vector<std::string>> Reader::next() {
  std::vector<std::string> row;
  std::string field;
  bool in_quotes = false, was_quoted = false, any = false;
  // Characters come straight from the stream's buffer: a formatted get() per character
  // (a sentry each) would cost more than the parsing itself.
  std::streambuf* buf = in_.good() ? in_.rdbuf() : nullptr;
  constexpr int eof = std::char_traits<char>::eof();
  auto get = [&] { return buf ? buf->sbumpc() : eof; };
  auto peek = [&] { return buf ? buf->sgetc() : eof; };
  int c;
  while ((c = get()) != eof) {
    any = true;
    char ch = static_cast<char>(c);
    if (in_quotes) {
      if (ch == dialect_.quotechar) {
        // The buffer returns characters as unsigned values, so the quote character is cast the
        // same way to compare equal even above 127.
        if (peek() == static_cast<unsigned char>(dialect_.quotechar)) {
          get();
          field += ch;
        } else {
          in_quotes = false;
        }
      } else {
        if (ch == '\n') ++line_num_;
        field += ch;
      }
      continue;
    }
    // A quote opens a quoted field only at its very start; in a"b it is kept as an ordinary
    // character. was_quoted outlives the closing quote so that an empty quoted field can be told
    // from no field at all.
    if (ch == dialect_.quotechar && field.empty() && !was_quoted) {
      in_quotes = was_quoted = true;
    } else if (ch == dialect_.delimiter) {
      row.push_back(std::move(field));
      field.clear();
      was_quoted = false;
    } else if (ch == '\r' || ch == '\n') {
      if (ch == '\r' && peek() == '\n') get();
      ++line_num_;
      // The last field has no delimiter after it and is stored here: "a," gives two fields and a
      // line of two quotes gives one empty field, while a blank line stores nothing.
      if (!row.empty() || !field.empty() || was_quoted) row.push_back(std::move(field));
      return row;
    } else {
      field += ch;
    }
  }
  // Reading the buffer directly leaves the stream's state alone, so the end is marked by hand; the
  // next call then finds the stream not good and returns no row.
  in_.setstate(std::ios::eofbit);
  if (in_quotes) throw Error("unexpected end of data");
  if (!any) return std::nullopt;
  ++line_num_;
  row.push_back(std::move(field));
  return row;
}

std::vector<std::vector<std::string>> Reader::all() {
  std::vector<std::vector<std::string>> rows;
  while (auto r = next()) rows.push_back(std::move(*r));
  return rows;
}

std::vector<std::vector<std::string>> parse(std::string_view text, const Dialect& dialect) {
  std::istringstream in{std::string(text)};
  return Reader(in, dialect).all();
}

}  // namespace csv
