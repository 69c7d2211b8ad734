#include "elfkit/mirrendel.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <span>
#include <sstream>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/elf_file.h"
#include "elfkit/brimwell.h"
#include "storage/output_check.h"
#include "storage/pellam.h"
#include "storage/stream.h"
#include "support/posixpath.h"
#include "support/utility_elf.h"
#include "symbols/utility_elf_symbols.h"
#include "support/text.h"
#include "support/walk.h"

namespace mirrendel {

namespace fs = std::filesystem;
using corvalent::ElfFile;
namespace elf = corvalent::elf;

logging::Logger& logger() { return logging::get_logger(PROGRAM_NAME); }

namespace {

constexpr uint16_t SHN_UNDEF = 0, SHN_ABS = 0xfff1, SHN_COMMON = 0xfff2;
constexpr uint8_t STB_GLOBAL = 1, STB_WEAK = 2;
constexpr int64_t DT_NEEDED = 1;

bool is_elf_data(const std::optional<std::string>& data) {
  return data && data->size() >= 4 && data->compare(0, 4, "\x7f" "ELF") == 0;
}

// The whole content of a host file or an object, as stored (no decompression).
std::string read_bytes(const std::string& uri) {
  // Only a regular file is read: a pipe would block the run.
  pellam::InputStream in(uri, pellam::StreamOptions{.gzip = false, .regular_file_only = true});
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error(uri + ": read failed");
  return data;
}

bool is_not_found(const std::exception& e) {
  if (auto* fe = dynamic_cast<const fs::filesystem_error*>(&e))
    return fe->code() == std::errc::no_such_file_or_directory;
  if (auto* se = dynamic_cast<const pellam::S3Error*>(&e))
    return se->code() == "NoSuchKey" || se->code() == "NoSuchBucket" || se->code() == "404";
  return false;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}


void add_name(MirrendelData& srd, std::string n, bool imp, bool exp) {
  while (true) {
    if (imp) srd.imports[n] = "";
    if (exp) srd.exports.insert(n);
    if (n.find("@@") == std::string::npos) return;
    n = replace_all(n, "@@", "@");
  }
}

// Undefined dynamic symbols that carry a needed version: "name@version" (a needed version
// is never a default one) and the bare name, for the value-0 list of the version table.
// Malformed version sections give no names.
std::vector<std::string> undefined_versioned_names(const ElfFile& elf_file) {
  std::vector<std::string> out;
  const corvalent::ElfSection* dynsym = elf_file.dynsym();
  const corvalent::ElfSection* versym = elf_file.section_by_type(elf::SHT_GNU_versym);
  const corvalent::ElfSection* verneed = elf_file.section_by_type(elf::SHT_GNU_verneed);
  if (!dynsym || !versym || !verneed || verneed->link >= elf_file.sections().size()) return out;
  const bool little = elf_file.is_little_endian();
  auto rd = [little](std::span<const uint8_t> d, uint64_t at, unsigned width) -> std::optional<uint64_t> {
    if (at > d.size() || d.size() - at < width) return std::nullopt;
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= uint64_t{d[at + i]} << (8 * (little ? i : width - 1 - i));
    return v;
  };
  try {
    const auto need = elf_file.section_data(*verneed);
    const auto vs = elf_file.section_data(*versym);
    const corvalent::ElfSection& strtab = elf_file.sections()[verneed->link];
    std::map<uint16_t, std::string> names;  // version index -> needed version name
    uint64_t entry = 0;
    for (uint32_t n = 0; n < verneed->info && n < 4096; ++n) {
      auto cnt = rd(need, entry + 2, 2), aux = rd(need, entry + 8, 4), next = rd(need, entry + 12, 4);
      if (!cnt || !aux || !next) break;
      uint64_t a = entry + *aux;
      for (uint64_t k = 0; k < *cnt && k < 4096; ++k) {
        auto other = rd(need, a + 6, 2), name = rd(need, a + 8, 4), anext = rd(need, a + 12, 4);
        if (!other || !name || !anext) break;
        names[static_cast<uint16_t>(*other & 0x7fff)] = elf_file.string_at(strtab, *name);
        if (*anext == 0) break;
        a += *anext;
      }
      if (*next == 0) break;
      entry += *next;
    }
    elf_file.for_each_symbol(*dynsym, [&](const corvalent::ElfSymbolView& sym) {
      if (sym.shndx != SHN_UNDEF || sym.name.empty()) return;
      auto raw = rd(vs, uint64_t{sym.index} * 2, 2);
      if (!raw) return;
      auto it = names.find(static_cast<uint16_t>(*raw & 0x7fff));
      if (it == names.end()) return;
      out.emplace_back(sym.name);
      out.push_back(std::string(sym.name) + "@" + it->second);
    });
  } catch (const corvalent::ElfError&) {
    out.clear();
  }
  return out;
}

// Fills `srd` from the ELF in `content` (released once parsed). Malformed input throws
// ElfError, possibly after part of the record was filled.
void read_elf(std::optional<std::string>& content, const ElfFileInfo& fileinfo,
              const std::map<std::string, std::string>& artifact_by_link, MirrendelData& srd) {
  logging::Logger& log = logger();
  std::unique_ptr<ElfFile> elf_file = ElfFile::from_bytes(*content, fileinfo.path);
  content.reset();
  if (elf_file->e_type() != elf::ET_DYN && elf_file->e_type() != elf::ET_EXEC) {
    LOG_DEBUG(log, "Discarding: {} (not dyn or exec)", fileinfo.path);
    srd.discarded = true;
    return;
  }
  LOG_INFO(log, "processing: {}", fileinfo.path);

  if (const corvalent::ElfSection* dynamic = elf_file->section_by_name(".dynamic")) {
    for (const auto& entry : elf_file->dynamic_entries(*dynamic)) {
      if (entry.tag != DT_NEEDED) continue;
      std::string lib = elf_file->dynamic_string(*dynamic, entry.value);
      if (size_t slash = lib.rfind('/'); slash != std::string::npos) lib = lib.substr(slash + 1);
      lib = std::string(text::strip_bytes(lib));
      auto artifact = get_artifact(artifact_by_link, lib);
      if (artifact && !artifact->empty()) srd.needed_libs.push_back(*artifact);
      else if (!lib.empty()) srd.missing_libs.push_back(lib);
    }
  }

  if (const corvalent::ElfSection* dynsym = elf_file->section_by_name(".dynsym")) {
    auto vers_names = utility::get_dynsym_with_versions(*elf_file);
    for (auto& n : undefined_versioned_names(*elf_file)) vers_names[0].push_back(std::move(n));
    std::vector<std::string> zero_names;  // the version table's names at value 0, with their "@" twins
    if (auto it = vers_names.find(0); it != vers_names.end())
      for (const auto& n : it->second) {
        zero_names.push_back(n);
        if (n.find("@@") != std::string::npos) zero_names.push_back(replace_all(n, "@@", "@"));
      }
    std::unordered_set<std::string> zero_set(zero_names.begin(), zero_names.end());
    elf_file->for_each_symbol(*dynsym, [&](const corvalent::ElfSymbolView& sym) {
      if (sym.name.empty()) return;
      // GNU-unique objects (static data of C++ templates and inline functions, libstdc++'s
      // empty-string representation) are bound like globals, one copy for the process.
      const bool global = sym.bind == STB_GLOBAL || sym.bind == STB_WEAK || sym.bind == elf::STB_GNU_UNIQUE;
      bool is_import = false, is_export = false;
      if (sym.shndx == SHN_UNDEF) {
        is_import = global;
      } else if (sym.shndx != SHN_ABS) {
        is_export = global;
      }
      std::string name(sym.name);
      add_name(srd, name, is_import, is_export);
      if (sym.value > 0)
        if (auto it = vers_names.find(sym.value); it != vers_names.end())
          for (const auto& n : it->second) add_name(srd, n, is_import, is_export);
      if (name.find('@') == std::string::npos && zero_set.count(name)) {
        const std::string head = name + "@";
        for (const auto& n : zero_names)
          if (n.starts_with(head)) add_name(srd, n, is_import, is_export);
      }
    });
  }

  srd.plt_stubs = caskey::get_dyn_elf_symbols(*elf_file, std::nullopt, std::nullopt, log);
}

}  // namespace

std::optional<std::string> get_artifact(const std::map<std::string, std::string>& artifact_by_link,
                                        const std::string& link) {
  auto it = artifact_by_link.find(link);
  if (it == artifact_by_link.end()) return std::nullopt;
  return it->second;
}

namespace {

// Reads one input; malformed ELF input throws ElfError.
MirrendelData read_input(const ElfFileInfo& fileinfo, const std::map<std::string, std::string>& artifact_by_link) {
  logging::Logger& log = logger();
  MirrendelData srd{.name = fileinfo.artifact, .path = fileinfo.path, .exports = {}, .imports = {},
                    .needed_libs = {}, .plt_stubs = {}};
  std::optional<std::string> content;
  try {
    content = read_bytes(fileinfo.path);
  } catch (const std::exception& e) {
    LOG_ERROR(log, "Check your {} file for invalid entries!", fileinfo.path);
    LOG_ERROR(log, "{}", e.what());
  }
  if (!is_elf_data(content)) {
    LOG_DEBUG(log, "Discarding: {} (not elf file)", fileinfo.path);
    srd.discarded = true;
    return srd;
  }
  read_elf(content, fileinfo, artifact_by_link, srd);
  return srd;
}

}  // namespace

MirrendelData process_file(const ElfFileInfo& fileinfo, const std::map<std::string, std::string>& artifact_by_link) {
  // One malformed file (a truncated copy, a broken table) costs only itself: the run goes
  // on with the other inputs.
  try {
    return read_input(fileinfo, artifact_by_link);
  } catch (const corvalent::ElfError& e) {
    LOG_WARNING(logger(), "Discarding: {} (malformed elf: {})", fileinfo.path, e.what());
    return MirrendelData{.name = fileinfo.artifact, .path = fileinfo.path, .exports = {}, .imports = {},
                         .needed_libs = {}, .plt_stubs = {}};
  }
}

std::vector<MirrendelData> process_elfs(const ElfsInfo& elfs_info) {
  std::vector<MirrendelData> out;
  // A lone input that is malformed is the whole job failing, not one library to skip.
  if (elfs_info.elfs.size() == 1) {
    MirrendelData srd = read_input(elfs_info.elfs.front(), elfs_info.artifact_by_link);
    if (!srd.name.empty()) out.push_back(std::move(srd));
    return out;
  }
  size_t discarded = 0;
  for (const auto& info : elfs_info.elfs) {
    MirrendelData srd = process_file(info, elfs_info.artifact_by_link);
    discarded += srd.discarded;
    if (!srd.name.empty()) out.push_back(std::move(srd));
  }
  // Each one is named at DEBUG: a folder of libraries holds object files and the like.
  if (discarded)
    LOG_INFO(logger(), "inputs skipped that are neither executables nor shared libraries: {} of {}", discarded,
             elfs_info.elfs.size());
  return out;
}

namespace {

void walk_folder(const std::string& path, ElfsInfo& result, walk::Walker& walker) {
  logging::Logger& log = logger();
  struct stat st {};
  const bool found = !pellam::Path::is_s3(path) && ::stat(path.c_str(), &st) == 0;
  if (found && S_ISREG(st.st_mode)) {
    if (utility::is_elf_file(path)) {
      std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
      result.elfs.push_back({name, path});
      result.artifact_by_link[name] = name;
    } else {
      // Documentation, caches and scripts lie beside the libraries of a root.
      LOG_DEBUG(log, "skipped, not an ELF file: {}", path);
      ++result.skipped;
    }
    return;
  }
  if (found && S_ISDIR(st.st_mode)) {
    // The walker enters each folder once and stays inside the input; names come sorted,
    // so that every run reads the inputs in one order.
    if (auto entries = walker.enter(path))
      for (const auto& entry : *entries)
        walk_folder(posixpath::abspath(posixpath::join(path, entry.name)), result, walker);
    return;
  }
  // A link that leads nowhere, a pipe, a socket: nothing to read.
  LOG_DEBUG(log, "skipped, neither a file nor a folder: {}", path);
  ++result.skipped;
}

}  // namespace

ElfsInfo get_elf_files(const std::string& path) {
  ElfsInfo result;
  walk::Walker walker(path, [](const std::string& message) { LOG_WARNING(logger(), "{}", message); });
  walk_folder(path, result, walker);
  if (result.skipped) LOG_INFO(logger(), "files skipped that are not ELF files: {}", result.skipped);
  return result;
}

ElfsInfo get_elfs_from_version_config(const std::string& path) {
  std::string text;
  try {
    text = read_bytes(path);
  } catch (const std::exception& e) {
    throw InputError(std::string(e.what()), is_not_found(e));
  }
  ElfsInfo result;
  auto bad = [&](const std::string& what) { throw InputError(path + ": invalid version configuration: " + what, false); };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    bad(e.what());
  }
  if (!doc.is_object() || !doc.contains("artifacts")) bad("no \"artifacts\" in a top-level object");
  const auto& artifacts = doc["artifacts"];
  if (!artifacts.is_array()) bad("\"artifacts\" is not an array");
  for (size_t i = 0; i < artifacts.size(); ++i) {
    const auto& a = artifacts[i];
    const std::string where = "artifact " + std::to_string(i);
    if (!a.is_object()) bad(where + " is not an object");
    for (const char* key : {"name", "url"})
      if (!a.contains(key) || !a[key].is_string()) bad(where + " has no text \"" + key + "\"");
    if (!a.contains("symlinks") || !a["symlinks"].is_array()) bad(where + " has no \"symlinks\" array");
    for (const auto& link : a["symlinks"])
      if (!link.is_string()) bad(where + " has a link that is not a text");
    std::string name = a["name"].get<std::string>();
    result.elfs.push_back({name, a["url"].get<std::string>()});
    for (const auto& link : a["symlinks"]) result.artifact_by_link[link.get<std::string>()] = name;
  }
  return result;
}

std::vector<std::string> get_needed_libs(const MirrendelData& srd, const SrdMap& srds, bool include_indirect) {
  // The ELF's own name only marks it seen: a cycle of needed libraries that leads back to
  // it does not make it a library it needs.
  std::vector<std::string> result;
  std::deque<std::string> queue(srd.needed_libs.begin(), srd.needed_libs.end());
  std::unordered_set<std::string> seen{srd.name};
  while (!queue.empty()) {
    std::string lib = std::move(queue.front());
    queue.pop_front();
    if (seen.count(lib)) continue;
    seen.insert(lib);
    result.push_back(lib);
    if (!include_indirect) continue;
    auto it = srds.find(lib);
    if (it == srds.end()) continue;
    for (const auto& dep : it->second.needed_libs)
      if (!seen.count(dep)) queue.push_back(dep);
  }
  return result;
}

void update_needed_libs(SrdMap& srds) {
  logging::Logger& log = logger();
  // The gaps of every closure, from the lists as read, before any list is replaced.
  std::vector<std::vector<std::string>> missing;
  for (const auto& [name, srd] : srds) {
    std::vector<std::string> gaps;
    auto add = [&gaps](const std::string& lib) {
      if (std::find(gaps.begin(), gaps.end(), lib) != gaps.end()) return false;
      gaps.push_back(lib);
      return true;
    };
    // The ELF's own gaps are warned about, each once; those of the libraries it reaches
    // are theirs to warn about.
    for (const auto& lib : srd.missing_libs)
      if (add(lib)) LOG_WARNING(log, "needed library not found: {} (needed by {})", lib, name);
    for (const auto& lib : srd.needed_libs)
      if (!srds.count(lib) && add(lib)) LOG_WARNING(log, "needed library not found: {} (needed by {})", lib, name);
    for (const auto& lib : get_needed_libs(srd, srds, true)) {
      auto it = srds.find(lib);
      if (it == srds.end()) {
        add(lib);
        continue;
      }
      for (const auto& gap : it->second.missing_libs) add(gap);
    }
    missing.push_back(std::move(gaps));
  }
  size_t i = 0;
  for (auto it = srds.begin(); it != srds.end(); ++it, ++i) {
    std::vector<std::string> libs = get_needed_libs(it->second, srds, true);
    it.value().needed_libs = std::move(libs);
    it.value().missing_libs = std::move(missing[i]);
  }
}

void resolve_imports(SrdMap& srds) {
  for (auto it = srds.begin(); it != srds.end(); ++it) {
    MirrendelData& srd = it.value();
    for (auto imp = srd.imports.begin(); imp != srd.imports.end(); ++imp) {
      for (const auto& lib : srd.needed_libs) {
        if (lib == srd.name) continue;
        auto provider = srds.find(lib);
        if (provider == srds.end() || !provider->second.exports.count(imp->first)) continue;
        imp.value() = lib;
        break;
      }
    }
    for (const auto& stub : srd.plt_stubs) {
      const std::string& n = stub.symbol.name;
      auto imp = srd.imports.find(n);
      if (srd.exports.count(n) && imp != srd.imports.end()) imp.value() = srd.name;
    }
  }
}

std::string dependency_json(const SrdMap& srds) {
  std::vector<std::string> names;
  for (const auto& [name, _] : srds) names.push_back(name);
  std::sort(names.begin(), names.end());
  nlohmann::ordered_json res = nlohmann::ordered_json::object();
  for (const auto& name : names) {
    nlohmann::ordered_json per_elf = nlohmann::ordered_json::object();
    for (const auto& [imp, lib] : srds.at(name).imports)
      if (!lib.empty()) per_elf[imp] = lib;
    res[name] = std::move(per_elf);
  }
  // Symbol names are bytes: a name that is no valid UTF-8 is written with replacement
  // characters rather than failing the whole document.
  return res.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void output_results(const SrdMap& srds, const std::string& out_file, bool made_name) {
  std::string text = dependency_json(srds);
  try {
    pellam::write_text(out_file, text, {.replace_existing = made_name});
  } catch (const std::exception& e) {
    throw OutputError(e.what());
  }
}

void print_srd(const MirrendelData& srd, std::ostream& out) {
  out << "\n=== " << srd.name << "\n";
  auto is_missing = [&srd](const std::string& lib) {
    return std::find(srd.missing_libs.begin(), srd.missing_libs.end(), lib) != srd.missing_libs.end();
  };
  std::vector<std::string> not_listed;  // missing libraries that needed_libs does not hold
  for (const auto& lib : srd.missing_libs)
    if (std::find(srd.needed_libs.begin(), srd.needed_libs.end(), lib) == srd.needed_libs.end()) not_listed.push_back(lib);
  out << "- needed: " << srd.needed_libs.size() + not_listed.size() << "\n";
  for (const auto& lib : srd.needed_libs) out << "  " << lib << (is_missing(lib) ? " [not found]" : "") << "\n";
  for (const auto& lib : not_listed) out << "  " << lib << " [not found]\n";
  out << "- exports: " << srd.exports.size() << "\n";
  for (const auto& e : srd.exports) out << "  " << e << "\n";
  std::vector<std::pair<std::string, std::string>> imports(srd.imports.begin(), srd.imports.end());
  std::sort(imports.begin(), imports.end());
  size_t resolved = std::count_if(imports.begin(), imports.end(), [](const auto& i) { return !i.second.empty(); });
  out << "- imports: " << imports.size() << ". resolved: " << resolved << "\n";
  for (const auto& [name, lib] : imports) out << "  " << name << (lib.empty() ? " [unresolved]" : " [" + lib + "]") << "\n";
}

std::string default_stub_prefix() {
  const char* bucket = std::getenv("MIRRENDEL_STUB_BUCKET");
  if (!bucket || !*bucket) return "";
  return "s3://" + std::string(bucket) + "/" + STUB_KEY_PREFIX;
}

std::string stub_prefix(const std::string& pregenerated) {
  if (pregenerated.empty()) return default_stub_prefix();
  return pregenerated.ends_with('/') ? pregenerated : pregenerated + "/";
}

bool valid_stub_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

void process(const std::string& path, const std::string& out_file, const std::string& pregenerated,
             std::ostream& report_out, bool made_name) {
  logging::Logger& log = logger();
  const std::string stub_dir = posixpath::join(posixpath::dirname(out_file), "pregenerated");
  if (!path.ends_with(".json")) {
    // A run over nothing would report success with an empty result.
    if (pellam::Path::is_s3(path))
      throw InputError(path + ": only a version configuration (.json) is read from object storage", false);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
      throw InputError(path + ": " + std::strerror(errno), errno == ENOENT || errno == ENOTDIR);
    // One named file that is no ELF would give an empty result reported as success.
    if (S_ISREG(st.st_mode) && !utility::is_elf_file(path)) throw InputError(path + ": not an ELF file", false);
    // A pipe or a device is neither an ELF nor a folder of them.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      throw InputError(path + ": neither a regular file nor a folder", false);
  }
  ElfsInfo elfs_info = path.ends_with(".json") ? get_elfs_from_version_config(path) : get_elf_files(path);
  // The report may not replace an ELF the walk reads (an ELF named `.json` in the folder).
  if (!out_file.empty()) {
    std::vector<pellam::NamedFile> inputs;
    for (const auto& e : elfs_info.elfs) inputs.push_back({"path", e.path});
    if (auto conflict = pellam::InputFiles(inputs).find_conflict({"--out", out_file})) throw InputError(*conflict, false);
  }
  std::unordered_set<std::string> project_elfs;
  for (const auto& e : elfs_info.elfs) project_elfs.insert(e.artifact);

  std::vector<pellam::ListEntry> retrieved;
  const std::string prefix = stub_prefix(pregenerated);
  if (!prefix.empty()) {
    std::vector<pellam::ListEntry> listing;
    try {
      listing = pellam::Path::list_files(prefix, false, true);
    } catch (const std::exception& e) {
      // The stub libraries only add to the resolution: without the store the run goes on
      // with the project's own ELFs.
      LOG_WARNING(log, "stub libraries not available from {}: {}", prefix, e.what());
    }
    for (const auto& entry : listing) {
      if (entry.is_dir) continue;
      if (!valid_stub_name(entry.name) || posixpath::basename(entry.location) != entry.name) {
        LOG_WARNING(log, "invalid stub library name, skipped: {}", entry.location);
        continue;
      }
      if (project_elfs.count(entry.name)) continue;
      retrieved.push_back(entry);
      elfs_info.elfs.push_back({entry.name, entry.location});
      elfs_info.artifact_by_link[entry.name] = entry.name;
    }
  }

  SrdMap srds;
  for (auto& srd : process_elfs(elfs_info)) {
    if (auto earlier = srds.find(srd.name); earlier != srds.end()) {
      // A link beside the file it names (/lib/ld-linux-aarch64.so.1 in a Debian root) is the
      // same library under a second path: nothing to warn about.
      std::error_code ec;
      if (std::filesystem::equivalent(earlier->second.path, srd.path, ec))
        LOG_DEBUG(log, "duplicate elf name: {} (the same file as {})", srd.name, earlier->second.path);
      else
        LOG_WARNING(log, "duplicate elf name: {}", srd.name);
      continue;
    }
    std::string name = srd.name;
    srds.emplace(std::move(name), std::move(srd));
  }
  update_needed_libs(srds);
  resolve_imports(srds);

  if (!retrieved.empty()) {
    // The imports each library provides, over all ELFs.
    std::map<std::string, std::set<std::string>> symbols_by_lib;
    for (const auto& [_, srd] : srds)
      for (const auto& [imp, lib] : srd.imports)
        if (!lib.empty()) symbols_by_lib[lib].insert(imp);
    try {
      pellam::Path::makedirs(stub_dir, true);
      for (const auto& stub : retrieved) {
        auto needed = symbols_by_lib.find(stub.name);
        if (needed == symbols_by_lib.end()) continue;
        LOG_INFO(log, "{}", "downloading stub lib " + stub.location + " and storing on location " + stub_dir);
        const std::string copy = posixpath::join(stub_dir, stub.name);
        pellam::copy_file(stub.location, copy);
        LOG_INFO(log, "{}", "generating symmap for lib " + stub.location + " and storing on location " + stub_dir);
        // From the copy just made: it has the stub's own base name, so the map's name and
        // container column are the same, and the stub is not fetched again.
        std::string symmap = brimwell::generate_stub_symmap(copy, stub_dir, needed->second, log);
        LOG_INFO(log, "{}", "generating callgraph for lib " + stub.location + " and storing on location " + stub_dir);
        brimwell::generate_stub_callgraph(symmap, log);
      }
    } catch (const corvalent::CorvalentException&) {
      throw;
    } catch (const std::exception& e) {
      throw OutputError(std::string("stub libraries: ") + e.what());
    }
  }

  if (!out_file.empty()) {
    output_results(srds, out_file, made_name);
  } else {
    std::vector<std::string> names;
    for (const auto& [name, _] : srds) names.push_back(name);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) print_srd(srds.at(name), report_out);
    report_out.flush();
    if (!report_out) throw OutputError("the text report could not be written");
  }
}

void process(const std::string& path, const std::string& out_file, const std::string& pregenerated, bool made_name) {
  process(path, out_file, pregenerated, std::cout, made_name);
}

}  // namespace mirrendel
