// A reader of INI text with the rules of Python's configparser in its default set-up:
// "[section]" headers (names matched exactly), "key = value" and "key: value" lines (keys
// matched without regard to letter case, both sides stripped), whole-line comments
// starting with "#" or ";", indented continuation lines appended to the value above
// (blank lines inside a value kept, trailing ones dropped), keys of the section "DEFAULT"
// seen by every section, duplicate sections or keys refused, and "%(name)s" references
// expanded when a value is read ("%%" is a percent sign; any other "%" is an error).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brenna_scan {

// A text that is not valid INI, or a value that cannot be read; the message names the
// source and the cause.
class IniError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IniFile {
 public:
  // Parses `text`; `source` names it in error messages. Throws IniError.
  static IniFile parse(const std::string& text, const std::string& source = "<string>");

  bool has_section(const std::string& section) const;
  // The value of `key` in `section` (or in DEFAULT), references expanded; none when the
  // section or the key is missing. Throws IniError for a bad reference.
  std::optional<std::string> get(const std::string& section, const std::string& key) const;
  // The value read as a truth word (1/yes/true/on, 0/no/false/off in any case); none
  // when missing. Throws IniError (naming the value) for any other word.
  std::optional<bool> get_boolean(const std::string& section, const std::string& key) const;
  // The section names in file order, DEFAULT excluded.
  std::vector<std::string> sections() const;

 private:
  using Options = std::vector<std::pair<std::string, std::string>>;  // lower-cased key, raw value
  const Options* find_section(const std::string& section) const;
  std::optional<std::string> raw(const std::string& section, const std::string& key) const;
  std::string interpolate(const std::string& section, const std::string& key, const std::string& value,
                          int depth) const;

  std::string source_;
  Options defaults_;
  std::vector<std::pair<std::string, Options>> sections_;
};

}  // namespace brenna_scan
