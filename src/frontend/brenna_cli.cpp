#include "frontend/brenna_cli.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "driver/process.h"
#include "core/elf_file.h"
#include "core/utility_elf.h"
#include "elfkit/garrow.h"
#include "elfkit/mirrendel.h"
#include "elfkit/wexley.h"
#include "stack/entries.h"
#include "storage/cleanup.h"
#include "storage/output_check.h"
#include "storage/s3_client.h"
#include "storage/stream.h"
#include "support/errors.h"
#include "support/input_check.h"
#include "support/posixpath.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "support/walk.h"

namespace brenna_cli {

namespace fs = std::filesystem;
using corvalent::CorvalentError;
using corvalent::CorvalentException;
using pellam::LocalFile;
using pellam::S3File;

logging::Logger& logger() { return logging::get_logger("brenna-cli"); }

namespace {

// The names in one of the run's own folders; a folder it cannot list fails the run.
std::vector<std::string> sorted_entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const walk::Entry& entry : walk::list(dir, [](const std::string& message) { throw std::runtime_error(message); }))
    names.push_back(entry.name);
  return names;
}

// ---- KORV patch ----

// One entry the symbol extractor reports, in its order: functions and variables of every
// symbol table and dynamic symbol table, tables in section order.
struct ReportedEntry {
  const corvalent::ElfSection* table;
  uint32_t index;
  uint64_t value;
};

std::vector<ReportedEntry> reported_entries(const corvalent::ElfFile& elf) {
  std::vector<ReportedEntry> out;
  for (const corvalent::ElfSection& table : elf.sections()) {
    if (table.type != corvalent::elf::SHT_SYMTAB && table.type != corvalent::elf::SHT_DYNSYM) continue;
    for (const corvalent::ElfSymbolEntry& entry : elf.symbols(table))
      if (entry.type == corvalent::elf::STT_FUNC || entry.type == corvalent::elf::STT_OBJECT)
        out.push_back({&table, entry.index, entry.value});
  }
  return out;
}

void korv_patch(const std::string& path) {
  logging::Logger& log = logger();
  if (!utility::is_elf_file(path)) throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "file is not elf: " + path);
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (!in && !in.eof()) throw std::runtime_error("cannot read " + path);
  }
  std::unique_ptr<corvalent::ElfFile> elf = corvalent::ElfFile::from_bytes(bytes, path);
  const std::vector<ReportedEntry> entries = reported_entries(*elf);
  const bool is64 = elf->is_64bit(), little = elf->is_little_endian();
  size_t next = 0;
  int num_patched = 0;
  auto callback = [&](uint64_t original, const garrow::Symbol& symbol) {
    const ReportedEntry* entry = next < entries.size() ? &entries[next] : nullptr;
    ++next;
    if (original == symbol.addr) return;
    // The symbol's own entry of the static symbol table, never another entry that happens
    // to share its value (a section or mapping symbol, an alias).
    bool patched = false;
    if (entry && entry->value == original && entry->table->type == corvalent::elf::SHT_SYMTAB) {
      const uint64_t entsize = entry->table->entsize ? entry->table->entsize : (is64 ? 24 : 16);
      const uint64_t at = entry->table->offset + entry->index * entsize + (is64 ? 8 : 4);
      const unsigned width = is64 ? 8 : 4;
      if (at + width > bytes.size()) throw std::runtime_error("symbol table entry past the end of " + path);
      for (unsigned i = 0; i < width; ++i) {
        unsigned shift = 8 * (little ? i : width - 1 - i);
        bytes[at + i] = static_cast<char>((symbol.addr >> shift) & 0xff);
      }
      patched = true;
      ++num_patched;
    }
    LOG_DEBUG(log, "{} patch. {:08x} -> {:08x}  {}", patched ? "+" : "-", original, symbol.addr, symbol.name);
  };
  garrow::process_file(path, garrow::Options{.silent = true}, logging::get_logger("garrow"), callback);
  if (num_patched == 0) return;
  // Replaced through the stream layer: a fresh file beside it, renamed once complete.
  pellam::OutputStream out(path, {.gzip = false, .mode = static_cast<unsigned>(fs::status(path).permissions())});
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
}

std::string strip_trailing_separators(std::string s) {
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

}  // namespace

// ---- staging ----

LocalFile download_file(const std::string& uri, const std::string& temp_dir, bool copy_local) {
  try {
    std::optional<pellam::File> f = pellam::to_file(uri);
    if (!f) throw std::runtime_error("invalid file instance");
    if (auto* local = std::get_if<LocalFile>(&*f)) {
      // A local input that is missing is bad input, not a failed staging.
      std::error_code ec;
      if (!fs::exists(local->path, ec))
        throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "file not found: " + local->path);
      if (fs::is_directory(local->path, ec))
        throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "file is a folder, not an ELF: " + local->path);
      if (!copy_local && !utility::get_elf_info(local->path).second) return *local;
      std::string target = posixpath::join(temp_dir, posixpath::basename(local->path));
      fs::copy_file(local->path, target, fs::copy_options::overwrite_existing);
      return LocalFile{target};
    }
    return pellam::download_file_s3(std::get<S3File>(*f), temp_dir, "", &logger());
  } catch (const CorvalentException& e) {
    // A local file that is no readable ELF (a truncated copy) is bad input as well.
    if (e.error_code == CorvalentError::BAD_INPUT_ERROR) throw;
    throw corvalent::wrap_internal("downloading file failed: ", e);
  } catch (const pellam::S3Error& e) {
    // An object that cannot be read (no credentials, no such key or bucket, refused) is an
    // input that cannot be read; writing the local copy is this run's own failure.
    if (e.code() == "LocalWriteError") throw corvalent::wrap_internal("downloading file failed: ", e);
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, std::string("downloading file failed: ") + e.what());
  } catch (const std::exception& e) {
    throw corvalent::wrap_internal("downloading file failed: ", e);
  }
}

LocalFile preprocess_elf(LocalFile elf_file, bool korv_mode, const std::optional<std::string>& architecture,
                         bool filter_functions, bool show_progress) {
  (void)architecture, (void)filter_functions, (void)show_progress;  // for the switched-off regeneration
  try {
    if (korv_mode) korv_patch(elf_file.path);
  } catch (const CorvalentException&) {
    throw;
  } catch (const std::exception& e) {
    throw corvalent::wrap_internal("elf pre-processing failed: ", e);
  }
  return elf_file;
}

void ensure_elf_exists(const std::string& elf) {
  std::error_code ec;
  if (!fs::is_regular_file(elf, ec)) {
    const std::string why = !fs::exists(elf, ec)               ? "file not found: "
                            : fs::is_directory(elf, ec) ? "file is a folder, not an ELF: "
                                                        : "not a regular file: ";
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, why + elf);
  }
  if (!utility::is_elf_file(elf)) throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "file is not elf: " + elf);
}

// ---- slice ----

namespace {

// Without any output chosen, a slice writes them all (but the disassembly).
void choose_default_outputs(SliceArgs& a) {
  if (!a.dot && !a.seg && !a.blc && !a.sym && !a.var) a.dot = a.seg = a.blc = a.sym = a.var = true;
}

}  // namespace

std::optional<std::string> find_slice_output_conflict(const SliceArgs& args) {
  SliceArgs a = args;
  choose_default_outputs(a);
  const std::string out = strip_trailing_separators(a.out);
  const std::string name = posixpath::basename(a.elf);
  const bool gz = a.analyser.compress_out_csv;
  std::vector<pellam::NamedFile> outputs;
  // Outputs are named after the analysed file (see do_slice); a name that cannot take
  // ".gz" is refused later by its writer.
  auto add = [&](bool wanted, const char* label, const char* suffix, bool compressed) {
    if (!wanted) return;
    std::string path = posixpath::join(out, name + suffix);
    if (compressed) {
      try {
        path = pellam::compressed_name(path);
      } catch (const std::exception&) {
      }
    }
    outputs.push_back({label, path});
  };
  add(true, "out", ".elfinfo.csv", gz);
  add(a.sym, "--symmap", ".symmap.csv", gz);
  add(a.dot, "--callgraph", ".callgraph.dot", false);
  add(a.seg, "--segments", ".segments.csv", gz);
  add(a.blc, "--blocks", ".blocks.csv", gz);
  add(a.var, "--vars", ".vars.csv", gz);
  add(a.asm_, "--asm", ".asm", false);
  // A "file://" input names the same local file as its path; a name the staging cannot
  // read fails there, naming it.
  std::string input = a.elf;
  try {
    std::optional<pellam::File> f = pellam::to_file(a.elf);
    if (const LocalFile* local = f ? std::get_if<LocalFile>(&*f) : nullptr) input = local->path;
  } catch (const std::exception&) {
  }
  return pellam::find_output_conflict({{"elf", input}}, outputs);
}

void do_slice(SliceArgs a) {
  logging::Logger& log = logger();
  try {
    choose_default_outputs(a);
    LOG_INFO(log, "slice: {}. arc: {}. dot: {:d}. seg: {:d}. blc: {:d}. sym: {:d}. var: {:d}. asm: {:d}", a.elf,
             a.arc.value_or("None"), a.dot, a.seg, a.blc, a.sym, a.var, a.asm_);
    LOG_INFO(log, "out: {}", a.out);
    std::string deps_path = a.deps_path.value_or("");
    if (deps_path.empty()) deps_path = a.out;
    const std::string deps_file = a.deps_info ? posixpath::join(deps_path, DEPS_INFO_JSON_FILE_NAME) : "";
    // An object-storage location names its bucket: "s3://" alone would become a local
    // folder "s3:" once its separators are stripped.
    if (pellam::Path::is_s3(a.out)) {
      const std::optional<pellam::File> f = pellam::to_file(a.out);
      const auto* s3 = f ? std::get_if<pellam::S3File>(&*f) : nullptr;
      if (!s3 || s3->bucket.empty())
        throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "invalid output location: " + a.out + " names no bucket");
    }
    const std::string out = strip_trailing_separators(a.out);
    if (!pellam::Path::is_s3(out) && !pellam::Path::exists(out)) pellam::Path::makedirs(out, true);

    // An interrupted slice removes its staging folder too.
    pellam::TrackedTempDir temp("brenna_");
    LocalFile elf_file = download_file(a.elf, temp.path(), a.korv_mode);
    elf_file = preprocess_elf(elf_file, a.korv_mode, a.arc, a.analyser.filter_functions, a.analyser.show_progress);
    ensure_elf_exists(elf_file.path);
    // Outputs are named after the file that is analysed, so that two inputs never share
    // output names.
    const std::string name = posixpath::basename(elf_file.path);
    auto output = [&](bool wanted, const char* suffix) {
      return wanted ? posixpath::join(out, name + suffix) : std::string();
    };

    corvalent::ProcessOptions o;
    o.analyser = a.analyser;
    o.analyser.elf_file_path = elf_file.path;
    o.segments = output(a.seg, ".segments.csv");
    o.blocks_file_path = output(a.blc, ".blocks.csv");
    o.out_sym_map_file = output(a.sym, ".symmap.csv");
    o.out_vars_file = output(a.var, ".vars.csv");
    o.out_plot_file = output(a.dot, ".callgraph.dot");
    o.out_elfinfo_file = output(true, ".elfinfo.csv");
    o.analyser.out_asm_file = output(a.asm_, ".asm");
    o.analyser.provided_architecture = a.arc.value_or("");
    o.deps_info_file = deps_file;
    o.replace_existing_outputs = true;  // names made in OUT: nothing found there is followed
    o.log = &log;
    corvalent::process(o);
  } catch (const CorvalentException&) {
    throw;
  } catch (const std::exception& e) {
    throw corvalent::wrap_internal("slice failed: ", e);
  }
}

// ---- diff ----

void upload_files(const std::string& src_dir, const std::string& dst, bool move_local,
                  const std::vector<LocalFile>& skip_files) {
  try {
    std::optional<pellam::File> d = pellam::to_file(dst);
    const LocalFile* local = d ? std::get_if<LocalFile>(&*d) : nullptr;
    if (local && !fs::is_directory(local->path)) {
      if (move_local) {
        fs::path parent = fs::path(local->path).parent_path();
        if (!parent.empty()) fs::create_directories(parent);
        if (fs::exists(fs::symlink_status(local->path)))
          throw std::runtime_error("Destination path '" + local->path + "' already exists");
        pellam::move_local(src_dir, local->path);
        return;
      }
      fs::create_directories(local->path);
    }
    for (const auto& name : sorted_entries(src_dir)) {
      const std::string filepath = posixpath::abspath(posixpath::join(src_dir, name));
      if (std::any_of(skip_files.begin(), skip_files.end(), [&](const LocalFile& f) { return f.path == filepath; }))
        continue;
      if (local && move_local) {
        const std::string target = posixpath::join(local->path, name);
        if (fs::exists(fs::symlink_status(target)))
          throw std::runtime_error("Destination path '" + target + "' already exists");
        pellam::move_local(filepath, target);
      } else if (local) {
        // Under a fresh name, renamed into place: never written through a link there.
        pellam::copy_file(LocalFile{filepath}, LocalFile{posixpath::join(local->path, name)});
      } else if (d) {
        const S3File& s3 = std::get<S3File>(*d);
        std::string key = s3.key.empty() ? name : s3.key.ends_with('/') ? s3.key + name : s3.key + "/" + name;
        pellam::upload_file_s3(LocalFile{filepath}, S3File{s3.bucket, key});
      }
    }
  } catch (const CorvalentException&) {
    throw;
  } catch (const std::exception& e) {
    // The results are made: what failed is their destination (a full disk, a folder that
    // cannot be made, a store that refused them).
    throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE, std::string("uploading file failed: ") + e.what());
  }
}

void do_diff(const DiffArgs& a) {
  logging::Logger& log = logger();
  const std::string& elf1 = a.elf1;
  const std::string& elf2 = a.elf2;
  const std::string& out = a.out;
  const bool korv_mode = a.korv_mode;
  const bool compress_out_csv = a.analyser.compress_out_csv;
  try {
    LOG_INFO(log, "diff: {} vs {}", elf1, elf2);
    LOG_INFO(log, "out: {}", out);
    // The destination is settled before the comparison runs, so that a finished table is
    // never thrown away for want of a place to put it.
    std::optional<pellam::File> dest = pellam::to_file(out);
    if (!dest) throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "no output location given for the diff table");
    pellam::TrackedTempDir temp_o("brenna_");
    pellam::TrackedTempDir temp_c("brenna_");
    const std::string out_dir = posixpath::join(temp_o.path(), "output");
    fs::create_directory(out_dir);
    LocalFile file_1 = download_file(elf1, temp_o.path(), korv_mode);
    LocalFile file_2 = download_file(elf2, temp_c.path(), korv_mode);
    file_1 = preprocess_elf(file_1, korv_mode, a.arc, a.analyser.filter_functions, a.analyser.show_progress);
    file_2 = preprocess_elf(file_2, korv_mode, a.arc, a.analyser.filter_functions, a.analyser.show_progress);
    ensure_elf_exists(file_1.path);
    ensure_elf_exists(file_2.path);
    if (const auto* local = std::get_if<LocalFile>(&*dest)) {
      const std::string table = posixpath::basename(file_1.path) + "~" + posixpath::basename(file_2.path) +
                                ".diff.csv" + (compress_out_csv ? ".gz" : "");
      std::error_code ec;
      const auto status = fs::status(local->path, ec);
      if (fs::exists(status) && !fs::is_directory(status))
        throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE,
                                 "diff destination is not a folder: " + local->path);
      const std::string target = posixpath::join(local->path, table);
      if (fs::is_directory(status) && fs::exists(fs::symlink_status(target, ec)))
        throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE, "diff table exists already: " + target);
    }

    corvalent::ProcessOptions o;
    o.analyser = a.analyser;
    o.analyser.elf_file_path = file_1.path;
    o.comparing_elf_file_path = file_2.path;
    o.compare_out = out_dir;
    o.log = &log;
    corvalent::process(o);

    for (const auto& name : sorted_entries(out_dir))
      if (!name.ends_with(".diff.csv") && !name.ends_with(".diff.csv.gz")) fs::remove_all(posixpath::join(out_dir, name));
    upload_files(out_dir, out, true, {file_1, file_2});
  } catch (const CorvalentException&) {
    throw;
  } catch (const std::exception& e) {
    throw corvalent::wrap_internal("diff failed: ", e);
  }
}

// ---- wexley and deps ----

namespace {

// A map file that was named but cannot be read would leave the region budgets out of a
// report that still looks complete: it is bad input, like a missing ELF.
void require_readable_map(const std::string& map_file) {
  std::error_code ec;
  if (!fs::exists(map_file, ec))
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                             "file not found: " + map_file + ": No such file or directory");
  if (auto problem = support::input_kind_problem(map_file))
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "map file cannot be read: " + map_file + ": " + *problem);
  std::ifstream in(map_file, std::ios::binary);
  if (!in || fs::is_directory(map_file, ec))
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "map file cannot be read: " + map_file);
}

}  // namespace

void do_wexley(const std::string& elf_path, const std::optional<std::string>& comparing_elf_path,
               const std::optional<std::string>& map_file, long long top_n, std::ostream& out) {
  try {
    for (const std::optional<std::string>& p : {std::optional<std::string>(elf_path), comparing_elf_path}) {
      std::error_code ec;
      if (p && !fs::exists(*p, ec))
        throw CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                                 "file not found: " + *p + ": No such file or directory");
    }
    if (map_file && !map_file->empty()) require_readable_map(*map_file);
    wexley::WexleyOptions options;
    options.comparing_elf_path = comparing_elf_path;
    options.map_file = map_file;
    options.top_n = top_n;
    const std::string text =
        wexley::wexley(elf_path, options).dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
    out << text << "\n";
    out.flush();
    // The report is the answer: one that did not reach its reader is a failed output.
    if (!out) throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE, "cannot write the memory report");
  } catch (const CorvalentException& e) {
    if (e.error_code == CorvalentError::IO_ERROR_ON_OUTPUT_FILE) throw;
    if (e.error_code == CorvalentError::BAD_INPUT_ERROR &&
        (e.message.starts_with("file not found: ") || e.message.starts_with("map file cannot be read: ")))
      throw;
    throw corvalent::wrap_internal("wexley failed: ", e);
  } catch (const std::exception& e) {
    throw corvalent::wrap_internal("wexley failed: ", e);
  }
}

std::string deps_output_path(const std::string& output) {
  std::string o = output;
  if (o.ends_with('/') || o.ends_with('\\')) {
    o = strip_trailing_separators(o);
    // "/" alone would name the working folder's "deps-info.json", nothing the user meant.
    if (o.empty()) throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "invalid output location: " + output);
  }
  if (text::lower(posixpath::splitext(posixpath::basename(o)).second) != ".json") o = posixpath::join(o, DEPS_INFO_JSON_FILE_NAME);
  return o;
}

std::optional<std::string> find_deps_output_conflict(const std::string& input_path, const std::string& output) {
  std::string out_file;
  try {
    out_file = deps_output_path(output);
  } catch (const CorvalentException&) {
    return std::nullopt;  // refused by the run itself, naming the location
  }
  return pellam::find_output_conflict({{"--input", input_path}}, {{"--output", out_file}});
}

void do_deps(const std::string& input_path, const std::string& output, const std::string& pregenerated) {
  const std::string out_file = deps_output_path(output);
  try {
    // A name made in the --output folder replaces whatever has it; a named file is taken
    // as given.
    mirrendel::process(input_path, out_file, pregenerated, out_file != output);
  } catch (const mirrendel::InputError& e) {
    // An input that is missing or cannot be used (no ELF, a broken configuration) is bad input.
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, (e.not_found ? "file not found: " : "") + std::string(e.what()));
  } catch (const mirrendel::OutputError& e) {
    throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE, std::string("writing to file failed: ") + e.what());
  }
}

// ---- hollenby ----

// 0 when every verdict is PASS (or no budget was given), 1 otherwise.
int do_hollenby(const HollenbyArgs& a, std::ostream& out) {
  nlohmann::ordered_json report;
  if (!a.asm_path.empty()) {
    if (!a.architecture || a.architecture->empty())
      throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "--architecture is required when using --asm-path");
    report = hollenby::analyze_from_files(a.asm_path, a.architecture, a.callgraph_dot, a.options);
  } else {
    if (a.elf.empty())
      throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "provide either an ELF file or --asm-path");
    report = hollenby::analyze_hollenby(a.elf, a.architecture, a.options);
  }
  out << report.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  out.flush();
  if (!out) throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE, "cannot write the stack report");
  return hollenby::all_verdicts_pass(report) ? 0 : 1;
}

}  // namespace brenna_cli
