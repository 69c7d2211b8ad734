// Readers of the three QNX dumps, the numbers in them, and the address ranges.
#include <llvm/Support/ConvertUTF.h>

#include <algorithm>
#include <limits>

#include "storage/stream.h"
#include "support/errors.h"
#include "trace/trasko.h"
#include "support/text.h"
#include "trace/trasko_text.h"

namespace trasko {

namespace text {

// The loop runs one step past the end, so the last field is pushed by the same branch as the
// others. Empty fields are kept: "a,,b" gives three fields and an empty string gives one empty
// field, which lets the callers compare the count with the columns they expect. The views point
// into the caller's text and last only as long as it does.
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

void for_each_line(const std::string& uri,
                   const std::function<void(const std::string& line, size_t number)>& fn) {
  pellam::InputStream in(uri);
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines count too, and counting starts at 1, so the number given to `fn` and the one in
    // the error below both match the file.
    ++number;
    // Well-formed UTF-8 only: no overlong forms, surrogates or code points past U+10FFFF.
    const auto* begin = reinterpret_cast<const llvm::UTF8*>(line.data());
    if (!llvm::isLegalUTF8String(&begin, begin + line.size()))
      throw corvalent::CorvalentException(corvalent::CorvalentError::BAD_INPUT_ERROR,
                                          uri + ": line " + std::to_string(number) + ": not UTF-8 text");
    // `line` is the buffer that the next getline overwrites, so a callback must copy whatever it
    // keeps.
    fn(line, number);
  }
}

}  // namespace text

// Leaves by exception after logging, so callers index fields or use an iterator right after the
// call without a second check. Only the exception text carries the file name.
void exit_run(logging::Logger& log, const std::string& filename, const std::string& message) {
  LOG_ERROR(log, "{}", message);
  throw ExitRequest(filename + ": " + message);
}

namespace {

using corvalent::CorvalentError;
using corvalent::CorvalentException;

// Digits in `base` after an optional sign (and, for base 16, an optional "0x"); none
// when anything else is there or the value does not fit.
std::optional<__int128> parse_integer(std::string_view s, unsigned base) {
  s = ::text::strip_bytes(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The prefix is looked for after the sign, so "-0x10" gives -16. In base 10 the "x" stays and
  // the digit loop rejects it.
  if (base == 16 && s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  // Tested once sign and prefix are gone, so "", "-" and a lone "0x" are no number rather than
  // zero.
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

// Compares in 128 bits, before the cast could change the value: 9223372036854775807 passes and
// 9223372036854775808 is refused. `value` serves only as the text quoted in the error.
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

// Copies the fields into strings of their own, because the views point into a line buffer that is
// about to be reused.
std::vector<std::string> trimmed(const std::vector<std::string_view>& fields) {
  std::vector<std::string> out;
  for (auto f : fields) out.emplace_back(::text::strip_bytes(f));
  return out;
}

// Reads f[0] to f[12] without a check and relies on parse_dump having compared the field count
// with 13. Columns are assigned by position, so the member order of PMapEntry must follow the
// dump.
PMapEntry make_pmap_entry(const std::vector<std::string_view>& fields) {
  auto f = trimmed(fields);
  return {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12]};
}

// The same contract as make_pmap_entry, with 15 columns.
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
  // Holds until the first "PID:" line. A row ahead of that line looks up -1 and ends the run as an
  // unknown pid, unless the map has such a key.
  int64_t pid = -1;
  text::for_each_line(filename, [&](const std::string& raw, size_t number) {
    const std::string_view line = ::text::strip_bytes(raw);
    if (line.empty()) return;
    if (line.starts_with("PID:")) {
      const std::string_view value = line.substr(4);
      // The pid is not looked up here: one that `data` lacks ends the run only when a row follows
      // it.
      pid = to_int64(parse_integer(value, 10), filename, number, "pid", ::text::strip_bytes(value));
      return;
    }
    const auto fields = text::split(line, ',');
    // Comes before the header test, so a header with the wrong number of columns ends the run as
    // well.
    if (fields.size() != N)
      exit_run(log, filename, "invalid tokens. pid: " + std::to_string(pid) + ". tokens: " + std::string(line));
    if (fields[0] == header_marker) return;
    Record record = make(fields);
    auto it = data.find(pid);
    if (it == data.end()) exit_run(log, filename, "unknown pid: " + std::to_string(pid));
    (it.value().*rows).push_back(std::move(record));
  });
}

// parse_hex accepts a minus sign and values wider than 64 bits, so the range has to be checked
// before the cast.
uint64_t parse_address(const std::string& value, const std::string& what) {
  const __int128 v = parse_hex(value, what);
  if (v < 0 || v > static_cast<__int128>(std::numeric_limits<uint64_t>::max()))
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                             "invalid " + what + ": '" + value + "' is no 64-bit address");
  return static_cast<uint64_t>(v);
}

AddressRange make_range(const std::string& begin, const std::string& size, const std::string& where) {
  const uint64_t b = parse_address(begin, where);
  // Widening before the addition keeps a range at the top of the address space from wrapping:
  // begin 0xffffffffffffff00 with size 0x200 ends at 2^64 + 0x100.
  return {b, static_cast<unsigned __int128>(b) + parse_address(size, where)};
}

}  // namespace

// The dump readers keep addresses as text, so a malformed one surfaces only here, when ranges are
// built. No line number is known by then, and `what` has to tell where the value came from.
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
    // A blank line splits into one field and so ends the run, whereas parse_dump skips it.
    if (f.size() != 5) exit_run(log, filename, "invalid tasks line: " + line);
    if (number == 1) return;  // the header: only its field count matters
    TaskEntry t;
    t.magic = std::string(strip_trailing(::text::strip_bytes(f[0]), '*'));
    // Taking the dots off "4097 ." leaves a trailing blank, which parse_integer strips again.
    const auto pid = strip_trailing(::text::strip_bytes(f[1]), '.');
    t.pid = to_int64(parse_integer(pid, 10), filename, number, "pid", pid);
    const auto space_id = ::text::strip_bytes(f[2]);
    // The space id is the one hexadecimal column here: "1f" gives 31.
    t.space_id = to_int64(parse_integer(space_id, 16), filename, number, "space id", space_id);
    const auto thr = strip_trailing(::text::strip_bytes(f[3]), '.');
    t.thr = to_int64(parse_integer(thr, 10), filename, number, "thread count", thr);
    t.name = std::string(::text::strip_bytes(f[4]));
    tasks.push_back(std::move(t));
  });
  return tasks;
}

// Rows are appended to processes that `data` must already hold, so reading the same dump twice
// doubles them.
void parse_pmap(ProcessMap& data, const std::string& filename, logging::Logger& log) {
  parse_dump<PMapEntry, 13>(data, filename, "vaddr", &ProcData::pmap_entries, make_pmap_entry, log);
}

void parse_mappings(ProcessMap& data, const std::string& filename, logging::Logger& log) {
  parse_dump<MappingEntry, 15>(data, filename, "mi_vaddr", &ProcData::mappings, make_mapping_entry, log);
}

// An unknown pid gives a warning and no ranges, not an error. Entries count when their path ends
// with the process's file name, so a directory in front of it does not matter. The result is in
// dump order and may overlap.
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

// Built from mi_paddr and mi_pgsize in the order of the entries. Sort or merge the result before
// handing it to is_address_in_address_ranges.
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
    // Touching ranges join as well: [0x1000, 0x2000) and [0x2000, 0x3000) become [0x1000, 0x3000).
    // The max keeps the larger end when a range lies inside the previous one.
    if (!out.empty() && r.begin <= out.back().end) out.back().end = std::max(out.back().end, r.end);
    else out.push_back(r);
  }
  return out;
}

bool is_address_in_address_ranges(uint64_t address, const AddressRanges& ranges) {
  for (const AddressRange& r : ranges) {
    // Stopping here is right only for ranges sorted by begin. Ends are exclusive: 0x2fff is in
    // [0x1000, 0x3000) and 0x3000 is not.
    if (r.begin > address) return false;
    if (address < r.end) return true;
  }
  return false;
}

// Needs the pmap entries in place, so parse_pmap has to run first. It replaces earlier ranges, and
// the mappings play no part in them.
void parse_address_ranges(ProcessMap& data, logging::Logger& log) {
  for (auto it = data.begin(); it != data.end(); ++it)
    it.value().address_ranges = merge_address_ranges(get_pid_address_ranges(it->first, data, log));
}

}  // namespace trasko
