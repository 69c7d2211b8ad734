/*
 * Reads INI text in a single pass into ordered lists of sections and options, then answers lookups
 * from them. Values are stored unexpanded, so a bad "%" reference goes unnoticed by parsing and
 * throws only when that value is asked for. A lookup finds the raw text in the section or the
 * defaults, then expands its references, which goes back to the same raw lookup for each name.
 * Truth words are judged on the expanded text. Lookups change nothing in the object.
 */
#include "trace/brenna_scan_ini.h"
#include "support/text.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace brenna_scan {

namespace {

constexpr auto is_space = text::is_byte_space;

std::string strip(std::string_view s) { return std::string(text::strip_bytes(s)); }
std::string rstrip(std::string_view s) { return std::string(text::rstrip_bytes(s)); }
using text::lower;

// Lines as text-mode reading gives them: "\r\n" and a lone "\r" end a line too.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(cur);
      cur.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur += c;
    }
  }
  // Text that ends in a line break yields no extra empty line, while breaks in the middle do:
  // "a\n\nb" gives "a", "" and "b".
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

}  // namespace

IniFile IniFile::parse(const std::string& text, const std::string& source) {
  IniFile ini;
  ini.source_ = source;
  // Values are gathered as lists of lines and joined at the end.
  struct Pending {
    std::string key;
    std::vector<std::string> lines;
  };
  std::vector<std::pair<std::string, std::vector<Pending>>> sections;
  std::vector<Pending> defaults;
  // Null until the first header, which is how an option placed before any section is detected.
  std::vector<Pending>* cursect = nullptr;
  std::string sectname;
  // The option that continuation lines extend. It points into the current section's vector, so it
  // is set again after each insertion and cleared at each header.
  Pending* option = nullptr;
  size_t indent_level = 0;
  std::set<std::string> sections_added;
  std::set<std::pair<std::string, std::string>> options_added;
  const auto fail = [&](size_t lineno, const std::string& what) {
    throw IniError("While reading from '" + source + "' [line " + std::to_string(lineno) + "]: " + what);
  };

  const std::vector<std::string> lines = split_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t lineno = i + 1;
    const std::string stripped = strip(line);
    // Tested before continuation, so an indented comment inside a value is dropped without ending
    // that value or changing the indent level.
    const bool comment = !stripped.empty() && (stripped[0] == '#' || stripped[0] == ';');
    if (comment) continue;
    if (stripped.empty()) {
      // A blank line may belong to a multi-line value; trailing ones are dropped at the end.
      if (cursect && option) option->lines.emplace_back();
      continue;
    }
    size_t cur_indent = 0;
    while (cur_indent < line.size() && is_space(line[cur_indent])) ++cur_indent;
    // Deeper than the line that began the option, not merely indented: after a key indented by
    // two, a line indented by two starts a new key and one indented by three continues the value.
    // This holds even if the line contains "=" or looks like a header.
    if (cursect && option && cur_indent > indent_level) {
      option->lines.push_back(stripped);
      continue;
    }
    indent_level = cur_indent;
    // A section header: "[" first and a later "]" with at least one character between.
    const size_t close = stripped.rfind(']');
    // The last "]" closes the name, so "[a]b]" names "a]b" and text after it is ignored. "[]" has
    // its "]" at position 1 and is handled as an option line instead.
    if (stripped[0] == '[' && close != std::string::npos && close >= 2) {
      const std::string name = stripped.substr(1, close - 1);
      option = nullptr;
      // DEFAULT may appear several times and its parts accumulate, but a key repeated across them
      // is still refused because the section name is the same.
      if (name == "DEFAULT") {
        cursect = &defaults;
        sectname = name;
        continue;
      }
      if (sections_added.count(name)) fail(lineno, "section '" + name + "' already exists");
      sections_added.insert(name);
      sections.emplace_back(name, std::vector<Pending>{});
      // Only the newest section is written to, so a pointer to it stays good until the next.
      cursect = &sections.back().second;
      sectname = name;
      continue;
    }
    if (!cursect) throw IniError("File contains no section headers.\nfile: '" + source + "', line: " +
                                 std::to_string(lineno) + "\n'" + line + "'");
    // Whichever delimiter comes first splits the line: "url: a=b" gives key "url" and value "a=b".
    const size_t delim = stripped.find_first_of("=:");
    if (delim == std::string::npos) fail(lineno, "line is not a section header or a key = value pair: '" + line + "'");
    const std::string key = lower(rstrip(stripped.substr(0, delim)));
    if (key.empty()) fail(lineno, "missing key name: '" + line + "'");
    if (options_added.count({sectname, key}))
      fail(lineno, "option '" + key + "' in section '" + sectname + "' already exists");
    options_added.insert({sectname, key});
    auto it = std::find_if(cursect->begin(), cursect->end(), [&](const Pending& p) { return p.key == key; });
    if (it == cursect->end()) {
      cursect->push_back(Pending{key, {}});
      it = cursect->end() - 1;
    }
    // The first line is kept even when empty, so "key =" followed by an indented "x" becomes
    // "\nx".
    it->lines = {strip(stripped.substr(delim + 1))};
    option = &*it;
  }

  const auto join = [](const std::vector<Pending>& from) {
    Options out;
    for (const Pending& p : from) {
      std::string value;
      for (size_t k = 0; k < p.lines.size(); ++k) value += (k ? "\n" : "") + p.lines[k];
      out.emplace_back(p.key, rstrip(value));
    }
    return out;
  };
  ini.defaults_ = join(defaults);
  for (const auto& [name, options] : sections) ini.sections_.emplace_back(name, join(options));
  return ini;
}

bool IniFile::has_section(const std::string& section) const { return find_section(section) != nullptr; }

std::vector<std::string> IniFile::sections() const {
  std::vector<std::string> out;
  for (const auto& s : sections_) out.push_back(s.first);
  return out;
}

// Gives null for "DEFAULT" too, since those options are kept apart in defaults_. The pointer
// refers into this object.
const IniFile::Options* IniFile::find_section(const std::string& section) const {
  for (const auto& s : sections_)
    if (s.first == section) return &s.second;
  return nullptr;
}

// The section's own value wins over the default. An unknown section gives nothing, even if the
// defaults hold the key.
std::optional<std::string> IniFile::raw(const std::string& section, const std::string& key) const {
  const Options* options = find_section(section);
  if (!options) return std::nullopt;
  const std::string k = lower(key);
  for (const auto& [name, value] : *options)
    if (name == k) return value;
  for (const auto& [name, value] : defaults_)
    if (name == k) return value;
  return std::nullopt;
}

std::string IniFile::interpolate(const std::string& section, const std::string& key, const std::string& value,
                                 int depth) const {
  const std::string where = " (file '" + source_ + "', section '" + section + "', option '" + lower(key) + "')";
  // The first call has depth 1, so depth 10 still works and 11 throws. This is what stops values
  // that refer to each other in a circle.
  if (depth > 10) throw IniError("Recursion limit exceeded in value substitution" + where);
  std::string out;
  std::string rest = value;
  while (!rest.empty()) {
    const size_t p = rest.find('%');
    if (p == std::string::npos) {
      out += rest;
      break;
    }
    out += rest.substr(0, p);
    rest = rest.substr(p);
    // A "%" at the very end leaves the null character here and so reaches the error branch.
    const char c = rest.size() > 1 ? rest[1] : '\0';
    if (c == '%') {
      out += '%';
      rest = rest.substr(2);
    } else if (c == '(') {
      const size_t close = rest.find(')');
      // For "%(dir)s" the ")" is at 5, the name is the 3 characters from 2, and scanning resumes
      // at 7. A ")" at 2 means an empty name.
      if (close == std::string::npos || close == 2 || close + 1 >= rest.size() || rest[close + 1] != 's')
        throw IniError("bad interpolation variable reference '" + rest + "'" + where);
      const std::string var = lower(rest.substr(2, close - 2));
      rest = rest.substr(close + 2);
      // Looked up from the section first asked for, so a reference inside a default value picks up
      // that section's override.
      const std::optional<std::string> v = raw(section, var);
      if (!v) throw IniError("Bad value substitution: '" + var + "' is not set" + where);
      out += v->find('%') != std::string::npos ? interpolate(section, key, *v, depth + 1) : *v;
    } else {
      throw IniError("'%' must be followed by '%' or '(', found: '" + rest + "'" + where);
    }
  }
  return out;
}

std::optional<std::string> IniFile::get(const std::string& section, const std::string& key) const {
  const std::optional<std::string> value = raw(section, key);
  if (!value) return std::nullopt;
  return interpolate(section, key, *value, 1);
}

std::optional<bool> IniFile::get_boolean(const std::string& section, const std::string& key) const {
  const std::optional<std::string> value = get(section, key);
  if (!value) return std::nullopt;
  // An option that is present but empty matches no word and throws, unlike a missing one.
  const std::string word = lower(*value);
  if (word == "1" || word == "yes" || word == "true" || word == "on") return true;
  if (word == "0" || word == "no" || word == "false" || word == "off") return false;
  throw IniError("Not a boolean: " + *value + " (file '" + source_ + "', section '" + section + "', option '" +
                 lower(key) + "')");
}

}  // namespace brenna_scan
