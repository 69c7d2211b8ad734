/*
 * Gathers the weighted edges of one function's block graph and turns them into JSON text, an edge
 * list or debugging text. Edges are stored as given, in order; grouping by the block they leave,
 * shortening of node identifiers and rounding of weights happen only while the JSON is written.
 * The writers append to one string passed by reference, each knowing its own depth, so the order
 * of their calls is the layout of the text. A start node has to be set before the JSON is asked
 * for, while the source range is worked out once, in the constructor.
 */
#include "cfgtext/jessamor.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <tsl/ordered_map.h>

#include "support/pyformat.h"
#include "support/text.h"

namespace jessamor {

namespace {

// A decimal integer as Python's int() reads a text: blanks around it, a sign, digits
// with single underscores between them.
long long parse_decimal(std::string_view text) {
  // Declared to return a number though it only throws, so that callers can write `return fail()`
  // in a function that returns a value.
  auto fail = [&]() -> long long {
    throw std::invalid_argument("invalid literal for int() with base 10: " + pyformat::str_repr(text));
  };
  std::string_view s = text::strip_bytes(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // After the sign at least one digit is needed, and an underscore may stand only between digits:
  // "1_000" passes, "_1", "1_" and "+_1" do not.
  if (s.empty() || s.front() == '_' || s.back() == '_') return fail();
  unsigned long long value = 0;
  char previous = 0;
  for (char c : s) {
    if (c == '_') {
      if (previous == '_') return fail();
    } else if (c >= '0' && c <= '9') {
      // Tested before the multiplication, since unsigned arithmetic would wrap silently. With a
      // 64-bit maximum of 18446744073709551615 and the digit 6 the limit is 1844674407370955160,
      // so a value of 1844674407370955161 is refused, while the digit 5 would still fit.
      if (value > (std::numeric_limits<unsigned long long>::max() - (c - '0')) / 10)
        throw std::invalid_argument("line number out of range: " + pyformat::str_repr(text));
      value = value * 10 + static_cast<unsigned>(c - '0');
    } else {
      return fail();
    }
    previous = c;
  }
  // The bound is on the magnitude and the same for both signs, so the cast and the negation below
  // cannot overflow. The most negative long long is therefore refused as well.
  if (value > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
    throw std::invalid_argument("line number out of range: " + pyformat::str_repr(text));
  return negative ? -static_cast<long long>(value) : static_cast<long long>(value);
}

// Two spaces per level. The level must not be negative: the cast would turn it into a huge count.
void indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

// The members of one block entry of the JSON text.
struct BlockEntry {
  // Makes append_entry write "from" alone and ignore the other members.
  bool exit_only = false;
  std::string from;
  double time = 0;
  std::string asm_text;
  std::vector<std::string> to;
  // One mark per item of `to`, at the same index. Kept as int so that the text shows 1 or 0, not
  // true or false.
  std::vector<int> is_noreturn;
  bool is_start = false;
};

// A list member's value, as json.dumps(indent=2) writes it at the depth of a block's
// members: "[]" when empty, else one item per line.
template <typename WriteItem>
void append_list(std::string& out, size_t size, WriteItem write_item) {
  if (size == 0) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < size; ++i) {
    indent(out, 4);
    // The callback appends to the same `out` itself, so it has to run between the indent and the
    // separator.
    write_item(i);
    out += i + 1 < size ? ",\n" : "\n";
  }
  indent(out, 3);
  out += "]";
}

// Writes no newline after the closing brace: the caller adds the comma or line end, as only it
// knows whether another entry follows. Each optional member begins by closing the previous line
// with a comma, so none is left dangling.
void append_entry(std::string& out, const BlockEntry& e) {
  indent(out, 2);
  out += "{\n";
  indent(out, 3);
  out += "\"from\": ";
  append_json_string(out, e.from);
  if (!e.exit_only) {
    out += ",\n";
    indent(out, 3);
    out += "\"time\": " + json_number(e.time) + ",\n";
    indent(out, 3);
    out += "\"asm\": ";
    append_json_string(out, e.asm_text);
    out += ",\n";
    indent(out, 3);
    out += "\"to\": ";
    append_list(out, e.to.size(), [&](size_t i) { append_json_string(out, e.to[i]); });
    out += ",\n";
    indent(out, 3);
    out += "\"is_noreturn\": ";
    append_list(out, e.is_noreturn.size(), [&](size_t i) { out += std::to_string(e.is_noreturn[i]); });
    if (e.is_start) {
      out += ",\n";
      indent(out, 3);
      out += "\"is_start\": 1";
    }
  }
  out += "\n";
  indent(out, 2);
  out += "}";
}

}  // namespace

std::string_view edge_type_value(EdgeType type) { return type == EdgeType::INNER ? "inner" : "outer"; }
std::string_view edge_type_name(EdgeType type) { return type == EdgeType::INNER ? "INNER" : "OUTER"; }

// Two decimals: 0.125 scales to 12.5 and gives 0.12, 0.375 scales to 37.5 and gives 0.38.
// Infinities and NaN pass through for json_number to spell.
double round_time(double weight) {
  if (!std::isfinite(weight)) return weight;
  // nearbyint in the default rounding mode sends a tie to the even integer.
  return std::nearbyint(weight * 100.0) / 100.0;
}

std::string json_number(double value) {
  // These words are outside the JSON grammar, though Python's json module writes and reads them by
  // default; a strict reader will reject them.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return pyformat::float_repr(value);
}

void append_json_string(std::string& out, std::string_view text) {
  static const char* const kHex = "0123456789abcdef";
  // Writes one 16-bit unit as four lowercase hex digits, highest first. Larger code points must be
  // split by the caller, since higher bits are dropped.
  auto escape_unit = [&](unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xf];
  };
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7f) escape_unit(c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; a byte that starts none stands for itself (U+0080..U+00FF).
    unsigned code = c;
    size_t length = 1;
    if ((c & 0xe0) == 0xc0) code = c & 0x1f, length = 2;
    else if ((c & 0xf0) == 0xe0) code = c & 0x0f, length = 3;
    else if ((c & 0xf8) == 0xf0) code = c & 0x07, length = 4;
    bool valid = length > 1 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) valid = false;
      else code = (code << 6) | (next & 0x3f);
    }
    if (!valid) {
      escape_unit(c);
      ++i;
      continue;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      escape_unit(0xd800 + (code >> 10));
      escape_unit(0xdc00 + (code & 0x3ff));
    } else {
      escape_unit(code);
    }
    i += length;
  }
  out += '"';
}

std::string BlockEdge::repr() const {
  std::string out = "BlockEdge(\n            edge_type=<EdgeType.";
  out += edge_type_name(edge_type);
  out += ": '";
  out += edge_type_value(edge_type);
  out += "'>";
  out += "\n,             weight=" + pyformat::float_repr(weight);
  out += "\n,             weight_std=" + pyformat::float_repr(weight_std);
  out += "\n,             from_block_id=" + pyformat::str_repr(from_block_id);
  out += "\n,             to_block_id=" + pyformat::str_repr(to_block_id);
  out += "\n,             asm=" + pyformat::str_repr(asm_text);
  out += "\n,             is_noreturn=";
  out += is_noreturn ? "True" : "False";
  out += "\n)";
  return out;
}

Symbol::Symbol(std::string symbol_name, std::string container, std::string symbol_short_name, long long neo4j_id,
               std::vector<std::string> source_locations, bool is_noreturn)
    : symbol_name_(std::move(symbol_name)),
      container_(std::move(container)),
      symbol_short_name_(std::move(symbol_short_name)),
      neo4j_id_(neo4j_id),
      is_noreturn_(is_noreturn),
      source_locations_(std::move(source_locations)) {
  // Reads the member, not the parameter, which has been moved from by now. A malformed location
  // makes the constructor throw.
  final_source_location_ = find_source_location(source_locations_);
}

// Edges are neither merged nor checked here; a malformed identifier shows up only in to_json. The
// initializer follows the field order of BlockEdge, where the edge type comes after the two
// weights, unlike in the parameters.
void Symbol::add_connection(std::string from_block_id, std::string to_block_id, EdgeType edge_type, double weight,
                            double weight_std, std::string asm_text, bool is_noreturn) {
  connections_.push_back(BlockEdge{std::move(from_block_id), std::move(to_block_id), weight, weight_std, edge_type,
                                  std::move(asm_text), is_noreturn});
}

// Identifiers stay in full and parallel edges stay separate; the edge type and the instructions
// are left out.
std::vector<std::tuple<std::string, std::string, EdgeAttributes>> Symbol::connections_to_networkx_format() const {
  std::vector<std::tuple<std::string, std::string, EdgeAttributes>> edges;
  edges.reserve(connections_.size());
  for (const BlockEdge& e : connections_)
    edges.emplace_back(e.from_block_id, e.to_block_id, EdgeAttributes{e.weight, e.weight_std, e.is_noreturn});
  return edges;
}

std::string Symbol::process_block_id(std::string_view block_id) const {
  const size_t first = block_id.find('\t');
  const size_t second = first == std::string_view::npos ? first : block_id.find('\t', first + 1);
  // Exactly two tabs are required: a missing one leaves `second` at npos, and the further search
  // finds a third.
  if (second == std::string_view::npos || block_id.find('\t', second + 1) != std::string_view::npos)
    throw std::invalid_argument("block id " + pyformat::str_repr(block_id) +
                                " does not have three tab-separated parts (container, name, address)");
  const std::string_view block_container = block_id.substr(0, first);
  const std::string_view name = block_id.substr(first + 1, second - first - 1);
  const std::string_view address = block_id.substr(second + 1);
  // Compares with the current names, so renaming the symbol after its edges were added makes its
  // own nodes come out in full. With an empty container and the name f, "\tf\t1a0" becomes "1a0",
  // but "\tf\t1a0##3" stays whole.
  if (block_container == container_ && name == symbol_name_ && address.find("##") == std::string_view::npos)
    return std::string(address);
  return std::string(block_id);
}

std::string Symbol::to_json() const {
  // Keeps the order of insertion, which becomes the order of the entries in the text.
  tsl::ordered_map<std::string, BlockEntry> blocks;
  for (const BlockEdge& e : connections_) {
    std::string from = process_block_id(e.from_block_id);
    auto it = blocks.find(from);
    if (it == blocks.end()) {
      BlockEntry entry;
      entry.from = from;
      // Time and instructions come from the first edge leaving the block; later edges of the same
      // block add only a target and a mark.
      entry.time = round_time(e.weight);
      entry.asm_text = e.asm_text;
      it = blocks.emplace(from, std::move(entry)).first;
    }
    it.value().to.push_back(process_block_id(e.to_block_id));
    it.value().is_noreturn.push_back(e.is_noreturn ? 1 : 0);
  }
  // Checked after the grouping, so a malformed edge identifier is reported ahead of a missing
  // start node.
  if (!start_node_) throw AttributeError("'Symbol' object has no start node ('start_node' is None)");
  const std::string start = process_block_id(start_node_->from_block_id);
  auto start_entry = blocks.find(start);
  if (start_entry == blocks.end()) {
    // A start block that no edge leaves (a function of one padding instruction, whose edge
    // to nowhere was dropped) is still the graph's start: an entry with no targets, first.
    BlockEntry entry;
    entry.from = start;
    tsl::ordered_map<std::string, BlockEntry> with_start;
    // An emplace into the existing map would put the start at the end, hence a new map filled with
    // the start first. The replaced map's iterators are no longer usable, so the entry is looked
    // up again.
    with_start.emplace(start, std::move(entry));
    for (auto& [key, value] : blocks) with_start.emplace(key, value);
    blocks = std::move(with_start);
    start_entry = blocks.find(start);
  }
  start_entry.value().is_start = true;
  BlockEntry exit_entry;
  exit_entry.exit_only = true;
  exit_entry.from = "exit_node";
  // The key is the bare form process_block_id gives this function's own exit node, so targets
  // naming it match this entry.
  blocks["exit_node"] = std::move(exit_entry);

  std::string out = "{\n  \"blocks\": [\n";
  size_t n = 0;
  for (const auto& [key, entry] : blocks) {
    append_entry(out, entry);
    out += ++n < blocks.size() ? ",\n" : "\n";
  }
  out += "  ]\n}";
  return out;
}

std::string Symbol::repr() const {
  std::string out = "Symbol(\n            container=" + pyformat::str_repr(container_);
  out += "\n,             symbol_name=" + pyformat::str_repr(symbol_name_);
  out += "\n,             symbol_short_name=" + pyformat::str_repr(symbol_short_name_);
  out += "\n,             connections=\n[";
  for (size_t i = 0; i < connections_.size(); ++i) {
    if (i) out += ", ";
    out += connections_[i].repr();
  }
  out += "]\n)";
  return out;
}

std::optional<std::string> Symbol::find_source_location(const std::vector<std::string>& locations) {
  struct Range {
    long long min;
    long long max;
  };
  tsl::ordered_map<std::string, Range> files;
  for (const std::string& item : locations) {
    const size_t last = item.rfind(':');
    // Searching from the right lets the file name hold colons: "C:/a.c:3:9" splits into "C:/a.c",
    // 3 and 9. The test for a colon at position 0 keeps `last - 1` from wrapping round to npos,
    // which would search the whole text.
    const size_t before = last == std::string::npos || last == 0 ? std::string::npos : item.rfind(':', last - 1);
    if (last == std::string::npos || before == std::string::npos)
      throw std::invalid_argument("source location " + pyformat::str_repr(item) +
                                  " is not of the form file:first line:last line");
    std::string file = item.substr(0, before);
    const long long start = parse_decimal(std::string_view(item).substr(before + 1, last - before - 1));
    const long long end = parse_decimal(std::string_view(item).substr(last + 1));
    // At most one bound changes per item: "a.c:10:20" followed by "a.c:5:30" yields 5 to 20, not 5
    // to 30.
    auto it = files.find(file);
    if (it == files.end()) {
      files.emplace(std::move(file), Range{start, end});
    } else if (it->second.min > start) {
      // A lowered first line leaves the last line of this item aside.
      it.value().min = start;
    } else if (it->second.max < end) {
      it.value().max = end;
    }
  }
  std::optional<std::string> result;
  long double best = 0;
  for (const auto& [file, range] : files) {
    // Taken in floating point because the difference of two extreme long long values could
    // overflow, and as an absolute value because a last line may lie below the first.
    const long double width =
        std::fabs(static_cast<long double>(range.max) - static_cast<long double>(range.min));
    // Starting from 0, the `>=` lets a one-line range of width 0 be chosen and gives ties to the
    // later file: 10 to 20 in one and 1 to 11 in the next are both 10 wide, so the second wins.
    if (width >= best) {
      best = width;
      result = file + ":" + std::to_string(range.min) + ":" + std::to_string(range.max);
    }
  }
  return result;
}

}  // namespace jessamor
