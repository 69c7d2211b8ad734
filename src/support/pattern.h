// Pattern: one compiled PCRE2 pattern in Python's syntax ((?P<name>...) groups, \s \d \w
// \b), matched at the start of a text (`match`) or anywhere in it (`search`, `find_all`).
//
// Patterns are compiled once and only read afterwards, so one Pattern serves every thread;
// each match takes its own match data. A Match copies the group spans out of PCRE2 and
// points into the subject, which must outlive it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace pyregex {

class Pattern;

class Match {
 public:
  // The text of group `n`, or nothing when it took no part in the match.
  std::optional<std::string_view> group(int n) const;
  std::optional<std::string_view> group(std::string_view name) const;
  // Whether the pattern has a group of that name at all.
  bool has_group(std::string_view name) const;
  size_t start() const { return start_; }
  size_t end() const { return end_; }

 private:
  friend class Pattern;
  const Pattern* pattern_ = nullptr;
  std::string_view subject_;
  std::vector<std::optional<std::pair<size_t, size_t>>> groups_;
  size_t start_ = 0, end_ = 0;
};

class Pattern {
 public:
  explicit Pattern(std::string_view pattern, bool caseless = false);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  std::optional<Match> match(std::string_view text) const;   // anchored at the start
  std::optional<Match> search(std::string_view text) const;  // first match anywhere
  std::vector<Match> find_all(std::string_view text) const;  // non-overlapping, in order
  int group_number(std::string_view name) const;             // -1 when there is none

 private:
  std::optional<Match> run(std::string_view text, size_t offset, bool anchored) const;
  pcre2_real_code_8* code_ = nullptr;
};

}  // namespace pyregex
