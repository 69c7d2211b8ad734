/*
 * Turns the text of a linker map into section, module and symbol records. The whole file is read
 * into lines first; each row of the open table is then cut into blank-separated tokens and handed
 * to that table's row parser, and the parsers share one strict number reader. Failures take two
 * routes: a row of the wrong shape yields nothing and reading goes on, while a number that does
 * not parse throws and ends the run. Section names gathered from the image table are what symbol
 * rows are later checked against, so that check depends on the order of the tables in the map.
 */
#include "elfkit/ondrell.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "support/errors.h"

namespace ondrell {

namespace {

// Headings are compared with the whole line, so one with leading or trailing blanks opens nothing.
const std::string IMAGE_HEADING = "Image Summary";
const std::string MODULE_HEADING = "Module Summary";
const std::string SYMBOLS_HEADING = "Global Symbols (sorted numerically)";
// Column headers are compared token by token, so the spacing between columns does not matter.
const std::vector<std::string> IMAGE_HEADER = {"Section", "Base", "Size(hex)", "Size(dec)", "SecOffs"};
const std::vector<std::string> MODULE_HEADER = {"Origin+Size", "Section", "Module"};

// NONE holds both before the first heading and after a "Load Map " line; rows met in that state
// are ignored.
enum class MapSection { NONE, IMAGE_SUMMARY, MODULE_SUMMARY, GLOBAL_SYMBOLS };

std::vector<std::string> split_tokens(const std::string& line) {
  std::vector<std::string> tokens;
  std::istringstream in(line);
  std::string token;
  while (in >> token) tokens.push_back(token);
  return tokens;
}

// Keeps empty parts, so callers can test the shape by count alone: "1000+20" gives two parts,
// "1000" one and "1+2+3" three. An empty half still counts as a part and fails later, in
// parse_integer.
std::vector<std::string> split_plus(const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t plus = token.find('+', start);
    parts.push_back(token.substr(start, plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return parts;
}

std::string token_list(const std::vector<std::string>& tokens) {
  std::string out = "[";
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) out += ", ";
    out += "'" + tokens[i] + "'";
  }
  return out + "]";
}

}  // namespace

uint64_t parse_integer(const std::string& text, int base) {
  size_t b = text.find_first_not_of(" \t\r\n\f\v");
  size_t e = text.find_last_not_of(" \t\r\n\f\v");
  std::string digits = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
  if (base == 16 && digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    digits.erase(0, 2);
  // The length cap and the digit test come before std::stoull because that function would also
  // take a minus sign and ignore trailing text. Sixteen hex digits always fit 64 bits; leading
  // zeros count towards the cap.
  bool ok = !digits.empty() && digits.size() <= (base == 16 ? 16u : 20u);
  for (char c : digits) ok = ok && (base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                               : std::isdigit(static_cast<unsigned char>(c)) != 0);
  if (ok) {
    // Twenty decimal digits can still exceed 64 bits: 18446744073709551615 passes,
    // 18446744073709551616 makes std::stoull throw, and that ends in the same invalid_argument as
    // any other bad text.
    try {
      return std::stoull(digits, nullptr, base);
    } catch (const std::exception&) {
    }
  }
  throw std::invalid_argument("invalid literal for int() with base " + std::to_string(base) + ": '" +
                              text + "'");
}

std::vector<std::string> get_file_lines(const std::string& path) {
  std::error_code ec;
  // Only a regular file is opened: a pipe would block the reader for ever.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    throw corvalent::CorvalentException(corvalent::CorvalentError::BAD_INPUT_ERROR,
                                        "cannot read file: " + path + ": not a regular file");
  std::ifstream in(path, std::ios::binary);
  // Opening a directory as a stream can succeed on Linux, so it needs its own test.
  if (!in || std::filesystem::is_directory(path, ec)) throw corvalent::CorvalentException(corvalent::CorvalentError::BAD_INPUT_ERROR,
                                                "cannot read file: " + path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  // The loop ends on end of file and on a read error alike; only badbit tells them apart, and
  // without this test a truncated read would pass for a whole file.
  if (in.bad()) throw corvalent::CorvalentException(corvalent::CorvalentError::BAD_INPUT_ERROR,
                                                     "cannot read file: " + path);
  return lines;
}

std::optional<ImageEntry> parse_image_entry(const std::vector<std::string>& tokens, logging::Logger& log) {
  if (tokens.size() != 5) {
    LOG_ERROR(log, "invalid image entry. tokens: {}", tokens.size());
    return std::nullopt;
  }
  ImageEntry entry{tokens[0], parse_integer(tokens[1], 16), parse_integer(tokens[2], 16), 0};
  uint64_t size_dec = parse_integer(tokens[3], 10);
  entry.offs = parse_integer(tokens[4], 16);
  // The map states the size twice, and the two must agree: "100" in hex matches "256" in decimal.
  // Both are parsed before this point, so a malformed number throws instead of being skipped.
  if (entry.size != size_dec) {
    LOG_ERROR(log, "invalid image entry (size mismatch)");
    return std::nullopt;
  }
  return entry;
}

std::optional<ModuleEntry> parse_module_entry(const std::vector<std::string>& tokens, logging::Logger& log) {
  if (tokens.size() < 3) {
    LOG_ERROR(log, "invalid module entry. tokens: {}", tokens.size());
    return std::nullopt;
  }
  std::vector<std::string> parts = split_plus(tokens[0]);
  if (parts.size() != 2) {
    LOG_ERROR(log, "invalid origin+size: {}", tokens[0]);
    return std::nullopt;
  }
  ModuleEntry entry{parse_integer(parts[0], 16), parse_integer(parts[1], 16), "", tokens.back()};
  // Everything between the first and the last token is the section name, rejoined with single
  // blanks: "1000+20 A B m.o" gives section "A B" and module "m.o".
  for (size_t i = 1; i + 1 < tokens.size(); ++i) {
    if (i > 1) entry.section += ' ';
    entry.section += tokens[i];
  }
  return entry;
}

std::optional<SymbolEntry> parse_symbol_entry(const std::vector<std::string>& tokens, logging::Logger& log) {
  if (tokens.size() != 2 && tokens.size() != 3) {
    LOG_ERROR(log, "invalid symbol entry. tokens: {}. {}", tokens.size(), token_list(tokens));
    return std::nullopt;
  }
  // Counting from the end covers both row shapes, since only the leading section name is optional.
  const std::string& origin_size = tokens[tokens.size() - 2];
  std::vector<std::string> parts = split_plus(origin_size);
  if (parts.size() != 2) {
    LOG_ERROR(log, "invalid origin+size: {}", origin_size);
    return std::nullopt;
  }
  return SymbolEntry{tokens.size() == 3 ? tokens[0] : "", parse_integer(parts[0], 16),
                     parse_integer(parts[1], 16), tokens.back()};
}

std::optional<MapContent> process(const std::string& map_file_path, logging::Logger& log) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link passes here and makes get_file_lines
  // throw instead of returning nothing.
  if (!std::filesystem::exists(std::filesystem::symlink_status(map_file_path, ec))) {
    LOG_ERROR(log, "map file not found: {}", map_file_path);
    return std::nullopt;
  }
  MapContent content;
  std::set<std::string> image_sections;
  MapSection open = MapSection::NONE;
  size_t counter = 0;
  size_t line_number = 0;
  for (const std::string& line : get_file_lines(map_file_path)) {
    ++line_number;
    if (line == IMAGE_HEADING || line == MODULE_HEADING || line == SYMBOLS_HEADING) {
      bool image = line == IMAGE_HEADING, module = line == MODULE_HEADING;
      // A repeated heading is refused only once its table has entries; one that has produced none
      // so far may be opened again.
      bool filled = image ? !content.img_items.empty()
                          : module ? !content.mod_items.empty() : !content.sym_items.empty();
      if (filled) {
        LOG_ERROR(log, "{} already processed",
                  image ? "image summary" : module ? "module summary" : "global symbols");
        return std::nullopt;
      }
      open = image ? MapSection::IMAGE_SUMMARY : module ? MapSection::MODULE_SUMMARY : MapSection::GLOBAL_SYMBOLS;
      counter = 0;
      continue;
    }
    if (open == MapSection::NONE) continue;
    ++counter;
    std::vector<std::string> tokens = split_tokens(line);
    // The symbol table has no column header, so its first row already goes to the parser.
    if (counter == 1 && open == MapSection::IMAGE_SUMMARY) {
      if (tokens != IMAGE_HEADER) {
        LOG_ERROR(log, "invalid image summary header: {}", line);
        return std::nullopt;
      }
      continue;
    }
    if (counter == 1 && open == MapSection::MODULE_SUMMARY) {
      if (tokens != MODULE_HEADER) {
        LOG_ERROR(log, "invalid module summary header: {}", line);
        return std::nullopt;
      }
      continue;
    }
    // Tested after the header checks, so a "Load Map " line directly below an image or module
    // heading is a wrong header, not a close.
    if (line.rfind("Load Map ", 0) == 0) {
      open = MapSection::NONE;
      continue;
    }
    try {
      if (open == MapSection::IMAGE_SUMMARY) {
        if (auto entry = parse_image_entry(tokens, log)) {
          image_sections.insert(entry->section);
          content.img_items.push_back(std::move(*entry));
        }
      } else if (open == MapSection::MODULE_SUMMARY) {
        if (auto entry = parse_module_entry(tokens, log)) content.mod_items.push_back(std::move(*entry));
      } else if (auto entry = parse_symbol_entry(tokens, log)) {
        // Only a warning: the symbol is kept. Symbols read before the image table find the set
        // empty, so each one that names a section is reported.
        if (!entry->section.empty() && !image_sections.count(entry->section))
          LOG_WARNING(log, "missing section: {}", entry->section);
        content.sym_items.push_back(std::move(*entry));
      }
    } catch (const std::invalid_argument& e) {
      // The row parsers know only their tokens; the file and the line, counted from 1 over all
      // lines of the map, are added here.
      throw corvalent::CorvalentException(
          corvalent::CorvalentError::BAD_INPUT_ERROR,
          "map file " + map_file_path + ": line " + std::to_string(line_number) + ": " + e.what());
    }
  }
  if (content.img_items.empty() || content.mod_items.empty() || content.sym_items.empty()) {
    LOG_WARNING(log, "invalid map file: {}", map_file_path);
    return std::nullopt;
  }
  return content;
}

}  // namespace ondrell
