/*
 * Runs the CUDA command-line tools on one ELF and turns their text output into records and a JSON
 * report. Constructing the analyser loads the symbol map; `analyse` then tests the ELF and, for a
 * fat binary, gathers cubins and PTX entries. Each cubin name becomes a pool task that extracts
 * the image, dumps its graph, reads its symbols and looks each one up in the shared symbol map.
 * The work methods are const and only read the members, which lets the tasks share one analyser.
 * `run_tool`, `split_lines` and `tokens` carry the text from child process to record.
 */
#include "cuda/fennick.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "core/fatbin.h"
#include "storage/cleanup.h"
#include "storage/stream.h"
#include "support/csv.h"
#include "support/posixpath.h"
#include "support/subprocess.h"
#include "support/thread_pool.h"
#include "support/utility_symbols.h"
#include "support/temp_dir.h"

namespace fennick {

namespace {

// The test is for a null pointer, so a variable set to "" is returned as "" without a PATH search,
// and `run_tool` later refuses that empty program name.
std::string locate_tool(const char* variable, const std::string& bare_name) {
  if (const char* value = std::getenv(variable)) return value;
  std::string found = support::which(bare_name);
  return found.empty() ? bare_name : found;
}

// Joins with single blanks and no quoting, which is enough for an error message but not for a
// command to run again.
std::string argv_text(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

}  // namespace

bool CudaCubin::has_linked_kernel() const {
  for (const auto& s : symbols)
    if (s.is_linked_kernel()) return true;
  return false;
}

CudaToolPaths CudaToolPaths::locate() {
  CudaToolPaths t;
  t.filt = locate_tool("CUDA_TOOL_FILT", "cu++filt");
  t.objdump = locate_tool("CUDA_TOOL_OBJDUMP", "cuobjdump");
  t.disassm = locate_tool("CUDA_TOOL_DISASSM", "nvdisasm");
  return t;
}

const CudaToolPaths& CudaToolPaths::from_environment() {
  // The language makes this initialisation happen once even when threads race to it. Changes to
  // the environment after that go unseen here; `locate` reads it afresh.
  static const CudaToolPaths paths = locate();
  return paths;
}

void SymbolMapTable::add_row(Row row) {
  // `find_host_symbol` indexes rows by column position without a bounds check, so a narrower row
  // must not get in.
  if (row.size() != columns_.size())
    throw std::invalid_argument("a row of " + std::to_string(row.size()) + " cells in a symbol map of " +
                                std::to_string(columns_.size()) + " columns");
  rows_.push_back(std::move(row));
}

size_t SymbolMapTable::column(const std::string& name) const {
  // With a repeated header name the leftmost column wins.
  for (size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i] == name) return i;
  throw std::out_of_range("the host symbol map has no column '" + name + "'");
}

// The name is passed to tools as a file in a temporary working folder: a "/" or ".." would point
// outside it, and a NUL would cut the argument short.
bool is_safe_cubin_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.emplace_back(text.substr(start, i - start));
    // Steps over the "\n" of a "\r\n" pair so that it ends one line, not two: "a\r\n\nb" gives
    // "a", "" and "b".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // Keeps a last line that has no line end.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::vector<std::string> tokens(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  // A fixed set rather than `std::isspace`, which depends on the locale and is undefined for
  // negative char values.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    // After trailing white space both inner loops stop at the end with `i == start`, and no empty
    // token may be added.
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

std::string run_tool(const std::vector<std::string>& argv, const std::string& cwd,
                     const std::optional<std::string>& input, bool check, int* exit_code) {
  support::RunOptions options;
  options.cwd = cwd;
  options.input = input;
  // Raised whatever `check` says: an empty program name is a failure to start, not an exit status.
  if (argv.empty() || argv[0].empty()) throw std::runtime_error("No such file or directory: ''");
  support::ProcessResult r = support::run_process(argv, options);
  // Stored before the check, so the caller has the status even when the next step throws.
  if (exit_code) *exit_code = r.exit_code;
  if (check && r.exit_code != 0)
    throw std::runtime_error("Command '" + argv_text(argv) + "' returned non-zero exit status " +
                             std::to_string(r.exit_code) + ".");
  return r.out;
}

std::string generate_32bit_hex_address(std::string_view input_str) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(input_str.data(), input_str.size(), digest, &size, EVP_sha256(), nullptr))
    throw std::runtime_error("SHA-256 failed");
  // Two digits per byte keep leading zeros and so the fixed width: bytes 0a 00 ff 1b give
  // "0a00ff1b", not "a0ff1b".
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

std::string report_text(const nlohmann::ordered_json& report) {
  // With the `replace` handler, a name that is not valid UTF-8 gets replacement characters; the
  // default handler would throw and lose the whole report.
  return report.dump(4, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

CudaAnalyser::CudaAnalyser(std::string elf_path, std::string sym_map_path, logging::Logger& logger,
                           CudaToolPaths tools)
    : elf_file_path_(std::move(elf_path)),
      sym_map_file_path_(std::move(sym_map_path)),
      logger_(&logger),
      tools_(std::move(tools)) {
  // Without a "/" the search gives `npos`, and adding 1 wraps to 0, so the whole path is the name.
  // The result is what `find_host_symbol` compares with the `container` column.
  elf_file_name_ = elf_file_path_.substr(elf_file_path_.find_last_of('/') + 1);
  // The tools run in private temporary folders: a relative ELF path would name nothing there.
  elf_tool_path_ = elf_file_path_.empty() ? elf_file_path_ : posixpath::normpath(posixpath::abspath(elf_file_path_));
  if (sym_map_file_path_.empty()) throw std::runtime_error("No such file or directory: ''");
  const std::string text = pellam::read_text(sym_map_file_path_);
  auto rows = csv::parse(text);
  // Blank lines hold no row, as for any CSV table reader.
  std::erase_if(rows, [](const std::vector<std::string>& r) { return r.empty() || (r.size() == 1 && r[0].empty()); });
  if (rows.empty()) throw std::runtime_error(sym_map_file_path_ + ": No columns to parse from file");
  // The first row that is not blank is the header. It is moved out here, which is why the loop
  // below starts at 1.
  df_symmap_ = SymbolMapTable(std::move(rows.front()));
  const size_t width = df_symmap_.columns().size();
  for (size_t i = 1; i < rows.size(); ++i) {
    // A short record's last cells are empty; cells past the header belong to no column.
    SymbolMapTable::Row cells(width);
    // Under a three-column header, the record "a," fills the first cell and leaves the other two
    // as `nullopt`; an empty cell thus never equals a name in a lookup.
    for (size_t c = 0; c < std::min(rows[i].size(), width); ++c)
      if (!rows[i][c].empty()) cells[c] = std::move(rows[i][c]);
    df_symmap_.add_row(std::move(cells));
  }
}

std::pair<bool, std::vector<std::string>> CudaAnalyser::is_cuda_fatbin(const std::string& elf_file_path,
                                                                       logging::Logger& logger,
                                                                       const CudaToolPaths& tools) {
  return corvalent::is_cuda_fatbin(elf_file_path, tools.objdump, logger);
}

std::string CudaAnalyser::find_host_symbol(const std::string& mangled_name, const std::string& short_name) const {
  // Columns are resolved before the scan, so a missing one throws even when the map has no rows.
  // `find_cubin_symbols` catches that at its first symbol and returns the graph with no symbols.
  const size_t container = df_symmap_.column("container"), long_name = df_symmap_.column("long_name"),
               name = df_symmap_.column("name");
  for (const auto& row : df_symmap_.rows()) {
    const auto& c = row[container];
    const auto& l = row[long_name];
    const auto& n = row[name];
    // The mangled name is text, never a pattern: "." and "$" in it mean themselves.
    if (c && *c == elf_file_name_ && l && l->find(mangled_name) != std::string::npos && n && *n == short_name)
      return *l;
  }
  return "";
}

std::pair<std::string, std::vector<CudaCubinSymbol>> CudaAnalyser::find_cubin_symbols(
    const std::string& cubin_file_name) const {
  std::string bbcfg;
  std::vector<CudaCubinSymbol> symbols;
  try {
    if (!is_safe_cubin_name(cubin_file_name))
      throw std::runtime_error("cubin name '" + cubin_file_name + "' is not a plain file name");
    // One folder per call: tasks running at the same time extract their cubins without meeting
    // each other's files.
    pellam::TrackedTempDir tmp("fennick-");
    // Must come first: it writes the cubin into the folder, where the next two runs open it by its
    // bare name.
    run_tool({tools_.objdump, "-xelf", cubin_file_name, elf_tool_path_}, tmp.path());
    // Assigned before the symbols are listed, so a failure further down still returns the graph.
    bbcfg = run_tool({tools_.disassm, "-bbcfg", "-poff", cubin_file_name}, tmp.path());
    const std::string listing = run_tool({tools_.objdump, "-symbols", cubin_file_name}, tmp.path());
    bool in_rows = false;
    for (const auto& line : split_lines(listing)) {
      if (!in_rows) {
        // Everything up to and including the line that is exactly "symbols:" is skipped; without
        // such a line the cubin has no symbols.
        in_rows = line == "symbols:";
        continue;
      }
      auto t = tokens(line);
      if (t.empty()) continue;  // a blank line holds no symbol
      CudaCubinSymbol s;
      // Only the outer columns count: "STT_FUNC STB_GLOBAL _Z3fooi" gives type "STT_FUNC" and
      // mangled name "_Z3fooi".
      s.type = t.front();
      s.mangled_name = t.back();
      // The fallback when the demangler exits with an error or prints nothing.
      s.demangled_name = s.mangled_name;
      int status = 0;
      // The name goes in on standard input. `check` is false, so a non-zero exit costs this symbol
      // its demangled name and not the rest of the list.
      std::string out = run_tool({tools_.filt, "-p"}, "", s.mangled_name, false, &status);
      if (status == 0) {
        auto lines = split_lines(out);
        if (!lines.empty()) s.demangled_name = lines.front();
      }
      // Derived before the host lookup, which needs it as a key.
      s.short_name = utility::extract_symbol_simple_name(s.demangled_name, false).short_name;
      s.host_symbol = find_host_symbol(s.mangled_name, s.short_name);
      symbols.push_back(std::move(s));
    }
  } catch (const std::exception& e) {
    // An exception ends the scan of this cubin, but symbols already pushed are still returned.
    LOG_WARNING(*logger_, "error in find_symbols_inside_cubin {}", e.what());
  }
  return {std::move(bbcfg), std::move(symbols)};
}

std::vector<CudaCubin> CudaAnalyser::find_cubins() const {
  LOG_INFO(*logger_, "searching for cubins");
  std::vector<CudaCubin> result;
  try {
    const std::string listing = run_tool({tools_.objdump, "-lelf", elf_tool_path_});
    std::vector<std::string> names;
    for (const auto& line : split_lines(listing)) {
      auto t = tokens(line);
      if (t.empty()) continue;  // a blank line names no cubin
      if (!is_safe_cubin_name(t.back())) {
        LOG_WARNING(*logger_, "error in find_cubins_inside_cuda_fatbin cubin name '{}' is not a plain file name; "
                    "leaving it out", t.back());
        continue;
      }
      names.push_back(t.back());
    }
    // Also keeps the pool from being asked for zero workers.
    if (names.empty()) return result;
    support::ThreadPool pool(std::min<unsigned>(support::default_worker_count(), unsigned(names.size())));
    std::vector<std::future<std::pair<std::string, std::vector<CudaCubinSymbol>>>> tasks;
    // The name is copied into the task while `this` is borrowed; the analyser must outlive the
    // tasks, and the loop below waits for them.
    for (const auto& name : names) tasks.push_back(pool.submit([this, name] { return find_cubin_symbols(name); }));
    // Listing order, whatever order the tasks finish in: the report is the same every run.
    for (size_t i = 0; i < tasks.size(); ++i) {
      // The `try` sits inside the loop so that one failed task drops its own cubin and the others
      // are kept.
      try {
        auto [bbcfg, symbols] = tasks[i].get();
        result.push_back(CudaCubin{names[i], std::move(symbols), std::move(bbcfg)});
      } catch (const std::exception& e) {
        LOG_INFO(*logger_, "ERROR {}", e.what());
      }
    }
  } catch (const std::exception& e) {
    LOG_WARNING(*logger_, "error in find_cubins_inside_cuda_fatbin {}", e.what());
  }
  return result;
}

std::vector<CudaPtx> CudaAnalyser::find_ptxs() const {
  LOG_INFO(*logger_, "searching for ptxs");
  std::vector<CudaPtx> result;
  try {
    // The lines are copies that own their text, so the tool's output, a temporary, need not
    // outlive this expression.
    for (const auto& line : split_lines(run_tool({tools_.objdump, "-lptx", elf_tool_path_}))) {
      auto t = tokens(line);
      if (!t.empty()) result.push_back(CudaPtx{t.back()});  // a blank line names no PTX entry
    }
  } catch (const std::exception& e) {
    LOG_WARNING(*logger_, "error in find_ptxs_inside_cuda_fatbin {}", e.what());
  }
  return result;
}

CudaFatbinAnalyses CudaAnalyser::analyse() const {
  LOG_INFO(*logger_, "fatbin analyses started");
  CudaFatbinAnalyses result;
  // The tools get the absolute path, while the record below keeps the path as the caller gave it.
  auto [is_fatbin, dependencies] = is_cuda_fatbin(elf_tool_path_, *logger_, tools_);
  result.is_fatbin = is_fatbin;
  // For any other ELF the record stays empty, and the dependencies just read are dropped.
  if (is_fatbin) {
    result.fatbin.path = elf_file_path_;
    result.fatbin.name = elf_file_name_;
    result.fatbin.symmap = sym_map_file_path_;
    result.fatbin.dependencies = std::move(dependencies);
    result.fatbin.cubins = find_cubins();
    result.fatbin.ptxs = find_ptxs();
  }
  return result;
}

nlohmann::ordered_json CudaAnalyser::generate_fatbin_report(const CudaFatbin& fatbin, logging::Logger& logger) {
  LOG_INFO(logger, "generating fatbin report");
  // `ordered_json` keeps insertion order, so the order of the assignments below is the member
  // order in the file. A cubin's `bbcfg` is not written.
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["path"] = fatbin.path;
  report["name"] = fatbin.name;
  report["symmap"] = fatbin.symmap;
  report["dependencies"] = fatbin.dependencies;
  // Set explicitly so that a fatbin without cubins shows `[]`; the member would otherwise be
  // absent. The same holds for "symbols" and "ptxs".
  report["cubins"] = nlohmann::ordered_json::array();
  for (const auto& cubin : fatbin.cubins) {
    nlohmann::ordered_json c = nlohmann::ordered_json::object();
    c["name"] = cubin.name;
    c["symbols"] = nlohmann::ordered_json::array();
    for (const auto& s : cubin.symbols) {
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      j["short_name"] = s.short_name;
      j["mangled_name"] = s.mangled_name;
      j["demangled_name"] = s.demangled_name;
      j["host_symbol"] = s.host_symbol;
      j["type"] = s.type;
      c["symbols"].push_back(std::move(j));
    }
    report["cubins"].push_back(std::move(c));
  }
  report["ptxs"] = nlohmann::ordered_json::array();
  for (const auto& p : fatbin.ptxs) report["ptxs"].push_back(p.name);
  return report;
}

}  // namespace fennick
