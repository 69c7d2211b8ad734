// TestImpactMapper: which release functions each test build exercises.
//
// A configuration JSON names three folders: the JUnit XML reports of a test run, the ELF
// files of the test builds and the ELF files of the release builds. The reports say which
// test source files the run executed ("file" attribute of each test case, reduced to its
// file name); each ELF below both folders is opened with a RunContext, one at a time, and
// the demangled names of the functions it defines are collected, a test ELF's restricted
// to the functions that its named test sources compiled (plus those of no known source).
// Every pair of a release ELF and a test ELF that define common functions gives one record
// of those names, written as "symbol_impacts_test_map.json" in the working directory.
//
// Function names are demangled without parameter lists, so the overloads of a C++ function
// count as one name. ELFs are named by their file name in the output; two ELFs of one
// folder with the same file name are refused rather than merged.
//
// The whole mapping runs in the constructor, on the calling thread; the object keeps only
// its three settings afterwards. Failures are CorvalentException except where a setting of
// the configuration is missing or of the wrong kind (std::runtime_error: a usage fault of
// the configuration rather than of the data).
#pragma once

#include <tsl/ordered_map.h>
#include <tsl/ordered_set.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/log.h"

namespace corvalent {

// The functions of one ELF, by demangled name.
struct ElfFunctionNames {
  tsl::ordered_set<std::string> defined;
  // The subset of `defined` whose symbols the analysis made up rather than read from the
  // symbol table.
  tsl::ordered_set<std::string> generated;
};

// ELF file name -> its functions, in the order the ELFs were found.
using LocationSymbols = tsl::ordered_map<std::string, ElfFunctionNames>;

// One record of the output: the names a release ELF and a test ELF both define, less the
// skipped ones, in ascending order.
struct SymbolImpact {
  std::string release_elf;
  std::string test_elf;
  std::vector<std::string> common_symbols;
  bool operator==(const SymbolImpact&) const = default;
};

inline constexpr const char* SYMBOL_IMPACTS_TEST_MAP_FILE = "symbol_impacts_test_map.json";

class TestImpactMapper {
 public:
  // Runs the mapping and writes its output. `dump_cfg` and `cfg_dir` are handed to every
  // analyser; `logger` (none: the "slicer" logger) receives every message of the run.
  explicit TestImpactMapper(const std::string& mtts_config_path = "", const std::string& architecture = "",
                            bool show_progress = false, bool dump_cfg = false, const std::string& cfg_dir = "",
                            logging::Logger* logger = nullptr);

  // The configuration document: an object, or null. BAD_INPUT_ERROR for text that is not
  // JSON (with its line and column), a missing file and a file that may not be read;
  // INTERNAL_ERROR for any other failure (a folder, text that is not UTF-8, a top-level
  // value that is neither an object nor null).
  static nlohmann::ordered_json _load_mtts_config(const std::string& mtts_config_path);

  // The folder's path ("." for the empty text), once it is known to be a folder (a link
  // to one counts); BAD_INPUT_ERROR "directory X does not exist." or "path X is not a
  // directory." otherwise.
  static std::string validate_directory(const std::string& dir_path);

  // The files below a folder, at any depth: each folder's files in name order, then its
  // subfolders in name order. Links to files count as files; links to folders are not
  // entered, and folders that may not be listed are passed over.
  static std::vector<std::string> find_elf_files(const std::string& dir_path);
  static std::vector<std::string> find_xml_files(const std::string& dir_path);

  // File names of the test sources named by the test cases of every suite of a report.
  // A test case without a "file" attribute names none (a warning says so).
  // INTERNAL_ERROR "parsing junit xml failed: ..." for a report that cannot be read or parsed.
  static std::set<std::string> parse_junit_xml(const std::string& file_path, logging::Logger& logger);

  // The functions of every ELF below the folder. With a non-empty `test_source_files`,
  // a function whose source file is known and not among them is left out; "main" always is.
  LocationSymbols get_symbols_from_elfs(const std::string& elfs_location,
                                        const std::optional<std::set<std::string>>& test_source_files, bool dump_cfg,
                                        const std::string& cfg_dir) const;

  // Release ELFs in map order, each with the test ELFs in map order; a pair without
  // common names gives no record.
  static std::vector<SymbolImpact> generate_symbol_impacts_test_map(const LocationSymbols& test_symbols,
                                                                    const LocationSymbols& release_symbols);

  // The output document: a JSON array of records laid out as Python's json.dump with an
  // indent of 2 and ASCII escapes, without a final line break.
  static std::string symbol_impacts_text(const std::vector<SymbolImpact>& impacts);

 private:
  std::string mtts_config_path_;
  std::string architecture_;
  bool show_progress_ = false;
  logging::Logger* logger_;
};

}  // namespace corvalent
