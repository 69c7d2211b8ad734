/*
 * Loads a CSV of basic blocks as text cells, prepares each row for graph building and works out
 * which functions have no way back to a caller. Text is checked and split into a BlocksTable,
 * fix_block_data turns its rows into blocks with integer addresses, a classified last instruction
 * and rewritten successor lines, and group_by_function indexes those blocks by name for
 * find_noreturn_functions. The groups hold pointers into the prepared table, so it must outlive
 * them and its rows must not be moved. The form fix_targets gives to successor lines is also what
 * the no-return search reads, so the two must change together.
 */
#include "cfgtext/jessamor_table.h"

#include <charconv>
#include <cmath>
#include <deque>
#include <exception>

#include "cfgtext/jessamor.h"
#include "storage/stream.h"
#include "support/csv.h"
#include "support/pyformat.h"
#include "support/text.h"

namespace jessamor {

using sabrek::InstructionType;

namespace {

// Takes the sequence length from the lead byte and then requires that many bytes less one with the
// top bits 10. For example 0xe2 announces three bytes. A stray continuation byte gets length 0 and
// is refused, as is a sequence cut off by the end of the text.
bool valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    i += length;
  }
  return true;
}

// Takes a zero-based index into the table's rows. The header and skipped blank lines are not in
// that count, so the number can differ from the line in the file.
std::string row_label(size_t index) { return "row " + std::to_string(index + 1); }

// A cycle cell: a real number as float() reads it; an empty cell is not a number.
double parse_cycles(const std::optional<std::string>& cell, std::string_view column, size_t index) {
  if (!cell) return std::nan("");
  std::string_view s = text::strip_bytes(*cell);
  // std::from_chars does not accept a leading plus sign, which float() does.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Requiring the whole cell to be consumed rejects "12abc". A value too large for a double, such
  // as "1e999", also ends here through the error code.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    // from_chars reads "nan" and "inf"; anything else here is no number.
    throw std::invalid_argument(row_label(index) + ": column " + std::string(column) + " holds " +
                                pyformat::str_repr(*cell) + ", which is not a number");
  }
  return value;
}

bool ends_with_plt(std::string_view name) { return name.ends_with("@plt"); }
// Drops the four characters of "@plt", so "memcpy@plt" gives "memcpy". Call it after ends_with_plt
// has said yes: on a shorter name the subtraction would wrap around.
std::string_view stub_target(std::string_view name) { return name.substr(0, name.size() - 4); }

}  // namespace

void BlocksTable::add_row(Row row) {
  if (row.size() != columns_.size())
    throw std::invalid_argument("a row of " + std::to_string(row.size()) + " cells in a table of " +
                                std::to_string(columns_.size()) + " columns");
  rows_.push_back(std::move(row));
}

std::optional<size_t> BlocksTable::column(std::string_view name) const {
  // If the header repeats a name, the first column with it is used.
  for (size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i] == name) return i;
  return std::nullopt;
}

size_t BlocksTable::require(std::string_view name) const {
  if (auto i = column(name)) return *i;
  throw KeyError(pyformat::str_repr(name));
}

BlocksTable parse_blocks_table(std::string_view text, std::string_view source) {
  // A byte order mark left in place would become part of the first column's name, and the lookup
  // of that column would fail.
  if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  if (!valid_utf8(text)) throw FileError(std::string(source) + ": not UTF-8 text");
  std::vector<std::vector<std::string>> records;
  try {
    records = csv::parse(text);
  } catch (const std::exception& e) {
    throw FileError(std::string(source) + ": malformed CSV: " + e.what());
  }
  size_t i = 0;
  // Blank lines are no rows, before the header as after it.
  auto blank = [](const std::vector<std::string>& r) { return r.empty() || (r.size() == 1 && r[0].empty()); };
  while (i < records.size() && blank(records[i])) ++i;
  if (i == records.size()) throw FileError(std::string(source) + ": no header line");
  BlocksTable table(std::move(records[i++]));
  const size_t width = table.columns().size();
  for (; i < records.size(); ++i) {
    if (blank(records[i])) continue;
    // This number counts every parsed record, header and blank ones included, unlike row_label.
    if (records[i].size() > width)
      throw FileError(std::string(source) + ": record " + std::to_string(i + 1) + " has " +
                      std::to_string(records[i].size()) + " fields, the header " + std::to_string(width));
    // A short record's missing cells are empty.
    BlocksTable::Row row(width);
    // An empty field stays unset, so the later steps can treat it as missing.
    for (size_t c = 0; c < records[i].size(); ++c)
      if (!records[i][c].empty()) row[c] = std::move(records[i][c]);
    table.add_row(std::move(row));
  }
  return table;
}

BlocksTable read_blocks_table(const std::string& path) {
  std::string text;
  try {
    text = pellam::read_text(path);
  } catch (const std::exception& e) {
    throw FileError(path + ": cannot be read: " + e.what());
  }
  return parse_blocks_table(text, path);
}

AddressInt parse_address(std::string_view text) {
  auto fail = [&]() -> AddressInt {
    throw std::invalid_argument("invalid literal for int() with base 16: " + pyformat::str_repr(text));
  };
  std::string_view s = text::strip_bytes(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // "-0x1f" has lost its sign by now; the digits then give 1 * 16 + 15 = 31, and the sign is put
  // back at the end.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    if (s.starts_with('_')) s.remove_prefix(1);  // "0x_1f" is allowed, as in Python
  }
  // Refuses a bare "0x" and an underscore at either end. Inside the digits a single underscore is
  // skipped, but two in a row fail in the loop.
  if (s.empty() || s.front() == '_' || s.back() == '_') return fail();
  AddressInt value = 0;
  char previous = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else if (c == '_' && previous != '_') {
      previous = c;
      continue;
    } else {
      return fail();
    }
    value = value * 16 + digit;
    // Tested after each digit, so the value is at most 2^72 before the next multiplication by 16
    // and cannot overflow the 128-bit type.
    if (value > (AddressInt{1} << 72)) throw std::invalid_argument("address out of range: " + pyformat::str_repr(text));
    previous = c;
  }
  return negative ? -value : value;
}

std::string format_address(AddressInt value) {
  const bool negative = value < 0;
  if (negative) value = -value;
  std::string digits;
  // Digits come out lowest first and are inserted at the front: 31 gives "f", then "1f". The body
  // runs once even for zero, which yields "0x0".
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[static_cast<int>(value % 16)]);
    value /= 16;
  } while (value != 0);
  return (negative ? "-0x" : "0x") + digits;
}

// A missing successor cell becomes a line of its own in every case below, so a block always tells
// the graph where control goes.
std::string fix_targets(std::string_view s1_name, const std::optional<std::string>& block_ids,
                        std::string_view from_addr, std::string_view to_addr, InstructionType last_instruction) {
  const std::string unknown(kUnknownTarget);
  const std::string exit_line = std::string(s1_name) + "\texit_node";
  switch (last_instruction) {
    case InstructionType::CALL:
    case InstructionType::CALL_REGISTER: {
      if (!block_ids) return unknown;
      std::string kept;
      for (std::string_view line : pyformat::split(*block_ids, '\n')) {
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos || line.find('\t', tab + 1) != std::string_view::npos)
          throw std::invalid_argument("successor line " + pyformat::str_repr(line) +
                                      " is not one function key, a tab and an address");
        // The call's own fall-through: the graph links the call back to it itself.
        if (line.substr(0, tab) == s1_name && line.substr(tab + 1) == to_addr) continue;
        if (!kept.empty()) kept += '\n';
        kept += line;
      }
      // When the fall-through was the sole successor listed, the placeholder still gives the call
      // a target to link to.
      return kept.empty() ? unknown : kept;
    }
    case InstructionType::CALL_CONDITIONAL:
    case InstructionType::CALL_REGISTER_CONDITIONAL:
      // A conditional call may be skipped, so its fall-through is a real successor and stays in
      // the list.
      return block_ids ? *block_ids : unknown;
    case InstructionType::BRANCH: {
      if (!block_ids) return unknown;
      // Several targets mean a conditional jump, which already has its other way out.
      if (block_ids->find('\n') != std::string::npos) return *block_ids;
      const size_t tab = block_ids->rfind('\t');
      const std::string_view target = tab == std::string::npos ? std::string_view(*block_ids)
                                                              : std::string_view(*block_ids).substr(tab + 1);
      // A jump to itself: the endless loop is still a way out of the function's graph.
      if (target == from_addr) return *block_ids + "\n" + exit_line;
      return *block_ids;
    }
    case InstructionType::BRANCH_REGISTER: {
      if (!block_ids) {
        // A stub's indirect jump goes to the function it is named after: "memcpy@plt" yields
        // "memcpy\tunknown-addr". The graph builder fills in the address if it has that function's
        // graph.
        if (ends_with_plt(s1_name)) return std::string(stub_target(s1_name)) + "\tunknown-addr";
        return unknown;
      }
      // One known target of an indirect jump need not be the full set, so an unknown one is added
      // beside it.
      if (block_ids->find('\n') == std::string::npos) return *block_ids + "\n" + unknown;
      return *block_ids;
    }
    case InstructionType::RETURN:
      // Whatever successors the row lists for a return are ignored.
      return exit_line;
    case InstructionType::OTHER:
    default:
      if (!block_ids) return std::string(s1_name) + "\t" + std::string(to_addr);
      return *block_ids;
  }
}

PreparedTable fix_block_data(const BlocksTable& table, corvalent::Architecture architecture) {
  // Required columns are looked up before any row is read, so a missing one is reported even for a
  // table without rows.
  const size_t name_col = table.require("s1.name");
  const size_t from_col = table.require("r.from_addr");
  const size_t to_col = table.require("r.to_addr");
  const size_t asm_col = table.require("r.asm");
  const size_t ids_col = table.require("db.block_ids");
  const std::optional<size_t> src_col = table.column("r.src_location");
  const std::optional<size_t> pred_col = table.column("r.cyc_pred");
  const std::optional<size_t> std_col = table.column("r.cyc_std");

  const std::unique_ptr<sabrek::InstructionHandler> handler = sabrek::create_instruction_handler(architecture);
  PreparedTable prepared;
  // Recorded apart from the cells, because afterwards an absent column and an empty cell look the
  // same.
  prepared.has_src_location = src_col.has_value();
  prepared.rows.reserve(table.rows().size());
  for (size_t index = 0; index < table.rows().size(); ++index) {
    const auto& row = table.rows()[index];
    PreparedBlock block;
    block.name = row[name_col];
    auto address = [&](size_t col, std::string_view column) {
      if (!row[col])
        throw std::invalid_argument(row_label(index) + ": column " + std::string(column) + " is empty");
      try {
        return parse_address(*row[col]);
      } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(row_label(index) + ": column " + std::string(column) + ": " + e.what());
      }
    };
    block.from_addr_int = address(from_col, "r.from_addr");
    block.from_addr = *row[from_col];
    block.to_addr_int = address(to_col, "r.to_addr");
    block.to_addr = *row[to_col];
    if (!row[asm_col]) throw std::invalid_argument(row_label(index) + ": column r.asm is empty");
    block.asm_text = *row[asm_col];
    if (src_col) block.src_location = row[*src_col];
    if (pred_col) block.cyc_pred = parse_cycles(row[*pred_col], "r.cyc_pred", index);
    if (std_col) block.cyc_std = parse_cycles(row[*std_col], "r.cyc_std", index);

    // Stripping first keeps a trailing newline from making the last line empty: "mov r0, r1\nbx
    // lr\n" must be classified by "bx lr".
    const std::string_view instructions = text::strip_bytes(block.asm_text);
    const size_t last_break = instructions.rfind('\n');
    const std::string_view last_line =
        last_break == std::string_view::npos ? instructions : instructions.substr(last_break + 1);
    block.last_instruction = handler->get_instruction_type(last_line);
    try {
      // A row without a name is prepared as well, under an empty name, so an error in it still
      // stops the whole table even though no group will contain it.
      block.block_ids = fix_targets(block.name.value_or(std::string()), row[ids_col], block.from_addr,
                                    block.to_addr, block.last_instruction);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(row_label(index) + ": " + e.what());
    }
    prepared.rows.push_back(std::move(block));
  }
  return prepared;
}

FunctionGroups group_by_function(const PreparedTable& table) {
  FunctionGroups groups;
  for (const PreparedBlock& block : table.rows)
    if (block.name) groups[*block.name].push_back(&block);
  return groups;
}

std::set<std::string> find_noreturn_functions(const FunctionGroups& block_data_per_func) {
  // Which functions each function leaves to through a jump; a function that returns makes
  // every function that jumps to it return.
  std::map<std::string, std::vector<std::string>> jumped_from;  // target -> functions jumping there
  std::set<std::string> returning;
  std::deque<std::string> work;
  auto mark = [&](const std::string& func) {
    // Queues a function the first time it is marked and not again, which is what ends the search
    // when functions jump to each other in a circle.
    if (returning.insert(func).second) work.push_back(func);
  };
  for (const auto& [func, blocks] : block_data_per_func) {
    // Nothing is known about a target outside the table, so the stub is taken to return.
    if (ends_with_plt(func) && !block_data_per_func.contains(std::string(stub_target(func)))) {
      mark(func);
      continue;
    }
    bool has_return = false;
    for (const PreparedBlock* b : blocks)
      if (b->last_instruction == InstructionType::RETURN) has_return = true;
    if (has_return) {
      mark(func);
      continue;
    }
    for (const PreparedBlock* b : blocks) {
      std::string target;
      if (b->last_instruction == InstructionType::BRANCH) {
        if (b->block_ids.find('\n') != std::string::npos) continue;  // conditional, or a jump to itself
        // The function key is the part before the tab: "g\t0x40" gives "g".
        target = b->block_ids.substr(0, b->block_ids.find('\t'));
      } else if (ends_with_plt(func) && b->last_instruction == InstructionType::BRANCH_REGISTER) {
        target = std::string(stub_target(func));
      } else {
        continue;
      }
      // A jump within the function says nothing about leaving it.
      if (target == func) continue;
      // This also covers a jump without listed successors, as the placeholder that fix_targets
      // gave it normally matches no function in the table.
      if (!block_data_per_func.contains(target)) {
        mark(func);
        break;
      }
      jumped_from[target].push_back(func);
    }
  }
  // Carries the mark backwards along the jumps. If a jumps to b, b to c, and c has a return, then
  // c marks b and b marks a. Two functions that do nothing but jump to each other are never
  // reached and end up in the no-return set.
  while (!work.empty()) {
    const std::string func = std::move(work.front());
    work.pop_front();
    auto it = jumped_from.find(func);
    if (it == jumped_from.end()) continue;
    for (const std::string& source : it->second) mark(source);
  }
  std::set<std::string> noreturn;
  for (const auto& [func, blocks] : block_data_per_func)
    if (!returning.contains(func)) noreturn.insert(func);
  return noreturn;
}

}  // namespace jessamor
