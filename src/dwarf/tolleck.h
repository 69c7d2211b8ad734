// Tolleck: the DWARF line reader of one ELF file.
//
// Two flat tables read lazily, once each, from a fresh opening of the file: every line-table
// row as a `LineEntry` (one per code address, sorted by address: of the rows of one
// sequence at an address the last answers, as each earlier one covers no byte; of several
// sequences at an address the first read wins)
// and every subprogram with an address range as a `FunctionInfo` (one per start address,
// sorted by start). The free functions at the end search them by bisection. A file that is
// missing, is no ELF or has no DWARF gives empty tables and one warning; other errors reach
// the caller, after which the table stays empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace logging {
class Logger;
}

namespace tolleck {

inline constexpr std::string_view PROGRAM_NAME = "tolleck";

// The module logger "tolleck": the logger of a reader that was given none.
logging::Logger& module_logger();

struct LineEntry {
  uint64_t address = 0;
  std::string filename;
  uint64_t line_number = 0;
  uint64_t column_number = 0;
  bool operator==(const LineEntry&) const = default;
};

// The address range [beg, end) of one subprogram. Unrelated to the analysis model's
// FunctionInfo, which lives in another namespace.
struct FunctionInfo {
  std::string name;
  uint64_t beg = 0;
  uint64_t end = 0;
  bool operator==(const FunctionInfo&) const = default;
};

class Tolleck {
 public:
  explicit Tolleck(std::string filename, logging::Logger* logger = nullptr);

  // The whole line table, sorted by address; empty when the file cannot be read.
  const std::vector<LineEntry>& get_line_entries();
  // Every subprogram range, sorted by start; empty when the file cannot be read.
  const std::vector<FunctionInfo>& get_functions();

  // True when the file is an ELF with DWARF. Logs nothing.
  static bool has_dwarf_info(const std::string& filename);

  const std::string& filename() const { return filename_; }

 private:
  std::string filename_;
  logging::Logger* logger_;
  std::optional<std::vector<LineEntry>> line_entries_;
  std::optional<std::vector<FunctionInfo>> functions_;
};

// The function whose range holds `address` and its index in `functions` (sorted by beg);
// among overlapping ranges the one that starts last at or below the address and holds it.
std::pair<const FunctionInfo*, std::optional<size_t>> find_function_for_address(
    uint64_t address, const std::vector<FunctionInfo>& functions);

// The entry that governs `address`: the last entry at or below it, in the whole table or,
// when `functions` is given and not empty, only among the entries of the function holding
// the address (`function_entry_map`: function index to ascending entry indexes; required
// then, std::invalid_argument otherwise).
const LineEntry* find_line_entry(uint64_t address, const std::vector<LineEntry>& entries,
                                 const std::vector<FunctionInfo>* functions = nullptr,
                                 const std::map<size_t, std::vector<size_t>>* function_entry_map = nullptr);

}  // namespace tolleck
