// The blocks table as the graphs read it, and its preparation.
//
// A blocks table holds one row per basic block: the function key ("s1.name"), the start
// and end address texts ("r.from_addr", "r.to_addr"; the start text is the block's
// identifier), the instructions ("r.asm", one line each), the successors ("db.block_ids",
// one "function key\taddress text" line each), the source ranges ("r.src_location") and,
// optionally, a predicted cycle count and its spread ("r.cyc_pred", "r.cyc_std").
//
// Every cell is text; only an empty cell is missing. A function named "nan" or "NULL"
// stays that name and a numeric-looking name stays text: the only numeric columns are
// the two cycle columns.
//
// Preparation (`fix_block_data`) reads each block's addresses as integers, classifies its
// last instruction, and rewrites its successors to say where control goes after it: a
// return goes to its function's exit node, a call no longer lists its own fall-through
// (the graph links the call back to it), a block without successors falls through or
// gets a placeholder that names no block. `find_noreturn_functions` then tells which
// functions have no way back to a caller.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cfgtext/sabrek.h"

namespace jessamor {

// A successor that the table does not name.
inline constexpr std::string_view kUnknownTarget = "unknown-target/external\tunknown-addr";

// The header's column names and the rows, every row as wide as the header, so that a
// column's index reads the same cell of every row.
class BlocksTable {
 public:
  using Row = std::vector<std::optional<std::string>>;  // none: an empty cell

  explicit BlocksTable(std::vector<std::string> columns) : columns_(std::move(columns)) {}

  const std::vector<std::string>& columns() const { return columns_; }
  const std::vector<Row>& rows() const { return rows_; }
  // std::invalid_argument when the row is not as wide as the header.
  void add_row(Row row);

  std::optional<size_t> column(std::string_view name) const;
  // The column's index; KeyError naming it when the table lacks it.
  size_t require(std::string_view name) const;

 private:
  std::vector<std::string> columns_;
  std::vector<Row> rows_;
};

// Parses CSV text (header first; quoted cells may span lines; blank lines are skipped).
// `source` names the input in errors.
BlocksTable parse_blocks_table(std::string_view text, std::string_view source);
// Reads a blocks CSV file, gzip-compressed when its name ends in ".gz". FileError naming
// the file when it cannot be read or is not UTF-8 CSV.
BlocksTable read_blocks_table(const std::string& path);

// An address text read as Python's int(text, 16) does: blanks, a sign and "0x" accepted.
// Wider than 64 bits so that a negative text or one past the top keeps its value.
using AddressInt = __int128;
AddressInt parse_address(std::string_view text);
std::string format_address(AddressInt value);  // "0x1f", "-0x4"

struct PreparedBlock {
  std::optional<std::string> name;  // s1.name; none for an empty cell (the row is in no group)
  std::string from_addr;
  std::string to_addr;
  std::string asm_text;
  std::optional<std::string> src_location;
  double cyc_pred = 0;  // NaN for an empty cell; 0 when the table has no such column
  double cyc_std = 0;
  AddressInt from_addr_int = 0;
  AddressInt to_addr_int = 0;
  sabrek::InstructionType last_instruction = sabrek::InstructionType::OTHER;
  std::string block_ids;  // the repaired successor lines, never missing
};

struct PreparedTable {
  std::vector<PreparedBlock> rows;  // in table order
  bool has_src_location = false;
};

// Prepares every row. Throws: std::invalid_argument for an architecture the classifiers
// refuse, an address that is not hexadecimal, a missing instruction cell, a cycle cell
// that is no number, or a call's successor line without exactly one tab; KeyError for a
// required column the table lacks. Errors name the row (counted from 1 after the header).
PreparedTable fix_block_data(const BlocksTable& table, corvalent::Architecture architecture);

// The successor lines of one block after its last instruction (`block_ids` none: the
// block listed no successor).
std::string fix_targets(std::string_view s1_name, const std::optional<std::string>& block_ids,
                        std::string_view from_addr, std::string_view to_addr,
                        sabrek::InstructionType last_instruction);

// Rows per function key, keys in ascending (byte) order, rows in table order. Rows
// without a key belong to no group.
using FunctionGroups = std::map<std::string, std::vector<const PreparedBlock*>>;
FunctionGroups group_by_function(const PreparedTable& table);

// The functions with no way back to a caller. A function returns when one of its blocks
// returns, when it leaves through a single-target jump to a function outside the table or
// to a returning one, or, for a stub ("name@plt"), when the function it forwards to is
// outside the table or returns. Calls are not followed. The answer is the least fixpoint
// of these rules, so it does not depend on the order in which functions are examined.
std::set<std::string> find_noreturn_functions(const FunctionGroups& block_data_per_func);

}  // namespace jessamor
