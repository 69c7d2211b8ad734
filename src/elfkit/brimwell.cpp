/*
 * Builds link stubs for the shared libraries found beneath an input folder and describes their
 * exports as text. `run` checks both folders and hands over to `generate_stub_data`, which gathers
 * the ELF files, has the external llvm-ifs tool write the stubs, then writes a CSV symbol map from
 * the finished stubs rather than from the inputs. `generate_stub_callgraph` is a separate step
 * that turns such a map into a DOT file. A missing stub is logged, clears the flag that becomes
 * `run`'s result, and does not stop the remaining inputs; an output folder that cannot be made
 * throws.
 */
#include "elfkit/brimwell.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "core/elf_file.h"
#include "storage/cleanup.h"
#include "storage/output_check.h"
#include "storage/pellam.h"
#include "storage/stream.h"
#include "support/csv.h"
#include "support/dot.h"
#include "support/errors.h"
#include "support/posixpath.h"
#include "support/pyformat.h"
#include "support/subprocess.h"
#include "support/walk.h"

namespace brimwell {

using corvalent::CorvalentError;
using corvalent::CorvalentException;
using corvalent::ElfFile;
namespace fs = std::filesystem;

namespace {

const std::string SYMMAP_SUFFIX = ".symmap.csv";
const std::string CALLGRAPH_SUFFIX = ".callgraph.dot";

// A set environment variable wins and is taken as it stands, without a search. Otherwise the first
// name found on the search path is used, so the order of the list is the order of preference.
std::string resolve_tool() {
  if (const char* env = std::getenv("LLVM_TOOL_IFS")) return env;
  for (const char* name : {"llvm-ifs-18", "llvm-ifs", "llvm-ifs-16"}) {
    std::string found = support::which(name);
    if (!found.empty()) return found;
  }
  // Nothing was found: the bare name is still returned, so the failure surfaces when
  // `generate_stubs` runs the tool.
  return "llvm-ifs";
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, since an empty string matches at every position and the loop
// would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// The choice is made on the first call and kept for the life of the process; a later change of the
// environment has no effect.
const std::string& llvm_tool_ifs() {
  static const std::string tool = resolve_tool();
  return tool;
}

// Decides by opening the file with the ELF reader, so a file that cannot be read counts as no ELF,
// just like one of another format.
bool is_elf(const std::string& filepath) {
  try {
    ElfFile::open(filepath);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Errors are logged, not thrown. `result` lives outside the try block, so the caller receives
// whatever was gathered before the error, possibly nothing, and cannot tell this from the return
// value.
std::vector<ExportedSymbol> extract_dynamic_symbols(const std::string& elf_filepath, logging::Logger& log) {
  std::vector<ExportedSymbol> result;
  try {
    std::unique_ptr<ElfFile> elf = ElfFile::from_bytes(pellam::read_text(elf_filepath), elf_filepath);
    for (const corvalent::ElfSection& section : elf->sections()) {
      if (section.type != corvalent::elf::SHT_DYNSYM) continue;
      for (const corvalent::ElfSymbolEntry& s : elf->symbols(section)) {
        const bool exported = s.bind == corvalent::elf::STB_GLOBAL || s.bind == corvalent::elf::STB_WEAK;
        // An undefined symbol is one the library imports, so it is not among its exports; local
        // symbols are left out too.
        if (!exported || s.shndx == corvalent::elf::SHN_UNDEF) continue;
        result.push_back({s.name, s.value, s.size, ElfFile::symbol_bind_name(s.bind), ElfFile::symbol_type_name(s.type)});
      }
    }
  } catch (const std::exception& e) {
    LOG_ERROR(log, "{}", e.what());
  }
  return result;
}

// Walks depth first with `pending` as a stack whose top is the front. ELF files of a folder come
// before those of its subfolders.
std::vector<std::string> find_elf_files(const std::string& directory, logging::Logger& log) {
  LOG_INFO(log, "finding elf files");
  std::vector<std::string> result;
  std::vector<std::string> pending{directory};
  // Links to folders are not followed; a folder that cannot be listed is passed over.
  walk::Walker walker(directory, [&](const std::string& message) { LOG_WARNING(log, "{}", message); });
  while (!pending.empty()) {
    std::string folder = pending.front();
    pending.erase(pending.begin());
    auto entries = walker.enter(folder);
    if (!entries) continue;
    std::vector<std::string> files, folders;
    for (const walk::Entry& entry : *entries) {
      if (entry.kind == walk::Kind::Folder && !entry.link) folders.push_back(entry.name);
      else if (entry.kind == walk::Kind::File) files.push_back(entry.name);
    }
    for (const std::string& name : files) {
      std::string path = posixpath::join(folder, name);
      if (is_elf(path)) result.push_back(path);
    }
    std::vector<std::string> below;
    for (const std::string& name : folders) below.push_back(posixpath::join(folder, name));
    // Inserted at the front as a block, the subfolders keep their order and are visited before the
    // folder's siblings. With a and b in the root and c in a, the visits run root, a, c, b.
    pending.insert(pending.begin(), below.begin(), below.end());
  }
  return result;
}

// `all_ok` is only ever cleared here, so the caller must set it to true first. The returned list
// holds a path twice when two inputs share a base name.
std::vector<std::string> generate_stubs(const std::vector<std::string>& elf_files, const std::string& output_dir,
                                        logging::Logger& log, bool& all_ok) {
  LOG_INFO(log, "generating stubs");
  const std::string stub_dir = posixpath::join(output_dir, "stub");
  const pellam::NewFolder made(stub_dir);
  if (!fs::is_directory(stub_dir))
    throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE, "failed to create directory: " + stub_dir);
  std::vector<std::string> stubs;
  std::map<std::string, std::string> input_of_stub;
  std::vector<pellam::NamedFile> inputs;
  for (const std::string& input : elf_files) inputs.push_back({"input", input});
  // Registers the whole input list before the first stub is written, so a stub path that would hit
  // an input still waiting its turn is caught as well.
  const pellam::InputFiles input_files(inputs);
  for (const std::string& input : elf_files) {
    bool shared_with_dynsym = false;
    try {
      std::unique_ptr<ElfFile> elf = ElfFile::open(input);
      shared_with_dynsym = elf->e_type() == corvalent::elf::ET_DYN && elf->dynsym() != nullptr;
    } catch (const std::exception& e) {
      LOG_WARNING(log, "no stub for {}: {}", input, e.what());
      all_ok = false;
      continue;
    }
    if (!shared_with_dynsym) {
      // A folder of libraries may hold programs and firmware beside them: no library, so
      // no stub is missing.
      LOG_INFO(log, "skipped, not a shared library with a dynamic symbol table: {}", input);
      continue;
    }
    // Only the base name is kept: a/libx.so and b/libx.so both lead to stub/libx.so.
    const std::string stub = posixpath::join(stub_dir, posixpath::basename(input));
    if (auto conflict = input_files.find_conflict({"stub", stub})) {
      LOG_WARNING(log, "no stub for {}: {}", input, *conflict);
      all_ok = false;
      continue;
    }
    // `emplace` leaves an existing entry alone and returns it, so the entry is updated by hand
    // below. With a third input of the same name, the warning then names the second, not the
    // first.
    auto [earlier, fresh] = input_of_stub.emplace(stub, input);
    if (!fresh) {
      LOG_WARNING(log, "{} has the same base name as {}: its stub replaces the earlier one", input, earlier->second);
      earlier->second = input;
    }
    try {
      // The tool writes into a private folder beside the stub, and the finished stub is
      // renamed over its name: a link or a pipe found under that name is replaced, never
      // written through, and a failed run leaves no partial stub.
      pellam::StagingFolder staging(stub);
      // This path hides the outer `made`, the folder object, which stays alive until the function
      // returns.
      const std::string made = posixpath::join(staging.path(), posixpath::basename(stub));
      support::ProcessResult r = support::run_process({llvm_tool_ifs(), input, "--output-elf", made});
      if (r.exit_code != 0) {
        LOG_WARNING(log, "no stub for {}: {} exited with status {}: {}", input, llvm_tool_ifs(), r.exit_code, r.err);
        all_ok = false;
        continue;
      }
      // When the tool exits with 0 but leaves no file, the rename throws and the handler below
      // counts the input as failed.
      fs::rename(made, stub);
    } catch (const std::exception& e) {
      LOG_WARNING(log, "no stub for {}: cannot run {}: {}", input, llvm_tool_ifs(), e.what());
      all_ok = false;
      continue;
    }
    stubs.push_back(stub);
  }
  return stubs;
}

// An empty `only_symbols` means no filter, not an empty map. When the symbols cannot be read, the
// map may hold just its header row.
std::string generate_stub_symmap(const std::string& elf_filepath, const std::string& out,
                                 const std::set<std::string>& only_symbols, logging::Logger& log) {
  LOG_INFO(log, "generating stub symmap");
  const std::string container = posixpath::basename(elf_filepath);
  const std::string map_path = posixpath::join(out, container + SYMMAP_SUFFIX);
  std::vector<ExportedSymbol> symbols = extract_dynamic_symbols(elf_filepath, log);
  std::string text = csv::format_row({std::string("name"), std::string("long_name"), std::string("start_address"),
                                      std::string("size"), std::string("namespace"), std::string("container")});
  for (const ExportedSymbol& s : symbols) {
    if (s.name.empty()) continue;
    if (!only_symbols.empty() && !only_symbols.count(s.name)) continue;
    text += csv::format_row({s.name, s.name, s.address, s.size, std::string(), container});
  }
  pellam::write_text(map_path, text, {.replace_existing = true});  // a name made in the output folder
  return map_path;
}

// The graph has nodes but no edges: one node per data row, named by the row's second field, which
// is `long_name` in the maps written above.
std::string generate_stub_callgraph(const std::string& symmap_filepath, logging::Logger& log) {
  LOG_INFO(log, "generating stub callgraph");
  const std::string dot_path = replace_all(symmap_filepath, SYMMAP_SUFFIX, CALLGRAPH_SUFFIX);
  // An unchanged path means the suffix was absent; without this check the DOT text would be
  // written over the input.
  if (dot_path == symmap_filepath)
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                             "not a symbol map name (no \"" + SYMMAP_SUFFIX + "\"): " + symmap_filepath);
  std::vector<std::vector<std::string>> rows;
  try {
    rows = csv::parse(pellam::read_text(symmap_filepath));
  } catch (const std::exception& e) {
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "cannot read symbol map " + symmap_filepath + ": " + e.what());
  }
  if (rows.empty())
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "empty symbol map (no header row): " + symmap_filepath);
  std::string text = "digraph {\n";
  // Row 0 is the header. The error message counts from 1 with the header included, so the first
  // data row, i = 1, is reported as row 2.
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].size() < 2)
      throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "symbol map " + symmap_filepath + ": row " +
                                                                    std::to_string(i + 1) + " has no second field");
    text += dot::quote(rows[i][1]) + ";\n";
  }
  text += "}";
  pellam::write_text(dot_path, text, {.replace_existing = true});
  return dot_path;
}

std::vector<std::string> generate_symmaps(const std::vector<std::string>& elf_files, const std::string& output_dir,
                                          logging::Logger& log) {
  LOG_INFO(log, "generating symmaps");
  const std::string folder = posixpath::join(output_dir, "symmap");
  std::error_code ec;
  // The error code only keeps this call from throwing; the directory check after it decides, so a
  // folder that already exists is fine.
  fs::create_directories(folder, ec);
  if (!fs::is_directory(folder))
    throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE, "failed to create directory: " + folder);
  std::vector<std::string> maps;
  for (const std::string& elf : elf_files) maps.push_back(generate_stub_symmap(elf, folder, {}, log));
  return maps;
}

bool generate_stub_data(const std::string& input_dir, const std::string& output_dir, logging::Logger& log) {
  LOG_INFO(log, "generating stub data");
  std::vector<std::string> elf_files = find_elf_files(input_dir, log);
  bool all_ok = true;
  std::vector<std::string> stubs = generate_stubs(elf_files, output_dir, log, all_ok);
  // A stub made twice (inputs sharing a base name) gets one map.
  std::vector<std::string> unique_stubs;
  // Keeps the first occurrence of each path and so the order of the stubs.
  for (const std::string& stub : stubs)
    if (std::find(unique_stubs.begin(), unique_stubs.end(), stub) == unique_stubs.end()) unique_stubs.push_back(stub);
  generate_symmaps(unique_stubs, output_dir, log);
  return all_ok;
}

// Returns false for an invalid input folder or when a stub failed; an input folder without ELF
// files still gives true.
bool run(const std::string& input_dir, const std::string& output_dir, logging::Logger& log) {
  LOG_INFO(log, "brimwell start");
  const auto start = std::chrono::steady_clock::now();
  const std::string input = posixpath::abspath(input_dir);
  std::error_code ec;
  if (!fs::is_directory(input, ec)) {
    LOG_ERROR(log, "invalid path {}", input);
    return false;
  }
  const std::string output = posixpath::abspath(output_dir);
  // What the run makes of the output folder goes if it is interrupted.
  const pellam::NewFolder made(output);
  if (!fs::is_directory(output, ec))
    throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE, "failed to create directory: " + output);
  bool ok = generate_stub_data(input, output, log);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  LOG_INFO(log, "brimwell done in {} seconds", pyformat::float_repr(pyformat::py_round(seconds, 2)));
  return ok;
}

}  // namespace brimwell
