// The CUDA fat-binary analyser.
//
// A host ELF may carry a CUDA fat binary (a ".nv_fatbin" section) holding device images
// (cubins) and PTX texts. The analyser lists them with the CUDA toolkit's own programs (the
// object dump tool, the disassembler and the demangler, run as child processes), reads each
// cubin's symbols and basic-block graph, and links every kernel to the host symbol of the
// same mangled name through the host's symbol map CSV. What it finds is one `CudaFatbin`
// record; from it come the fatbin JSON report and, per cubin, a symbol map, a call graph
// and a blocks table in the layouts the main analysis writes for host code (cubin_outputs.h).
//
// Every discovery step logs and returns what it gathered instead of raising; the
// constructor, the report builder, the graph reader and the per-cubin writers raise.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/log.h"

namespace fennick {

// Appended to the ELF's base name to name the fatbin report.
inline constexpr std::string_view FENNICK_ANALYSE_REPORT_NAME = ".fatbin.json";

struct CudaPtx {
  std::string name;
  bool operator==(const CudaPtx&) const = default;
};

struct CudaCubinSymbol {
  std::string short_name;
  std::string mangled_name;
  std::string demangled_name;
  std::string host_symbol;  // long name of the matching host symbol; empty when none
  std::string type;         // "STT_FUNC", ...
  bool operator==(const CudaCubinSymbol&) const = default;
  // A kernel with a host symbol: the only symbols the per-cubin outputs carry.
  bool is_linked_kernel() const { return type == "STT_FUNC" && !host_symbol.empty(); }
};

struct CudaCubin {
  std::string name;  // as the cubin listing names it
  std::vector<CudaCubinSymbol> symbols;
  std::string bbcfg;  // the disassembler's basic-block graph as dot text; empty when it failed
  bool operator==(const CudaCubin&) const = default;
  bool has_linked_kernel() const;
};

struct CudaFatbin {
  std::string path;
  std::string name;
  std::string symmap;
  std::vector<CudaCubin> cubins;
  std::vector<CudaPtx> ptxs;
  std::vector<std::string> dependencies;
  bool operator==(const CudaFatbin&) const = default;
};

struct CudaFatbinAnalyses {
  bool is_fatbin = false;
  CudaFatbin fatbin;
};

// Where the three CUDA tools are. A variable that is set wins, even when empty (an empty
// location makes every run of that tool fail); otherwise the tool found on PATH, else its
// bare name.
struct CudaToolPaths {
  std::string filt;
  std::string objdump;
  std::string disassm;
  // Read from CUDA_TOOL_FILT, CUDA_TOOL_OBJDUMP and CUDA_TOOL_DISASSM now.
  static CudaToolPaths locate();
  // Read once per process, on first use.
  static const CudaToolPaths& from_environment();
};

// The host symbol map as read: its header and, per row, each cell (none for an empty one),
// every row as wide as the header so that a column's position reads the same cell of each.
class SymbolMapTable {
 public:
  using Row = std::vector<std::optional<std::string>>;

  SymbolMapTable() = default;  // no columns, no rows
  explicit SymbolMapTable(std::vector<std::string> columns) : columns_(std::move(columns)) {}

  const std::vector<std::string>& columns() const { return columns_; }
  const std::vector<Row>& rows() const { return rows_; }
  // std::invalid_argument when the row is not as wide as the header.
  void add_row(Row row);
  // The column's position; throws std::out_of_range naming it when there is none.
  size_t column(const std::string& name) const;

 private:
  std::vector<std::string> columns_;
  std::vector<Row> rows_;
};

// A cubin name from a tool's listing can name files only when it is a plain file name:
// not empty, no "/", not "." or "..", no NUL.
bool is_safe_cubin_name(std::string_view name);

class CudaAnalyser {
 public:
  // Reads the symbol map CSV (a local path or an object-storage URI); throws when it cannot
  // be read or holds no CSV at all. The ELF is not opened here.
  CudaAnalyser(std::string elf_file_path, std::string sym_map_file_path,
               logging::Logger& logger = logging::get_logger("fennick"),
               CudaToolPaths tools = CudaToolPaths::from_environment());

  const std::string& elf_file_path() const { return elf_file_path_; }          // as given
  const std::string& elf_file_name() const { return elf_file_name_; }          // its last component
  const std::string& sym_map_file_path() const { return sym_map_file_path_; }  // as given
  const SymbolMapTable& df_symmap() const { return df_symmap_; }

  // (is fat binary, needed libraries). Never throws.
  static std::pair<bool, std::vector<std::string>> is_cuda_fatbin(const std::string& elf_file_path,
                                                                  logging::Logger& logger,
                                                                  const CudaToolPaths& tools);

  // The fatbin test and, for a fat binary, its cubins and PTX entries.
  CudaFatbinAnalyses analyse() const;
  // The cubins in the order of the tool's listing, each analysed by find_cubin_symbols in
  // a pool of (processors - 1, at least 1) workers.
  std::vector<CudaCubin> find_cubins() const;
  // (dot text of the cubin's basic-block graph, its symbols).
  std::pair<std::string, std::vector<CudaCubinSymbol>> find_cubin_symbols(const std::string& cubin_file_name) const;
  std::vector<CudaPtx> find_ptxs() const;

  // The report mapping, members in the report's order.
  static nlohmann::ordered_json generate_fatbin_report(const CudaFatbin& fatbin, logging::Logger& logger);

  // The long name of the first host symbol map row of this ELF (`container`) whose
  // `name` is the short name and whose `long_name` holds the mangled name (as text, not a
  // pattern); empty when none does. Throws when a column is missing.
  std::string find_host_symbol(const std::string& mangled_name, const std::string& short_name) const;

  logging::Logger& logger() const { return *logger_; }
  const CudaToolPaths& tools() const { return tools_; }

 private:
  std::string elf_file_path_;
  std::string elf_file_name_;
  std::string sym_map_file_path_;
  SymbolMapTable df_symmap_;
  logging::Logger* logger_;
  CudaToolPaths tools_;
  std::string elf_tool_path_;  // absolute: the tools run in other working directories
};

// The report as its file holds it: four blanks of indentation, ASCII only (\u escapes), no
// line end after the closing brace.
std::string report_text(const nlohmann::ordered_json& report);

// "Command '<argv>' returned non-zero exit status N." and the like, for a tool run that
// failed; throws std::runtime_error with that text. Returns standard output otherwise.
std::string run_tool(const std::vector<std::string>& argv, const std::string& cwd = "",
                     const std::optional<std::string>& input = std::nullopt, bool check = true,
                     int* exit_code = nullptr);

// Output split into lines (at "\n", "\r\n" or "\r"; a final line end adds no empty line).
std::vector<std::string> split_lines(std::string_view text);
// Maximal runs of non-white-space characters.
std::vector<std::string> tokens(std::string_view line);

// First four bytes of the SHA-256 of the UTF-8 text, as eight lowercase hex digits.
std::string generate_32bit_hex_address(std::string_view input_str);

}  // namespace fennick
