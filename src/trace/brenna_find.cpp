// ELF discovery and pairing, and the ELF working copies of a run (plain copies, or
// stripped builds given their symbol table back from a debug build or a linker map).
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/constants.h"
#include "core/elf_file.h"
#include "elfkit/varnock.h"
#include "storage/pellam.h"
#include "support/posixpath.h"
#include "support/utility_cache.h"
#include "support/utility_elf.h"
#include "symbols/utility_elf_symbols.h"
#include "trace/brenna.h"
#include "trace/brenna_files.h"
#include "support/temp_dir.h"

namespace brenna {

namespace fs = std::filesystem;
using pellam::Path;

namespace {

// A local path for a file that may lie in object storage: object-storage files are
// downloaded into a fresh folder that is removed with this object.
class LocalCopy {
 public:
  explicit LocalCopy(const std::string& path, logging::Logger* log = nullptr) {
    if (!Path::is_s3(path)) {
      path_ = path;
      return;
    }
    folder_ = support::make_temp_dir("brenna_fetch_");
    try {
      auto file = pellam::to_file(path);
      const auto& object = std::get<pellam::S3File>(*file);
      // The copy keeps the object's name unless that name could not be a file name.
      std::string name = posixpath::basename(object.key);
      if (name.empty() || name == "." || name == "..") name = "object";
      path_ = pellam::download_file_s3(object, folder_, name, log).path;
    } catch (...) {
      std::error_code ec;
      fs::remove_all(folder_, ec);
      throw;
    }
  }
  ~LocalCopy() {
    if (!folder_.empty()) {
      std::error_code ec;
      fs::remove_all(folder_, ec);
    }
  }
  LocalCopy(const LocalCopy&) = delete;
  LocalCopy& operator=(const LocalCopy&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string folder_;
};

// The ELF name of a listing entry: one trailing ".debug" removed.
std::string elf_name_of(const std::string& entry_name) {
  std::string name = entry_name;
  if (name.ends_with(".debug")) name.resize(name.size() - 6);
  return name;
}

// A name that may be joined into the run's folders: not empty, not "." or "..", and
// without separators.
bool is_safe_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// Whether the configured architecture fits the ELF's machine.
bool architecture_fits(const corvalent::ElfFile& elf, corvalent::Architecture wanted) {
  using corvalent::Architecture;
  switch (elf.e_machine()) {
    case 40:  // EM_ARM
      return wanted == Architecture::ARM || wanted == Architecture::ARM_CORTEXM;
    case 183:  // EM_AARCH64
      return wanted == Architecture::AARCH64;
    case 44:  // EM_TRICORE
      return wanted == Architecture::TRICORE;
    case 3:   // EM_386
    case 62:  // EM_X86_64
      return wanted == Architecture::X86;
    default:
      return false;
  }
}

}  // namespace

bool analysis_uses_engine(const std::string& elf_path, const std::string& architecture) {
  auto elf = corvalent::ElfFile::open(elf_path);
  std::optional<corvalent::Architecture> arch =
      architecture.empty() ? corvalent::supported_architecture(elf->machine_name())
                           : corvalent::architecture_from_name(architecture);
  if (!arch || elf->e_type() == corvalent::elf::ET_REL) return false;
  auto support = corvalent::architecture_engine_support(*arch);
  return support && support->by_default;
}

std::string TraceDataProcessor::_get_filename(const std::string& filepath, bool remove_extension) {
  if (filepath.empty()) return filepath;
  const auto first = filepath.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return "";
  const auto last = filepath.find_last_not_of(" \t\n\r\f\v");
  std::string name = filepath.substr(first, last - first + 1);
  if (auto p = name.rfind('/'); p != std::string::npos) name = name.substr(p + 1);
  if (auto p = name.rfind('\\'); p != std::string::npos) name = name.substr(p + 1);
  if (remove_extension) {
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
  }
  return name;
}

std::pair<int, int> TraceDataProcessor::_get_arch_and_mode(const std::string& filepath) const {
  LocalCopy local(filepath, &logger());
  std::unique_ptr<corvalent::ElfFile> elf;
  try {
    elf = corvalent::ElfFile::open(local.path());
  } catch (const corvalent::ElfError&) {
    LOG_WARNING(logger(), "not elf: {}", filepath);
    return {-1, -1};
  }
  return _arch_and_mode_of(*elf, filepath);
}

std::pair<int, int> TraceDataProcessor::_arch_and_mode_of(const corvalent::ElfFile& elf,
                                                          const std::string& filepath) const {
  utility::ArchAndMode am = utility::get_arch_and_mode(elf);
  std::string error = am.error;
  if (error.empty() && !_config.architecture.empty()) {
    auto wanted = corvalent::architecture_from_name(_config.architecture);
    if (!wanted)
      error = "unsupported architecture: " + _config.architecture;
    else if (!architecture_fits(elf, *wanted))
      error = "architecture " + _config.architecture + " does not fit the machine " + elf.machine_name();
  }
  if (!error.empty()) throw std::runtime_error("file: " + filepath + ". error: " + error);
  return {am.cs_arch.value_or(-1), am.cs_mode.value_or(-1)};
}

std::tuple<bool, bool, int, int> TraceDataProcessor::_check_file(const std::string& file_path) const {
  LocalCopy local(file_path, &logger());
  if (!utility::is_elf_file(local.path())) return {false, false, -1, -1};
  // An ELF the reader rejects is reported by the architecture step ("not elf: "). The
  // copy and the opened ELF serve both steps: an object is fetched once.
  std::unique_ptr<corvalent::ElfFile> elf;
  try {
    elf = corvalent::ElfFile::open(local.path());
  } catch (const corvalent::ElfError&) {
    LOG_WARNING(logger(), "not elf: {}", file_path);
    return {true, false, -1, -1};
  }
  const bool stripped = utility::is_stripped(*elf);
  auto [arch, mode] = _arch_and_mode_of(*elf, file_path);
  return {true, stripped, arch, mode};
}

tsl::ordered_map<std::string, ELFScanInfo> TraceDataProcessor::_scan_elf_directories() const {
  ensure_live();
  const bool process_based = !_config.coresight_trace && !_config.baremetal_trace;
  std::set<std::string> referenced;
  if (process_based)
    for (const auto& p : _process_result.referenced_binaries)
      if (auto name = _get_filename(p); !name.empty()) referenced.insert(name);

  std::set<std::string> seen;
  tsl::ordered_map<std::string, ELFScanInfo> result;
  for (const auto& folder : _config.trasko.elf_dirs) {
    const std::string cache_dir = Path::join(folder, {".cache/"}).value_or(folder + "/.cache/");
    std::optional<std::string> cache_path;
    if (Path::is_dir(cache_dir).value_or(false)) cache_path = cache_dir;
    for (const auto& entry : Path::list_files(folder, false, true)) {
      const std::string& path = entry.location;
      if (seen.contains(path)) continue;
      if (!_include_elfs.empty() &&
          std::find(_include_elfs.begin(), _include_elfs.end(), path) == _include_elfs.end())
        continue;
      seen.insert(path);
      const std::string name = elf_name_of(entry.name);
      if (process_based && !referenced.contains(name)) {
        LOG_INFO(logger(), "discarding: {}", path);
        continue;
      }
      // The name becomes a path in the run's folders: it must stay inside them.
      if (!is_safe_name(name)) {
        LOG_ERROR(logger(), "invalid elf name: {}", path);
        continue;
      }
      auto [is_elf, is_stripped, elf_arch, elf_mode] = _check_file(path);
      if (!is_elf) continue;
      if (elf_arch == -1) {
        LOG_ERROR(logger(), "unknown arch: {}", path);
        continue;
      }
      if (elf_mode == -1) {
        LOG_ERROR(logger(), "unknown mode: {}", path);
        continue;
      }
      std::set<std::string> magics;
      if (auto it = _process_result.file_magic_map.find(name); it != _process_result.file_magic_map.end())
        magics = it->second;
      if (magics.empty()) LOG_INFO(logger(), "no magic: {}", path);
      if (_config.trasko.excluded_elfs.contains(name)) continue;
      auto it = result.find(name);
      if (it == result.end()) {
        it = result.emplace(name, ELFScanInfo(elf_arch, elf_mode, cache_path)).first;
      } else {
        if (it->second.elf_arch != elf_arch)
          throw std::runtime_error(fmt::format("arch mismatch. {} vs {}. name: {}", it->second.elf_arch, elf_arch, name));
        if (it->second.elf_mode != elf_mode)
          throw std::runtime_error(fmt::format("mode mismatch. {} vs {}. name: {}", it->second.elf_mode, elf_mode, name));
      }
      ELFScanInfo& info = it.value();
      info.task_magics.insert(magics.begin(), magics.end());
      if (is_stripped) {
        if (!info.elf_stripped.empty()) throw std::runtime_error("multiple stripped elfs: " + name);
        info.elf_stripped = path;
      } else {
        if (!info.elf_non_stripped.empty()) throw std::runtime_error("multiple non-stripped elfs: " + name);
        info.elf_non_stripped = path;
      }
    }
  }
  for (auto it = result.begin(); it != result.end(); ++it) {
    if (!it->second.elf_non_stripped.empty()) continue;
    const std::string candidate = posixpath::splitext(it->second.elf_stripped).first + ".map";
    if (Path::is_file(candidate).value_or(false)) it.value().map_path = candidate;
  }
  return result;
}

namespace {

using GenFn = bool (*)(const std::string&, const std::string&, const std::string&, logging::Logger&);

void gen_elf(const std::string& elf_file, const std::string& sym_file, const std::string& out_file, GenFn gen_fn,
             logging::Logger& run_log) {
  logging::Logger& log = logging::get_logger("varnock");
  log.set_level(run_log.level());
  LocalCopy elf(elf_file, &run_log);
  LocalCopy sym(sym_file, &run_log);
  gen_fn(elf.path(), sym.path(), out_file, log);
}

// The record of where a working copy came from: the case, each source with its digest,
// and the copy's own digest. A copy is reused only when its record still holds.
std::string source_record(const std::string& how, const std::vector<std::string>& sources, logging::Logger& log) {
  std::string text = how + "\n";
  for (const auto& s : sources) {
    LocalCopy local(s, &log);
    text += s + " " + utility::hash_file_xxh128(local.path()) + "\n";
  }
  return text;
}

}  // namespace

void TraceDataProcessor::_copy_elf_files_to_temp() {
  ensure_live();
  const std::string elfs = _get_elfs_temp_dir();
  auto scan = _scan_elf_directories();
  for (const auto& [name, info] : scan) {
    const std::string target = posixpath::join(elfs, name);
    const std::string record_path = posixpath::join(elfs, "." + name + ".source");
    std::string how;
    std::vector<std::string> sources;
    if (!info.elf_stripped.empty() && !info.elf_non_stripped.empty()) {
      how = "debug";
      sources = {info.elf_stripped, info.elf_non_stripped};
    } else if (!info.elf_stripped.empty() && !info.map_path.empty()) {
      how = "map";
      sources = {info.elf_stripped, info.map_path};
    } else if (!info.elf_non_stripped.empty()) {
      how = "non-stripped";
      sources = {info.elf_non_stripped};
    } else if (!info.elf_stripped.empty()) {
      how = "stripped";
      sources = {info.elf_stripped};
    } else {
      throw std::runtime_error("no elf file for " + name);
    }
    const std::string record = source_record(how, sources, logger());
    // A copy kept from an earlier run is used only when it still is what these sources give.
    bool reuse = false;
    if (fs::is_regular_file(target)) {
      const std::string kept = files::read_small_file(record_path);
      reuse = !kept.empty() && kept == record + "out " + utility::hash_file_xxh128(target) + "\n";
      if (reuse)
        LOG_DEBUG(logger(), "reusing: {}", target);
      else
        LOG_INFO(logger(), "replacing stale copy: {}", target);
    }
    if (!reuse) {
      if (fs::exists(record_path)) fs::remove(record_path);
      if (fs::exists(target)) fs::remove(target);
      if (how == "debug") {
        LOG_INFO(logger(), "varnock: {} (stripped + non-stripped)", name);
        gen_elf(info.elf_stripped, info.elf_non_stripped, target, &varnock::generate_with_debug_elf, logger());
      } else if (how == "map") {
        LOG_INFO(logger(), "varnock: {} (stripped + map)", name);
        gen_elf(info.elf_stripped, info.map_path, target, &varnock::generate_with_map_file, logger());
      } else if (how == "non-stripped") {
        LOG_INFO(logger(), "copying: {} (non-stripped)", name);
        pellam::copy_file(info.elf_non_stripped, target, &logger());
      } else {
        LOG_INFO(logger(), "copying: {} (stripped)", name);
        pellam::copy_file(info.elf_stripped, target, &logger());
      }
      if (!fs::is_regular_file(target)) throw std::runtime_error("failed to create temp file: " + name);
      files::write_atomically(record_path, record + "out " + utility::hash_file_xxh128(target) + "\n");
    }
    ELFProcInfo proc(info.elf_arch, info.elf_mode, info.cache_path);
    proc.task_magics = info.task_magics;
    proc.elf_path = target;
    _elf_infos.insert_or_assign(name, std::move(proc));
  }
}

}  // namespace brenna
