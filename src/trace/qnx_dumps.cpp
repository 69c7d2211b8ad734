// Readers of the three QNX dumps, the numbers in them, and the address ranges.
#include <algorithm>
#include <cctype>
#include <limits>

#include "storage/stream.h"
#include "support/errors.h"
#include "trace/trasko.h"
#include "trace/trasko_text.h"

namespace trasko {

namespace text {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

namespace {
// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // cut short
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)))
      return false;
    i += n + 1;
  }
  return true;
}
}  // namespace

void for_each_line(const std::string& uri,
                   const std::function<void(const std::string& line, size_t number)>& fn) {
  pellam::InputStream in(uri);
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++number;
    if (!valid_utf8(line))
      throw corvalent::CorvalentException(corvalent::CorvalentError::BAD_INPUT_ERROR,
                                          uri + ": line " + std::to_string(number) + ": not UTF-8 text");
    fn(line, number);
  }
}

namespace {
std::string pad(bool negative, std::string digits, size_t width) {
  const size_t room = width > (negative ? 1u : 0u) ? width - (negative ? 1 : 0) : 0;
  if (digits.size() < room) digits.insert(0, room - digits.size(), '0');
  return negative ? "-" + digits : digits;
}
std::string digits_of(unsigned __int128 v, unsigned base) {
  std::string out;
  do {
    out.push_back("0123456789ABCDEF"[static_cast<unsigned>(v % base)]);
    v /= base;
  } while (v != 0);
  std::reverse(out.begin(), out.end());
  return out;
}
unsigned __int128 magnitude(__int128 v) {
  return v < 0 ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
               : static_cast<unsigned __int128>(v);
}
}  // namespace

std::string format_hex(__int128 value, size_t width) {
  return pad(value < 0, digits_of(magnitude(value), 16), width);
}

std::string format_dec(__int128 value, size_t width) {
  std::string s = (value < 0 ? "-" : "") + digits_of(magnitude(value), 10);
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

}  // namespace text

namespace {

using corvalent::CorvalentError;
using corvalent::CorvalentException;

// Digits in `base` after an optional sign (and, for base 16, an optional "0x"); none
// when anything else is there or the value does not fit.
std::optional<__int128> parse_integer(std::string_view s, unsigned base) {
  s = text::trim(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (base == 16 && s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty()) return std::nullopt;
  constexpr unsigned __int128 limit = static_cast<unsigned __int128>(1) << 126;
  unsigned __int128 v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    v = v * base + d;
    if (v >= limit) return std::nullopt;
  }
  const auto value = static_cast<__int128>(v);
  return negative ? -value : value;
}

[[noreturn]] void bad_number(const std::string& filename, size_t line, const std::string& what,
                             std::string_view value) {
  throw CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                           filename + ": line " + std::to_string(line) + ": invalid " + what + ": '" +
                               std::string(value) + "'");
}

int64_t to_int64(const std::optional<__int128>& v, const std::string& filename, size_t line,
                 const std::string& what, std::string_view value) {
  if (!v || *v < std::numeric_limits<int64_t>::min() || *v > std::numeric_limits<int64_t>::max())
    bad_number(filename, line, what, value);
  return static_cast<int64_t>(*v);
}

std::string_view strip_trailing(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Logs the message at error level and ends the conversion.
[[noreturn]] void exit_run(logging::Logger& log, const std::string& filename, const std::string& message) {
  LOG_ERROR(log, "{}", message);
  throw ExitRequest(filename + ": " + message);
}

std::vector<std::string> trimmed(const std::vector<std::string_view>& fields) {
  std::vector<std::string> out;
  for (auto f : fields) out.emplace_back(text::trim(f));
  return out;
}

PMapEntry make_pmap_entry(const std::vector<std::string_view>& fields) {
  auto f = trimmed(fields);
  return {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12]};
}

MappingEntry make_mapping_entry(const std::vector<std::string_view>& fields) {
  auto f = trimmed(fields);
  return {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12], f[13], f[14]};
}

// The steps both section dumps share: "PID:" lines select the process, a row whose first
// field is the header marker is skipped, every other row belongs to the current process.
template <class Record, size_t N>
void parse_dump(ProcessMap& data, const std::string& filename, const char* header_marker,
                std::vector<Record> ProcData::*rows,
                Record (*make)(const std::vector<std::string_view>&), logging::Logger& log) {
  int64_t pid = -1;
  text::for_each_line(filename, [&](const std::string& raw, size_t number) {
    const std::string_view line = text::trim(raw);
    if (line.empty()) return;
    if (line.starts_with("PID:")) {
      const std::string_view value = line.substr(4);
      pid = to_int64(parse_integer(value, 10), filename, number, "pid", text::trim(value));
      return;
    }
    const auto fields = text::split(line, ',');
    if (fields.size() != N)
      exit_run(log, filename, "invalid tokens. pid: " + std::to_string(pid) + ". tokens: " + std::string(line));
    if (fields[0] == header_marker) return;
    Record record = make(fields);
    auto it = data.find(pid);
    if (it == data.end()) exit_run(log, filename, "unknown pid: " + std::to_string(pid));
    (it.value().*rows).push_back(std::move(record));
  });
}

uint64_t parse_address(const std::string& value, const std::string& what) {
  const __int128 v = parse_hex(value, what);
  if (v < 0 || v > static_cast<__int128>(std::numeric_limits<uint64_t>::max()))
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                             "invalid " + what + ": '" + value + "' is no 64-bit address");
  return static_cast<uint64_t>(v);
}

AddressRange make_range(const std::string& begin, const std::string& size, const std::string& where) {
  const uint64_t b = parse_address(begin, where);
  return {b, static_cast<unsigned __int128>(b) + parse_address(size, where)};
}

}  // namespace

__int128 parse_hex(const std::string& value, const std::string& what) {
  auto v = parse_integer(value, 16);
  if (!v)
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                             "invalid hexadecimal " + what + ": '" + value + "'");
  return *v;
}

std::vector<TaskEntry> read_tasks_file(const std::string& filename, logging::Logger& log) {
  std::vector<TaskEntry> tasks;
  text::for_each_line(filename, [&](const std::string& line, size_t number) {
    const auto f = text::split(line, '|');
    if (f.size() != 5) exit_run(log, filename, "invalid tasks line: " + line);
    if (number == 1) return;  // the header: only its field count matters
    TaskEntry t;
    t.magic = std::string(strip_trailing(text::trim(f[0]), '*'));
    const auto pid = strip_trailing(text::trim(f[1]), '.');
    t.pid = to_int64(parse_integer(pid, 10), filename, number, "pid", pid);
    const auto space_id = text::trim(f[2]);
    t.space_id = to_int64(parse_integer(space_id, 16), filename, number, "space id", space_id);
    const auto thr = strip_trailing(text::trim(f[3]), '.');
    t.thr = to_int64(parse_integer(thr, 10), filename, number, "thread count", thr);
    t.name = std::string(text::trim(f[4]));
    tasks.push_back(std::move(t));
  });
  return tasks;
}

void parse_pmap(ProcessMap& data, const std::string& filename, logging::Logger& log) {
  parse_dump<PMapEntry, 13>(data, filename, "vaddr", &ProcData::pmap_entries, make_pmap_entry, log);
}

void parse_mappings(ProcessMap& data, const std::string& filename, logging::Logger& log) {
  parse_dump<MappingEntry, 15>(data, filename, "mi_vaddr", &ProcData::mappings, make_mapping_entry, log);
}

AddressRanges get_pid_address_ranges(int64_t pid, const ProcessMap& data, logging::Logger& log) {
  auto it = data.find(pid);
  if (it == data.end()) {
    LOG_WARNING(log, "pid not in data: {}", pid);
    return {};
  }
  const ProcData& proc = it->second;
  AddressRanges ranges;
  for (const PMapEntry& e : proc.pmap_entries)
    if (e.path.ends_with(proc.filename))
      ranges.push_back(make_range(e.vaddr, e.size, "pmap address of pid " + std::to_string(pid)));
  return ranges;
}

AddressRanges get_mapped_address_ranges(const std::vector<MappingEntry>& mappings) {
  AddressRanges ranges;
  for (const MappingEntry& m : mappings) ranges.push_back(make_range(m.mi_paddr, m.mi_pgsize, "mapping address"));
  return ranges;
}

AddressRanges sort_address_ranges(AddressRanges ranges) {
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const AddressRange& a, const AddressRange& b) { return a.begin < b.begin; });
  return ranges;
}

AddressRanges merge_address_ranges(const AddressRanges& ranges) {
  AddressRanges out;
  for (const AddressRange& r : sort_address_ranges(ranges)) {
    if (!out.empty() && r.begin <= out.back().end) out.back().end = std::max(out.back().end, r.end);
    else out.push_back(r);
  }
  return out;
}

bool is_address_in_address_ranges(uint64_t address, const AddressRanges& ranges) {
  for (const AddressRange& r : ranges) {
    if (r.begin > address) return false;
    if (address < r.end) return true;
  }
  return false;
}

void parse_address_ranges(ProcessMap& data, logging::Logger& log) {
  for (auto it = data.begin(); it != data.end(); ++it)
    it.value().address_ranges = merge_address_ranges(get_pid_address_ranges(it->first, data, log));
}

}  // namespace trasko
