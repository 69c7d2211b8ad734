// Preparing the ELFs of a run: their working copies in the run's "elfs" folder (plain
// copies, or stripped builds given their symbol table back from a debug build or a linker
// map), and their analysis files: which kinds a run wants, the content-keyed cache ("slicer"
// and "cfg" folders of an ELF's cache folder), the main analysis for the kinds that must be
// made, and the generation of all ELFs one by one or on a pool of workers.
//
// The cache entry of a kind is "<slicer folder>/<S><suffix>", S standing for the ELF's
// content, the architecture, the function filter and the toolkit version. The CFG entry
// is the file under which the analysis itself stores the ELF's CFG (the same naming
// function, utility::gen_cfg_file): while it exists the analysis reuses it. An ELF that
// the analysis reads without the CFG engine has no CFG, so its entries alone decide.
// Entries are written under a temporary name and renamed, each with the digest of its
// bytes beside it ("<entry>.xxh128"); an entry that no longer holds those bytes (edited or
// damaged since) is made again, never used.
#include <atomic>
#include <filesystem>
#include <future>

#include "driver/process.h"
#include "core/constants.h"
#include "elfkit/varnock.h"
#include "core/elf_file.h"
#include "storage/pellam.h"
#include "storage/stream.h"
#include "support/errors.h"
#include "support/posixpath.h"
#include "support/text.h"
#include "support/thread_pool.h"
#include "support/utility_cache.h"
#include "core/utility_elf.h"
#include "trace/brenna.h"
#include "trace/rimbault.h"
#include "trace/brenna_files.h"
#include "trace/brenna_phases.h"

namespace brenna {

namespace fs = std::filesystem;
using pellam::Path;
using files::LocalCopy;

const SlicerKind SLICER_KINDS[5] = {
    {"sym", ".sym", ".symmap.csv"},
    {"dot", ".dot", ".callgraph.dot"},
    {"var", ".var", ".vars.csv"},
    {"seg", ".seg", ".segments.csv"},
    {"blc", ".blc", ""},
};

namespace {

enum Kind { SYM, DOT, VAR, SEG, BLC };

// Where the digest of a cache entry's bytes is kept.
std::string digest_path_of(const std::string& entry) { return entry + ".xxh128"; }

// The digest recorded beside an entry; empty when there is none.
std::string recorded_digest(const std::string& entry) {
  try {
    return std::string(text::strip(pellam::read_text(digest_path_of(entry), 256)));
  } catch (const std::exception&) {
    return "";
  }
}

// Stores a made file as a cache entry, and then its digest: a local entry appears
// complete or not at all, and one stored without its digest counts as absent.
void store_cache_entry(const std::string& file, const std::string& entry) {
  pellam::copy_file(file, entry);
  pellam::write_text(digest_path_of(entry), utility::hash_file_xxh128(file) + "\n");
}

// Copies a cache entry to `file` when its bytes are those its digest names; otherwise
// removes the copy and returns false.
bool take_cache_entry(const std::string& entry, const std::string& file) {
  pellam::copy_file(entry, file);
  const std::string recorded = recorded_digest(entry);
  if (!recorded.empty() && recorded == utility::hash_file_xxh128(file)) return true;
  std::error_code ec;
  fs::remove(file, ec);
  return false;
}

// Thrown into work items that were not started when an earlier item failed.
struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("cancelled") {}
};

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

namespace {

using GenFn = bool (*)(const std::string&, const std::string&, const std::string&, logging::Logger&);

void gen_elf(const TraceDataProcessor& run, const std::string& elf_file, const std::string& sym_file,
             const std::string& out_file, GenFn gen_fn) {
  LocalCopy elf(elf_file, &run.logger());
  LocalCopy sym(sym_file, &run.logger());
  gen_fn(elf.path(), sym.path(), out_file, run.varnock_logger());
}

// A local path of a debug build for the analysis: one in object storage is fetched into the
// run's "inputs" folder.
std::string local_debug_build(const TraceDataProcessor& run, const std::string& name, const std::string& debug) {
  if (!Path::is_s3(debug)) return debug;
  const std::string folder = posixpath::join(run.inputs_temp_dir(), "debug");
  Path::makedirs(folder);
  const std::string local = posixpath::join(folder, name + ".debug");
  pellam::copy_file(debug, local, &run.logger());
  return local;
}

}  // namespace

ElfInfos copy_elf_files_to_temp(const TraceDataProcessor& run, const trasko::ProcessResult& task_maps) {
  logging::Logger& log = run.logger();
  const std::string elfs = run.elfs_temp_dir();
  auto scan = scan_elf_directories(run, task_maps);
  ElfInfos elf_infos;
  std::map<std::string, std::string> without_symbols;  // ELF name -> why
  for (const auto& [name, info] : scan) {
    const std::string target = posixpath::join(elfs, name);
    std::string how;
    if (!info.elf_stripped.empty() && !info.elf_non_stripped.empty())
      how = "debug";
    else if (!info.elf_stripped.empty() && !info.map_path.empty())
      how = "map";
    else if (!info.elf_non_stripped.empty())
      how = "non-stripped";
    else if (!info.elf_stripped.empty())
      how = "stripped";
    else
      throw std::runtime_error("no elf file for " + name);
    // The "elfs" folder is the run's own, made fresh: nothing of an earlier run is there.
    {
      if (how == "debug") {
        LOG_INFO(log, "varnock: {} (stripped + non-stripped)", name);
        gen_elf(run, info.elf_stripped, info.elf_non_stripped, target, &varnock::generate_with_debug_elf);
      } else if (how == "map") {
        LOG_INFO(log, "varnock: {} (stripped + map)", name);
        std::string failure;
        try {
          gen_elf(run, info.elf_stripped, info.map_path, target, &varnock::generate_with_map_file);
        } catch (const corvalent::CorvalentException& e) {
          failure = e.message;
          LOG_WARNING(log, "{}", failure);
          if (fs::exists(target)) fs::remove(target);
        }
        if (!fs::is_regular_file(target)) {
          // A map the reader cannot take costs that ELF its names, not the whole run.
          without_symbols[name] = "unreadable map: " + info.map_path + ". stripped elf used as it is: " +
                                  info.elf_stripped;
          LOG_WARNING(log, "{}. the map reader takes maps with an image summary, a module summary and a symbol "
                           "table; going on without the symbols of {}",
                      without_symbols[name], name);
          pellam::copy_file(info.elf_stripped, target, &log);
        }
      } else if (how == "non-stripped") {
        LOG_INFO(log, "copying: {} (non-stripped)", name);
        pellam::copy_file(info.elf_non_stripped, target, &log);
      } else {
        LOG_INFO(log, "copying: {} (stripped)", name);
        pellam::copy_file(info.elf_stripped, target, &log);
      }
      if (!fs::is_regular_file(target)) throw std::runtime_error("failed to create temp file: " + name);
    }
    ELFProcInfo proc(info.elf_arch, info.elf_mode, info.cache_path);
    proc.task_magics = info.task_magics;
    if (how == "debug") proc.debug_path = local_debug_build(run, name, info.elf_non_stripped);
    if (auto it = without_symbols.find(name); it != without_symbols.end()) proc.without_symbols = it->second;
    proc.elf_path = target;
    elf_infos.insert_or_assign(name, std::move(proc));
  }
  return elf_infos;
}


bool cache_entry_is_sound(const std::string& entry, logging::Logger& log) {
  if (!Path::exists(entry)) return false;
  const std::string recorded = recorded_digest(entry);
  if (recorded.empty()) return false;
  LocalCopy local(entry, &log);
  return recorded == utility::hash_file_xxh128(local.path());
}

CacheNames cache_names(const ELFProcInfo& info, const std::string& architecture, bool filter_functions) {
  CacheNames n;
  const std::string& elf_path = info.elf_path;
  n.cache = info.cache_path && !info.cache_path->empty() ? *info.cache_path : utility::get_cache_dir(elf_path);
  n.slicer_dir = Path::join(n.cache, {"slicer"}).value();
  n.cfg_dir = Path::join(n.cache, {"cfg"}).value();
  const std::string elf_hash = utility::hash_file_xxh128(elf_path);
  // An analysis that also reads a debug build (its source lines) is named by both.
  const std::string content =
      info.debug_path.empty() ? elf_hash
                              : utility::hash_text_xxh128(elf_hash + " " + utility::hash_file_xxh128(info.debug_path));
  n.key = utility::gen_slicer_file_from_hash(content, architecture, filter_functions);
  n.engine = analysis_uses_engine(elf_path, architecture);
  const bool gen_symbols = n.engine && utility::is_stripped(*corvalent::ElfFile::open(elf_path));
  n.cfg_name = utility::gen_cfg_file(elf_hash, gen_symbols);
  return n;
}

std::pair<std::string, SlicerData> generate_slicer_files(const TraceDataProcessor& run,
                                                         const std::pair<std::string, ELFProcInfo>& id_info) {
  const std::string& name = id_info.first;
  const ELFProcInfo& info = id_info.second;
  const RunOptions& options = run.options();
  // The analysis takes the architecture's own name ("arm" and "cortexm" mean Cortex-M),
  // and the cache key is that name, so that every spelling finds one entry.
  const std::string architecture = rimbault::facts_architecture(run.config().architecture);
  const bool analyse = options.analyse;
  const bool wants_full = !run.out_full().empty();
  logging::Logger& log = run.logger();
  try {
    const std::string& elf_path = info.elf_path;
    const CacheNames names = cache_names(info, architecture, options.analyser.filter_functions);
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
    if (options.recache || options.recache_lite) {
      for (const auto& e : entries) {
        if (Path::exists(e)) Path::rm(e);
        if (Path::exists(digest_path_of(e))) Path::rm(digest_path_of(e));
      }
      if (options.recache && Path::exists(cfg_entry)) Path::rm(cfg_entry);
    }
    const std::string base = posixpath::join(run.symbols_temp_dir(), name);
    // The variables table is written only by an analysis with the CFG engine.
    const bool wants_var = analyse && (wants_full || !options.process_traces);
    std::string temp[5];
    temp[SYM] = base + SLICER_KINDS[SYM].temp_suffix;
    if (analyse) temp[DOT] = base + SLICER_KINDS[DOT].temp_suffix;
    if (wants_var && engine) temp[VAR] = base + SLICER_KINDS[VAR].temp_suffix;
    if (analyse && wants_full) temp[SEG] = base + SLICER_KINDS[SEG].temp_suffix;
    if (wants_var && !engine)
      LOG_DEBUG(log, "var: not made without the CFG engine: {}", name);

    bool gen_cfg = false;
    if (engine) {
      gen_cfg = !Path::exists(cfg_entry);
      if (!gen_cfg) LOG_DEBUG(log, " exists: {}", cfg_entry);
    }
    // The "symbols" folder is the run's own, made fresh: a kind is taken from the cache or made.
    auto should_generate_file = [&](const std::string& file, const std::string& cache_file, const char* kind) {
      if (file.empty()) return false;
      if (!gen_cfg && Path::exists(cache_file)) {
        // An entry edited or damaged since it was stored is made again, never used.
        if (take_cache_entry(cache_file, file)) {
          LOG_DEBUG(log, "{} cached: {}", kind, file);
          return false;
        }
        LOG_WARNING(log, "ignoring damaged cache entry: {}. its bytes are not those stored", cache_file);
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
      corvalent::ProcessOptions po;
      po.analyser = options.analyser;
      po.analyser.elf_file_path = elf_path;
      po.analyser.elf_debug_file_path = info.debug_path;
      po.analyser.provided_architecture = architecture;
      po.analyser.dump_cfg = gen_cfg;
      po.analyser.cfg_dir = cfg_dir;
      po.segments = make[SEG] ? temp[SEG] : "";
      po.blocks_file_path = make[BLC] ? temp[BLC] : "";
      po.out_sym_map_file = make[SYM] ? temp[SYM] : "";
      po.out_plot_file = make[DOT] ? temp[DOT] : "";
      po.out_vars_file = make[VAR] ? temp[VAR] : "";
      po.log = &run.slicer_logger();
      for (int k = 0; k < 5; ++k)
        if (make[k] && fs::exists(temp[k])) fs::remove(temp[k]);
      run.analyse(po);
      for (int k = 0; k < 4; ++k)
        if (make[k] && !Path::exists(temp[k]))
          throw std::runtime_error(std::string("failed to generate ") + SLICER_KINDS[k].text + ": " + temp[k]);
      for (int k = 0; k < 4; ++k)
        if (make[k]) store_cache_entry(temp[k], entries[k]);
    }
    return {name, SlicerData{temp[SYM], temp[DOT], temp[VAR], temp[SEG], temp[BLC]}};
  } catch (const trasko::ExitRequest&) {
    throw;
  } catch (const corvalent::CorvalentException& e) {
    if (e.error_code == corvalent::CorvalentError::ELF_STRIPPED) {
      // A stripped ELF without a debug build or a map (a system library, say) costs its
      // names, not the run: its symbol map is empty and its records keep their long names.
      const std::string why = "stripped elf without a debug build or a map: " + info.elf_path;
      LOG_WARNING(log, "{}. going on without the symbols of {}", why, name);
      const std::string sym = posixpath::join(run.symbols_temp_dir(), name) + SLICER_KINDS[SYM].temp_suffix;
      pellam::write_text(sym, "name,long_name,start_address,size,namespace,container\r\n");
      SlicerData data;
      data.sym_path = sym;
      data.without_symbols = why;
      return {name, data};
    }
    LOG_ERROR(log, "{}", e.message);
    throw trasko::ExitRequest(e.message, e.exit_status());
  } catch (const std::exception& e) {
    LOG_ERROR(log, "Traceback: {}", failure_report(std::current_exception(), "analysis files of " + name));
    std::throw_with_nested(std::runtime_error(std::string("Failed generating symmap and dot files. Error: ") + e.what()));
  }
}

void generate_all_slicer_files(const TraceDataProcessor& run, ElfInfos& elf_infos) {
  if (elf_infos.empty()) return;
  const int jobs = run.options().jobs;
  const size_t count = elf_infos.size();
  std::optional<size_t> limit;
  if (jobs > 0) limit = std::min(count, static_cast<size_t>(jobs));
  std::vector<std::pair<std::string, ELFProcInfo>> work(elf_infos.begin(), elf_infos.end());
  auto store = [&](const std::pair<std::string, SlicerData>& result) {
    auto it = elf_infos.find(result.first);
    if (it == elf_infos.end()) throw std::runtime_error("analysis files for an unknown elf: " + result.first);
    ELFProcInfo& info = it.value();
    info.sym_path = result.second.sym_path;
    info.dot_path = result.second.dot_path;
    info.var_path = result.second.var_path;
    info.seg_path = result.second.seg_path;
    info.blc_path = result.second.blc_path;
    if (info.without_symbols.empty()) info.without_symbols = result.second.without_symbols;
  };
  if (count >= 2 && (!limit || *limit > 1)) {
    std::atomic<bool> cancelled{false};
    std::vector<std::future<std::pair<std::string, SlicerData>>> results;
    {
      support::ThreadPool pool(limit ? static_cast<unsigned>(*limit) : support::available_cpu_count());
      for (const auto& item : work)
        results.push_back(pool.submit([&run, &item, &cancelled] {
          if (cancelled) throw Cancelled();
          return generate_slicer_files(run, item);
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
    for (const auto& item : work) store(generate_slicer_files(run, item));
  }
  for (const auto& [name, info] : elf_infos)
    if (info.sym_path.empty() || (run.options().analyse && info.dot_path.empty() && info.without_symbols.empty()))
      throw std::runtime_error("failed to generate slicer files for: " + name);
}

void copy_elfs_symmaps(const TraceDataProcessor& run, const ElfInfos& elf_infos) {
  const std::string elfs = posixpath::normpath(run.elfs_temp_dir());
  for (const auto& [name, info] : elf_infos) {
    const std::string& source = info.sym_path;
    const std::string destination = posixpath::join(elfs, posixpath::basename(source));
    pellam::copy_file(source, destination);
  }
}

}  // namespace brenna
