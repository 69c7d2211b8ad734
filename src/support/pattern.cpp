// Wraps PCRE2 in a match, search and find_all interface like that of Python's re. The code unit
// width must be defined before pcre2.h is included, as it selects the 8-bit functions, and offsets
// therefore count bytes. A Match points back to its Pattern and hands out views, so both the
// Pattern and the searched text must outlive its use.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "support/pattern.h"

#include <pcre2.h>

#include <stdexcept>

namespace pyregex {

// Group 0 is the whole match. A group that took no part gives none, and so does the -1 that
// group_number() returns for an unknown name.
std::optional<std::string_view> Match::group(int n) const {
  if (n < 0 || static_cast<size_t>(n) >= groups_.size() || !groups_[n]) return std::nullopt;
  return subject_.substr(groups_[n]->first, groups_[n]->second - groups_[n]->first);
}

std::optional<std::string_view> Match::group(std::string_view name) const {
  return group(pattern_->group_number(name));
}

bool Match::has_group(std::string_view name) const { return pattern_->group_number(name) >= 0; }

Pattern::Pattern(std::string_view pattern, bool caseless) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        caseless ? PCRE2_CASELESS : 0, &error, &offset, nullptr);
  if (!code_) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error("bad pattern " + std::string(pattern) + ": " +
                           reinterpret_cast<const char*>(message));
  }
}

Pattern::~Pattern() { pcre2_code_free(code_); }

int Pattern::group_number(std::string_view name) const {
  // Copied because PCRE2 wants a NUL-terminated name, which a string_view does not promise.
  const std::string n(name);
  int number = pcre2_substring_number_from_name(code_, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  return number > 0 ? number : -1;
}

// Takes an offset rather than a shortened text so that lookbehind and \b still see what comes
// before it.
std::optional<Match> Pattern::run(std::string_view text, size_t offset, bool anchored) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
  if (!data) throw std::bad_alloc();
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset,
                       anchored ? PCRE2_ANCHORED : 0, data, nullptr);
  if (rc < 0) {
    pcre2_match_data_free(data);
    return std::nullopt;
  }
  uint32_t count = 0;
  pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &count);
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  Match m;
  m.pattern_ = this;
  m.subject_ = text;
  m.start_ = ov[0];
  m.end_ = ov[1];
  m.groups_.resize(count + 1);
  for (uint32_t i = 0; i <= count; ++i) {
    // For "(a)|(b)" on "a", rc is 2, so group 2 is skipped; on "b", rc is 3 and group 1 is
    // PCRE2_UNSET.
    if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET)
      m.groups_[i] = std::make_pair(static_cast<size_t>(ov[2 * i]), static_cast<size_t>(ov[2 * i + 1]));
  }
  pcre2_match_data_free(data);
  return m;
}

std::optional<Match> Pattern::match(std::string_view text) const { return run(text, 0, true); }
std::optional<Match> Pattern::search(std::string_view text) const { return run(text, 0, false); }

std::vector<Match> Pattern::find_all(std::string_view text) const {
  std::vector<Match> out;
  size_t pos = 0;
  // The end itself is a valid start for an empty match: "a*" on "ba" gives "" at 0, "a" at 1 and
  // "" at 2.
  while (pos <= text.size()) {
    auto m = run(text, pos, false);
    if (!m) break;
    // An empty match moves one character on, as Python's finditer does.
    pos = m->end() == m->start() ? m->end() + 1 : m->end();
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace pyregex
