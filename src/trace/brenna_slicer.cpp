// The per-ELF analysis files of a run: which kinds a run wants, the content-keyed cache
// ("slicer" and "cfg" folders of an ELF's cache folder), the main analysis for the kinds
// that must be made, and the generation of all ELFs one by one or on a pool of workers.
//
// The cache entry of a kind is "<slicer folder>/<S><suffix>", S standing for the ELF's
// content, the architecture, the function filter and the toolkit version. The CFG entry
// is the file under which the analysis itself stores the ELF's CFG (the same naming
// function, utility::gen_cfg_file): while it exists the analysis reuses it. An ELF that
// the analysis reads without the CFG engine has no CFG, so its entries alone decide.
// Entries are written under a temporary name and renamed; an empty entry is never used.
#include <atomic>
#include <filesystem>
#include <future>

#include "driver/process.h"
#include "core/elf_file.h"
#include "storage/pellam.h"
#include "support/errors.h"
#include "support/posixpath.h"
#include "support/thread_pool.h"
#include "support/utility_cache.h"
#include "core/utility_elf.h"
#include "trace/brenna.h"
#include "trace/brenna_files.h"

namespace brenna {

namespace fs = std::filesystem;
using pellam::Path;

const SlicerKind SLICER_KINDS[5] = {
    {"sym", ".sym", ".symmap.csv"},
    {"dot", ".dot", ".callgraph.dot"},
    {"var", ".var", ".vars.csv"},
    {"seg", ".seg", ".segments.csv"},
    {"blc", ".blc", ""},
};

namespace {

enum Kind { SYM, DOT, VAR, SEG, BLC };

// The digests of the analysis files a run left in its "symbols" folder, keyed by kind,
// with the content key S they were made for. A kept file is reused only when both hold.
struct Manifest {
  std::string key;
  std::map<std::string, std::string> digests;

  static Manifest read(const std::string& path) {
    Manifest m;
    std::istringstream in(files::read_small_file(path));
    std::string line;
    if (std::getline(in, line)) m.key = line;
    while (std::getline(in, line)) {
      auto space = line.find(' ');
      if (space != std::string::npos) m.digests[line.substr(0, space)] = line.substr(space + 1);
    }
    return m;
  }
  std::string text() const {
    std::string out = key + "\n";
    for (const auto& [kind, digest] : digests) out += kind + " " + digest + "\n";
    return out;
  }
};

bool is_empty_local_file(const std::string& path) {
  if (Path::is_s3(path)) return false;
  std::error_code ec;
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) == 0;
}

// Stores a made file as a cache entry: a local entry appears complete or not at all.
void store_cache_entry(const std::string& file, const std::string& entry) {
  if (Path::is_s3(entry))
    pellam::copy_file(file, entry);
  else
    files::copy_atomically(file, entry);
}

// Thrown into work items that were not started when an earlier item failed.
struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("cancelled") {}
};

}  // namespace

CacheNames cache_names(const ELFProcInfo& info, const std::string& architecture, bool filter_functions) {
  CacheNames n;
  const std::string& elf_path = info.elf_path;
  n.cache = info.cache_path && !info.cache_path->empty() ? *info.cache_path : utility::get_cache_dir(elf_path);
  n.slicer_dir = Path::join(n.cache, {"slicer"}).value();
  n.cfg_dir = Path::join(n.cache, {"cfg"}).value();
  const std::string elf_hash = utility::hash_file_xxh128(elf_path);
  n.key = utility::gen_slicer_file_from_hash(elf_hash, architecture, filter_functions);
  n.engine = analysis_uses_engine(elf_path, architecture);
  const bool gen_symbols = n.engine && utility::is_stripped(*corvalent::ElfFile::open(elf_path));
  n.cfg_name = utility::gen_cfg_file(elf_hash, gen_symbols, filter_functions);
  return n;
}

std::pair<std::string, SlicerData> TraceDataProcessor::_generate_slicer_files(
    const std::pair<std::string, ELFProcInfo>& id_info) const {
  const std::string& name = id_info.first;
  const ELFProcInfo& info = id_info.second;
  const std::string architecture = _config.architecture;
  logging::Logger& log = logger();
  try {
    const std::string& elf_path = info.elf_path;
    const CacheNames names = cache_names(info, architecture, _filter_functions);
    const std::string& cache = names.cache;
    const std::string& slicer_dir = names.slicer_dir;
    const std::string& cfg_dir = names.cfg_dir;
    const std::string& key = names.key;
    const bool engine = names.engine;
    const std::string& cfg_name = names.cfg_name;
    LOG_INFO(log, "using cache: {}", cache);
    LOG_INFO(log, "generate slicer files: {}. hash: {}", name, key);
    LOG_INFO(log, "generate cfg files: {}. hash: {}", name, cfg_name);
    std::string entries[5];
    for (int k = 0; k < 5; ++k) entries[k] = slicer_dir + "/" + key + SLICER_KINDS[k].cache_suffix;
    const std::string cfg_entry = cfg_dir + "/" + cfg_name;
    Path::makedirs(slicer_dir);
    Path::makedirs(cfg_dir);
    if (_recache || _recache_lite) {
      for (const auto& e : entries)
        if (Path::exists(e)) Path::rm(e);
      if (_recache && Path::exists(cfg_entry)) Path::rm(cfg_entry);
    }
    const std::string base = posixpath::join(_get_symbols_temp_dir(), name);
    // The variables table is written only by an analysis with the CFG engine.
    std::string temp[5];
    temp[SYM] = base + SLICER_KINDS[SYM].temp_suffix;
    if (_analyse) temp[DOT] = base + SLICER_KINDS[DOT].temp_suffix;
    if (_analyse && (!_out_full.empty() || !_process_traces) && engine) temp[VAR] = base + SLICER_KINDS[VAR].temp_suffix;
    if (_analyse && !_out_full.empty()) temp[SEG] = base + SLICER_KINDS[SEG].temp_suffix;
    if (_analyse && (!_out_full.empty() || !_process_traces) && !engine)
      LOG_DEBUG(log, "var: not made without the CFG engine: {}", name);

    bool gen_cfg = false;
    if (engine) {
      gen_cfg = !Path::exists(cfg_entry);
      if (!gen_cfg) LOG_DEBUG(log, " exists: {}", cfg_entry);
    }
    const std::string manifest_path = base + ".manifest";
    const Manifest kept = Manifest::read(manifest_path);
    auto should_generate_file = [&](const std::string& file, const std::string& cache_file, const char* kind) {
      if (file.empty()) return false;
      if (fs::is_regular_file(file) && !gen_cfg) {
        auto it = kept.digests.find(kind);
        if (kept.key == key && it != kept.digests.end() && it->second == utility::hash_file_xxh128(file)) {
          LOG_DEBUG(log, "{} exists: {}", kind, file);
          return false;
        }
      }
      if (!gen_cfg && Path::exists(cache_file)) {
        if (is_empty_local_file(cache_file)) {
          LOG_WARNING(log, "ignoring empty cache entry: {}", cache_file);
        } else {
          LOG_DEBUG(log, "{} cached: {}", kind, file);
          pellam::copy_file(cache_file, file, &log);
          return false;
        }
      }
      return true;
    };
    bool make[5] = {};
    std::string types;
    for (int k = 0; k < 5; ++k) {
      make[k] = should_generate_file(temp[k], entries[k], SLICER_KINDS[k].text);
      if (make[k]) types += (types.empty() ? "" : ", ") + std::string(SLICER_KINDS[k].text);
    }
    if (!types.empty()) {
      LOG_INFO(log, "generating: {}. types: {}. name: {}", key, types, name);
      logging::Logger& slicer = logging::get_logger("slicer");
      if (slicer.level() != log.level()) slicer.set_level(log.level());
      corvalent::ProcessOptions po;
      po.analyser.elf_file_path = elf_path;
      po.analyser.filter_functions = _filter_functions;
      po.analyser.provided_architecture = architecture;
      po.analyser.show_progress = _show_progress;
      po.analyser.dump_cfg = gen_cfg;
      po.analyser.cfg_dir = cfg_dir;
      po.output_file_path = make[SEG] ? temp[SEG] : "";
      po.blocks_file_path = make[BLC] ? temp[BLC] : "";
      po.out_sym_map_file = make[SYM] ? temp[SYM] : "";
      po.out_plot_file = make[DOT] ? temp[DOT] : "";
      po.out_vars_file = make[VAR] ? temp[VAR] : "";
      po.log = &slicer;
      for (int k = 0; k < 5; ++k)
        if (make[k] && fs::exists(temp[k])) fs::remove(temp[k]);
      if (analysis_)
        analysis_(po);
      else
        corvalent::process(po);
      for (int k = 0; k < 4; ++k)
        if (make[k] && !Path::exists(temp[k]))
          throw std::runtime_error(std::string("failed to generate ") + SLICER_KINDS[k].text + ": " + temp[k]);
      for (int k = 0; k < 4; ++k)
        if (make[k]) store_cache_entry(temp[k], entries[k]);
    }
    Manifest made;
    made.key = key;
    for (int k = 0; k < 5; ++k)
      if (!temp[k].empty()) made.digests[SLICER_KINDS[k].text] = utility::hash_file_xxh128(temp[k]);
    files::write_atomically(manifest_path, made.text());
    return {name, SlicerData{temp[SYM], temp[DOT], temp[VAR], temp[SEG], temp[BLC]}};
  } catch (const trasko::ExitRequest&) {
    throw;
  } catch (const corvalent::CorvalentException& e) {
    LOG_ERROR(log, "{}", e.message);
    throw trasko::ExitRequest(e.message, e.exit_status());
  } catch (const std::exception& e) {
    LOG_ERROR(log, "Traceback: {}", failure_report(std::current_exception(), "analysis files of " + name));
    std::throw_with_nested(std::runtime_error(std::string("Failed generating symmap and dot files. Error: ") + e.what()));
  }
}

void TraceDataProcessor::_generate_all_slicer_files() {
  ensure_live();
  if (_elf_infos.empty()) return;
  const size_t count = _elf_infos.size();
  std::optional<size_t> limit;
  if (_jobs > 0) limit = std::min(count, static_cast<size_t>(_jobs));
  std::vector<std::pair<std::string, ELFProcInfo>> work(_elf_infos.begin(), _elf_infos.end());
  auto store = [&](const std::pair<std::string, SlicerData>& result) {
    auto it = _elf_infos.find(result.first);
    if (it == _elf_infos.end()) throw std::runtime_error("analysis files for an unknown elf: " + result.first);
    ELFProcInfo& info = it.value();
    info.sym_path = result.second.sym_path;
    info.dot_path = result.second.dot_path;
    info.var_path = result.second.var_path;
    info.seg_path = result.second.seg_path;
    info.blc_path = result.second.blc_path;
  };
  if (count >= 2 && (!limit || *limit > 1)) {
    // The "slicer" logger's level is set here once, so workers need not write it.
    logging::Logger& slicer = logging::get_logger("slicer");
    if (slicer.level() != logger().level()) slicer.set_level(logger().level());
    std::atomic<bool> cancelled{false};
    std::vector<std::future<std::pair<std::string, SlicerData>>> results;
    {
      support::ThreadPool pool(limit ? static_cast<unsigned>(*limit) : support::available_cpu_count());
      for (const auto& item : work)
        results.push_back(pool.submit([this, &item, &cancelled] {
          if (cancelled) throw Cancelled();
          return _generate_slicer_files(item);
        }));
      std::exception_ptr failure;
      for (auto& r : results) {
        if (failure) {
          r.wait();
          continue;
        }
        try {
          store(r.get());
        } catch (...) {
          failure = std::current_exception();
          cancelled = true;
        }
      }
      if (failure) std::rethrow_exception(failure);
    }
  } else {
    for (const auto& item : work) store(_generate_slicer_files(item));
  }
  for (const auto& [name, info] : _elf_infos)
    if (info.sym_path.empty() || (_analyse && info.dot_path.empty()))
      throw std::runtime_error("failed to generate slicer files for: " + name);
}

void TraceDataProcessor::_copy_elfs_symmaps() const {
  ensure_live();
  const std::string elfs = posixpath::normpath(_get_elfs_temp_dir());
  for (const auto& [name, info] : _elf_infos) {
    const std::string& source = info.sym_path;
    const std::string destination = posixpath::join(elfs, posixpath::basename(source));
    // A copy kept from an earlier run is replaced when it differs from this run's map.
    if (fs::is_regular_file(destination) &&
        utility::hash_file_xxh128(destination) == utility::hash_file_xxh128(source))
      continue;
    pellam::copy_file(source, destination);
  }
}

}  // namespace brenna
