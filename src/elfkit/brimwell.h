// `brimwell`: interface stub libraries of shared libraries, made with llvm-ifs, with a
// symbol map CSV of the symbols each stub exports and, on request, a node-only call graph.
//
// The stub data run finds every ELF below a folder, gives each shared object that has a
// dynamic symbol table to llvm-ifs ("<out>/stub/<base name>"), and writes the symbol map
// of every stub ("<out>/symmap/<base name>.symmap.csv"). An input that is no such shared
// object, or on which llvm-ifs fails, is warned about and passed over; the run reports
// whether every input got its stub. Symbol maps may be read from and written to object
// storage (the storage layer's URIs).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "support/log.h"

namespace brimwell {

// The llvm-ifs program: $LLVM_TOOL_IFS when set (even empty), else the first of
// "llvm-ifs-18", "llvm-ifs", "llvm-ifs-16" found on the search path, else "llvm-ifs".
// Resolved once per process.
const std::string& llvm_tool_ifs();

struct ExportedSymbol {
  std::string name;
  uint64_t address = 0;
  uint64_t size = 0;
  std::string binding;  // "STB_GLOBAL" or "STB_WEAK"
  std::string type;     // "STT_FUNC", ...
};

// Whether the ELF header of the file parses. Never throws.
bool is_elf(const std::string& filepath);
// The defined GLOBAL and WEAK entries of every SHT_DYNSYM section, in order. A file that
// cannot be read is logged at ERROR and gives what was read before (usually nothing).
std::vector<ExportedSymbol> extract_dynamic_symbols(const std::string& elf_filepath, logging::Logger& log);
// Every ELF below `directory`: top-down, a folder's files (in name order) before its
// subfolders (in name order); links to folders are not followed.
std::vector<std::string> find_elf_files(const std::string& directory, logging::Logger& log);
// One stub per shared object with a dynamic symbol table, in "<output_dir>/stub". Other
// ELFs (executables, firmware, objects) are skipped with an INFO line; inputs that cannot
// be read or that llvm-ifs fails on are warned about and set `all_ok` to false; two inputs
// with the same base name are warned about (the later one's stub wins).
std::vector<std::string> generate_stubs(const std::vector<std::string>& elf_files, const std::string& output_dir,
                                        logging::Logger& log, bool& all_ok);

// "<out>/<base name>.symmap.csv" with one row per named exported symbol (only those in
// `only_symbols` unless it is empty); returns its path.
std::string generate_stub_symmap(const std::string& elf_filepath, const std::string& out,
                                 const std::set<std::string>& only_symbols, logging::Logger& log);
// The dot file beside a symbol map (".symmap.csv" -> ".callgraph.dot"), one node per map
// row; returns its path. A map path without ".symmap.csv" or a row without a second field
// throws CorvalentException naming the file.
std::string generate_stub_callgraph(const std::string& symmap_filepath, logging::Logger& log);
std::vector<std::string> generate_symmaps(const std::vector<std::string>& elf_files, const std::string& output_dir,
                                          logging::Logger& log);
// Returns false when some input got no stub.
bool generate_stub_data(const std::string& input_dir, const std::string& output_dir, logging::Logger& log);
// The command line's run; false when the input folder is missing or some input failed.
bool run(const std::string& input_dir, const std::string& output_dir, logging::Logger& log);


}  // namespace brimwell
