// The configuration table and the sizes of trace inputs.
#include <sys/stat.h>

#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "storage/pellam.h"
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

namespace {
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

long long get_directory_size(const std::string& directory) {
  long long total = 0;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (ends_with(name, ".flag") || ends_with(name, ".flag.metadata")) continue;
    const std::string path = directory + "/" + name;
    if (fs::is_regular_file(path)) total += get_file_size(path);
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
  // space, a rule of "-" under the header; headers centred, cells right-aligned.
  std::vector<size_t> widths(headers.size());
  for (size_t i = 0; i < headers.size(); ++i) {
    widths[i] = text_width(headers[i]);
    for (const auto& row : rows) widths[i] = std::max(widths[i], text_width(row[i]));
  }
  std::string out;
  const auto line = [&](const std::vector<std::string>& cells, bool header) {
    std::string text;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) text += " ";
      text += " " + (header ? centre(cells[i], widths[i]) : right(cells[i], widths[i])) + " ";
    }
    out += text + "\n";
  };
  line(headers, true);
  std::string rule;
  for (size_t i = 0; i < widths.size(); ++i) rule += (i ? " " : "") + std::string(widths[i] + 2, '-');
  out += rule;
  for (const auto& row : rows) {
    out += "\n";
    std::string text;
    for (size_t i = 0; i < row.size(); ++i) text += (i ? " " : "") + std::string(" ") + right(row[i], widths[i]) + " ";
    out += text;
  }
  return out;
}

void print_configurations(const std::vector<FlatConfig>& configs, std::ostream& out) {
  out << format_configurations(configs) << "\n";
  out.flush();
}

}  // namespace brenna_scan
