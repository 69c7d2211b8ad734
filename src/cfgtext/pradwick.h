// pradwick: the annotated control-flow text of chosen functions of a blocks table, for a
// person or a language model to read: per function a header line, a summary of its loops
// (nesting, trip counts with their evidence, or the reason none is derivable), then every
// block in address order with its annotations, source location, instructions and labelled
// out-edges.
//
// The input is the blocks table the main analysis writes (one row per basic block; cells
// are text, an empty cell is missing). Nothing is cached and no file is written; every call
// works on its own data, so calls may run on any thread at the same time.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cfgtext/pradwick_loops.h"

namespace pradwick {

// A column the table lacks (Python's KeyError).
class MissingColumn : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A blocks file that cannot be read (Python's OSError; FileNotFoundError when absent).
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& message, bool not_found) : std::runtime_error(message), not_found(not_found) {}
  const bool not_found;
};

// A table of text cells by named columns, every row as wide as the header, so that a
// column's position reads the same cell of every row.
class Table {
 public:
  using Row = std::vector<std::optional<std::string>>;  // none: a missing cell

  explicit Table(std::vector<std::string> columns) : columns_(std::move(columns)) {}

  const std::vector<std::string>& columns() const { return columns_; }
  const std::vector<Row>& rows() const { return rows_; }
  // std::invalid_argument when the row is not as wide as the header.
  void add_row(Row row);
  // The position of a column; MissingColumn when there is none.
  size_t column(std::string_view name) const;

 private:
  std::vector<std::string> columns_;
  std::vector<Row> rows_;
};

// Reads a blocks CSV (gzip-compressed when its name ends in ".gz"). FileError or
// std::invalid_argument, naming the file, for a file that cannot be read or parsed.
Table read_blocks_csv(const std::string& path);

// The text of the functions named in `functions` (names split at ",", trimmed, empty ones
// dropped; none left, or none given, renders every function).
// The architecture is one `parse_arch` gives.
std::string function_blocks_to_cfg(const std::string& blocks_path, const std::optional<std::string>& functions,
                                   Architecture architecture);

// The same on a table in memory; `functions` none renders every function. Raises
// std::invalid_argument for an architecture loops are not read for, an empty name list or
// a start address that is not hexadecimal, MissingColumn for a column the table lacks.
std::string df_to_cfg_text(const Table& work, const std::optional<std::vector<std::string>>& functions,
                           Architecture arch = Architecture::ARM_CORTEXM);

// One row of a function as the text reads it.
struct FunctionRow {
  BlockRow block;
  Int from_int = 0;
  std::optional<std::string> block_ids;
};

std::string format_function(std::vector<FunctionRow> rows, const std::string& func_key,
                            const std::string& display_name, const BranchConds& branch_conds,
                            const Pattern* call_ops, Architecture arch = Architecture::ARM_CORTEXM);
std::vector<std::pair<std::string, std::string>> parse_successors(const std::optional<std::string>& raw);
std::string last_instr(std::string_view asm_text);

std::vector<std::string> render_loops_block(const std::vector<LoopRecord>& loops, const std::string& display_name,
                                            const EdgeSet& irreducible, const EdgeSet& unreachable);
std::string edge_list(const EdgeSet& edges);
std::string iters_annotation(const std::string& addr, const std::unordered_map<std::string, IterCount>& iters_of);
std::string reason_token(std::string_view reason);

}  // namespace pradwick
