/*
 * Reads a linker map file into memory, splits it into lines and tries four format parsers on them
 * until one yields regions. The GNU ld, IAR and TI parsers look for a heading and then read rows
 * below it until the table ends, while the Keil parser searches every line for its pattern. When
 * no parser succeeds, a last check tells a GNU map without regions from an unknown format, so the
 * two get different warnings. The parsers share no state and each starts again from the first
 * line.
 */
#include "elfkit/map_regions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/errors.h"

namespace wexley {

using maptext::Lines;
using maptext::Text;

namespace {

// True when one of the first `count` lines holds one of `marks`.
bool has_mark(const Lines& lines, size_t count, std::initializer_list<std::u32string_view> marks) {
  // The iterator decodes a line as it reaches it, so stopping at `count` spares a large map of
  // another format from being decoded in full here.
  size_t seen = 0;
  for (auto it = lines.begin(); it != lines.end() && seen < count; ++it, ++seen)
    for (auto mark : marks)
      if (maptext::contains(*it, mark)) return true;
  return false;
}

// The first line that `match` accepts, or the end.
template <class Match>
Lines::iterator first_line(const Lines& lines, Match match) {
  // Hands back the position rather than the line, so that a parser can step past the heading and
  // read on from there.
  auto it = lines.begin();
  while (it != lines.end() && !match(*it)) ++it;
  return it;
}

// Turns a recognised map without a readable row into "no result". parse_map_bytes then tries the
// next parser, and a MapConfig does not carry an empty region map.
std::optional<RegionMap> non_empty(RegionMap regions) {
  if (regions.empty()) return std::nullopt;
  return regions;
}

// Python's \w, near enough for map texts: ASCII letters, digits, underscore, and letters
// beyond ASCII (anything there that is neither whitespace nor punctuation-like).
bool is_word(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) || c == U'_';
  return !maptext::is_space(c) && c != 0xFFFD && !(c >= 0x2010 && c <= 0x206f);
}

// Cursor over one line for the hand-written patterns below.
struct Cursor {
  // Held by reference: the text has to outlive the cursor.
  const Text& s;
  size_t i;
  // Moves only on a full match, so after a false the caller can try another word at the same
  // place, as placement_at does with "at" and "in". The index never passes the end of the text,
  // which compare() would answer with an exception.
  bool literal(std::u32string_view text) {
    if (s.compare(i, text.size(), text) != 0) return false;
    i += text.size();
    return true;
  }
  size_t spaces() {  // \s*: how many
    size_t start = i;
    while (i < s.size() && maptext::is_space(s[i])) ++i;
    return i - start;
  }
  // May return an empty text; callers test for that where the pattern asks for at least one
  // character.
  Text run(bool (*accept)(char32_t)) {
    size_t start = i;
    while (i < s.size() && accept(s[i])) ++i;
    return s.substr(start, i - start);
  }
};

bool not_quote(char32_t c) { return c != U'"'; }
bool not_space(char32_t c) { return !maptext::is_space(c); }
bool not_brace(char32_t c) { return c != U'}'; }

struct Placement {
  Text label, start, end, content;
};

// "([^"]+)":\s+place\s+(?:in|at\s+\w+\s+of)\s+\[0x([0-9a-fA-F]+)-0x([0-9a-fA-F]+)\]\s*\{([^}]*)\}
// matched at `pos`.
std::optional<Placement> placement_at(const Text& s, size_t pos) {
  // Works from left to right without going back. That is enough because each run stops at the
  // first character it does not accept, and the piece that follows it in the pattern begins with
  // such a character.
  Cursor c{s, pos};
  Placement p;
  if (!c.literal(U"\"")) return std::nullopt;
  p.label = c.run(not_quote);
  if (p.label.empty() || !c.literal(U"\":") || c.spaces() == 0 || !c.literal(U"place") || c.spaces() == 0)
    return std::nullopt;
  // The longer form names a word first: `"P1": place at start of [0x8000000-0x807ffff] { ro }`
  // gives label P1, start 8000000, end 807ffff and content " ro ".
  if (c.literal(U"at")) {
    if (c.spaces() == 0 || c.run(is_word).empty() || c.spaces() == 0 || !c.literal(U"of")) return std::nullopt;
  } else if (!c.literal(U"in")) {
    return std::nullopt;
  }
  if (c.spaces() == 0 || !c.literal(U"[0x")) return std::nullopt;
  p.start = c.run(maptext::is_hex_digit);
  if (p.start.empty() || !c.literal(U"-0x")) return std::nullopt;
  p.end = c.run(maptext::is_hex_digit);
  if (p.end.empty() || !c.literal(U"]")) return std::nullopt;
  c.spaces();
  if (!c.literal(U"{")) return std::nullopt;
  p.content = c.run(not_brace);
  if (!c.literal(U"}")) return std::nullopt;
  return p;
}

std::optional<Placement> search_placement(const Text& s) {
  // Every quote is tried as an opening one, because an earlier quoted text on the line may not be
  // a placement label.
  for (size_t pos = s.find(U'"'); pos != Text::npos; pos = s.find(U'"', pos + 1))
    if (auto p = placement_at(s, pos)) return p;
  return std::nullopt;
}

struct ExecutionRegion {
  Text name, base, max;
};

// Execution Region\s+(\S+)\s+\(Exec base:\s*0x([0-9a-fA-F]+).*?Max:\s*0x([0-9a-fA-F]+)
std::optional<ExecutionRegion> search_execution_region(const Text& s) {
  static constexpr std::u32string_view lead = U"Execution Region";
  // A failed match moves on to the next "Execution Region" on the line. For `Execution Region
  // ER_ROM (Exec base: 0x08000000, Size: 0x100, Max: 0x00080000)` the result is name ER_ROM, base
  // 08000000 and max 00080000.
  for (size_t pos = s.find(lead); pos != Text::npos; pos = s.find(lead, pos + 1)) {
    Cursor c{s, pos + lead.size()};
    ExecutionRegion r;
    if (c.spaces() == 0) continue;
    r.name = c.run(not_space);
    if (r.name.empty() || c.spaces() == 0 || !c.literal(U"(Exec base:")) continue;
    c.spaces();
    if (!c.literal(U"0x")) continue;
    r.base = c.run(maptext::is_hex_digit);
    if (r.base.empty()) continue;
    // The first "Max:" on the line (no line end crossed) that a 0x number follows.
    size_t line_end = s.find(U'\n', c.i);
    // Without a line feed, line_end is npos, which is above every found position, so the search
    // then runs to the end of the text.
    for (size_t m = s.find(U"Max:", c.i); m != Text::npos && m < line_end; m = s.find(U"Max:", m + 1)) {
      Cursor v{s, m + 4};
      v.spaces();
      if (!v.literal(U"0x")) continue;
      r.max = v.run(maptext::is_hex_digit);
      if (!r.max.empty()) return r;
    }
  }
  return std::nullopt;
}

std::string upper_ascii(std::string text) {
  // The cast matters: toupper is undefined for negative values, and bytes of UTF-8 text can be
  // negative as plain char.
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

// The first line a reader would take for the file's header: stripped, neither empty nor
// one character repeated (a rule of asterisks or equals signs).
Text first_line_to_show(const Lines& lines) {
  for (const Text& line : lines) {
    Text s = maptext::strip(line);
    if (s.empty()) continue;
    // A line of a single character counts as a repeated one and is passed over as well.
    if (std::all_of(s.begin(), s.end(), [&](char32_t c) { return c == s[0]; })) continue;
    return s;
  }
  return {};
}

// The first line to show, quoted; a line longer than a warning can carry (a binary file
// given for a map has no line ends) is cut, saying how long it was.
std::string shown_first_line(const Lines& lines) {
  constexpr size_t kShown = 80;
  Text line = first_line_to_show(lines);
  if (line.size() <= kShown) return maptext::py_repr(line);
  // Taken before the cut, since the message states the full length.
  const size_t length = line.size();
  line.resize(kShown);
  return maptext::py_repr(line) + " (the first " + std::to_string(kShown) + " of " + std::to_string(length) +
         " characters)";
}

std::string os_error_detail(int err, const std::string& path) { return path + ": " + std::strerror(err); }

// A GNU ld map whose linker script declares no MEMORY: its memory table is there, with the
// *default* row alone. The map is of a known format; it only has no regions to budget.
bool gnu_table_without_regions(const Lines& lines) {
  // Asked only after the parsers have found nothing, so a table that does hold readable regions
  // does not get this far.
  auto it = first_line(lines, [](const Text& l) { return maptext::contains(l, U"Memory Configuration"); });
  if (it == lines.end()) return false;
  bool table = false;
  for (++it; it != lines.end(); ++it) {
    Text s = maptext::strip(*it);
    if (maptext::starts_with(s, U"Linker script")) return false;
    if (maptext::starts_with(s, U"Name") && maptext::contains(s, U"Origin")) {
      table = true;
      continue;
    }
    // The first row below the column header decides. It is not empty after stripping, so split()
    // gives at least one field and front() is valid.
    if (table && !s.empty()) return maptext::split(s).front() == U"*default*";
  }
  return false;
}

}  // namespace

void RegionMap::put(const std::string& name, Region region) {
  // The search keeps names unique and leaves a repeated name at its first position, which a plain
  // append would not.
  for (auto& item : items_)
    if (item.first == name) {
      item.second = std::move(region);
      return;
    }
  items_.emplace_back(name, std::move(region));
}

bool RegionMap::contains(const std::string& name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& item) { return item.first == name; });
}

nlohmann::ordered_json RegionMap::to_json() const {
  // Set explicitly to an object, so that no regions come out as {} and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, r] : items_)
    out[name] = {{"origin", r.origin}, {"length", r.length}, {"attrs", r.attrs}};
  return out;
}

nlohmann::ordered_json MapWarning::to_json() const {
  return {{"code", code}, {"path", path}, {"detail", detail}};
}

std::optional<RegionMap> parse_map_gcc(const Lines& lines) {
  auto it = first_line(lines, [](const Text& l) { return maptext::contains(l, U"Memory Configuration"); });
  if (it == lines.end()) return std::nullopt;
  RegionMap regions;
  bool table = false;
  for (++it; it != lines.end(); ++it) {
    Text s = maptext::strip(*it);
    if (s.empty()) {
      // Blank lines may stand between the heading and the column header; the first one after the
      // column header ends the table.
      if (table) break;
      continue;
    }
    if (maptext::starts_with(s, U"Name") && maptext::contains(s, U"Origin")) {
      table = true;
      continue;
    }
    if (maptext::starts_with(s, U"Linker script")) break;
    if (!table) continue;
    auto fields = maptext::split(s);
    // The *default* row is not a declared region, so it gets no budget. Rows with fewer than three
    // fields lack an origin or a length.
    if (fields.size() < 3 || fields[0] == U"*default*") continue;
    auto origin = maptext::parse_hex(fields[1]), length = maptext::parse_hex(fields[2]);
    if (!origin || !length) continue;
    // The attributes column may be absent. `FLASH 0x08000000 0x00080000 xr` gives origin
    // 0x08000000, length 0x80000 and attributes "xr"; without the last field they are empty.
    regions.put(maptext::encode_utf8(fields[0]),
                {*origin, *length, fields.size() >= 4 ? maptext::encode_utf8(fields[3]) : ""});
  }
  return non_empty(std::move(regions));
}

std::optional<RegionMap> parse_map_iar(const Lines& lines) {
  if (!has_mark(lines, 50, {U"IAR Linker", U"PLACEMENT SUMMARY"})) return std::nullopt;
  auto it = first_line(lines, [](const Text& l) { return maptext::contains(l, U"PLACEMENT SUMMARY"); });
  if (it == lines.end()) return std::nullopt;
  RegionMap regions;
  bool header_done = false;
  for (++it; it != lines.end(); ++it) {
    Text s = maptext::strip(*it);
    // Blank lines and a bare "***" directly below the heading still belong to its frame. Once
    // another line has been met, a line starting with "***" means the next section and ends the
    // loop.
    if (!header_done) {
      if (s.empty() || s == U"***") continue;
      header_done = true;
    }
    if (maptext::starts_with(s, U"***")) break;
    auto p = search_placement(s);
    if (!p) continue;
    auto first = maptext::parse_hex(p->start), last = maptext::parse_hex(p->end);
    if (!first || !last) continue;
    Text content = maptext::strip(p->content);
    std::string attrs;
    // "rw" is tested after "ro" and replaces it, and then "x" is added for code: `ro code` gives
    // "rx", while `rw data` gives "rw".
    if (maptext::contains(content, U"ro")) attrs = "r";
    if (maptext::contains(content, U"rw")) attrs = "rw";
    if (maptext::contains(content, U"code") || maptext::contains(content, U".text") ||
        maptext::contains(content, U".intvec"))
      attrs += "x";
    std::string name = maptext::encode_utf8(p->label);
    if (regions.contains(name)) continue;  // the first placement of a label stands
    // The range is inclusive; an end below the start is kept as the map states it.
    int64_t length = static_cast<int64_t>(static_cast<uint64_t>(*last) - static_cast<uint64_t>(*first) + 1);
    regions.put(name, {*first, length, attrs});
  }
  return non_empty(std::move(regions));
}

std::optional<RegionMap> parse_map_keil(const Lines& lines) {
  if (!has_mark(lines, 100, {U"ARM Linker", U"armlink", U"Load Region"})) return std::nullopt;
  RegionMap regions;
  // There is no table to enter or leave in this format: each region is described on a line of its
  // own, anywhere in the map.
  for (const Text& line : lines) {
    auto r = search_execution_region(line);
    if (!r) continue;
    auto origin = maptext::parse_hex(r->base), max = maptext::parse_hex(r->max);
    if (!origin || !max) continue;
    std::string name = maptext::encode_utf8(r->name);
    std::string upper = upper_ascii(name);
    std::string attrs;
    // The attributes come from the name, in any letter case, with ROM and FLASH tested before RAM:
    // ER_IROM1 gives "xr", RW_IRAM1 gives "rw", and a name with none of these words gets no
    // attributes.
    if (upper.find("ROM") != std::string::npos || upper.find("FLASH") != std::string::npos) attrs = "xr";
    else if (upper.find("RAM") != std::string::npos) attrs = "rw";
    // The length is the region's maximum, not the size in use. A name met again takes the later
    // values, unlike in the IAR parser.
    regions.put(name, {*origin, *max, attrs});
  }
  return non_empty(std::move(regions));
}

std::optional<RegionMap> parse_map_ti(const Lines& lines) {
  if (!has_mark(lines, 10, {U"TI ARM Clang Linker", U"TI ARM Linker"})) return std::nullopt;
  // The whole stripped line has to equal the heading, so a line that merely mentions these words
  // does not start the table.
  auto it = first_line(lines, [](const Text& l) { return maptext::strip(l) == U"MEMORY CONFIGURATION"; });
  if (it == lines.end()) return std::nullopt;
  RegionMap regions;
  bool header = false, data = false;
  for (++it; it != lines.end(); ++it) {
    Text s = maptext::strip(*it);
    if (s.empty()) {
      // `data` is set once a row has been stored, so blank lines before the first readable row do
      // not end the table.
      if (data) break;
      continue;
    }
    if (!header) {
      header = maptext::starts_with(s, U"name") && maptext::contains(s, U"origin");
      continue;
    }
    // Skips the rule of dashes below the column header.
    if (std::all_of(s.begin(), s.end(), [](char32_t c) { return c == U'-' || c == U' '; })) continue;
    auto fields = maptext::split(s);
    if (fields.size() < 3) continue;
    // The numbers need no 0x prefix: 00100000 is read as 0x100000.
    auto origin = maptext::parse_hex(fields[1]), length = maptext::parse_hex(fields[2]);
    if (!origin || !length) continue;
    std::string attr_field = fields.size() >= 6 ? upper_ascii(maptext::encode_utf8(fields[5])) : "";
    std::string attrs;
    // The letters come out in the fixed order x, r, w, whatever order the map uses: RWIX becomes
    // "xrw".
    for (char letter : {'X', 'R', 'W'})
      if (attr_field.find(letter) != std::string::npos) attrs += static_cast<char>(std::tolower(letter));
    regions.put(maptext::encode_utf8(fields[0]), {*origin, *length, attrs});
    data = true;
  }
  return non_empty(std::move(regions));
}

MapConfig parse_map_bytes(std::string_view bytes, const std::string& path) {
  Lines lines = maptext::split_lines(bytes);
  // A parser that gives nothing leaves no trace, so the next one sees the same lines from the
  // start.
  for (auto parser : {parse_map_gcc, parse_map_iar, parse_map_keil, parse_map_ti})
    if (auto regions = parser(lines)) return {std::move(regions), std::nullopt};
  if (gnu_table_without_regions(lines))
    return {std::nullopt, MapWarning{"MAP_NO_MEMORY_REGIONS", path,
                                     "no memory regions in this map: a GNU ld map whose linker script declares no "
                                     "MEMORY (its memory table holds only *default*), so there are no region budgets"}};
  return {std::nullopt,
          MapWarning{"MAP_FORMAT_UNRECOGNIZED", path,
                     "Header matched no known format (tried: gcc-ld, iar, armlink, ti-tiarmlnk). First line: " +
                         shown_first_line(lines)}};
}

MapConfig parse_map_memory_config(const std::string& map_path) {
  // open() takes a C string, which would end at the NUL and name a different file.
  if (map_path.find('\0') != std::string::npos)
    throw corvalent::CorvalentException(corvalent::CorvalentError::BAD_INPUT_ERROR,
                                        "map file path holds a NUL character: " +
                                            maptext::py_repr(maptext::decode_utf8(map_path)));
  // Takes the error number as an argument because later calls, close() among them, may change
  // errno.
  auto failed = [&](int err) {
    return MapConfig{std::nullopt, MapWarning{err == ENOENT ? "MAP_FILE_NOT_FOUND" : "MAP_FILE_UNREADABLE",
                                              map_path, os_error_detail(err, map_path)}};
  };
  // Opened without waiting for a writer: a pipe is refused below instead of blocking.
  int fd = ::open(map_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failed(errno);
  std::string bytes;
  struct stat st {};
  int err = 0;
  // Asks about the open descriptor, not the path, so the file checked is the file read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) err = errno;
  else if (S_ISDIR(st.st_mode)) err = EISDIR;
  else if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // No system call failed here, so there is no errno text to show and the warning is built by
    // hand.
    return MapConfig{std::nullopt, MapWarning{"MAP_FILE_UNREADABLE", map_path,
                                              "not a regular file: " + maptext::py_repr(maptext::decode_utf8(map_path))}};
  } else {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Sized once: growing by doubling would hold up to twice the map for a moment.
    if (st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    // Reads to the end of the file and not to st_size, which served only to reserve memory; a file
    // that grew is still read on.
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        // A signal interrupted the read before any data came, so it is tried again.
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (n == 0) break;
      bytes.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // After a failed read the bytes collected so far are dropped: half a map could pass for a
  // complete one with fewer regions.
  if (err) return failed(err);
  return parse_map_bytes(bytes, map_path);
}

}  // namespace wexley
