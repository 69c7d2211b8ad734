// The configuration table and the sizes of trace inputs.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "storage/pellam.h"
#include "support/walk.h"
#include "trace/brenna_scan.h"

namespace brenna_scan {

namespace fs = std::filesystem;

std::string get_formatted_size_string(long long size) {
  constexpr long long KB = 1024, MB = 1024 * KB, GB = 1024 * MB;
  if (size > GB) return fmt::format("{:.2f} GB", static_cast<double>(size) / GB);
  if (size > MB) return fmt::format("{:.2f} MB", static_cast<double>(size) / MB);
  if (size > KB) return fmt::format("{:.2f} KB", static_cast<double>(size) / KB);
  return fmt::format("{} B", size);
}

long long get_file_size(const std::string& filename) {
  struct stat st {};
  if (::stat(filename.c_str(), &st) != 0)
    throw fs::filesystem_error("cannot read the size of the file", filename,
                               std::error_code(errno, std::generic_category()));
  return static_cast<long long>(st.st_size);
}

long long get_directory_size(const std::string& directory) {
  long long total = 0;
  for (const walk::Entry& entry : walk::list(directory, [](const std::string& message) {
         LOG_WARNING(logging::get_logger("brenna_scan"), "{}", message);
       })) {
    const std::string& name = entry.name;
    if (name.ends_with(".flag") || name.ends_with(".flag.metadata")) continue;
    if (entry.kind == walk::Kind::File) total += get_file_size(directory + "/" + name);
  }
  return total;
}

std::string get_total_file_size_str(const Trace& trace) {
  long long total = 0;
  for (const std::string& file : trace.files) {
    const std::optional<pellam::File> f = pellam::to_file(file);
    if (!f) continue;
    if (!std::holds_alternative<pellam::LocalFile>(*f)) {
      total = -1;
      break;
    }
    const std::string& path = std::get<pellam::LocalFile>(*f).path;
    if (fs::is_regular_file(path))
      total += get_file_size(path);
    else if (fs::is_directory(path))
      total += get_directory_size(path);
  }
  return total < 0 ? "N/A" : get_formatted_size_string(total);
}

namespace {

// Width on a terminal: one column per UTF-8 character.
size_t text_width(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string right(const std::string& s, size_t width) {
  const size_t w = text_width(s);
  return w >= width ? s : std::string(width - w, ' ') + s;
}

// Centred as Python's str.center places the odd space.
std::string centre(const std::string& s, size_t width) {
  const size_t w = text_width(s);
  if (w >= width) return s;
  const size_t marg = width - w;
  const size_t left = marg / 2 + (marg & width & 1);
  return std::string(left, ' ') + s + std::string(marg - left, ' ');
}

}  // namespace

namespace {

constexpr size_t kMaxTableWidth = 200;

// Column widths of a table that must fit in `max_width` characters (one blank of padding
// on each side of a cell, one blank between columns). Columns within their fair share of
// the room keep their width; each wider one gets its fair share and a part of what is
// left in proportion to its excess over that share, the remainder going to them from the
// left. The result fills the room exactly.
std::vector<size_t> fitted_widths(const std::vector<size_t>& widths, size_t max_width) {
  const size_t n = widths.size();
  size_t total = n ? n - 1 : 0;
  for (size_t w : widths) total += w + 2;
  const size_t fixed = 3 * n - 1;
  if (n == 0 || total <= max_width || max_width <= fixed + n) return widths;
  const size_t room = max_width - fixed;
  const size_t fair = room / n;
  size_t given = 0, excess = 0;
  for (size_t w : widths) {
    given += std::min(w, fair);
    if (w > fair) excess += w - fair;
  }
  const size_t extra = room - given;  // less than `excess`, since the table is too wide
  std::vector<size_t> fitted = widths;
  for (size_t& w : fitted)
    if (w > fair) given += (w = fair + (w - fair) * extra / excess) - fair;
  for (size_t i = 0; i < n && given < room; ++i)
    if (fitted[i] < widths[i]) ++fitted[i], ++given;
  return fitted;
}

// A cell's text cut into pieces of at most `width` characters.
std::vector<std::string> wrapped(const std::string& text, size_t width) {
  std::vector<std::string> pieces;
  std::string piece;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_char && chars == width) {
      pieces.push_back(piece);
      piece.clear();
      chars = 0;
    }
    if (starts_char) ++chars;
    piece += text[i];
  }
  pieces.push_back(piece);
  return pieces;
}

}  // namespace

std::string format_configurations(const std::vector<FlatConfig>& configs) {
  const std::vector<std::string> headers = {"#", "project", "version", "arch", "bundle", "cs", "trace", "files", "size"};
  std::vector<std::vector<std::string>> rows;
  size_t number = 0;
  for (const FlatConfig& c : configs) {
    // A configuration without a trace shows empty trace cells, no files and no size.
    const std::string files = c.trace ? std::to_string(c.trace->files.size()) : "0";
    const std::string size = c.trace ? get_total_file_size_str(*c.trace) : get_formatted_size_string(0);
    rows.push_back({std::to_string(number), c.project->name, c.version->name, c.architecture->name, c.bundle->name,
                    c.bundle->coresight ? "\u2713" : " ", c.trace ? c.trace->name : "", files, size});
    ++number;
  }
  // Compact style: one space of padding on each side of a cell, columns separated by a
  // space, a rule of "-" under the header; headers centred, cells right-aligned. A table
  // wider than 200 characters has its widest columns narrowed and their cells wrapped
  // onto further lines.
  std::vector<size_t> natural(headers.size());
  for (size_t i = 0; i < headers.size(); ++i) {
    natural[i] = text_width(headers[i]);
    for (const auto& row : rows) natural[i] = std::max(natural[i], text_width(row[i]));
  }
  const std::vector<size_t> widths = fitted_widths(natural, kMaxTableWidth);
  std::vector<std::string> lines;
  const auto add_row = [&](const std::vector<std::string>& cells, bool header) {
    std::vector<std::vector<std::string>> pieces;
    size_t height = 1;
    for (size_t i = 0; i < cells.size(); ++i) {
      pieces.push_back(wrapped(cells[i], widths[i]));
      height = std::max(height, pieces.back().size());
    }
    for (size_t line = 0; line < height; ++line) {
      std::string text;
      for (size_t i = 0; i < cells.size(); ++i) {
        const std::string piece = line < pieces[i].size() ? pieces[i][line] : "";
        text += (i ? " " : "") + std::string(" ") + (header ? centre(piece, widths[i]) : right(piece, widths[i])) + " ";
      }
      lines.push_back(text);
    }
  };
  add_row(headers, true);
  std::string rule;
  for (size_t i = 0; i < widths.size(); ++i) rule += (i ? " " : "") + std::string(widths[i] + 2, '-');
  lines.push_back(rule);
  for (const auto& row : rows) add_row(row, false);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

void print_configurations(const std::vector<FlatConfig>& configs, std::ostream& out) {
  out << format_configurations(configs) << "\n";
  out.flush();
}

}  // namespace brenna_scan
